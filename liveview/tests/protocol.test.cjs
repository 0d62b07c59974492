// The live view's protocol, checked with a Foxglove WebSocket client that we did not write:
// @foxglove/ws-protocol's FoxgloveClient over the ws package, against live_view_host.
//
//   node protocol.test.cjs PATH/TO/live_view_host
"use strict";
const assert = require("node:assert/strict");
const { FoxgloveClient } = require("@foxglove/ws-protocol");
const WebSocket = require("ws");
const { startHost } = require("./host.cjs");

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

async function main() {
  const { child, port } = await startHost(process.argv[2]);
  const client = new FoxgloveClient({
    ws: new WebSocket(`ws://127.0.0.1:${port}/ws`, [FoxgloveClient.SUPPORTED_SUBPROTOCOL]),
  });
  let serverInfo = null;
  const channels = new Map();
  const removed = [];
  const statuses = [];
  const latest = new Map();  // topic -> {payload, timestamp}
  const bySubscription = new Map();
  const decoder = new TextDecoder();
  client.on("serverInfo", (info) => (serverInfo = info));
  client.on("status", (status) => statuses.push(status));
  client.on("advertise", (list) => list.forEach((c) => channels.set(c.topic, c)));
  client.on("unadvertise", (ids) => removed.push(...ids));
  client.on("message", ({ subscriptionId, timestamp, data }) => {
    const payload = JSON.parse(decoder.decode(data));
    latest.set(bySubscription.get(subscriptionId), { payload, timestamp });
  });

  try {
    await waitFor(() => serverInfo, "serverInfo");
    assert.deepEqual(serverInfo.capabilities, []);

    const topics = ["demo/counter", "demo/sine", "demo/flag", "demo/nan", "demo/text",
                    "demo/spectrum", "demo/matrix", "/blocksupport/registered_blocks"];
    await waitFor(() => topics.every((t) => channels.has(t)), "the channels");
    for (const topic of topics) {
      const channel = channels.get(topic);
      assert.equal(channel.encoding, "json");
      const schema = JSON.parse(channel.schema);
      assert.equal(schema.type, "object", topic);
      bySubscription.set(client.subscribe(channel.id), topic);
    }
    await waitFor(() => topics.every((t) => latest.has(t)), "a message on every channel");

    const expectType = { "demo/counter": "int", "demo/sine": "float", "demo/flag": "bool",
                         "demo/text": "string", "demo/spectrum": "FloatVector",
                         "demo/matrix": "NestedIntVector", "demo/nan": "float" };
    for (const [topic, type] of Object.entries(expectType)) {
      assert.equal(latest.get(topic).payload.type, type, topic);
    }
    assert.equal(latest.get("demo/nan").payload.value, null);
    assert.equal(latest.get("demo/spectrum").payload.value.length, 64);
    const matrix = latest.get("demo/matrix").payload.value;
    assert.equal(matrix[0][1], matrix[0][0] + 1);
    assert.ok(typeof latest.get("demo/timestamp") === "undefined");
    assert.ok(latest.get("demo/counter").timestamp > 0n, "message time in nanoseconds");

    // Values keep coming.
    const first = latest.get("demo/counter").payload.value;
    await waitFor(() => latest.get("demo/counter").payload.value > first + 5, "newer counter values");

    const blocks = latest.get("/blocksupport/registered_blocks").payload.value;
    assert.deepEqual(blocks, [{ name: "test_block", configurations: [
      [{ key: "gain", value: 2.5 }, { key: "name", value: "spectrum" }],
      [{ key: "taps", value: [1, 2, 3] }]] }]);

    // The host erases demo/once after half a second.
    await waitFor(() => !channels.has("demo/once") || removed.includes(channels.get("demo/once").id),
                  "demo/once to be withdrawn");

    // Read-only: a parameter write is answered with a status and changes nothing.
    client.setParameters([{ name: "demo/counter", value: 0 }]);
    await waitFor(() => statuses.length > 0, "a status message");
    assert.equal(statuses[0].level, 2);
    console.log("protocol test passed:", channels.size, "channels");
  } finally {
    client.close();
    child.stdin.end();
  }
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});
