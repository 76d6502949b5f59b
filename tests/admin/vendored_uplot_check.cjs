// The chart library the status page embeds (src/admin/assets/uplot) is the npm package that
// tools/uplot pins, file for file, licence included.
"use strict";

const fs = require("node:fs");
const path = require("node:path");

const root = path.resolve(__dirname, "..", "..");
const pinned = require(path.join(root, "tools", "uplot", "package.json")).dependencies.uplot;
const packageDir = path.join(root, "tools", "uplot", "node_modules", "uplot");
if (!fs.existsSync(packageDir)) {
  console.error(`${packageDir} is missing: run scripts/install-deps`);
  process.exit(1);
}
const installed = require(path.join(packageDir, "package.json")).version;
let failed = installed !== pinned;
console.log(`uplot pinned ${pinned}, installed ${installed}`);
for (const [vendored, original] of [
  ["uPlot.iife.min.js", "dist/uPlot.iife.min.js"],
  ["uPlot.min.css", "dist/uPlot.min.css"],
  ["LICENSE", "LICENSE"],
]) {
  const same = fs.readFileSync(path.join(root, "src", "admin", "assets", "uplot", vendored))
    .equals(fs.readFileSync(path.join(packageDir, original)));
  console.log(`${same ? "same" : "DIFFERENT"}: src/admin/assets/uplot/${vendored} and ${original}`);
  failed ||= !same;
}
process.exit(failed ? 1 : 0);
