// Starts live_view_host on a free port and resolves with its port once the live view serves.
"use strict";
const { spawn } = require("node:child_process");

function startHost(hostPath) {
  return new Promise((resolve, reject) => {
    const child = spawn(hostPath, [], {
      env: { ...process.env, BLOCKSUPPORT_LIVE_VIEW: "127.0.0.1:0" },
      stdio: ["pipe", "inherit", "pipe"],
    });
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
