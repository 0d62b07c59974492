// Decodes a sample of every message type of the shared encoding with the packages Foxglove uses
// (@foxglove/rosmsg parses the definition as ROS 2 text, @foxglove/rosmsg2-serialization reads the
// CDR) and compares the values with those encoding_samples published (sample_values.h).
//
//   node decode.test.cjs path/to/encoding_samples     (NODE_PATH: the live view's node_modules)
"use strict";
const assert = require("node:assert/strict");
const { execFileSync } = require("node:child_process");
const { parse } = require("@foxglove/rosmsg");
const { MessageReader } = require("@foxglove/rosmsg2-serialization");

const { expectedValues, setting, plain } = require("./expected_values.cjs");

const expected = Object.assign({}, expectedValues, {
  "blocksupport_msgs/msg/RegisteredBlocks": {
    blocks: [
      {
        name: "detector",
        first_configuration: [
          setting("enabled", 0, { bools: [true] }),
          setting("threshold", 1, { ints: [3] }),
          setting("gain", 2, { doubles: [0.25] }),
          setting("mode", 3, { strings: ["fast"] }),
        ],
        second_configuration: [
          setting("mask", 4, { bools: [true, false] }),
          setting("sizes", 5, { ints: [4, 8] }),
          setting("weights", 6, { doubles: [0.5, -1] }),
          setting("names", 7, { strings: ["a", "b"] }),
        ],
      },
      { name: "empty", first_configuration: [], second_configuration: [] },
    ],
  },
});

const lines = execFileSync(process.argv[2], { encoding: "utf8" }).trim().split("\n");
const seen = new Set();
for (const line of lines) {
  const sample = JSON.parse(line);
  const definitions = parse(sample.definition, { ros2: true });
  const reader = new MessageReader(definitions);
  const decoded = plain(reader.readMessage(Buffer.from(sample.cdr, "hex")));
  assert.ok(sample.name in expected, `unexpected type ${sample.name}`);
  assert.deepStrictEqual(decoded, expected[sample.name], sample.name);
  seen.add(sample.name);
}
assert.deepStrictEqual([...seen].sort(), Object.keys(expected).sort());
console.log(`decoded ${seen.size} message types`);
