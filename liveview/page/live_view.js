// The live view's page: a Foxglove WebSocket client (subprotocol foxglove.websocket.v1) of the
// server that served it. It subscribes to every channel and shows each key by its type: numbers
// and flags as time series over the last minute, strings as text, the latest vector as a line
// plot, the nested vector as a table, and the registered blocks with their settings.
"use strict";

(() => {
  const WINDOW_S = 60;
  const BLOCKS_TOPIC = "/blocksupport/registered_blocks";
  const SCALAR_TYPES = new Set(["int", "float", "bool"]);
  const VECTOR_TYPES = new Set(["IntVector", "FloatVector"]);

  const keysBody = document.querySelector("#keys tbody");
  const connection = document.getElementById("connection");
  const rate = document.getElementById("rate");
  const filter = document.getElementById("filter");
  const keyCount = document.getElementById("key-count");
  const blocksDiv = document.getElementById("blocks");
  const decoder = new TextDecoder();

  // channel id -> {id, topic, row, ...}; subscription id -> channel id
  let channels = new Map();
  let subscriptions = new Map();
  let nextSubscription = 1;
  let updates = 0;
  let socket = null;

  function setState(state) {
    connection.textContent = state;
    connection.className = "state " + state;
  }

  function connect() {
    setState("connecting");
    const url = (location.protocol === "https:" ? "wss://" : "ws://") + location.host + "/ws";
    socket = new WebSocket(url, ["foxglove.websocket.v1"]);
    socket.binaryType = "arraybuffer";
    socket.onopen = () => setState("connected");
    socket.onclose = () => {
      setState("disconnected");
      for (const channel of channels.values()) removeChannel(channel.id);
      subscriptions = new Map();
      setTimeout(connect, 1000);
    };
    socket.onmessage = (event) => {
      if (typeof event.data === "string") onText(JSON.parse(event.data));
      else onBinary(new DataView(event.data));
    };
  }

  function onText(message) {
    if (message.op === "advertise") {
      const list = [];
      for (const channel of message.channels) {
        const id = nextSubscription++;
        addChannel(channel);
        subscriptions.set(id, channel.id);
        list.push({ id, channelId: channel.id });
      }
      socket.send(JSON.stringify({ op: "subscribe", subscriptions: list }));
    } else if (message.op === "unadvertise") {
      for (const id of message.channelIds) removeChannel(id);
    }
  }

  function onBinary(view) {
    if (view.getUint8(0) !== 1) return;
    const channel = channels.get(subscriptions.get(view.getUint32(1, true)));
    if (!channel) return;
    const time = Number(view.getBigUint64(5, true)) / 1e9;
    const payload = JSON.parse(decoder.decode(new Uint8Array(view.buffer, view.byteOffset + 13)));
    updates++;
    if (channel.topic === BLOCKS_TOPIC) showBlocks(payload.value);
    else update(channel, payload, time);
  }

  // --- keys ------------------------------------------------------------------------------------

  function addChannel(channel) {
    if (channel.topic === BLOCKS_TOPIC) {
      channels.set(channel.id, { id: channel.id, topic: channel.topic });
      return;
    }
    const row = document.createElement("tr");
    row.dataset.key = channel.topic;
    const key = row.insertCell();
    key.className = "key";
    key.textContent = channel.topic;
    const type = row.insertCell();
    type.className = "type";
    const latest = row.insertCell();
    latest.className = "latest";
    // Rows in key order, as the store keeps them.
    const after = [...keysBody.rows].find((r) => r.dataset.key > channel.topic);
    keysBody.insertBefore(row, after || null);
    channels.set(channel.id, { id: channel.id, topic: channel.topic, row, type, latest,
                               kind: null, plot: null, times: [], values: [], dirty: false });
    applyFilter();
  }

  function removeChannel(id) {
    const channel = channels.get(id);
    if (!channel) return;
    if (channel.plot) channel.plot.destroy();
    if (channel.row) channel.row.remove();
    channels.delete(id);
    applyFilter();
  }

  function update(channel, payload, time) {
    channel.type.textContent = payload.type;
    const kind = SCALAR_TYPES.has(payload.type) ? "series"
      : VECTOR_TYPES.has(payload.type) ? "vector"
      : payload.type === "NestedIntVector" ? "table"
      : payload.type === "string" ? "text" : "json";
    if (channel.kind !== kind) {
      if (channel.plot) channel.plot.destroy();
      channel.plot = null;
      channel.latest.replaceChildren();
      channel.times = [];
      channel.values = [];
      channel.kind = kind;
    }
    if (kind === "series") {
      const value = payload.type === "bool" ? (payload.value ? 1 : 0) : payload.value;
      channel.times.push(time);
      channel.values.push(value === null ? null : value);
      const oldest = time - WINDOW_S;
      let drop = 0;
      while (drop < channel.times.length && channel.times[drop] < oldest) drop++;
      if (drop) { channel.times.splice(0, drop); channel.values.splice(0, drop); }
      channel.bool = payload.type === "bool";
      channel.now = time;
    } else if (kind === "vector") {
      channel.vector = payload.value;
    } else if (kind === "table") {
      channel.latest.replaceChildren(nestedTable(payload.value));
    } else if (kind === "text") {
      channel.latest.replaceChildren(textBlock(payload.value));
    } else {
      channel.latest.replaceChildren(textBlock(JSON.stringify(payload.value)));
    }
    channel.dirty = true;
  }

  function textBlock(text) {
    const div = document.createElement("div");
    div.className = "text";
    div.textContent = text;
    return div;
  }

  function nestedTable(rows) {
    const table = document.createElement("table");
    table.className = "nested";
    for (const values of rows) {
      const row = table.insertRow();
      for (const value of values) row.insertCell().textContent = String(value);
    }
    if (rows.length === 0) table.insertRow().insertCell().textContent = "(empty)";
    return table;
  }

  function chartWidth() {
    return Math.max(300, Math.min(900, window.innerWidth - 420));
  }

  function makePlot(channel) {
    const series = channel.kind === "series";
    const options = {
      width: chartWidth(),
      height: 120,
      legend: { show: false },
      cursor: { show: false },
      scales: {
        x: { time: false },
        y: channel.bool ? { range: [-0.1, 1.1] } : { auto: true },
      },
      // Time axis in seconds before the latest value.
      axes: [series ? { size: 30, values: (u, splits) => splits.map((v) => (v - channel.now).toFixed(0) + " s") }
                    : { size: 30 },
             { size: 50 }],
      series: [{}, { stroke: "#1565c0", width: 1.5, spanGaps: false, points: { show: false },
                     paths: channel.bool ? uPlot.paths.stepped({ align: 1 }) : undefined }],
    };
    channel.plot = new uPlot(options, series ? [[], []] : [[], []], channel.latest);
    channel.plot.root.dataset.key = channel.topic;
  }

  function draw() {
    for (const channel of channels.values()) {
      if (!channel.dirty || !channel.row || channel.row.hidden) continue;
      channel.dirty = false;
      if (channel.kind !== "series" && channel.kind !== "vector") continue;
      if (!channel.plot) makePlot(channel);
      if (channel.kind === "series") {
        channel.plot.setData([channel.times, channel.values], false);
        channel.plot.setScale("x", { min: channel.now - WINDOW_S, max: channel.now });
      } else {
        const xs = channel.vector.map((_, i) => i);
        channel.plot.setData([xs, channel.vector]);
      }
    }
    setTimeout(() => requestAnimationFrame(draw), 100);
  }

  function applyFilter() {
    const text = filter.value.toLowerCase();
    let shown = 0;
    for (const row of keysBody.rows) {
      row.hidden = !row.dataset.key.toLowerCase().includes(text);
      if (!row.hidden) shown++;
    }
    for (const channel of channels.values()) if (channel.row && !channel.row.hidden) channel.dirty = true;
    keyCount.textContent = "(" + shown + " of " + keysBody.rows.length + ")";
  }

  // --- blocks ----------------------------------------------------------------------------------

  function showBlocks(blocks) {
    blocksDiv.replaceChildren();
    if (blocks.length === 0) {
      const none = document.createElement("p");
      none.className = "none";
      none.textContent = "No block registered.";
      blocksDiv.append(none);
    }
    for (const block of blocks) {
      const div = document.createElement("div");
      div.className = "block";
      div.dataset.block = block.name;
      const title = document.createElement("h3");
      title.textContent = block.name;
      const configs = document.createElement("div");
      configs.className = "configs";
      block.configurations.forEach((settings, index) => {
        const table = document.createElement("table");
        const caption = table.createCaption();
        caption.textContent = index === 0 ? "First configuration" : "Second configuration";
        for (const setting of settings) {
          const row = table.insertRow();
          row.insertCell().textContent = setting.key;
          row.insertCell().textContent = JSON.stringify(setting.value);
        }
        if (settings.length === 0) table.insertRow().insertCell().textContent = "(no settings)";
        configs.append(table);
      });
      div.append(title, configs);
      blocksDiv.append(div);
    }
  }

  filter.addEventListener("input", applyFilter);
  setInterval(() => {
    rate.textContent = updates + " updates/s";
    updates = 0;
  }, 1000);
  connect();
  requestAnimationFrame(draw);
})();
