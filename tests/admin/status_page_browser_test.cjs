// The admin status page in a real browser: Debian's chromium, headless, driven by the
// puppeteer-core that tools/browser pins (it never downloads a browser). Starts the simulator and
// the built service on loopback, makes a scripted mix of successes and failures (secrets in the
// failing requests), then checks the page: no console error and no failed request, every chart
// drawn, the failures listed with their request ids and no secret, the probed proxies shown; and
// with JavaScript off, the tables. Saves a screenshot of each for a person to look at.
//
//   node status_page_browser_test.cjs BIN_DIR OUT_DIR
"use strict";

const { spawn } = require("node:child_process");
const fs = require("node:fs");
const http = require("node:http");
const net = require("node:net");
const os = require("node:os");
const path = require("node:path");

const root = path.resolve(__dirname, "..", "..");
const puppeteer = require(path.join(root, "tools", "browser", "node_modules", "puppeteer-core"));

const [binDir, outDir] = process.argv.slice(2).map((p) => p && path.resolve(p));
if (!binDir || !outDir) {
  console.error("usage: status_page_browser_test.cjs BIN_DIR OUT_DIR");
  process.exit(2);
}

// Secrets the requests carry; none may show on the page or in its JSON.
const SECRETS = {
  session: "S3cretSessionTok",
  proxyPassword: "S3cretProxyPass",
  gatewayPassword: "S3cretGatewayPw",
};

const started = [];
const failures = [];
function check(ok, what) {
  if (!ok) failures.push(what);
  console.log(`${ok ? "ok  " : "FAIL"} ${what}`);
}

function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
    server.on("error", reject);
  });
}

function get(port, target, headers = {}) {
  return new Promise((resolve, reject) => {
    const request = http.get({ host: "127.0.0.1", port, path: target, headers, timeout: 60000 }, (response) => {
      let body = "";
      response.setEncoding("utf8");
      response.on("data", (chunk) => (body += chunk));
      response.on("end", () => resolve({ status: response.statusCode, headers: response.headers, body }));
    });
    request.on("error", reject);
    request.on("timeout", () => request.destroy(new Error(`timeout: ${target}`)));
  });
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function waitFor(what, probe, tries = 200) {
  for (let i = 0; i < tries; i++) {
    try {
      if (await probe()) return;
    } catch (e) {
      // not yet
    }
    await sleep(100);
  }
  throw new Error(`gave up waiting for ${what}`);
}

function start(program, args, env, logName) {
  const log = fs.openSync(path.join(outDir, logName), "w");
  const child = spawn(program, args, { env, stdio: ["ignore", "pipe", log] });
  child.on("error", (e) => failures.push(`${program}: ${e.message}`));
  started.push(child);
  return child;
}

async function startSimulator() {
  const simulator = start(path.join(binDir, "qimo-simulator"), [], process.env, "simulator.log");
  const settings = {};
  let text = "";
  await new Promise((resolve, reject) => {
    simulator.stdout.on("data", (chunk) => {
      text += chunk;
      if (/^SIMULATOR_READY=/m.test(text)) resolve();
    });
    simulator.on("exit", (code) => reject(new Error(`the simulator ended (${code})`)));
  });
  for (const line of text.split("\n")) {
    const at = line.indexOf("=");
    if (at > 0) settings[line.slice(0, at)] = line.slice(at + 1);
  }
  return settings;
}

async function main() {
  fs.mkdirSync(outDir, { recursive: true });
  const sim = await startSimulator();
  const port = await freePort();
  const adminPort = await freePort();
  const deadPort = await freePort();  // nothing listens there: a proxy that refuses
  const env = { ...process.env, ...sim, QIMO_PORT: String(port), QIMO_ADMIN_ADDR: `127.0.0.1:${adminPort}`,
                QIMO_STATUS_SAMPLE_INTERVAL: "1", QIMO_ISBN_CACHE_TTL: "600" };
  const service = start(path.join(binDir, "qimo-api"), [], env, "service.log");
  service.stdout.resume();
  await waitFor("the admin port", async () => (await get(adminPort, "/readyz")).status === 200);

  // The scripted mix: successes, client errors and failures, each with an id of ours.
  const api = "/api/goodsTemplate?token=" + SECRETS.session;
  const isbn = "/api/outGetImageByIsbn?token=" + SECRETS.session;
  const gateway = `proxyType=CALF_ELEPHANT_PROXY&username=${sim.SIMULATOR_GATEWAY_USER}`;
  const mix = [
    [api + "&itemId=680012345", 200, "ok-goods-1"],
    [api + "&itemId=680023456", 200, "ok-goods-2"],
    [api + "&itemId=680012345&proxy=" + encodeURIComponent(sim.SIMULATOR_PROXY), 200, "ok-goods-proxy"],
    [`${isbn}&isbn=9787020002207&${gateway}&password=${sim.SIMULATOR_GATEWAY_PASSWORD}`, 200, "ok-isbn-gateway"],
    [`${isbn}&isbn=9787020024759&proxyType=TAIL_PROXY&machineCode=${sim.SIMULATOR_MACHINE_CODE}`, 200, "ok-isbn-list"],
    ["/api/goodsTemplate?itemId=680012345", 400, "client-error-1"],
    [api + "&itemId=680012345&proxy=" +
       encodeURIComponent(`http://someone:${SECRETS.proxyPassword}@127.0.0.1:${deadPort}`), 500, "fail-dead-proxy"],
    [`${isbn}&isbn=9787000000001&${gateway}&password=${sim.SIMULATOR_GATEWAY_PASSWORD}`, 500, "fail-unknown-isbn"],
    [`${isbn}&isbn=9787544253994&${gateway}&password=${SECRETS.gatewayPassword}`, 500, "fail-gateway-password"],
  ];
  // A second round a few samples later asks again for books found in the first: the cache
  // answers them, so its hit ratio has points in two intervals.
  const again = [
    [`${isbn}&isbn=9787020002207&${gateway}&password=${sim.SIMULATOR_GATEWAY_PASSWORD}`, 200, "ok-isbn-again-1"],
    [`${isbn}&isbn=9787020024759&proxyType=TAIL_PROXY&machineCode=${sim.SIMULATOR_MACHINE_CODE}`, 200, "ok-isbn-again-2"],
    [api + "&itemId=680034567", 200, "ok-goods-3"],
  ];
  for (const round of [mix, again]) {
    for (const [target, status, id] of round) {
      const answer = await get(port, target, { "X-Request-Id": id });
      check(answer.status === status, `${id}: HTTP ${answer.status} (expected ${status})`);
    }
    await sleep(2500);
  }
  const failedIds = mix.filter(([, status]) => status >= 500).map(([, , id]) => id);

  // A few samples after the mix, so every chart has points from before and after it.
  let history = null;
  await waitFor("history rows", async () => {
    history = JSON.parse((await get(adminPort, "/status/history.json")).body);
    return history.time.length >= 4;
  });
  for (const chart of history.charts) {
    const points = chart.series.reduce((n, s) => n + s.values.filter((v) => v !== null).length, 0);
    check(points >= 2, `history.json: chart ${chart.id} has ${points} points`);
  }

  const page = await get(adminPort, "/status");
  const policy = page.headers["content-security-policy"] || "";
  check(policy.includes("default-src 'none'") && !policy.includes("unsafe"), `/status policy: ${policy}`);
  const statusJson = (await get(adminPort, "/status.json")).body;
  for (const [name, secret] of Object.entries(SECRETS)) {
    check(!page.body.includes(secret), `/status shows no ${name}`);
    check(!statusJson.includes(secret), `/status.json shows no ${name}`);
  }

  const userDataDir = fs.mkdtempSync(path.join(os.tmpdir(), "qimo-chromium-"));
  const browser = await puppeteer.launch({
    executablePath: "/usr/bin/chromium",
    headless: true,
    userDataDir,
    args: ["--no-sandbox", "--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
           "--disable-background-networking", "--disable-component-update", "--disable-sync",
           "--disable-dev-shm-usage"],
  });
  try {
    await withScript(browser, adminPort, failedIds, history);
    await withoutScript(browser, adminPort, failedIds);
  } finally {
    await browser.close();
    fs.rmSync(userDataDir, { recursive: true, force: true });
  }
}

function watch(page) {
  const problems = [];
  page.on("console", (message) => {
    if (message.type() === "error" || message.type() === "warn") problems.push(`console ${message.type()}: ${message.text()}`);
  });
  page.on("pageerror", (error) => problems.push(`page error: ${error.message}`));
  page.on("requestfailed", (request) => problems.push(`request failed: ${request.url()} ${request.failure()?.errorText}`));
  page.on("response", (response) => {
    if (response.status() >= 400) problems.push(`HTTP ${response.status()}: ${response.url()}`);
  });
  return problems;
}

async function withScript(browser, adminPort, failedIds, history) {
  const page = await browser.newPage();
  await page.setViewport({ width: 1400, height: 1000 });
  const problems = watch(page);
  await page.goto(`http://127.0.0.1:${adminPort}/status`, { waitUntil: "load" });
  // Every chart drawn, then one refresh of the sections without a reload.
  await page.waitForFunction((n) => document.querySelectorAll("#charts figure canvas").length === n,
                             { timeout: 20000 }, history.charts.length);
  await page.evaluate(() => { window.qimoLoaded = true; });
  await page.waitForFunction(() => Number(document.body.dataset.refreshed || 0) > 0 &&
                             document.querySelectorAll("#charts figure").length > 0,
                             { timeout: 20000 });
  await sleep(6000);  // past one refresh of the sections
  const state = await page.evaluate(() => {
    // A chart has drawn points when its canvas holds pixels of a series' colour (saturated),
    // beside the grey of the axes and grid.
    const drawn = [...document.querySelectorAll("#charts figure")].map((figure) => {
      const canvas = figure.querySelector("canvas");
      const pixels = canvas.getContext("2d").getImageData(0, 0, canvas.width, canvas.height).data;
      let coloured = 0;
      for (let i = 0; i < pixels.length; i += 4) {
        const [r, g, b, a] = [pixels[i], pixels[i + 1], pixels[i + 2], pixels[i + 3]];
        if (a > 100 && Math.max(r, g, b) - Math.min(r, g, b) > 60) coloured++;
      }
      return { id: figure.id, coloured };
    });
    const text = (selector) => [...document.querySelectorAll(selector)].map((e) => e.textContent);
    return {
      reloaded: window.qimoLoaded !== true,
      refreshError: document.body.dataset.refreshError || "",
      drawn,
      failureRows: text("#failures tbody tr"),
      proxyRows: [...document.querySelectorAll("#proxies tbody tr")].map((row) => ({
        host: row.cells[0]?.textContent, verdict: row.cells[1]?.className })),
      peerRows: text("#peer-failures tbody tr"),
      glance: document.getElementById("glance")?.textContent || "",
      html: document.documentElement.outerHTML,
    };
  });
  check(!state.reloaded, "the page refreshed itself without reloading");
  check(state.refreshError === "", `no refresh error ${state.refreshError}`);
  check(state.drawn.length === history.charts.length, `${state.drawn.length} charts drawn of ${history.charts.length}`);
  // An interval alone between gaps is a dot of a few pixels.
  for (const chart of state.drawn) check(chart.coloured > 20, `${chart.id} has drawn points (${chart.coloured} px)`);
  for (const id of failedIds) {
    check(state.failureRows.some((row) => row.includes(id)), `the failures table lists ${id}`);
  }
  check(state.failureRows.some((row) => row.includes("查询失败")), "a failure shows its error text");
  check(!state.failureRows.some((row) => row.includes("ok-") || row.includes("client-error")),
        "only failures are listed");
  for (const [name, secret] of Object.entries(SECRETS)) check(!state.html.includes(secret), `the page shows no ${name}`);
  check(state.proxyRows.length > 0 && state.proxyRows.every((row) => /^(healthy|unhealthy|stale)$/.test(row.verdict)),
        `the proxy table shows ${state.proxyRows.length} probed proxies with verdicts`);
  check(state.peerRows.length > 0, `peer failures: ${state.peerRows.join(" | ")}`);
  check(/ready/.test(state.glance) && /5xx share/.test(state.glance), "the glance shows readiness and the 5xx share");
  // The value under the cursor: uPlot's legend follows it.
  const figure = await page.$("#charts figure .u-over");
  const box = await figure.boundingBox();
  await page.mouse.move(box.x + box.width - 5, box.y + box.height / 2);
  const legend = await page.$eval("#charts figure .u-legend", (e) => e.textContent);
  check(/\d/.test(legend), `the legend shows values under the cursor: ${legend.slice(0, 80)}`);
  await page.mouse.move(0, 0);
  const shot = path.join(outDir, "status_page.png");
  await page.screenshot({ path: shot, fullPage: true });
  console.log(`screenshot: ${shot}`);
  check(problems.length === 0, `no console error and no failed request: ${problems.join("; ")}`);
  await page.close();
}

async function withoutScript(browser, adminPort, failedIds) {
  const page = await browser.newPage();
  await page.setJavaScriptEnabled(false);
  await page.setViewport({ width: 1400, height: 1000 });
  const problems = watch(page);
  await page.goto(`http://127.0.0.1:${adminPort}/status`, { waitUntil: "load" });
  const state = await page.evaluate(() => ({
    tables: ["requests", "proxies", "failures", "peer-failures"].filter((id) => document.getElementById(id)),
    failures: document.getElementById("failures")?.textContent || "",
    proxies: document.querySelectorAll("#proxies tbody tr").length,
    charts: document.querySelectorAll("#charts canvas").length,
  }));
  check(state.tables.length === 4, `without JavaScript the tables are there: ${state.tables}`);
  for (const id of failedIds) check(state.failures.includes(id), `without JavaScript ${id} is listed`);
  check(state.proxies > 0, "without JavaScript the proxies are listed");
  check(state.charts === 0, "without JavaScript no chart is drawn");
  const shot = path.join(outDir, "status_page_no_script.png");
  await page.screenshot({ path: shot, fullPage: true });
  console.log(`screenshot: ${shot}`);
  check(problems.length === 0, `no failed request without JavaScript: ${problems.join("; ")}`);
  await page.close();
}

async function stopAll() {
  for (const child of started.reverse()) {
    if (child.exitCode === null && child.signalCode === null) {
      const ended = new Promise((resolve) => child.once("exit", resolve));
      child.kill("SIGTERM");
      await Promise.race([ended, sleep(30000)]);
    }
  }
}

main()
  .catch((e) => failures.push(`error: ${e.stack || e}`))
  .finally(async () => {
    await stopAll();
    if (failures.length > 0) {
      console.log(`\n${failures.length} failed:\n  ${failures.join("\n  ")}`);
      console.log(`logs in ${outDir}`);
      process.exit(1);
    }
    console.log("all passed");
    process.exit(0);
  });
