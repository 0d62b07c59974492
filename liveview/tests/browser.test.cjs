// The live view's page in a real headless Chromium, driven by playwright-core, against
// live_view_host: the page connects, reads the CDR messages with its bundled reader, a value the
// host publishes appears within a second, decoded values are shown, plots are drawn, and a
// screenshot is saved.
//
//   node browser.test.cjs PATH/TO/live_view_host PATH/TO/chromium SCREENSHOT.png
"use strict";
const assert = require("node:assert/strict");
const { chromium } = require("playwright-core");
const { startHost } = require("./host.cjs");

async function main() {
  const [hostPath, browserPath, screenshot] = process.argv.slice(2);
  const { child, port } = await startHost(hostPath);
  // Chromium's sandbox cannot run as root; anyone else keeps it.
  const args = process.getuid && process.getuid() === 0 ? ["--no-sandbox"] : [];
  const browser = await chromium.launch({ executablePath: browserPath, args });
  try {
    const page = await browser.newPage({ viewport: { width: 1280, height: 1000 } });
    const errors = [];
    page.on("pageerror", (error) => errors.push(String(error)));
    page.on("console", (message) => {
      if (message.type() === "error") errors.push(message.text());
    });
    await page.goto(`http://127.0.0.1:${port}/`);
    await page.waitForFunction(() => document.getElementById("connection").textContent === "connected",
                               null, { timeout: 5000 });

    // A value published now is on the page within a second.
    await page.waitForSelector('tr[data-key="demo/text"] .latest .text', { timeout: 5000 });
    const word = "hello-" + Date.now();
    const published = Date.now();
    child.stdin.write("text " + word + "\n");
    await page.waitForFunction(
      (w) => document.querySelector('tr[data-key="demo/text"] .latest').textContent === w, word,
      { timeout: 1000, polling: 10 });
    console.log("published value shown after", Date.now() - published, "ms");

    // The time series and the vector plot have drawn into their canvases.
    for (const key of ["demo/sine", "demo/counter", "demo/flag", "demo/spectrum"]) {
      const drawn = await page.waitForFunction((k) => {
        const canvas = document.querySelector(`tr[data-key="${k}"] canvas`);
        if (!canvas || canvas.width === 0) return false;
        const pixels = canvas.getContext("2d").getImageData(0, 0, canvas.width, canvas.height).data;
        let painted = 0;
        for (let i = 3; i < pixels.length; i += 4) if (pixels[i] !== 0) painted++;
        return painted > 100;
      }, key, { timeout: 5000 });
      assert.ok(await drawn.jsonValue(), key);
    }
    // The nested vector is a table, the registered block is listed with its settings.
    await page.waitForSelector('tr[data-key="demo/matrix"] table.nested td', { timeout: 5000 });
    const block = await page.textContent('[data-block="test_block"]');
    assert.match(block, /gain\s*2\.5/);
    assert.match(block, /name\s*"spectrum"/);
    assert.match(block, /taps\s*\[1,2,3\]/);
    // Decoded values as published: text beyond ASCII, a structured value, a nested vector's rows,
    // and a key whose topic carries escapes shown by its own name.
    const latest = (key) => page.textContent(`tr[data-key="${key}"] .latest`);
    await page.waitForSelector('tr[data-key="sample/MultiPlot"] .latest .text', { timeout: 5000 });
    assert.equal(await latest("sample/string"), "h\u00e9llo");
    assert.equal(await latest("sample/MultiPlot"), '{"plots":[]}');
    assert.equal(await latest("sample/BWImage"), '{"height":0,"width":0,"data":[]}');
    const rows = await page.$$eval('tr[data-key="sample/NestedIntVector"] table.nested tr',
                                   (trs) => trs.map((tr) => tr.textContent));
    assert.deepEqual(rows, ["12", "", "3"]);
    assert.equal(await page.textContent('tr[data-key="sample/dotted.key 1"] .type'), "Int");
    // The filter box hides the rows that do not match.
    await page.fill("#filter", "sine");
    assert.equal(await page.isHidden('tr[data-key="demo/counter"]'), true);
    assert.equal(await page.isVisible('tr[data-key="demo/sine"]'), true);
    await page.fill("#filter", "");
    await page.waitForFunction(() => /^[1-9]\d* updates\/s$/.test(
      document.getElementById("rate").textContent), null, { timeout: 3000 });
    // Let the minute-long series fill for a moment before the picture is taken.
    await page.waitForTimeout(1500);
    await page.screenshot({ path: screenshot, fullPage: true });
    assert.deepEqual(errors, []);
    console.log("browser test passed; screenshot:", screenshot);
  } finally {
    await browser.close();
    child.stdin.end();
  }
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});
