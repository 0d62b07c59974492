// How fast a live view streams to a Foxglove WebSocket client: starts a host (live_view_host, or
// under ARM64 its wrapper live_view_host_emulated that runs it under qemu), subscribes to every
// channel it advertises and counts the messages that arrive in SECONDS after the first one.
// Prints the time from starting the host to its first message, and the count. A measurement, not
// a test: it checks nothing.
//
//   NODE_PATH=BUILD/liveview/npm/node_modules node stream_rate.cjs BUILD/liveview/tests/live_view_host [SECONDS]
"use strict";
const { FoxgloveClient } = require("@foxglove/ws-protocol");
const WebSocket = require("ws");
const { startHost } = require("./host.cjs");

async function main() {
  const seconds = Number(process.argv[3] || 10);
  const started = process.hrtime.bigint();
  const elapsedMs = () => Number(process.hrtime.bigint() - started) / 1e6;
  const { child, port } = await startHost(process.argv[2]);
  const listeningMs = elapsedMs();
  const client = new FoxgloveClient({
    ws: new WebSocket(`ws://127.0.0.1:${port}/ws`, [FoxgloveClient.SUPPORTED_SUBPROTOCOL]),
  });
  client.on("advertise", (channels) => channels.forEach((channel) => client.subscribe(channel.id)));
  let messages = 0;
  const firstMs = await new Promise((resolve) => {
    client.on("message", () => {
      if (messages++ === 0) resolve(elapsedMs());
    });
  });
  await new Promise((resolve) => setTimeout(resolve, seconds * 1000));
  console.log(`listening after ${listeningMs.toFixed(0)} ms, first message after ` +
              `${firstMs.toFixed(0)} ms, ${messages} messages in ${seconds} s`);
  client.close();
  child.stdin.end();
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});
