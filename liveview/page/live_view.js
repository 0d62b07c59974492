// The live view's page: a Foxglove WebSocket client (subprotocol foxglove.websocket.v1) of the
// server that served it. It subscribes to every channel, reads each message with the channel's
// ROS 2 definition (CdrReader, bundled from @foxglove/rosmsg and @foxglove/rosmsg2-serialization)
// and shows each key by its type: numbers and flags as their latest value and a time series over
// a chosen window, strings as text, the latest vector as its length and a line plot, the nested
// vector as a table, and the registered blocks with their settings. When the connection drops,
// everything shown stays, marked stale, and the page connects again by itself.
//
// Messages are queued as they arrive and applied once per animation frame, so that thousands of
// keys cost one layout a frame; only the text that changed is written, and only the charts on the
// screen are drawn. A value that reaches the page more than a second after it was published is
// marked late, with its lag; one published before the page connected is marked as from before.
"use strict";

(() => {
  const BLOCKS_TOPIC = "/_blocksupport/registered_blocks";
  const TYPE_PREFIX = "blocksupport_msgs/msg/";
  const SCALAR_TYPES = new Set(["Int", "Float", "Bool"]);
  const VECTOR_TYPES = new Set(["IntVector", "FloatVector"]);
  const FLOAT_TYPES = new Set(["Float", "FloatVector"]);
  // History kept per key: the longest window offered.
  const HISTORY_S = 600;
  // The server closes any client message over 64 KiB (1009); a subscribe stays below that.
  const MAX_CLIENT_MESSAGE = 64 * 1024;
  // Waits between connection attempts: doubling from the first to the last.
  const RETRY_FIRST_MS = 500;
  const RETRY_LAST_MS = 5000;
  // A value shown this long after it was published (by the host's clock) is marked late.
  const LATE_S = 1;
  // The charts on the screen are drawn again at most this often: they move with the time.
  const CHART_INTERVAL_MS = 100;
  // Messages waiting for the next frame; beyond this many (a hidden page gets no frames) they are
  // applied at once.
  const MAX_PENDING = 20000;

  const keysTable = document.getElementById("keys");
  const connection = document.getElementById("connection");
  const rate = document.getElementById("rate");
  const filter = document.getElementById("filter");
  const keyCount = document.getElementById("key-count");
  const blocksDiv = document.getElementById("blocks");
  const pauseButton = document.getElementById("pause");
  const windowSelect = document.getElementById("window");
  const decoder = new TextDecoder();

  // The key of a topic: "/" + key, its levels the key's dots, with "_" and two lowercase
  // hexadecimal digits for an escaped byte; any other character is itself (UTF-8 in the key).
  const encoder = new TextEncoder();
  function keyOfTopic(topic) {
    const escaped = topic.slice(1);
    if (!/[_/]/.test(escaped)) return escaped;
    const bytes = [];
    for (let i = 0; i < escaped.length; i++) {
      if (escaped[i] === "_" && /^[0-9a-f]{2}$/.test(escaped.slice(i + 1, i + 3))) {
        bytes.push(parseInt(escaped.slice(i + 1, i + 3), 16));
        i += 2;
      } else if (escaped[i] === "/") {
        bytes.push(0x2e);
      } else {
        const code = escaped.codePointAt(i);
        const char = String.fromCodePoint(code);
        bytes.push(...encoder.encode(char));
        i += char.length - 1;
      }
    }
    return decoder.decode(new Uint8Array(bytes));
  }

  // Numbers as the charts take them: NaN and infinities are gaps.
  const finite = (value) => (Number.isFinite(value) ? value : null);

  // A number as text: integers in full, floats (single precision on the wire) to 6 significant
  // digits without trailing zeros, and the values that are not numbers spelled out.
  function formatNumber(value, isFloat) {
    if (Number.isNaN(value)) return "NaN";
    if (value === Infinity) return "inf";
    if (value === -Infinity) return "-inf";
    if (!isFloat) return String(value);
    const [mantissa, exponent] = value.toPrecision(6).split("e");
    const trimmed = mantissa.includes(".") ? mantissa.replace(/\.?0+$/, "") : mantissa;
    return exponent === undefined ? trimmed : trimmed + "e" + exponent;
  }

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

  // topic -> key entry {topic, typeName, channels, row, ...}: a key keeps its row, history and
  // chart across channels (a new connection; a changed type, which starts a new history). channel
  // id -> channel {entry, read, typeName} and subscription id -> channel id are those of the
  // current connection: each channel's messages are read with its own definition, whatever
  // other channels the topic has or had.
  const keys = new Map();
  const sortedKeys = [];  // the key entries, in row order
  // Readers by definition: many channels share one type.
  const readers = new Map();
  function readerFor(schema) {
    if (!readers.has(schema)) readers.set(schema, CdrReader.readerFor(schema));
    return readers.get(schema);
  }
  let channels = new Map();
  let subscriptions = new Map();
  let blocksChannelId = null;
  let blocksReader = null;
  let nextSubscription = 1;
  let updates = 0;
  let socket = null;
  let connected = false;
  let retryMs = RETRY_FIRST_MS;
  // The host's clock when this connection opened: a value published before it is shown as from
  // before, never as late.
  let openedAt = 0;
  let paused = false;
  let windowS = Number(windowSelect.value);

  // The host's monotonic clock as seen here: the largest message time minus the local time it
  // arrived at. The charts end at its "now" while connected and not paused, and stand still
  // otherwise, so that what was shown last stays readable.
  let clockOffset = -Infinity;
  let shownNow = 0;
  const hostNow = () => performance.now() / 1000 + clockOffset;
  const frozen = () => paused || !connected;

  function setState(state, text) {
    connection.textContent = text || state;
    connection.className = "state " + state;
  }

  function connect() {
    setState("connecting");
    const url = (location.protocol === "https:" ? "wss://" : "ws://") + location.host + "/ws";
    socket = new WebSocket(url, ["foxglove.websocket.v1"]);
    socket.binaryType = "arraybuffer";
    socket.onopen = () => {
      connected = true;
      clockOffset = -Infinity;
      openedAt = performance.now() / 1000;
      setState("connected");
    };
    socket.onclose = () => {
      // What arrived before the close belongs to this connection's channels.
      applyPending();
      if (connected) shownNow = Math.max(shownNow, hostNow());
      connected = false;
      channels = new Map();
      subscriptions = new Map();
      blocksChannelId = null;
      markStale();
      setState("disconnected", "disconnected, retrying in " + (retryMs / 1000) + " s");
      setTimeout(connect, retryMs);
      retryMs = Math.min(retryMs * 2, RETRY_LAST_MS);
    };
    socket.onmessage = (event) => {
      pending.push(event.data);
      if (typeof event.data !== "string") {
        // The host's clock is read as messages arrive, not when the frame applies them.
        const time = messageTime(new DataView(event.data));
        clockOffset = Math.max(clockOffset, time - performance.now() / 1000);
      }
      if (pending.length > MAX_PENDING) applyPending();
      else requestFrame();
    };
  }

  // Applies the queued messages in the order they arrived, then shows what they changed.
  const pending = [];
  const changed = new Set();
  function applyPending() {
    if (pending.length === 0) return;
    const now = hostNow();
    for (const data of pending) {
      if (typeof data === "string") onText(JSON.parse(data));
      else onBinary(new DataView(data), now);
    }
    pending.length = 0;
    // Paused, the text stays as it was; it catches up on resume (redrawAll).
    if (paused) return;
    for (const entry of changed) showLatest(entry);
    changed.clear();
  }

  function markStale() {
    for (const entry of keys.values()) {
      entry.row.classList.add("stale");
      entry.stale = true;
      entry.channels = 0;
    }
    blocksDiv.classList.add("stale");
  }

  function onText(message) {
    if (message.op === "serverInfo") {
      retryMs = RETRY_FIRST_MS;
    } else if (message.op === "advertise") {
      const added = [];
      for (const channel of message.channels) {
        if (channel.encoding !== "cdr" || channel.schemaEncoding !== "ros2msg") continue;
        if (channels.has(channel.id) || channel.id === blocksChannelId) continue;
        if (channel.topic === BLOCKS_TOPIC) {
          blocksChannelId = channel.id;
          blocksReader = readerFor(channel.schema);
        } else {
          channels.set(channel.id, addChannel(channel));
        }
        added.push(channel.id);
      }
      subscribe(added);
      updateCount();
    } else if (message.op === "unadvertise") {
      for (const id of message.channelIds) removeChannel(id);
      updateCount();
    }
  }

  // Subscribes to the channels in as few messages as fit below the server's limit.
  function subscribe(channelIds) {
    const head = '{"op":"subscribe","subscriptions":[';
    let parts = [];
    let size = head.length + 2;
    const flush = () => {
      if (parts.length) socket.send(head + parts.join(",") + "]}");
      parts = [];
      size = head.length + 2;
    };
    for (const channelId of channelIds) {
      const id = nextSubscription++;
      subscriptions.set(id, channelId);
      const part = JSON.stringify({ id, channelId });
      if (size + part.length + 1 > MAX_CLIENT_MESSAGE) flush();
      parts.push(part);
      size += part.length + 1;
    }
    flush();
  }

  // A message's time in seconds: nanoseconds, little-endian 64 bits after the opcode and the
  // subscription id (read as two halves: no BigInt for every message).
  const messageTime = (view) =>
    (view.getUint32(9, true) * 4294967296 + view.getUint32(5, true)) / 1e9;

  function onBinary(view, now) {
    if (view.getUint8(0) !== 1) return;
    const channelId = subscriptions.get(view.getUint32(1, true));
    const time = messageTime(view);
    const bytes = new Uint8Array(view.buffer, view.byteOffset + 13);
    updates++;
    if (channelId === blocksChannelId && blocksReader) {
      showBlocks(blocksReader(bytes).blocks);
      blocksDiv.classList.remove("stale");
      return;
    }
    const channel = channels.get(channelId);
    if (channel) {
      const entry = channel.entry;
      update(entry, channel.read(bytes), time, channel.typeName);
      // The connection's start on the host's clock, as well as it is known by now.
      const before = time < openedAt + clockOffset;
      entry.lag = now - time;
      entry.late = !before && entry.lag > LATE_S;
      entry.before = before;
      changed.add(entry);
    }
  }

  // --- keys ------------------------------------------------------------------------------------

  // Returns the index of the first of `items` (ordered so that `before` holds for a leading run)
  // for which `before(item)` does not hold.
  function partition(items, before) {
    let low = 0;
    let high = items.length;
    while (low < high) {
      const middle = (low + high) >> 1;
      if (before(items[middle])) low = middle + 1;
      else high = middle;
    }
    return low;
  }

  // The rows are kept in groups of about ROW_GROUP rows (a tbody each) whose rendering the browser
  // skips while they are off the screen (content-visibility in the style sheet): a change in one
  // row lays out its group, and the table only as many groups as it has, whatever the keys.
  const ROW_GROUP = 64;
  function insertRow(row, next) {
    let group = next ? next.parentNode : keysTable.tBodies[keysTable.tBodies.length - 1];
    if (!group || (!next && group.rows.length >= ROW_GROUP)) {
      group = keysTable.appendChild(document.createElement("tbody"));
    }
    group.insertBefore(row, next);
    if (group.rows.length > 2 * ROW_GROUP) {
      const half = document.createElement("tbody");
      half.append(...Array.from(group.rows).slice(ROW_GROUP));
      group.after(half);
    }
  }
  function removeRow(row) {
    const group = row.parentNode;
    row.remove();
    if (group.rows.length === 0) group.remove();
  }

  // Charts are made and drawn only for rows on the screen (or near it), found by their position:
  // the groups in the band, then their rows in it.
  const NEAR_SCREEN_PX = 200;
  let onScreen = new Set();
  function rowsOnScreen() {
    const top = -NEAR_SCREEN_PX;
    const bottom = window.innerHeight + NEAR_SCREEN_PX;
    const seen = new Set();
    for (const group of keysTable.tBodies) {
      const box = group.getBoundingClientRect();
      if (box.bottom < top) continue;
      if (box.top > bottom) break;
      for (const row of group.rows) {
        if (row.hidden) continue;
        const rowBox = row.getBoundingClientRect();
        if (rowBox.bottom < top) continue;
        if (rowBox.top > bottom) break;
        const entry = keys.get(row.dataset.topic);
        // A row that comes on the screen draws its chart with what it has.
        if (!onScreen.has(entry)) entry.dirty = true;
        seen.add(entry);
      }
    }
    onScreen = seen;
    return seen;
  }

  // Returns the channel record of an advertised channel, its key's row made if it is new. A row
  // takes its type from its first channel, and then from the values it shows.
  function addChannel(channel) {
    const typeName = channel.schemaName.startsWith(TYPE_PREFIX)
      ? channel.schemaName.slice(TYPE_PREFIX.length) : channel.schemaName;
    let entry = keys.get(channel.topic);
    if (!entry) entry = addRow(channel.topic);
    if (entry.typeName === null) setType(entry, typeName);
    entry.channels++;
    return { entry, read: readerFor(channel.schema), typeName };
  }

  function setType(entry, typeName) {
    entry.typeName = typeName;
    entry.type.textContent = typeName;
    setKind(entry, null);
  }

  function addRow(topic) {
    const name = keyOfTopic(topic);
    const row = document.createElement("tr");
    row.dataset.key = name;
    row.dataset.topic = topic;
    const key = row.insertCell();
    key.className = "key";
    key.textContent = name;
    const type = row.insertCell();
    type.className = "type";
    const latest = row.insertCell();
    latest.className = "latest";
    // Rows in key order, as the store keeps them.
    const low = partition(sortedKeys, (other) => other.name <= name);
    insertRow(row, low < sortedKeys.length ? sortedKeys[low].row : null);
    row.hidden = !matchesFilter(name);
    const entry = { topic, name, channels: 0, typeName: null, row, type, latest, cell: key,
                    kind: null, plot: null, value: null, plotted: null,
                    times: [], raw: [], shown: [], held: 0, dirty: false, stale: false,
                    shownText: null, late: false, before: false, lag: 0, shownMark: "", zoom: null };
    sortedKeys.splice(low, 0, entry);
    keys.set(topic, entry);
    return entry;
  }

  function removeChannel(channelId) {
    const channel = channels.get(channelId);
    channels.delete(channelId);
    if (!channel) return;
    const entry = channel.entry;
    // A key with another channel (its new type's) keeps its row.
    if (--entry.channels > 0) return;
    setKind(entry, null);
    onScreen.delete(entry);
    changed.delete(entry);
    removeRow(entry.row);
    sortedKeys.splice(sortedKeys.indexOf(entry), 1);
    keys.delete(entry.topic);
  }

  // What a key's row shows, by its type; a new kind starts with an empty history and no chart.
  function setKind(entry, kind) {
    if (entry.plot) entry.plot.destroy();
    entry.plot = null;
    entry.value = null;
    entry.times = [];
    entry.raw = [];
    entry.shown = [];
    entry.held = 0;
    entry.zoom = null;
    entry.kind = kind;
    entry.shownText = null;
    entry.latest.replaceChildren();
    if (kind === "series" || kind === "vector") {
      entry.valueText = document.createElement("span");
      entry.valueText.className = "value";
      entry.chart = document.createElement("div");
      entry.chart.className = "chart";
      entry.latest.append(entry.valueText, entry.chart);
    }
  }

  function update(entry, message, time, typeName) {
    if (entry.typeName !== typeName) setType(entry, typeName);
    if (entry.stale) {
      entry.row.classList.remove("stale");
      entry.stale = false;
    }
    const kind = SCALAR_TYPES.has(typeName) ? "series"
      : VECTOR_TYPES.has(typeName) ? "vector"
      : typeName === "NestedIntVector" ? "table"
      : typeName === "String" ? "text" : "json";
    if (entry.kind !== kind) setKind(entry, kind);
    if (kind === "series") {
      const value = typeName === "Bool" ? (message.data ? 1 : 0) : message.data;
      // A restarted host on another clock: its history starts again.
      if (entry.times.length && time < entry.times[entry.times.length - 1]) {
        entry.times = [];
        entry.raw = [];
        entry.shown = [];
        entry.held = 0;
      }
      entry.times.push(time);
      entry.raw.push(value);
      entry.shown.push(finite(value));
      let drop = 0;
      while (drop < entry.times.length && entry.times[drop] < time - HISTORY_S) drop++;
      if (drop) {
        entry.times.splice(0, drop);
        entry.raw.splice(0, drop);
        entry.shown.splice(0, drop);
        entry.held = Math.max(0, entry.held - drop);
      }
      entry.value = value;
    } else if (kind === "vector") {
      entry.value = Array.from(message.data);
    } else {
      entry.value = message;
    }
    entry.dirty = true;
  }

  function valueText(entry, value) {
    if (entry.typeName === "Bool") return value ? "true" : "false";
    return formatNumber(value, FLOAT_TYPES.has(entry.typeName));
  }

  // The latest value as text: what the user reads, beside the chart, and its mark: "late" with
  // its lag in ms, or "before" for a value published before the page connected. The page is
  // written only where the text or the mark changes (most republished values are the same).
  function showLatest(entry) {
    const mark = entry.late ? "late " + Math.round(entry.lag * 1000) + " ms"
      : entry.before ? "before" : "";
    if (mark !== entry.shownMark) {
      entry.row.classList.toggle("late", entry.late);
      entry.row.classList.toggle("before", entry.before);
      entry.cell.dataset.mark = mark;
      entry.shownMark = mark;
    }
    const kind = entry.kind;
    const value = entry.value;
    if (value === null) return;
    const text = kind === "series" ? valueText(entry, value)
      : kind === "vector" ? value.length + (value.length === 1 ? " value" : " values")
      : kind === "table" ? JSON.stringify(value.rows.map((row) => Array.from(row.data)))
      : kind === "text" ? value.data
      : messageText(value);
    if (text === entry.shownText) return;
    entry.shownText = text;
    if (kind === "series" || kind === "vector") {
      entry.valueText.textContent = text;
    } else if (kind === "table") {
      entry.latest.replaceChildren(nestedTable(value.rows.map((row) => Array.from(row.data))));
    } else {
      entry.latest.replaceChildren(textBlock(text));
    }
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

  // --- charts ----------------------------------------------------------------------------------

  // A chart takes what its cell leaves beside the value (the table's columns are fixed).
  function chartWidth(entry) {
    return Math.max(200, entry.latest.clientWidth - entry.valueText.offsetWidth - 40);
  }

  // An axis as wide as its longest label (uPlot calls this until the size settles).
  function axisSize(u, values, axisIndex, cycle) {
    const axis = u.axes[axisIndex];
    if (cycle > 1) return axis._size;
    let size = axis.ticks.size + axis.gap;
    const longest = (values || []).map(String)
      .reduce((a, b) => (b.length > a.length ? b : a), "");
    if (longest !== "") {
      u.ctx.font = axis.font[0];
      size += u.ctx.measureText(longest).width / uPlot.pxRatio;
    }
    return Math.ceil(size) + 2;
  }

  // The y range: uPlot's own, but a constant value is shown around itself rather than from 0, so
  // that its labels read it (123456 between 123455 and 123457).
  function valueRange(u, min, max) {
    if (min == null || min !== max) return uPlot.rangeNum(min ?? 0, max ?? 1, 0.1, true);
    const pad = Math.abs(min) >= 1 ? 1 : (Math.abs(min) || 1) * 0.1;
    return [min - pad, max + pad];
  }

  // Seconds before "now" (the latest time shown), with as many decimals as the ticks need.
  function secondsBefore(seconds, decimals) {
    const text = (seconds - shownNow).toFixed(decimals);
    return (Number(text) === 0 ? (0).toFixed(decimals) : text) + " s";
  }

  // Time ticks at whole steps before "now", so that they read -50 s, -40 s, ... 0 s.
  function timeSplits(u, axisIndex, min, max, increment) {
    const splits = [];
    if (!(increment > 0) || (max - min) / increment > 1000) return [min, max];
    const first = Math.ceil((min - shownNow) / increment - 1e-6);
    const last = Math.floor((max - shownNow) / increment + 1e-6);
    for (let k = first; k <= last; k++) splits.push(shownNow + k * increment);
    return splits;
  }

  function timeLabels(u, splits, axisIndex, space, increment) {
    const decimals = Math.max(0, -Math.floor(Math.log10(increment || 1)));
    return splits.map((v) => secondsBefore(v, decimals));
  }

  function makePlot(entry) {
    const series = entry.kind === "series";
    const isBool = entry.typeName === "Bool";
    const options = {
      width: chartWidth(entry),
      height: 120,
      // The hover readout: the time (or index) and the value under the cursor.
      legend: { show: true, live: true },
      // Dragging across a series zooms into that span (the setSelect hook below); a double click
      // goes back to the window. Every scale change is the page's own: the x range is the zoom
      // or the window, set on each draw.
      cursor: series ? {
        drag: { x: true, y: false, setScale: false },
        bind: {
          dblclick: () => () => {
            entry.zoom = null;
            drawChart(entry);
            return null;
          },
        },
      } : { drag: { x: false, y: false } },
      scales: {
        x: { time: false },
        y: isBool ? { range: [-0.1, 1.1] } : { auto: true, range: valueRange },
      },
      axes: [
        series ? { size: 30, splits: timeSplits, values: timeLabels } : { size: 30 },
        { size: axisSize },
      ],
      series: [
        series ? { label: "time", value: (u, v) => (v == null ? null : secondsBefore(v, 3)) }
               : { label: "index" },
        { label: "value", stroke: "#1565c0", width: 1.5, spanGaps: false,
          paths: isBool ? uPlot.paths.stepped({ align: 1 }) : undefined,
          // The readout shows what was published, also where the chart has a gap (NaN, inf).
          value: (u, v, _, index) => {
            if (index == null) return null;
            return valueText(entry, entry.plotted[index]);
          } },
      ],
      hooks: {
        setSelect: [(u) => {
          if (!series || u.select.width <= 0) return;
          const min = u.posToVal(u.select.left, "x");
          const max = u.posToVal(u.select.left + u.select.width, "x");
          u.setSelect({ left: 0, top: 0, width: 0, height: 0 }, false);
          if (max > min) entry.zoom = { min, max };
          drawChart(entry);
        }],
      },
    };
    entry.plot = new uPlot(options, [[], []], entry.chart);
    entry.plot.root.dataset.key = entry.topic;
  }

  // Draws a chart. A series gets the values in its x range (the zoom, or the window ending at
  // "now"; from the one before it, where its line comes from) as arrays of its own, which the
  // history's later values do not change, and the range, in one batch: uPlot applies them at once
  // (it would otherwise in a microtask) and takes the y range from the data in that x range.
  // Paused, it gets only the values it had at the click (`held`: values published before the
  // click may still arrive after it), so that whenever it is drawn (new values, a zoom, the row
  // coming on the screen) it shows what it showed at the click.
  function drawChart(entry) {
    if (!entry.plot) makePlot(entry);
    const plot = entry.plot;
    if (entry.kind === "series") {
      const range = entry.zoom || { min: shownNow - windowS, max: shownNow };
      const first = Math.max(0, partition(entry.times, (time) => time < range.min) - 1);
      const past = paused ? entry.held : entry.times.length;
      entry.plotted = entry.raw.slice(first, past);
      const data = [entry.times.slice(first, past), entry.shown.slice(first, past)];
      plot.batch(() => {
        plot.setData(data, false);
        plot.setScale("x", range);
      });
    } else if (entry.dirty) {
      entry.plotted = entry.value;
      const shown = entry.value.map(finite);
      plot.setData([shown.map((_, i) => i), shown]);
    }
    entry.dirty = false;
  }

  function drawCharts() {
    if (!frozen()) shownNow = Math.max(shownNow, hostNow());
    for (const entry of rowsOnScreen()) {
      if (entry.value === null) continue;
      if (entry.kind !== "series" && entry.kind !== "vector") continue;
      // Paused, a vector's plot stays; a series keeps to the values up to the pause (drawChart).
      if (paused && entry.kind === "vector") continue;
      // A series moves with the time even when its key is not published.
      if (entry.dirty || (entry.kind === "series" && !frozen())) drawChart(entry);
    }
  }

  // A frame is asked for when messages arrive and every CHART_INTERVAL_MS (no frame is drawn for
  // nothing); it applies what arrived, and the charts follow every CHART_INTERVAL_MS.
  let chartsDrawn = -Infinity;
  let frameAsked = false;
  function requestFrame() {
    if (frameAsked) return;
    frameAsked = true;
    requestAnimationFrame(frame);
  }
  function frame(now) {
    frameAsked = false;
    applyPending();
    if (now - chartsDrawn >= CHART_INTERVAL_MS - 1) {
      chartsDrawn = now;
      drawCharts();
    }
  }

  // After a change of window, pause or filter, the charts on the screen draw again, and after a
  // pause the text catches up.
  function redrawAll() {
    for (const entry of keys.values()) {
      if (entry.kind === "series" || entry.kind === "vector") entry.dirty = true;
      if (!paused) showLatest(entry);
    }
    if (!paused) changed.clear();
    chartsDrawn = -Infinity;
    requestFrame();
  }

  function matchesFilter(name) {
    return name.toLowerCase().includes(filter.value.toLowerCase());
  }

  function applyFilter() {
    for (const entry of keys.values()) entry.row.hidden = !matchesFilter(entry.name);
    redrawAll();
    updateCount();
  }

  function updateCount() {
    let shown = 0;
    for (const entry of keys.values()) if (!entry.row.hidden) shown++;
    keyCount.textContent = "(" + shown + " of " + keys.size + ")";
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
  window.addEventListener("resize", () => {
    for (const entry of keys.values()) {
      if (entry.plot) entry.plot.setSize({ width: chartWidth(entry), height: 120 });
    }
  });
  // Pause holds the page as it is at the click: what arrived before it is shown first, and the
  // charts end at that moment and are drawn at once, not at the next frame.
  pauseButton.addEventListener("click", () => {
    if (!paused) {
      applyPending();
      if (connected) shownNow = Math.max(shownNow, hostNow());
      for (const entry of keys.values()) entry.held = entry.times.length;
    }
    paused = !paused;
    pauseButton.textContent = paused ? "Resume" : "Pause";
    pauseButton.setAttribute("aria-pressed", String(paused));
    document.body.classList.toggle("paused", paused);
    redrawAll();
    if (paused) drawCharts();
  });
  windowSelect.addEventListener("change", () => {
    windowS = Number(windowSelect.value);
    for (const entry of keys.values()) entry.zoom = null;
    redrawAll();
  });
  setInterval(() => {
    rate.textContent = updates + " updates/s";
    updates = 0;
  }, 1000);
  setInterval(requestFrame, CHART_INTERVAL_MS);
  connect();
})();
