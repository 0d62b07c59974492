// The live view's page in a real headless Chromium against live_view_host (with two numbered
// keys, 123456 and 123457): the page connects, reads the CDR messages with its bundled reader, a
// value the host publishes appears within a second, one that reaches the page late is marked so,
// decoded values and latest values are shown as text, plots are drawn with y labels that fit, the
// charts follow the data (the time axis moves on, the latest value is within the y axis), the
// hover readout, pause, window and zoom work, a screenshot is saved; then the host exits (the page
// keeps everything, marked stale) and starts again on the same port (the page reconnects by itself
// and shows values again).
//
//   node browser.test.cjs PATH/TO/live_view_host PATH/TO/chromium SCREENSHOT.png
"use strict";
const assert = require("node:assert/strict");
const { startHost } = require("./host.cjs");
const { openPage, connected } = require("./browser_page.cjs");

const HOST_ARGS = ["--keys", "2"];

// In the page: facts about the chart of a key, read from its uPlot instance.
function chartFacts(key) {
  const plot = window.testPlots.filter(
    (u) => u.root.isConnected && u.root.closest("tr").dataset.key === key).pop();
  if (!plot) return null;
  const axis = plot.axes[1];
  plot.ctx.font = axis.font[0];
  const labels = (axis._values || []).map(String);
  const [times, values] = plot.data;
  return {
    xMin: plot.scales.x.min,
    xMax: plot.scales.x.max,
    yMin: plot.scales.y.min,
    yMax: plot.scales.y.max,
    // The latest point drawn.
    lastTime: times[times.length - 1],
    lastValue: values[values.length - 1],
    labels,
    // The room left of the plotting area, and what the widest label with its tick needs.
    room: plot.bbox.left / uPlot.pxRatio,
    needed: Math.max(0, ...labels.map((l) => plot.ctx.measureText(l).width / uPlot.pxRatio)) +
            axis.ticks.size + axis.gap,
  };
}

// In the page: what Pause must hold, the ranges of every chart on the screen and the text of every
// latest value, by key.
function heldPage() {
  const charts = {};
  for (const plot of window.testPlots) {
    if (!plot.root.isConnected) continue;
    const { x, y } = plot.scales;
    if (x.min == null) continue;
    charts[plot.root.closest("tr").dataset.key] = [x.min, x.max, y.min, y.max];
  }
  const texts = {};
  for (const row of document.querySelectorAll("#keys > tbody > tr")) {
    const shown = row.querySelector(".latest .value, .latest .text, .latest table.nested");
    if (shown) texts[row.dataset.key] = shown.textContent;
  }
  return { charts, texts };
}

async function main() {
  const [hostPath, browserPath, screenshot] = process.argv.slice(2);
  let { child, port } = await startHost(hostPath, { args: HOST_ARGS });
  const { browser, page, errors } = await openPage(browserPath, port);
  const opened = Date.now();
  const latest = (key) => page.textContent(`tr[data-key="${key}"] .latest`);
  const value = (key) => page.textContent(`tr[data-key="${key}"] .latest .value`);
  const facts = (key) => page.evaluate(chartFacts, key);
  const waitFor = (fn, arg, timeout = 5000) =>
    page.waitForFunction(fn, arg, { timeout, polling: 20 });
  const textShown = (selector, text, timeout) => waitFor(
    ([s, t]) => document.querySelector(s)?.textContent === t, [selector, text], timeout);
  try {
    await connected(page);

    // A value published now is on the page within a second.
    await page.waitForSelector('tr[data-key="demo/text"] .latest .text', { timeout: 5000 });
    const word = "hello-" + Date.now();
    const published = Date.now();
    child.stdin.write("text " + word + "\n");
    await textShown('tr[data-key="demo/text"] .latest', word, 1000);
    console.log("published value shown after", Date.now() - published, "ms");
    const late = () => page.$eval('tr[data-key="demo/text"]', (row) => row.classList.contains("late"));
    assert.equal(await late(), false);

    // A value that reaches the page more than a second after it was published is marked late (here
    // the page's main thread is kept busy for 4 s from 10 ms after this call, and the value is
    // published 0.3 s after it), until a value arrives on time.
    await page.evaluate(() => new Promise((resolve) => {
      setTimeout(resolve, 0);
      setTimeout(() => {
        const end = performance.now() + 4000;
        while (performance.now() < end);
      }, 10);
    }));
    await new Promise((resolve) => setTimeout(resolve, 300));
    const lateWord = "late-" + Date.now();
    const latePublished = Date.now();
    child.stdin.write("text " + lateWord + "\n");
    await textShown('tr[data-key="demo/text"] .latest', lateWord, 10000);
    const lateShown = Date.now() - latePublished;
    assert.equal(await late(), true);
    // The mark says by how much, as the host's clock and the page's tell it: more than a second,
    // at most as long as the test saw it take (with a margin for the clocks' reading).
    const mark = await page.$eval('tr[data-key="demo/text"] td.key', (cell) =>
      [cell.dataset.mark, getComputedStyle(cell, "::after").content]);
    const lag = Number(/^late (\d+) ms$/.exec(mark[0])?.[1]);
    assert.ok(lag > 1000 && lag <= lateShown + 200, `${mark[0]}, shown after ${lateShown} ms`);
    assert.notEqual(mark[1], "none");
    const onTime = "on-time-" + Date.now();
    child.stdin.write("text " + onTime + "\n");
    await textShown('tr[data-key="demo/text"] .latest', onTime, 1000);
    assert.equal(await late(), false);

    // A value published before the page connected and not since is marked as from before, not
    // as late, however long ago it was published.
    assert.deepEqual(await page.$eval('tr[data-key="sample/int"]', (row) =>
      [row.classList.contains("before"), row.classList.contains("late"),
       row.querySelector("td.key").dataset.mark]), [true, false, "before"]);

    // A key whose type changes shows each value as published, on a chart of its new type.
    for (const [line, type, shown, plotted] of [["int 7", "Int", "7", 7],
                                                ["float 2.5", "Float", "2.5", 2.5],
                                                ["int -3", "Int", "-3", -3]]) {
      child.stdin.write(line + "\n");
      await textShown('tr[data-key="demo/flip"] .value', shown);
      assert.equal(await page.textContent('tr[data-key="demo/flip"] .type'), type);
      await waitFor(([k, v]) => {
        const plot = window.testPlots.filter(
          (u) => u.root.isConnected && u.root.closest("tr").dataset.key === k).pop();
        return plot && plot.data[1].length > 0 && plot.data[1].every((y) => y === v);
      }, ["demo/flip", plotted]);
    }

    // The time series and the vector plot have drawn into their canvases.
    for (const key of ["demo/sine", "demo/counter", "demo/flag", "demo/spectrum", "keys/0"]) {
      const drawn = await waitFor((k) => {
        const canvas = document.querySelector(`tr[data-key="${k}"] canvas`);
        if (!canvas || canvas.width === 0) return false;
        const pixels = canvas.getContext("2d").getImageData(0, 0, canvas.width, canvas.height).data;
        let painted = 0;
        for (let i = 3; i < pixels.length; i += 4) if (pixels[i] !== 0) painted++;
        return painted > 100;
      }, key);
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
    await page.waitForSelector('tr[data-key="sample/MultiPlot"] .latest .text', { timeout: 5000 });
    assert.equal(await latest("sample/string"), "h\u00e9llo");
    assert.equal(await latest("sample/MultiPlot"), '{"plots":[]}');
    assert.equal(await latest("sample/BWImage"), '{"height":0,"width":0,"data":[]}');
    const rows = await page.$$eval('tr[data-key="sample/NestedIntVector"] table.nested tr',
                                   (trs) => trs.map((tr) => tr.textContent));
    assert.deepEqual(rows, ["12", "", "3"]);
    assert.equal(await page.textContent('tr[data-key="sample/dotted.key 1"] .type'), "Int");
    assert.equal(await value("sample/\u00e9t\u00e9"), "8");

    // The latest value as text: integers in full, floats to 6 significant digits, NaN spelled out.
    await textShown('tr[data-key="keys/1"] .value', "123457");
    assert.equal(await value("keys/0"), "123456");
    assert.equal(await value("sample/int"), "-123456");
    assert.equal(await value("sample/float"), "0.1");
    assert.equal(await value("sample/bool"), "true");
    assert.equal(await value("sample/FloatVector"), "5 values");
    assert.equal(await value("demo/nan"), "NaN");
    // (a sine: at most 6 significant digits, as 0.0667649 or -0.5)
    assert.match(await value("demo/sine"), /^-?(0\.0*[1-9]\d{0,5}|0|1)$/);

    // The y labels of 123456 are whole and have the room they need.
    const chart = await facts("keys/0");
    assert.ok(chart.labels.some((l) => /^123,?45[67](\.\d+)?$/.test(l)), chart.labels.join(" | "));
    assert.ok(chart.room >= chart.needed,
              `axis ${chart.room} px for labels needing ${chart.needed} px`);
    console.log("y labels of keys/0:", chart.labels.join(" | "), `(${chart.room} px)`);

    // The charts follow the data: 2 s apart (the first at least 3 s after the page opened), the
    // time axis has moved on with the time, the latest point of demo/counter (counting up 20 times
    // a second) is at its end, within the y axis, and has moved on too. The first is read once
    // the page has caught up with what piled up while its thread was kept busy above: once the
    // key is no longer marked late and its chart has been drawn since.
    await page.waitForTimeout(Math.max(0, opened + 3000 - Date.now()));
    await waitFor(() => {
      const row = document.querySelector('tr[data-key="demo/counter"]');
      const plot = window.testPlots.filter(
        (u) => u.root.isConnected && u.root.closest("tr") === row).pop();
      if (!plot || row.classList.contains("late")) return false;
      const times = plot.data[0];
      return plot.scales.x.max - times[times.length - 1] < 1;
    });
    const before = await facts("demo/counter");
    await page.waitForTimeout(2000);
    const after = await facts("demo/counter");
    for (const chart of [before, after]) {
      const shown = JSON.stringify(chart, ["xMin", "xMax", "yMin", "yMax", "lastTime", "lastValue"]);
      assert.ok(chart.xMin <= chart.lastTime && chart.lastTime <= chart.xMax, shown);
      assert.ok(chart.xMax - chart.lastTime < 1, shown);
      assert.ok(chart.yMin <= chart.lastValue && chart.lastValue <= chart.yMax, shown);
    }
    assert.ok(after.xMax - before.xMax > 1, `x max ${before.xMax} then ${after.xMax}`);
    assert.ok(after.lastValue > before.lastValue, `latest ${before.lastValue} then ${after.lastValue}`);

    // The hover readout: the time and the value under the cursor, NaN included.
    await page.hover('tr[data-key="keys/0"] .u-over', { position: { x: 5, y: 10 } });
    await page.hover('tr[data-key="keys/0"] .u-over');
    const readout = await page.textContent('tr[data-key="keys/0"] .u-legend');
    assert.match(readout, /time\s*-\d+\.\d{3} s/);
    assert.match(readout, /value\s*123456/);
    await page.hover('tr[data-key="demo/nan"] .u-over');
    assert.match(await page.textContent('tr[data-key="demo/nan"] .u-legend'), /value\s*NaN/);

    // Pause holds the page from the click until Resume: every chart's x and y range and every
    // value's text stay, while values keep arriving (two ticks of the rate, each counting some);
    // then resume lets them move again.
    await page.click("#pause");
    const held = await page.evaluate(heldPage);
    const heldValue = await value("demo/counter");
    await page.evaluate(() => new Promise((resolve) => {
      let ticks = 0;
      new MutationObserver((_, observer) => {
        if (!/^[1-9]\d* updates\/s$/.test(document.getElementById("rate").textContent)) return;
        if (++ticks === 2) {
          observer.disconnect();
          resolve();
        }
      }).observe(document.getElementById("rate"),
                 { childList: true, characterData: true, subtree: true });
    }));
    assert.ok(Object.keys(held.charts).length >= 5, Object.keys(held.charts).join(" "));
    assert.deepEqual(await page.evaluate(heldPage), held);
    await page.click("#pause");
    await waitFor(
      (v) => document.querySelector('tr[data-key="demo/counter"] .value').textContent !== v,
      heldValue, 2000);

    // The window: each choice sets the span of the time axis.
    for (const [choice, seconds] of [["10", 10], ["600", 600], ["60", 60]]) {
      await page.selectOption("#window", choice);
      await waitFor(([k, s]) => {
        const plot = window.testPlots.filter(
          (u) => u.root.isConnected && u.root.closest("tr").dataset.key === k).pop();
        return Math.abs(plot.scales.x.max - plot.scales.x.min - s) < 1e-6;
      }, ["demo/sine", seconds]);
    }

    // Dragging across a chart zooms into that span, which stays while values arrive; a double
    // click goes back to the window.
    const over = await page.$('tr[data-key="demo/sine"] .u-over');
    await over.scrollIntoViewIfNeeded();
    const box = await over.boundingBox();
    const y = box.y + box.height / 2;
    await page.mouse.move(box.x + box.width * 0.5, y);
    await page.mouse.down();
    await page.mouse.move(box.x + box.width * 0.7, y, { steps: 5 });
    await page.mouse.move(box.x + box.width * 0.8, y, { steps: 5 });
    await page.mouse.up();
    const zoomed = await facts("demo/sine");
    const span = zoomed.xMax - zoomed.xMin;
    assert.ok(span > 10 && span < 25, "zoomed span " + span);
    await page.waitForTimeout(300);
    const kept = await facts("demo/sine");
    assert.deepEqual([kept.xMin, kept.xMax], [zoomed.xMin, zoomed.xMax]);
    await page.mouse.dblclick(box.x + box.width / 2, y);
    const reset = await facts("demo/sine");
    assert.ok(Math.abs(reset.xMax - reset.xMin - 60) < 1e-6,
              "span after the double click " + (reset.xMax - reset.xMin));
    await page.mouse.move(0, 0);

    // The filter box hides the rows that do not match.
    await page.fill("#filter", "sine");
    assert.equal(await page.isHidden('tr[data-key="demo/counter"]'), true);
    assert.equal(await page.isVisible('tr[data-key="demo/sine"]'), true);
    await page.fill("#filter", "");
    await waitFor(() => /^[1-9]\d* updates\/s$/.test(document.getElementById("rate").textContent),
                  null, 3000);
    // The picture: a window tall enough for every row, so that every chart is on the screen and
    // drawn up to now, with a hover readout too.
    await page.setViewportSize({ width: 1280, height: 3200 });
    await page.evaluate(() => window.scrollTo(0, 0));
    await waitFor(() => {
      const rows = [...document.querySelectorAll('#keys > tbody > tr')];
      return rows.every((row) => !row.querySelector(".value") || row.querySelector("canvas"));
    });
    await page.waitForTimeout(300);
    await page.hover('tr[data-key="demo/sine"] .u-over',
                     { position: { x: box.width * 0.97, y: 20 } });
    await page.screenshot({ path: screenshot, fullPage: true });
    await page.mouse.move(0, 0);
    await page.setViewportSize({ width: 1280, height: 1000 });

    // The host exits: every key and chart stays, marked stale, with its last value.
    const keyCount = await page.textContent("#key-count");
    child.stdin.end();
    await child.exited;
    await waitFor(() =>
      document.querySelector('tr[data-key="demo/counter"]').classList.contains("stale") &&
      document.getElementById("connection").className === "state disconnected");
    assert.equal(await page.textContent("#key-count"), keyCount);
    assert.equal(await value("keys/0"), "123456");
    assert.equal(await page.$$eval("#keys > tbody > tr:not(.stale)", (trs) => trs.length), 0);
    assert.ok(await page.$('tr[data-key="demo/sine"] canvas'));
    assert.match(await page.getAttribute("#blocks", "class"), /stale/);
    const lastCounter = await value("demo/counter");

    // It starts again on the same port: the page reconnects by itself and shows values again.
    ({ child } = await startHost(hostPath, { args: HOST_ARGS, port }));
    await connected(page, 15000);
    await waitFor((v) => {
      const row = document.querySelector('tr[data-key="demo/counter"]');
      return !row.classList.contains("stale") && row.querySelector(".value").textContent !== v;
    }, lastCounter);
    const again = "again-" + Date.now();
    child.stdin.write("text " + again + "\n");
    await textShown('tr[data-key="demo/text"] .latest', again);
    assert.equal(await page.isVisible('tr[data-key="keys/0"] canvas'), true);
    assert.equal(await value("keys/0"), "123456");
    assert.deepEqual(errors.filter((e) => !/WebSocket|ERR_CONNECTION_REFUSED/.test(e)), []);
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
