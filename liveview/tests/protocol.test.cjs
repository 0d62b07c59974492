// The live view's protocol as the viewers read it, against live_view_host: @foxglove/ws-protocol's
// FoxgloveClient over the ws package (subprotocol foxglove.websocket.v1, as Foxglove's apps) and a
// plain ws connection asking for foxglove.sdk.v1 (as PlotJuggler). Every advertised channel must
// pass PlotJuggler's rule (cdr, ros2msg, non-empty schema, schema name and topic) and Foxglove's
// (@foxglove/rosmsg parses its definition as ROS 2 text), and every message is decoded with
// @foxglove/rosmsg2-serialization to the values published.
//
//   node protocol.test.cjs PATH/TO/live_view_host
"use strict";
const assert = require("node:assert/strict");
const path = require("node:path");
const { FoxgloveClient } = require("@foxglove/ws-protocol");
const { parse } = require("@foxglove/rosmsg");
const { MessageReader } = require("@foxglove/rosmsg2-serialization");
const WebSocket = require("ws");
const { startHost } = require("./host.cjs");
const { expectedValues, setting, plain } = require(
  path.join(__dirname, "../../encoding/tests/expected_values.cjs"));

const BLOCKS_TOPIC = "/_blocksupport/registered_blocks";

function waitFor(predicate, what, timeoutMs = 5000) {
  return new Promise((resolve, reject) => {
    const started = Date.now();
    const poll = () => {
      const value = predicate();
      if (value) return resolve(value);
      if (Date.now() - started > timeoutMs) return reject(new Error("timed out waiting for " + what));
      setTimeout(poll, 20);
    };
    poll();
  });
}

// PlotJuggler's rule for a channel, then Foxglove's: returns the channel's reader.
function readerFor(channel) {
  assert.equal(channel.encoding, "cdr", channel.topic);
  assert.equal(channel.schemaEncoding, "ros2msg", channel.topic);
  for (const field of ["topic", "schemaName", "schema"]) {
    assert.ok(typeof channel[field] === "string" && channel[field].length > 0,
              `${channel.topic}: ${field}`);
  }
  return new MessageReader(parse(channel.schema, { ros2: true }));
}

// The subprotocol PlotJuggler asks for is answered with itself, and serves the same stream.
// PlotJuggler asks for foxglove.sdk.v1; its releases 3.16.0 to 3.17.1 connect to the address as
// given, ws://ADDRESS:PORT, which upgrades on "/".
async function checkSdkSubprotocol(url) {
  const ws = new WebSocket(url, ["foxglove.sdk.v1"]);
  const ops = [];
  ws.on("message", (data, binary) => { if (!binary) ops.push(JSON.parse(data.toString()).op); });
  await new Promise((resolve, reject) => { ws.on("open", resolve); ws.on("error", reject); });
  assert.equal(ws.protocol, "foxglove.sdk.v1", url);
  await waitFor(() => ops.includes("serverInfo") && ops.includes("advertise"),
                `serverInfo and advertise on foxglove.sdk.v1 at ${url}`);
  ws.close();
}

async function main() {
  const { child, port } = await startHost(process.argv[2]);
  const socket = new WebSocket(`ws://127.0.0.1:${port}/ws`, [FoxgloveClient.SUPPORTED_SUBPROTOCOL]);
  const client = new FoxgloveClient({ ws: socket });
  let serverInfo = null;
  const channels = new Map();  // topic -> channel
  const readers = new Map();   // channel id -> MessageReader
  const removed = [];
  const statuses = [];
  const latest = new Map();  // topic -> {value, timestamp}
  const bySubscription = new Map();
  client.on("serverInfo", (info) => (serverInfo = info));
  client.on("status", (status) => statuses.push(status));
  client.on("advertise", (list) => {
    for (const channel of list) {
      readers.set(channel.id, readerFor(channel));
      channels.set(channel.topic, channel);
      bySubscription.set(client.subscribe(channel.id), channel);
    }
  });
  client.on("unadvertise", (ids) => removed.push(...ids));
  client.on("message", ({ subscriptionId, timestamp, data }) => {
    const channel = bySubscription.get(subscriptionId);
    const value = plain(readers.get(channel.id).readMessage(data));
    latest.set(channel.topic, { value, timestamp });
  });

  try {
    await waitFor(() => serverInfo, "serverInfo");
    assert.equal(socket.protocol, "foxglove.websocket.v1");
    assert.deepEqual(serverInfo.capabilities, []);

    // One sample of every alternative, decoded to the value published.
    const samples = {
      "/sample_2fstring": "blocksupport_msgs/msg/String",
      "/sample_2fint": "blocksupport_msgs/msg/Int",
      "/sample_2ffloat": "blocksupport_msgs/msg/Float",
      "/sample_2fbool": "blocksupport_msgs/msg/Bool",
      "/sample_2fIntVector": "blocksupport_msgs/msg/IntVector",
      "/sample_2fNestedIntVector": "blocksupport_msgs/msg/NestedIntVector",
      "/sample_2fFloatVector": "blocksupport_msgs/msg/FloatVector",
      "/sample_2fMultiPlot": "blocksupport_msgs/msg/MultiPlot",
      "/sample_2fXYdata": "blocksupport_msgs/msg/XYdata",
      "/sample_2fBWImage": "blocksupport_msgs/msg/BWImage",
      "/sample_2fRGBImage": "blocksupport_msgs/msg/RGBImage",
    };
    assert.deepEqual(Object.values(samples).sort(), Object.keys(expectedValues).sort());
    await waitFor(() => Object.keys(samples).every((t) => latest.has(t)), "every sample");
    for (const [topic, type] of Object.entries(samples)) {
      assert.equal(channels.get(topic).schemaName, type, topic);
      assert.deepStrictEqual(latest.get(topic).value, expectedValues[type], topic);
    }
    await waitFor(() => latest.has("/sample_2fdotted/key 1"),
                  "the topic with a level, an escape and a space");
    assert.deepStrictEqual(latest.get("/sample_2fdotted/key 1").value, { data: 7 });

    // The registered blocks.
    await waitFor(() => latest.get(BLOCKS_TOPIC)?.value.blocks.length === 1, "the block");
    assert.deepStrictEqual(latest.get(BLOCKS_TOPIC).value, { blocks: [{
      name: "test_block",
      first_configuration: [setting("gain", 2, { doubles: [2.5] }),
                            setting("name", 3, { strings: ["spectrum"] })],
      second_configuration: [setting("taps", 5, { ints: [1, 2, 3] })],
    }] });

    // Changing values of every plain kind, consistent within each message.
    // (The host's keys hold a "/", which a topic escapes: "demo/counter" is "/demo_2fcounter".)
    const moving = ["/demo_2fcounter", "/demo_2fsine", "/demo_2fflag", "/demo_2fnan",
                    "/demo_2ftext", "/demo_2fspectrum", "/demo_2fmatrix", "/demo_2fints"];
    await waitFor(() => moving.every((t) => latest.has(t)), "a message on every demo channel");
    assert.ok(Number.isNaN(latest.get("/demo_2fnan").value.data));
    assert.equal(latest.get("/demo_2ftext").value.data, "waiting");
    assert.equal(latest.get("/demo_2fspectrum").value.data.length, 64);
    assert.equal(typeof latest.get("/demo_2fflag").value.data, "boolean");
    const sine = latest.get("/demo_2fsine").value.data;
    assert.ok(sine >= -1 && sine <= 1 && Math.fround(sine) === sine, "a float32 sine");
    const [row] = latest.get("/demo_2fmatrix").value.rows;
    assert.equal(row.data[1], row.data[0] + 1);
    const ints = latest.get("/demo_2fints").value.data;
    assert.equal(ints[0] + ints[1], 0);
    assert.ok(latest.get("/demo_2fcounter").timestamp > 0n, "message time in nanoseconds");
    const first = latest.get("/demo_2fcounter").value.data;
    await waitFor(() => latest.get("/demo_2fcounter").value.data > first + 5, "newer counter values");

    // The host erases demo/once after half a second.
    await waitFor(() => !channels.has("/demo_2fonce") ||
                        removed.includes(channels.get("/demo_2fonce").id),
                  "demo/once to be withdrawn");

    // Read-only: a parameter write is answered with a status and changes nothing.
    client.setParameters([{ name: "demo/counter", value: 0 }]);
    await waitFor(() => statuses.length > 0, "a status message");
    assert.equal(statuses[0].level, 2);

    await checkSdkSubprotocol(`ws://127.0.0.1:${port}/ws`);
    await checkSdkSubprotocol(`ws://127.0.0.1:${port}`);
    console.log("protocol test passed:", channels.size, "channels, every one read");
  } finally {
    client.close();
    child.stdin.end();
  }
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});
