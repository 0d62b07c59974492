// Writes the licences of every npm package in a bundle: reads esbuild's metafile, finds each
// input's package folder and appends its name, version and licence file to the output.
//
//   node bundle_licenses.cjs META.json NODE_MODULES_PARENT OUTPUT.txt
"use strict";
const fs = require("node:fs");
const path = require("node:path");

const [metafile, root, output] = process.argv.slice(2);
const inputs = Object.keys(JSON.parse(fs.readFileSync(metafile, "utf8")).inputs);
const packages = new Set();
for (const input of inputs) {
  const match = /(?:^|\/)node_modules\/((?:@[^/]+\/)?[^/]+)\//.exec(input);
  if (match) packages.add(match[1]);
}
let text = "Licences of the npm packages bundled into cdr_reader.js\n";
for (const name of [...packages].sort()) {
  const folder = path.join(root, "node_modules", name);
  const info = JSON.parse(fs.readFileSync(path.join(folder, "package.json"), "utf8"));
  const file = fs.readdirSync(folder).find((f) => /^(licen[cs]e|copying)(\.|$)/i.test(f));
  if (!file) throw new Error(`${name} has no licence file`);
  text += `\n==== ${name} ${info.version} (${info.license}) ====\n\n`;
  text += fs.readFileSync(path.join(folder, file), "utf8");
}
fs.writeFileSync(output, text);
