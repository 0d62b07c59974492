// The live view's page in a real headless Chromium against live_view_host with 10000 numbered
// keys, republished once a second beside keys set 20 times a second: the page subscribes to every
// channel without a message over the server's limit (which closes the connection with 1009),
// shows every key's value, stays connected, and keeps up with the stream: the value it shows of
// "demo/counter" (counting at 20 Hz) trails what a Node client of the same live view has by at
// most 1 s. It prints that lag and how late the page's main thread runs its timers. The page is
// one the driver does not instrument (openBarePage), so that what is measured is the page's cost,
// not that of reporting 10000 WebSocket frames a second to the test.
//
//   node browser_keys.test.cjs PATH/TO/live_view_host PATH/TO/chromium [SECONDS]
"use strict";
const assert = require("node:assert/strict");
const { FoxgloveClient } = require("@foxglove/ws-protocol");
const { parse } = require("@foxglove/rosmsg");
const { MessageReader } = require("@foxglove/rosmsg2-serialization");
const WebSocket = require("ws");
const { startHost } = require("./host.cjs");
const { openBarePage } = require("./browser_page.cjs");

const KEYS = 10000;
const COUNTER_KEY = "demo/counter";
// How far the page may trail the Node client.
const MAX_LAG_MS = 1000;

// A Node client of the live view subscribed to one topic (of an increasing integer): `arrivals`
// lists each value received with the wall-clock time it arrived (Date.now(), the page's clock too).
async function followTopic(port, topic) {
  const client = new FoxgloveClient({
    ws: new WebSocket(`ws://127.0.0.1:${port}/ws`, [FoxgloveClient.SUPPORTED_SUBPROTOCOL]),
  });
  const arrivals = [];
  let reader = null;
  let subscription = null;
  client.on("advertise", (channels) => {
    const channel = channels.find((c) => c.topic === topic);
    if (!channel) return;
    reader = new MessageReader(parse(channel.schema, { ros2: true }));
    subscription = client.subscribe(channel.id);
  });
  client.on("message", ({ subscriptionId, data }) => {
    if (subscriptionId !== subscription) return;
    arrivals.push({ value: reader.readMessage(data).data, at: Date.now() });
  });
  return { client, arrivals };
}

const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted.length ? sorted[Math.floor(sorted.length / 2)] : NaN;
};

async function main() {
  const [hostPath, browserPath, secondsArg] = process.argv.slice(2);
  const seconds = Number(secondsArg || 10);
  const { child, port } = await startHost(hostPath, { args: ["--keys", String(KEYS)] });
  const { browser, evaluate, waitFor, errors } = await openBarePage(browserPath, port);
  let client = null;
  try {
    await waitFor(() => document.getElementById("connection").textContent === "connected");
    // The Node client follows the topic the page shows as the key.
    const topic = await waitFor(
      (key) => document.querySelector(`tr[data-key="${key}"]`)?.dataset.topic, COUNTER_KEY);
    let arrivals;
    ({ client, arrivals } = await followTopic(port, topic));
    const started = Date.now();
    // Every state the connection label takes from here on, and how late a 50 ms timer fires
    // (the page's main thread is as late in everything else it does).
    await evaluate(() => {
      window.testStates = [];
      const label = document.getElementById("connection");
      new MutationObserver(() => window.testStates.push(label.className))
        .observe(label, { childList: true, characterData: true, subtree: true });
      window.testTimerLate = [];
      let due = performance.now() + 50;
      const tick = () => {
        const now = performance.now();
        window.testTimerLate.push(now - due);
        due = now + 50;
        setTimeout(tick, 50);
      };
      setTimeout(tick, 50);
    });
    // Every numbered key shows its own value: keys/i is 123456 + i. A dropped connection ends
    // the wait at once.
    const wrong = await waitFor((count) => {
      if (window.testStates.length) return ["connection: " + window.testStates.join(", ")];
      const rows = document.querySelectorAll('#keys > tbody > tr[data-key^="keys/"]');
      if (rows.length !== count) return false;
      const mismatched = [];
      rows.forEach((row, i) => {
        const shown = row.querySelector(".value")?.textContent;
        if (row.dataset.key !== "keys/" + String(i).padStart(String(count - 1).length, "0") ||
            shown !== String(123456 + i)) {
          mismatched.push(row.dataset.key + "=" + shown);
        }
      });
      return mismatched.length === 0 ? [] : false;
    }, KEYS, 60000);
    assert.deepEqual(wrong, []);
    console.log(KEYS, "keys shown after", Date.now() - started, "ms");

    // The page's lag: how long before a sample the Node client already had a newer value than the
    // one the page shows (0 while the page shows the newest; a value older than the client's first
    // counts from that first one). Once the page is current (it has just taken in 10000 values,
    // which on a busy machine it may take a few seconds to catch up on), it must stay within
    // MAX_LAG_MS of the client, sampled twice a second for `seconds`.
    const lagNow = async () => {
      const { shown, at } = await evaluate((key) => ({
        shown: document.querySelector(`tr[data-key="${key}"] .value`).textContent,
        at: Date.now(),
      }), COUNTER_KEY);
      const newer = arrivals.find((arrival) => arrival.value > Number(shown));
      return newer !== undefined && newer.at < at ? at - newer.at : 0;
    };
    const catching = Date.now();
    while ((await lagNow()) > 0) {
      assert.ok(Date.now() - catching < 30000, "the page did not catch up in 30 s");
      await new Promise((resolve) => setTimeout(resolve, 100));
    }
    console.log("page current", Date.now() - catching, "ms after showing every key");
    const lags = [];
    const end = Date.now() + seconds * 1000;
    while (Date.now() < end) {
      lags.push(await lagNow());
      await new Promise((resolve) => setTimeout(resolve, 500));
    }
    const timerLate = await evaluate(() => window.testTimerLate);
    console.log(`page behind the Node client over ${seconds} s at ${KEYS} keys: ` +
                `median ${median(lags)} ms, max ${Math.max(...lags)} ms ` +
                `(${lags.length} samples: ${lags.join(" ")})`);
    console.log(`page's 50 ms timer late by: median ${median(timerLate).toFixed(1)} ms, ` +
                `max ${Math.max(...timerLate).toFixed(1)} ms (${timerLate.length} timers)`);
    assert.ok(arrivals.length > 0, "the Node client received " + topic);
    assert.ok(Math.max(...lags) <= MAX_LAG_MS, "page lag (ms): " + lags.join(" "));
    assert.deepEqual(await evaluate(() => window.testStates), []);
    assert.equal(await evaluate(() => document.getElementById("connection").textContent),
                 "connected");
    assert.equal(await evaluate(() => document.visibilityState), "visible");
    assert.deepEqual(errors, []);
    console.log("browser test with", KEYS, "keys passed");
  } finally {
    if (client) client.close();
    await browser.close();
    child.stdin.end();
  }
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});
