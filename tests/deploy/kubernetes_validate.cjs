// Validates Kubernetes objects against the schemas bundled in the npm package kubernetes-models
// (pinned in tools/kubernetes). Reads a JSON array of [file, object] pairs on standard input and
// prints one line per object; exit status 1 when any fails or has a kind without a schema.
// Usage: node kubernetes_validate.cjs TOOLS_KUBERNETES_DIR < objects.json
"use strict";
const path = require("path");
const { createRequire } = require("module");

const load = createRequire(path.join(path.resolve(process.argv[2]), "package.json"));
const input = JSON.parse(require("fs").readFileSync(0, "utf8"));
let failed = 0;
for (const [file, object] of input) {
  const name = `${file}: ${object.kind}/${object.metadata && object.metadata.name}`;
  let group;
  try {
    group = load(`kubernetes-models/${object.apiVersion}`);
  } catch (error) {
    console.log(`FAIL ${name}: no schema for apiVersion ${object.apiVersion}`);
    failed++;
    continue;
  }
  const Model = group[object.kind];
  if (typeof Model !== "function") {
    console.log(`FAIL ${name}: no schema for kind ${object.kind} in ${object.apiVersion}`);
    failed++;
    continue;
  }
  try {
    new Model(object).validate();
    console.log(`ok ${name}`);
  } catch (error) {
    console.log(`FAIL ${name}: ${error.message}`);
    failed++;
  }
}
process.exit(failed === 0 && input.length > 0 ? 0 : 1);
