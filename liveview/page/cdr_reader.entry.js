// The page's reader of the live view's messages, bundled at build time (esbuild) from the npm
// packages Foxglove reads ROS 2 messages with: it exposes `CdrReader.readerFor(definition)`,
// which parses a channel's ros2msg definition and returns a reader of its CDR messages.
import { parse } from "@foxglove/rosmsg";
import { MessageReader } from "@foxglove/rosmsg2-serialization";

globalThis.CdrReader = {
  readerFor(definition) {
    const reader = new MessageReader(parse(definition, { ros2: true }));
    return (bytes) => reader.readMessage(bytes);
  },
};
