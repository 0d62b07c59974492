// Opens the recorder's files with the readers of other projects: @mcap/core (the format's own
// TypeScript reader, which checks the chunk and summary CRCs), @foxglove/rosmsg and
// @foxglove/rosmsg2-serialization for the CDR messages, fzstd for the chunks.
//
//   node recorder.test.cjs HOST SCENARIO
//
// SCENARIO is one of: values, cut, rotate, full-disk, writer, environment, ring-save, ring-crash,
// ring-off (see recorder_host.cpp). Exits 77 when the scenario cannot run here (the host says
// why).
"use strict";
const assert = require("node:assert/strict");
const { spawnSync } = require("node:child_process");
const fs = require("node:fs");
const os = require("node:os");
const path = require("node:path");
const { McapIndexedReader, McapStreamReader } = require("@mcap/core");
const { parse } = require("@foxglove/rosmsg");
const { MessageReader } = require("@foxglove/rosmsg2-serialization");
const fzstd = require("fzstd");

const [host, scenario] = process.argv.slice(2);
const hostCommand = [host];
const decompressHandlers = { zstd: (buffer) => fzstd.decompress(buffer) };

function runHost(args, env = {}) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "recorder-test-"));
  const run = spawnSync(hostCommand[0], [...hostCommand.slice(1), args[0], dir, ...args.slice(1)], {
    encoding: "utf8",
    env: { ...process.env, ...(typeof env === "function" ? env(dir) : env) },
  });
  if (run.status === 77) {
    console.log(run.stdout.trim());
    process.exit(77);
  }
  assert.equal(run.status, 0, `host failed: ${run.stderr}`);
  return { dir, stdout: run.stdout, stderr: run.stderr };
}

function recordings(dir) {
  return fs
    .readdirSync(dir)
    .filter((name) => name.endsWith(".mcap"))
    .sort()
    .map((name) => path.join(dir, name));
}

async function openIndexed(file) {
  const bytes = fs.readFileSync(file);
  const readable = {
    size: async () => BigInt(bytes.length),
    read: async (offset, size) => bytes.subarray(Number(offset), Number(offset + size)),
  };
  const reader = await McapIndexedReader.Initialize({ readable, decompressHandlers });
  // The data end record (13 bytes) ends where the summary starts; its CRC is 0, "not computed"
  // (each chunk's and the summary's CRCs are checked by the reader).
  const dataEnd = Number(reader.footer.summaryStart) - 13;
  assert.equal(bytes[dataEnd], 0x0f);
  assert.equal(bytes.readUInt32LE(dataEnd + 9), 0, `data CRC of ${file}`);
  return reader;
}

const readers = new Map();
function decode(schema, data) {
  // Schema ids are per file: the cache is keyed by the schema itself.
  const definition = new TextDecoder().decode(schema.data);
  const id = `${schema.name}\n${definition}`;
  if (!readers.has(id)) readers.set(id, new MessageReader(parse(definition, { ros2: true })));
  return readers.get(id).readMessage(data);
}

async function allMessages(reader) {
  const out = [];
  for await (const message of reader.readMessages()) {
    const channel = reader.channelsById.get(message.channelId);
    const schema = reader.schemasById.get(channel.schemaId);
    out.push({ message, channel, schema, value: decode(schema, message.data) });
  }
  return out;
}

async function metadataOf(reader) {
  const out = {};
  for await (const record of reader.readMetadata()) out[record.name] = Object.fromEntries(record.metadata);
  return out;
}

// Returns the records that McapStreamReader yields from `bytes`.
function streamRecords(bytes) {
  const reader = new McapStreamReader({ decompressHandlers });
  reader.append(bytes);
  const out = [];
  for (let record; (record = reader.nextRecord()); ) out.push(record);
  return out;
}

// The value a key holds at step i (as recorder_host publishes it), as the ROS 2 reader decodes it.
function expected(key, i, n) {
  const f32 = (x) => Math.fround(x);
  switch (key) {
    case "text": return { data: `value ${i}` };
    case "count": return { data: i * 7 - 100 };
    case "fps.mean": return { data: f32(i * 0.25 - 3) };
    case "flag": return { data: i % 3 === 0 };
    case "ints": return { data: Int32Array.from([i, -i, i * 1000]) };
    case "rows": return { rows: [{ data: Int32Array.from([i]) }, { data: new Int32Array() }, { data: Int32Array.from([i, i + 1]) }] };
    case "cam/spectrum": return { data: Float32Array.from([i * 0.5, -1.5]) };
    case "plots": return { plots: [] };
    case "xy": return { x: new Float32Array(), y: new Float32Array() };
    case "bw": return { height: 0, width: 0, data: new Float32Array() };
    case "rgb": return { height: 0, width: 0, r: new Float32Array(), g: new Float32Array(), b: new Float32Array() };
    case "mode": return i < Math.floor(n / 2) ? { data: i } : { data: `mode ${i}` };
  }
  throw new Error(`unknown key ${key}`);
}
const topics = {
  "/text": "text", "/count": "count", "/fps/mean": "fps.mean", "/flag": "flag", "/ints": "ints",
  "/rows": "rows", "/cam_2fspectrum": "cam/spectrum", "/plots": "plots", "/xy": "xy", "/bw": "bw",
  "/rgb": "rgb", "/mode": "mode",
};
const kBlocksTopic = "/_blocksupport/registered_blocks";

async function values() {
  const n = 200;
  const { dir, stdout, stderr } = runHost(["values", String(n)]);
  const timestamps = JSON.parse(stdout).timestamps;
  const files = recordings(dir);
  assert.equal(files.length, 1);
  assert.match(stderr, new RegExp(`^4 Recorder: recording into ${dir}$`, "m"));
  assert.doesNotMatch(stderr, /^[12] /m);
  if (stdout.includes('"live_view":true')) assert.match(stderr, /^4 Live view: http:/m);
  const reader = await openIndexed(files[0]);
  assert.equal(reader.header.profile, "ros2");
  const keys = Object.keys(topics).length;
  // Every publication, and the blocks three times: none when the file begins, then registered,
  // then none again.
  assert.equal(reader.statistics.messageCount, BigInt(n * keys + 3));
  const metadata = await metadataOf(reader);
  assert.equal(metadata.blocksupport.host, os.hostname());
  assert.match(metadata.blocksupport.library_version, /^\d+\.\d+\.\d+$/);
  assert.equal(metadata["blocksupport.dropped"].publications, "0");
  assert.match(metadata.blocksupport.process, /^[1-9]\d*$/);
  const offset = BigInt(metadata.blocksupport.log_time_offset_ns);

  const seen = new Map();
  const blocks = [];
  for (const { message, channel, schema, value } of await allMessages(reader)) {
    assert.equal(channel.messageEncoding, "cdr");
    assert.equal(schema.encoding, "ros2msg");
    if (channel.topic === kBlocksTopic) {
      blocks.push(value);
      continue;
    }
    const key = topics[channel.topic];
    assert.ok(key !== undefined, `unexpected topic ${channel.topic}`);
    const i = seen.get(key) ?? 0;
    seen.set(key, i + 1);
    assert.deepEqual(value, expected(key, i, n), `${key} at step ${i}`);
    // The store's timestamp as the publish time; the log time, the wall clock's, with the
    // file's offset.
    assert.equal(message.publishTime, BigInt(timestamps[key][i]) * 1000000n, `${key} publish time at ${i}`);
    assert.equal(message.logTime, message.publishTime + offset, `${key} log time at ${i}`);
    assert.ok(Math.abs(Number(message.logTime / 1000000n) - Date.now()) < 600000, `${key}: a wall-clock log time`);
  }
  for (const key of Object.values(topics)) assert.equal(seen.get(key), n, key);
  // The key that changed its alternative has two channels on its topic, one per schema.
  const modeChannels = [...reader.channelsById.values()].filter((c) => c.topic === "/mode");
  assert.deepEqual(
    modeChannels.map((c) => reader.schemasById.get(c.schemaId).name).sort(),
    ["blocksupport_msgs/msg/Int", "blocksupport_msgs/msg/String"]);
  for (const channel of reader.channelsById.values()) {
    assert.ok(reader.statistics.channelMessageCounts.get(channel.id) > 0n, channel.topic);
  }
  assert.equal(blocks.length, 3);
  assert.deepEqual(blocks[0].blocks, []);
  assert.equal(blocks[1].blocks.length, 1);
  assert.equal(blocks[1].blocks[0].name, "spectrum_block");
  assert.deepEqual(blocks[1].blocks[0].first_configuration.map((s) => s.key), ["gain", "name"]);
  assert.deepEqual([...blocks[1].blocks[0].first_configuration[0].doubles], [2.5]);
  assert.deepEqual([...blocks[1].blocks[0].second_configuration[0].ints], [1, 2]);
  assert.deepEqual(blocks[2].blocks, []);
}

// Message counts of each chunk, from its message index records (one per channel: 16 bytes an entry).
function chunkMessageCounts(bytes, reader) {
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  return reader.chunkIndexes.map((chunk) => {
    let count = 0;
    for (const offset of chunk.messageIndexOffsets.values()) {
      const at = Number(offset);
      assert.equal(bytes[at], 0x07);
      count += view.getUint32(at + 9 + 2, true) / 16;
    }
    return { end: Number(chunk.chunkStartOffset + chunk.chunkLength), count };
  });
}

async function cut() {
  const n = 120;
  const { dir } = runHost(["values", String(n), "1024"]);
  const [file] = recordings(dir);
  const bytes = fs.readFileSync(file);
  const reader = await openIndexed(file);
  const chunks = chunkMessageCounts(bytes, reader);
  assert.ok(chunks.length >= 20, `only ${chunks.length} chunks`);
  assert.equal(chunks.reduce((sum, c) => sum + c.count, 0), Number(reader.statistics.messageCount));
  const offsets = new Set();
  for (let at = 0; at <= bytes.length; at += Math.max(1, Math.floor(bytes.length / 400))) offsets.add(at);
  for (const chunk of chunks) for (const d of [-1, 0, 1]) offsets.add(chunk.end + d);
  offsets.add(bytes.length);
  for (const at of [...offsets].filter((o) => o >= 0 && o <= bytes.length)) {
    const complete = chunks.filter((c) => c.end <= at).reduce((sum, c) => sum + c.count, 0);
    const messages = streamRecords(bytes.subarray(0, at)).filter((r) => r.type === "Message");
    assert.equal(messages.length, complete, `cut at ${at} of ${bytes.length}`);
  }
}

// The messages of an MCAP file in the file's own order, as a stream reader reads them, decoded.
function fileOrderMessages(file) {
  const channels = new Map();
  const schemas = new Map();
  const out = [];
  for (const record of streamRecords(fs.readFileSync(file))) {
    if (record.type === "Schema") schemas.set(record.id, record);
    if (record.type === "Channel") channels.set(record.id, record);
    if (record.type === "Message") {
      const channel = channels.get(record.channelId);
      out.push({ topic: channel.topic, value: decode(schemas.get(channel.schemaId), record.data) });
    }
  }
  return out;
}

async function rotate() {
  const n = 4000;
  const { dir } = runHost(["rotate", String(n)]);
  const files = recordings(dir);
  const total = files.reduce((sum, f) => sum + fs.statSync(f).size, 0);
  assert.ok(files.length >= 3, `${files.length} files`);
  assert.ok(total <= 160 * 1024, `${total} bytes in the folder`);
  // The samples that the host publishes at each step: its noise generator, replayed.
  const samples = [];
  let noise = 1;
  for (let i = 0; i < n; i++) {
    const step = new Float32Array(64);
    for (let j = 0; j < 64; j++) {
      noise = (Math.imul(noise, 1664525) + 1013904223) >>> 0;
      step[j] = noise >>> 8;
    }
    samples.push(step);
  }
  let previous;
  let lastTime = 0n;
  for (const file of files) {
    assert.ok(fs.statSync(file).size <= 48 * 1024, `${file} is ${fs.statSync(file).size} bytes`);
    const reader = await openIndexed(file);
    // The store's times as publish times; each file's log times on the wall clock, by an offset
    // of its own.
    const offset = BigInt((await metadataOf(reader)).blocksupport.log_time_offset_ns);
    for (const { message } of await allMessages(reader)) {
      assert.ok(message.publishTime >= lastTime, "files sort by time");
      assert.equal(message.logTime, message.publishTime + offset);
      lastTime = message.publishTime;
    }
    // Each file opens with the registered blocks (none), then every step and its samples, each
    // decoding to the value published, the first message after the blocks included.
    const messages = fileOrderMessages(file);
    assert.equal(messages[0].topic, kBlocksTopic, file);
    assert.deepEqual(messages[0].value, { blocks: [] });
    for (const { topic, value } of messages.slice(1)) {
      if (topic === "/step") {
        // Nothing is lost between files, only the oldest files are gone.
        if (previous !== undefined) assert.equal(value.data, previous + 1);
        previous = value.data;
        continue;
      }
      assert.equal(topic, "/samples");
      // The oldest file left may begin with samples whose step was in a deleted file.
      if (previous !== undefined) {
        assert.deepEqual(value.data, samples[previous], `samples of ${previous}`);
      }
    }
  }
  assert.equal(previous, n - 1);
  const first = await allMessages(await openIndexed(files[0]));
  assert.ok(first.find((m) => m.channel.topic === "/step").value.data > 0, "the oldest file was deleted");
}

async function fullDisk() {
  const { dir, stderr } = runHost(["full-disk"]);
  const files = recordings(path.join(dir, "out"));
  assert.equal(files.length, 1);
  const lines = stderr.split("\n").filter((line) => line.includes("Recorder"));
  assert.equal(lines.length, 2, stderr);
  assert.match(lines[0], /^4 Recorder: recording into .*\/tmpfs$/);
  assert.match(lines[1], /^2 Recorder: stopped recording into .*\.mcap: No space left on device$/);
  // Closed with its summary: the indexed reader opens it, and the stream reader reads it whole.
  const reader = await openIndexed(files[0]);
  const messages = await allMessages(reader);
  assert.ok(messages.length > 20, `${messages.length} messages`);
  assert.equal(BigInt(messages.length), reader.statistics.messageCount);
  const dropped = Number((await metadataOf(reader))["blocksupport.dropped"].publications);
  assert.ok(dropped > 0);
  const records = streamRecords(fs.readFileSync(files[0]));
  assert.equal(records.at(-1).type, "Footer");
}

async function writer() {
  const n = 1000;
  const { dir } = runHost(["writer", String(n)]);
  const file = path.join(dir, "test.mcap");
  const reader = await openIndexed(file);
  assert.equal(reader.header.library, "recorder test");
  assert.equal(reader.statistics.messageCount, BigInt(n));
  assert.equal(reader.statistics.channelMessageCounts.get(1), BigInt(n / 2));
  assert.ok(reader.chunkIndexes.length > 10);
  assert.deepEqual(await metadataOf(reader), { test: { one: "1", two: "2" } });
  assert.deepEqual(Object.fromEntries(reader.channelsById.get(2).metadata), { k: "v" });
  const messages = await allMessages(reader);
  assert.equal(messages.length, n);
  messages.forEach(({ message, channel, value }, i) => {
    assert.equal(channel.topic, i % 2 ? "/b" : "/a");
    assert.equal(message.logTime, 1000000000n + BigInt(i) * 1000n);
    assert.equal(message.sequence, Math.floor(i / 2));
    const samples = Float32Array.from({ length: i % 5 }, (_, s) => i + s * 0.5);
    assert.deepEqual(value, { index: i, samples, label: `label ${i}` });
  });
  // Every record in order from a stream reader too, ending with the footer.
  const types = streamRecords(fs.readFileSync(file)).map((r) => r.type);
  assert.equal(types[0], "Header");
  assert.equal(types.at(-1), "Footer");
  assert.ok(types.includes("DataEnd") && types.includes("Statistics") && types.includes("SummaryOffset"));
}

async function environment() {
  // Publishing off: no file, one line.
  const off = runHost(["environment", "off"], (dir) => ({ BLOCKSUPPORT_RECORD: dir }));
  assert.deepEqual(fs.readdirSync(off.dir), []);
  assert.deepEqual(off.stderr.split("\n").filter((line) => line.includes("Recorder")),
    ["4 Recorder: debug data is off on this device; not recording"]);
  // Publishing on: the one publication, in a file of the folder that the environment names.
  const on = runHost(["environment", "on"], (dir) => ({ BLOCKSUPPORT_RECORD: dir }));
  const files = recordings(on.dir);
  assert.equal(files.length, 1);
  const messages = await allMessages(await openIndexed(files[0]));
  assert.deepEqual(messages.map((m) => m.channel.topic), [kBlocksTopic, "/frame"]);
  assert.deepEqual(messages[0].value, { blocks: [] });
  assert.deepEqual(messages[1].value, { data: 42 });
}

// Ring mode: a host records every alternative for longer than the ring, then asks for the file.
async function ringSave() {
  const n = 500;
  const seconds = 1;
  const { dir, stdout, stderr } = runHost(["ring-save", String(n)], (dir) => ({
    BLOCKSUPPORT_RECORD: dir,
    BLOCKSUPPORT_RECORD_RING: String(seconds),
  }));
  const { path: saved, before, after, timestamps } = JSON.parse(stdout);
  // The one file asked for; the stop writes nothing more and leaves no crash file.
  assert.deepEqual(fs.readdirSync(dir), [path.basename(saved)]);
  assert.match(stderr, new RegExp(`^4 Recorder: keeping the last ${seconds} s in memory for ${dir} ` +
    "\\(at most 64 MiB of chunks, one closed every 250 ms\\); save_ring\\(\\), SIGUSR2 or a crash writes them$", "m"));
  assert.match(stderr, new RegExp(`^4 Recorder: wrote the last ${seconds} s into ${saved} \\(`, "m"));
  assert.doesNotMatch(stderr, /^[12] /m);
  const reader = await openIndexed(saved);
  const metadata = await metadataOf(reader);
  const asked = Number(metadata["blocksupport.ring"].asked_ms);
  assert.equal(metadata["blocksupport.ring"].seconds, String(seconds));
  assert.equal(metadata["blocksupport.dropped"].publications, "0");
  assert.ok(before <= asked && asked <= after, `asked at ${asked}, called in [${before}, ${after}]`);
  assert.equal(metadata.blocksupport.trigger, "call");
  assert.equal(metadata["blocksupport.ring"].seconds_kept, String(seconds));
  const offset = BigInt(metadata.blocksupport.log_time_offset_ns);
  const windowStart = asked - seconds * 1000;
  // After the key frame (each key's value before the window), no chunk that ended before the
  // window: the file holds the window, within one chunk.
  const chunks = [...reader.chunkIndexes].sort((a, b) => Number(a.chunkStartOffset - b.chunkStartOffset));
  for (const chunk of chunks.slice(1)) {
    assert.ok(chunk.messageEndTime >= BigInt(windowStart) * 1000000n + offset, "a chunk older than the window");
  }
  const byKey = new Map();
  const blocks = [];
  for (const { message, channel, value } of await allMessages(reader)) {
    if (channel.topic === kBlocksTopic) {
      blocks.push(value);
      continue;
    }
    const key = topics[channel.topic];
    assert.ok(key !== undefined, `unexpected topic ${channel.topic}`);
    if (!byKey.has(key)) byKey.set(key, []);
    byKey.get(key).push({ logTime: message.logTime, value });
  }
  for (const key of Object.values(topics)) {
    const messages = byKey.get(key) ?? [];
    const published = timestamps[key];
    // The last publications of the key, none missing, each decoding to its value: the first,
    // from the key frame, the key's value as of the window's start.
    const first = published.length - messages.length;
    assert.ok(first > 0, `${key}: the ring kept everything (${messages.length} of ${published.length})`);
    assert.ok(published[first] < windowStart, `${key}: no value from before the window`);
    messages.forEach(({ logTime, value }, j) => {
      const i = first + j;
      assert.equal(logTime, BigInt(published[i]) * 1000000n + offset, `${key} log time at ${i}`);
      assert.deepEqual(value, expected(key, i, n), `${key} at step ${i}`);
    });
  }
  // The blocks registered when the file was written, though their registration is older.
  assert.ok(blocks.some((b) => b.blocks.some((block) => block.name === "ring_block")), "no registered blocks");
}

// Runs the crashing host; returns how it ended and what it left.
function runCrash(how, mode, extra = []) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "recorder-test-"));
  const run = spawnSync(hostCommand[0], [...hostCommand.slice(1), "ring-crash", dir, how, mode, ...extra], {
    encoding: "utf8",
    maxBuffer: 64 << 20,
  });
  assert.ok(run.stdout.length > 0, `the host printed nothing: ${run.stderr}`);
  return { dir, signal: run.signal, status: run.status, stderr: run.stderr, ...JSON.parse(run.stdout) };
}

// Returns the messages of a file read from its start by the stream reader, decoded, in order.
function streamMessages(bytes) {
  const schemas = new Map();
  const channels = new Map();
  const messages = [];
  const records = streamRecords(bytes);
  for (const record of records) {
    if (record.type === "Schema") schemas.set(record.id, record);
    if (record.type === "Channel") channels.set(record.id, record);
    if (record.type !== "Message") continue;
    const channel = channels.get(record.channelId);
    const value = decode(schemas.get(channel.schemaId), record.data);
    messages.push({ topic: channel.topic, logTime: record.logTime, value });
  }
  return { records, messages };
}

// Ring mode: a host that crashes leaves a file with its publications up to the last complete
// chunk, and ends as it would without the recorder, its own handler called.
async function ringCrash() {
  const cases = [
    { how: "segv", signal: "SIGSEGV" },
    { how: "abort", signal: "SIGABRT" },
    // The handler runs on its alternate stack.
    { how: "overflow", signal: "SIGSEGV" },
    // ... on a worker thread too, which got one when it first published.
    { how: "worker-overflow", signal: "SIGSEGV" },
    { how: "handler", signal: "SIGSEGV", marker: "host handler called" },
  ];
  for (const { how, signal, marker } of cases) {
    const plain = runCrash(how, "plain");
    const ring = runCrash(how, "ring");
    assert.equal(plain.signal, signal, `${how} without the recorder: ${plain.stderr}`);
    assert.equal(ring.signal, plain.signal, `${how} in ring mode: ${ring.stderr}`);
    if (marker) {
      assert.ok(plain.stderr.includes(marker) && ring.stderr.includes(marker), `${how}: the host's handler`);
    }
    assert.deepEqual(fs.readdirSync(plain.dir), []);
    // One recording, named as every recording; the file opened in advance is gone.
    const files = fs.readdirSync(ring.dir);
    assert.equal(files.length, 1, `${how}: ${files}`);
    assert.match(files[0], /^debugdata-\d{8}T\d{6}\.\d{3}Z-pid\d+-\d{4}-crash\.mcap$/);
    const bytes = fs.readFileSync(path.join(ring.dir, files[0]));
    const { records, messages } = streamMessages(bytes);
    assert.equal(records[0].type, "Header");
    // It says what it is, as a saved file does.
    const about = records.find((r) => r.type === "Metadata" && r.name === "blocksupport");
    assert.ok(about, `${how}: no metadata`);
    assert.equal(about.metadata.get("trigger"), "crash");
    assert.equal(about.metadata.get("host"), os.hostname());
    const offset = BigInt(about.metadata.get("log_time_offset_ns"));
    assert.equal(records.at(-1).type, "Footer");
    assert.ok(!records.some((r) => r.type === "ChunkIndex"), "a crash file has no summary");
    // The publications in the order made: the registered blocks (none) that the ring opens with,
    // each step and its samples, the fence after step 299, then 50 more steps.
    const published = [{ topic: kBlocksTopic, value: { blocks: [] } }];
    ring.steps.forEach((time, i) => {
      const logTime = BigInt(time) * 1000000n + offset;
      published.push({ topic: "/step", logTime, value: { data: i } });
      published.push({ topic: "/samples", logTime, value: { data: new Float32Array(64).fill(i) } });
      if (i === 299) published.push({ topic: "/fence", value: { data: 300 } });
    });
    // A run of them from the first: those before the fence are in complete chunks; of the 50
    // after it, at most those that a chunk closed by time took.
    assert.ok(messages.length >= 602, `${how}: ${messages.length} messages`);
    assert.ok(messages.length <= published.length, `${how}: ${messages.length} messages`);
    messages.forEach((message, i) => {
      const want = published[i];
      assert.equal(message.topic, want.topic, `${how}: message ${i}`);
      if (want.logTime !== undefined) assert.equal(message.logTime, want.logTime, `${how}: time of ${i}`);
      assert.deepEqual(message.value, want.value, `${how}: message ${i}`);
    });
  }
}

// Ring mode with publishing off: no file, no handler.
async function ringOff() {
  const { dir, stdout, stderr } = runHost(["ring-off"], (dir) => ({
    BLOCKSUPPORT_RECORD: dir,
    BLOCKSUPPORT_RECORD_RING: "5",
  }));
  assert.deepEqual(fs.readdirSync(dir), []);
  assert.deepEqual(JSON.parse(stdout), { unchanged: true });
  assert.deepEqual(stderr.split("\n").filter((line) => line.includes("Recorder")),
    ["4 Recorder: debug data is off on this device; not recording"]);
}

const scenarios = {
  values, cut, rotate, "full-disk": fullDisk, writer, environment,
  "ring-save": ringSave, "ring-crash": ringCrash, "ring-off": ringOff,
};
scenarios[scenario]().then(
  () => console.log(`${scenario}: ok`),
  (error) => {
    console.error(error);
    process.exit(1);
  });
