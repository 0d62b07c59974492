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

// The page in a browser context of its own, which playwright-core leaves alone: reached only
// through the DevTools protocol's Runtime domain, without the network reporting that the driver
// turns on for its pages (every WebSocket frame sent to the test, which at thousands of messages
// a second costs the browser about as much as the page itself). For measuring the page's own cost:
// `evaluate(fn, arg)` runs fn(arg) in the page and resolves with its result, `waitFor(fn, arg,
// timeout)` polls it until it returns a truthy value; `errors` collects the page's exceptions and
// console errors.
async function openBarePage(browserPath, port) {
  const args = process.getuid && process.getuid() === 0 ? ["--no-sandbox"] : [];
  const browser = await chromium.launch({ executablePath: browserPath, args });
  const cdp = await browser.newBrowserCDPSession();
  const { browserContextId } = await cdp.send("Target.createBrowserContext");
  const { targetId } = await cdp.send("Target.createTarget", { url: "about:blank", browserContextId });
  const { sessionId } = await cdp.send("Target.attachToTarget", { targetId, flatten: false });
  const errors = [];
  const replies = new Map();
  let lastId = 0;
  cdp.on("Target.receivedMessageFromTarget", (event) => {
    if (event.sessionId !== sessionId) return;
    const message = JSON.parse(event.message);
    if (message.id !== undefined && replies.has(message.id)) {
      replies.get(message.id)(message);
      replies.delete(message.id);
    } else if (message.method === "Runtime.exceptionThrown") {
      errors.push(message.params.exceptionDetails.exception?.description ||
                  message.params.exceptionDetails.text);
    } else if (message.method === "Runtime.consoleAPICalled" && message.params.type === "error") {
      errors.push(message.params.args.map((a) => a.value ?? a.description).join(" "));
    }
  });
  const send = (method, params = {}) => new Promise((resolve, reject) => {
    const id = ++lastId;
    replies.set(id, (reply) => (reply.error ? reject(new Error(method + ": " + reply.error.message))
                                            : resolve(reply.result)));
    cdp.send("Target.sendMessageToTarget",
             { sessionId, message: JSON.stringify({ id, method, params }) }).catch(reject);
  });
  const evaluate = async (fn, arg) => {
    const { result, exceptionDetails } = await send("Runtime.evaluate", {
      expression: `(${fn})(${JSON.stringify(arg)})`, returnByValue: true, awaitPromise: true });
    if (exceptionDetails) throw new Error(exceptionDetails.exception?.description || exceptionDetails.text);
    return result.value;
  };
  const waitFor = async (fn, arg, timeout = 5000) => {
    const end = Date.now() + timeout;
    for (;;) {
      const value = await evaluate(fn, arg);
      if (value) return value;
      if (Date.now() > end) throw new Error("timed out after " + timeout + " ms waiting for " + fn);
      await new Promise((resolve) => setTimeout(resolve, 100));
    }
  };
  await send("Runtime.enable");
  await send("Emulation.setDeviceMetricsOverride",
             { width: 1280, height: 1000, deviceScaleFactor: 1, mobile: false });
  await send("Page.navigate", { url: `http://127.0.0.1:${port}/` });
  await waitFor(() => document.readyState === "complete" &&
                      document.getElementById("connection") !== null, null);
  return { browser, evaluate, waitFor, errors };
}

// Resolves once the page says it is connected.
function connected(page, timeout = 5000) {
  return page.waitForFunction(
    () => document.getElementById("connection").textContent === "connected", null, { timeout });
}

module.exports = { openPage, openBarePage, connected };
