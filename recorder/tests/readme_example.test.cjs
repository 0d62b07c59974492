// Runs the README's example of reading a recording (its one ```js block) as written, against a
// recording that recorder_host makes, and checks what it prints: every message, decoded, with its
// log time (the store's timestamp on the wall clock).
//
//   node readme_example.test.cjs HOST README.md
//
// HOST is one command that starts recorder_host (under the emulator when cross-built).
"use strict";
const assert = require("node:assert/strict");
const { spawnSync } = require("node:child_process");
const fs = require("node:fs");
const os = require("node:os");
const path = require("node:path");

const [host, readme] = process.argv.slice(2);

const examples = [...fs.readFileSync(readme, "utf8").matchAll(/^```js\n([\s\S]*?)^```$/gm)];
assert.equal(examples.length, 1, "the README has one JavaScript example");
const dir = fs.mkdtempSync(path.join(os.tmpdir(), "recorder-readme-"));
const script = path.join(dir, "read_recording.cjs");
fs.writeFileSync(script, examples[0][1]);

const n = 4;
const recorded = spawnSync(host, ["values", dir, String(n)], { encoding: "utf8" });
assert.equal(recorded.status, 0, `host failed: ${recorded.stderr}`);
const timestamps = JSON.parse(recorded.stdout).timestamps;
const files = fs.readdirSync(dir).filter((name) => name.endsWith(".mcap"));
assert.equal(files.length, 1);

// The example finds its packages through NODE_PATH, as a script of the reader's own would find
// them in its node_modules.
const run = spawnSync(process.execPath, [script, path.join(dir, files[0])], { encoding: "utf8" });
assert.equal(run.status, 0, `example failed: ${run.stderr}`);
const lines = run.stdout.trimEnd().split("\n");
// Twelve keys published n times, and the registered blocks three times (none when the file
// starts, registered, then none again).
assert.equal(lines.length, 12 * n + 3, run.stdout);
// One line per message: the timestamp in milliseconds, the topic, the value.
const fields = lines.map((line) => line.match(/^(\d+) (\/\S+) (\{.*\})$/));
fields.forEach((match, i) => assert.ok(match, `line ${i}: ${lines[i]}`));
const printed = (topic) => fields.filter((m) => m[2] === topic).map((m) => [Number(m[1]), m[3]]);
const steps = [...Array(n).keys()];
// The log times are the wall clock's: the store's timestamps and one offset for the file.
const firstCount = fields.find((m) => m[2] === "/count");
const offset = Number(firstCount[1]) - timestamps.count[0];
assert.ok(Math.abs(Number(firstCount[1]) - Date.now()) < 600000, `a wall-clock time: ${firstCount[0]}`);
const expect = (key, value) => steps.map((i) => [timestamps[key][i] + offset, value(i)]);
assert.deepEqual(printed("/count"), expect("count", (i) => `{ data: ${i * 7 - 100} }`));
assert.deepEqual(printed("/text"), expect("text", (i) => `{ data: 'value ${i}' }`));
assert.deepEqual(
  // A literal "/" in a key is escaped: the topic's levels are the key's dots.
  printed("/cam_2fspectrum"),
  expect("cam/spectrum", (i) => `{ data: Float32Array(2) [ ${i * 0.5}, -1.5 ] }`),
);
const blocks = printed("/_blocksupport/registered_blocks").map(([, value]) => value);
assert.equal(blocks.length, 3);
assert.equal(blocks[0], "{ blocks: [] }");
assert.match(blocks[1], /name: 'spectrum_block'/);
assert.equal(blocks[2], "{ blocks: [] }");
fs.rmSync(dir, { recursive: true });
console.log(`the README's example printed the ${lines.length} messages of a recording`);
