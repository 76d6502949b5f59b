// The admin status page's script: draws the last hour from /status/history.json with uPlot and
// refreshes the page's sections from /status every few seconds, without reloading the page.
// Without it the page is its tables, reloaded by the browser.
"use strict";

(function () {
  const refreshMs = 5000;
  // Sections that the server renders and the refresh swaps in place.
  const sections = ["glance", "requests-section", "isbn-section", "proxies-section", "failures-section"];
  const colours = {
    "2xx": "#2e8b3d", "4xx": "#c98a00", "5xx": "#c62828", cancelled: "#757575",
    ok: "#2e8b3d", failed: "#c62828", p50: "#1f6fb2", p95: "#c98a00", p99: "#c62828",
  };
  const palette = ["#1f6fb2", "#2e8b3d", "#c62828", "#c98a00", "#7b3fa0", "#00838f", "#757575", "#ad1457"];
  // Each endpoint, peer or kind draws its lines in a dash of its own.
  const dashes = [[], [6, 3], [2, 3], [8, 3, 2, 3]];
  const charts = new Map();

  function seriesStyle(series, index, groups) {
    const labels = series.labels || {};
    const key = labels["class"] || labels.outcome || labels.quantile;
    const group = labels.endpoint || labels.peer || labels.kind;
    const stroke = colours[key] || palette[index % palette.length];
    let dash = [];
    if (group !== undefined) {
      if (!groups.has(group)) groups.set(group, groups.size);
      dash = dashes[groups.get(group) % dashes.length];
    }
    return { label: series.label, stroke: stroke, width: 1.5, dash: dash, spanGaps: false,
             value: (u, v) => (v == null ? "–" : formatValue(v)) };
  }

  function formatValue(v) {
    if (Math.abs(v) >= 1e6) return (v / 1e6).toFixed(2) + "M";
    if (Math.abs(v) >= 1e3) return (v / 1e3).toFixed(1) + "k";
    if (Math.abs(v) >= 10 || v === 0) return v.toFixed(0);
    return v.toPrecision(3);
  }

  function chartWidth(box) {
    return Math.max(280, box.clientWidth - 16);
  }

  function drawChart(container, chart, time) {
    const data = [time].concat(chart.series.map((s) => s.values));
    const shape = chart.series.map((s) => s.label).join("|");
    let entry = charts.get(chart.id);
    if (entry && entry.shape === shape) {
      entry.plot.setData(data);
      return;
    }
    if (entry) entry.plot.destroy();
    let figure = document.getElementById("chart-" + chart.id);
    if (!figure) {
      figure = document.createElement("figure");
      figure.className = "chart";
      figure.id = "chart-" + chart.id;
      const caption = document.createElement("figcaption");
      caption.textContent = chart.title + " (" + chart.unit + ")";
      figure.appendChild(caption);
      container.appendChild(figure);
    }
    const groups = new Map();
    const options = {
      width: chartWidth(figure),
      height: 220,
      series: [{}].concat(chart.series.map((s, i) => seriesStyle(s, i, groups))),
      axes: [{}, { size: 60, values: (u, ticks) => ticks.map(formatValue) }],
      scales: { x: { time: true } },
      cursor: { drag: { x: true, y: false } },
      legend: { live: true },
    };
    // uPlot is loaded by the page (window.uPlot); its legend shows the values under the cursor.
    const plot = new uPlot(options, data, figure);
    charts.set(chart.id, { plot: plot, shape: shape, figure: figure });
  }

  async function refreshCharts() {
    const container = document.getElementById("charts");
    if (!container || typeof uPlot === "undefined") return;
    const response = await fetch(container.dataset.src, { cache: "no-store" });
    if (!response.ok) throw new Error("history: HTTP " + response.status);
    const history = await response.json();
    for (const chart of history.charts) drawChart(container, chart, history.time);
  }

  async function refreshSections() {
    const response = await fetch("/status", { cache: "no-store" });
    if (!response.ok) throw new Error("status: HTTP " + response.status);
    const page = new DOMParser().parseFromString(await response.text(), "text/html");
    for (const id of sections) {
      const fresh = page.getElementById(id);
      const shown = document.getElementById(id);
      if (fresh && shown) shown.replaceWith(document.importNode(fresh, true));
    }
  }

  let busy = false;
  async function refresh(withSections) {
    if (busy) return;
    busy = true;
    try {
      await refreshCharts();
      if (withSections) await refreshSections();
      document.body.dataset.refreshed = String(Date.now());
    } catch (e) {
      // A service that is restarting answers nothing for a moment: the next round tries again.
      document.body.dataset.refreshError = String(e);
    } finally {
      busy = false;
    }
  }

  window.addEventListener("resize", () => {
    for (const entry of charts.values()) {
      entry.plot.setSize({ width: chartWidth(entry.figure), height: 220 });
    }
  });
  refresh(false);
  setInterval(() => refresh(true), refreshMs);
})();
