// Starts live_view_host and resolves with its port once the live view serves: on a free port
// (port 0, the default) or on the port given, with the host's arguments (for example
// ["--keys", "10000"]). `exited` resolves when the host has ended.
"use strict";
const { spawn } = require("node:child_process");

function startHost(hostPath, { args = [], port = 0 } = {}) {
  return new Promise((resolve, reject) => {
    const child = spawn(hostPath, args, {
      env: { ...process.env, BLOCKSUPPORT_LIVE_VIEW: "127.0.0.1:" + port },
      stdio: ["pipe", "inherit", "pipe"],
    });
    child.exited = new Promise((ended) => child.on("exit", ended));
    let log = "";
    const timer = setTimeout(() => reject(new Error("the host did not start: " + log)), 10000);
    child.stderr.on("data", (chunk) => {
      log += chunk;
      const match = /Live view: http:\/\/127\.0\.0\.1:(\d+)\//.exec(log);
      if (match) {
        clearTimeout(timer);
        resolve({ child, port: Number(match[1]) });
      }
    });
    child.on("exit", (code) => reject(new Error("the host exited with " + code + ": " + log)));
  });
}

module.exports = { startHost };
