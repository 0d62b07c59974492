// The live view's page: a Foxglove WebSocket client (subprotocol foxglove.websocket.v1) of the
// server that served it. It subscribes to every channel, reads each message with the channel's
// ROS 2 definition (CdrReader, bundled from @foxglove/rosmsg and @foxglove/rosmsg2-serialization)
// and shows each key by its type: numbers and flags as time series over the last minute, strings
// as text, the latest vector as a line plot, the nested vector as a table, and the registered
// blocks with their settings.
"use strict";

(() => {
  const WINDOW_S = 60;
  const BLOCKS_TOPIC = "/_blocksupport/registered_blocks";
  const TYPE_PREFIX = "blocksupport_msgs/msg/";
  const SCALAR_TYPES = new Set(["Int", "Float", "Bool"]);
  const VECTOR_TYPES = new Set(["IntVector", "FloatVector"]);

  const keysBody = document.querySelector("#keys tbody");
  const connection = document.getElementById("connection");
  const rate = document.getElementById("rate");
  const filter = document.getElementById("filter");
  const keyCount = document.getElementById("key-count");
  const blocksDiv = document.getElementById("blocks");
  const decoder = new TextDecoder();

  // The key of a topic: "/" + key, with "_" and two lowercase hexadecimal digits for a byte.
  function keyOfTopic(topic) {
    const bytes = [];
    const escaped = topic.slice(1);
    for (let i = 0; i < escaped.length; i++) {
      if (escaped[i] === "_" && /^[0-9a-f]{2}$/.test(escaped.slice(i + 1, i + 3))) {
        bytes.push(parseInt(escaped.slice(i + 1, i + 3), 16));
        i += 2;
      } else {
        bytes.push(escaped.charCodeAt(i));
      }
    }
    return decoder.decode(new Uint8Array(bytes));
  }

  // Numbers as the charts take them: NaN and infinities are gaps.
  const finite = (value) => (Number.isFinite(value) ? value : null);

  // A message as plain JSON text: typed arrays as arrays.
  function messageText(message) {
    return JSON.stringify(message, (_, value) => (ArrayBuffer.isView(value) ? Array.from(value) : value));
  }

  // The value of a registered block's setting, by its kind (the type's constants).
  function settingValue(setting) {
    const list = [setting.bools, setting.ints, setting.doubles, setting.strings][setting.kind % 4];
    const values = Array.from(list || []);
    return setting.kind < 4 ? values[0] : values;
  }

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
        if (channel.encoding !== "cdr" || channel.schemaEncoding !== "ros2msg") continue;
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
    const message = channel.read(new Uint8Array(view.buffer, view.byteOffset + 13));
    updates++;
    if (channel.topic === BLOCKS_TOPIC) showBlocks(message.blocks);
    else update(channel, message, time);
  }

  // --- keys ------------------------------------------------------------------------------------

  function addChannel(channel) {
    const read = CdrReader.readerFor(channel.schema);
    if (channel.topic === BLOCKS_TOPIC) {
      channels.set(channel.id, { id: channel.id, topic: channel.topic, read });
      return;
    }
    const name = keyOfTopic(channel.topic);
    const typeName = channel.schemaName.startsWith(TYPE_PREFIX)
      ? channel.schemaName.slice(TYPE_PREFIX.length) : channel.schemaName;
    const row = document.createElement("tr");
    row.dataset.key = name;
    const key = row.insertCell();
    key.className = "key";
    key.textContent = name;
    const type = row.insertCell();
    type.className = "type";
    const latest = row.insertCell();
    latest.className = "latest";
    // Rows in key order, as the store keeps them.
    const after = [...keysBody.rows].find((r) => r.dataset.key > name);
    keysBody.insertBefore(row, after || null);
    channels.set(channel.id, { id: channel.id, topic: channel.topic, read, typeName, row, type, latest,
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

  function update(channel, message, time) {
    const typeName = channel.typeName;
    channel.type.textContent = typeName;
    const kind = SCALAR_TYPES.has(typeName) ? "series"
      : VECTOR_TYPES.has(typeName) ? "vector"
      : typeName === "NestedIntVector" ? "table"
      : typeName === "String" ? "text" : "json";
    if (channel.kind !== kind) {
      if (channel.plot) channel.plot.destroy();
      channel.plot = null;
      channel.latest.replaceChildren();
      channel.times = [];
      channel.values = [];
      channel.kind = kind;
    }
    if (kind === "series") {
      const value = typeName === "Bool" ? (message.data ? 1 : 0) : finite(message.data);
      channel.times.push(time);
      channel.values.push(value);
      const oldest = time - WINDOW_S;
      let drop = 0;
      while (drop < channel.times.length && channel.times[drop] < oldest) drop++;
      if (drop) { channel.times.splice(0, drop); channel.values.splice(0, drop); }
      channel.bool = typeName === "Bool";
      channel.now = time;
    } else if (kind === "vector") {
      channel.vector = Array.from(message.data, finite);
    } else if (kind === "table") {
      channel.latest.replaceChildren(nestedTable(message.rows.map((row) => Array.from(row.data))));
    } else if (kind === "text") {
      channel.latest.replaceChildren(textBlock(message.data));
    } else {
      channel.latest.replaceChildren(textBlock(messageText(message)));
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
      [block.first_configuration, block.second_configuration].forEach((settings, index) => {
        const table = document.createElement("table");
        const caption = table.createCaption();
        caption.textContent = index === 0 ? "First configuration" : "Second configuration";
        for (const setting of settings) {
          const row = table.insertRow();
          row.insertCell().textContent = setting.key;
          row.insertCell().textContent = JSON.stringify(settingValue(setting));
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
