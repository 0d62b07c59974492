// The live view's page in a real headless Chromium against live_view_host with 10000 numbered
// keys: the page subscribes to every channel without a message over the server's limit (which
// closes the connection with 1009) and shows every key's value, staying connected throughout.
//
//   node browser_keys.test.cjs PATH/TO/live_view_host PATH/TO/chromium
"use strict";
const assert = require("node:assert/strict");
const { startHost } = require("./host.cjs");
const { openPage, connected } = require("./browser_page.cjs");

const KEYS = 10000;

async function main() {
  const [hostPath, browserPath] = process.argv.slice(2);
  const { child, port } = await startHost(hostPath, { args: ["--keys", String(KEYS)] });
  const { browser, page, errors } = await openPage(browserPath, port);
  try {
    await connected(page);
    const started = Date.now();
    // Every state the connection label takes from here on.
    await page.evaluate(() => {
      window.testStates = [];
      const label = document.getElementById("connection");
      new MutationObserver(() => window.testStates.push(label.className))
        .observe(label, { childList: true, characterData: true, subtree: true });
    });
    // Every numbered key shows its own value: keys/i is 123456 + i. A dropped connection ends
    // the wait at once.
    const wrong = await page.waitForFunction((count) => {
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
    }, KEYS, { timeout: 60000, polling: 250 });
    assert.deepEqual(await wrong.jsonValue(), []);
    console.log(KEYS, "keys shown after", Date.now() - started, "ms");
    assert.equal(await page.textContent("#connection"), "connected");
    assert.deepEqual(errors, []);
    console.log("browser test with", KEYS, "keys passed");
  } finally {
    await browser.close();
    child.stdin.end();
  }
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});
