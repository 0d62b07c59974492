// The live view's page in a real headless Chromium, driven by playwright-core, for the browser
// tests: page errors and console errors are collected, and every uPlot chart the page makes is
// kept in `window.testPlots`, so that a test can read a chart's scales and axis labels (drawn on a
// canvas, out of the DOM's reach).
"use strict";
const { chromium } = require("playwright-core");

async function openPage(browserPath, port) {
  // Chromium's sandbox cannot run as root; anyone else keeps it.
  const args = process.getuid && process.getuid() === 0 ? ["--no-sandbox"] : [];
  const browser = await chromium.launch({ executablePath: browserPath, args });
  const page = await browser.newPage({ viewport: { width: 1280, height: 1000 } });
  const errors = [];
  page.on("pageerror", (error) => errors.push(String(error)));
  page.on("console", (message) => {
    if (message.type() === "error") errors.push(message.text());
  });
  await page.addInitScript(() => {
    window.testPlots = [];
    let real;
    Object.defineProperty(window, "uPlot", {
      configurable: true,
      get: () => real,
      set: (uPlot) => {
        real = new Proxy(uPlot, {
          construct(target, args) {
            const plot = new target(...args);
            window.testPlots.push(plot);
            return plot;
          },
        });
      },
    });
  });
  await page.goto(`http://127.0.0.1:${port}/`);
  return { browser, page, errors };
}

// Resolves once the page says it is connected.
function connected(page, timeout = 5000) {
  return page.waitForFunction(
    () => document.getElementById("connection").textContent === "connected", null, { timeout });
}

module.exports = { openPage, connected };
