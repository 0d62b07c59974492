// What the viewers' readers must decode sample_values.h's values to, by message type name.
"use strict";

const f32 = (x) => Math.fround(x);

const expectedValues = {
  "blocksupport_msgs/msg/String": { data: "h\u00e9llo" },
  "blocksupport_msgs/msg/Int": { data: -123456 },
  "blocksupport_msgs/msg/Float": { data: f32(0.1) },
  "blocksupport_msgs/msg/Bool": { data: true },
  "blocksupport_msgs/msg/IntVector": { data: [1, -2, 2147483647] },
  "blocksupport_msgs/msg/NestedIntVector": {
    rows: [{ data: [1, 2] }, { data: [] }, { data: [3] }],
  },
  "blocksupport_msgs/msg/FloatVector": { data: [f32(0.1), NaN, Infinity, -Infinity, -0] },
  "blocksupport_msgs/msg/MultiPlot": { plots: [] },
  "blocksupport_msgs/msg/XYdata": { x: [], y: [] },
  "blocksupport_msgs/msg/BWImage": { height: 0, width: 0, data: [] },
  "blocksupport_msgs/msg/RGBImage": { height: 0, width: 0, r: [], g: [], b: [] },
};

// A setting as the registered-blocks type holds it: its kind and the one sequence of its value.
function setting(key, kind, fields) {
  return Object.assign({ key, kind, bools: [], ints: [], doubles: [], strings: [] }, fields);
}

// Typed arrays as plain arrays, so that deepStrictEqual compares elements (NaN and -0 included,
// by Object.is).
function plain(value) {
  if (ArrayBuffer.isView(value)) return Array.from(value);
  if (Array.isArray(value)) return value.map(plain);
  if (value && typeof value === "object") {
    return Object.fromEntries(Object.entries(value).map(([k, v]) => [k, plain(v)]));
  }
  return value;
}

module.exports = { expectedValues, setting, plain };
