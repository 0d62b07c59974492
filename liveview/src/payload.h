// How the live view writes debug values, block registrations and their JSON Schemas as JSON.
//
// Every message payload is one object {"type": <type name>, "value": <the value>}. Values are
// written as themselves: strings, numbers and flags as JSON scalars, vectors as arrays, the nested
// integer vector as an array of arrays, and the four structured types as objects of what their
// accessors return. Non-finite floats are written as null, and text that is not valid UTF-8 has
// each invalid byte replaced by U+FFFD, so that no value can break the stream.
#ifndef BLOCKSUPPORT_LIVEVIEW_PAYLOAD_H
#define BLOCKSUPPORT_LIVEVIEW_PAYLOAD_H

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>

#include "debug_data.h"
#include "quenvar.h"

namespace LiveView {

// Returns the type name of the alternative `index` of DebugValue: the store's names for the
// six plain alternatives, and "NestedIntVector", "MultiPlot", "XYdata", "BWImage", "RGBImage" for
// the others, so that a viewer can tell them apart.
const char* type_name(std::size_t index);

// Returns the JSON Schema (as text) of the payload of a key holding alternative `index`.
std::string value_schema(std::size_t index);

// Returns the serialised payload of one value.
std::string value_payload(const DebugValue& value);

// Returns the JSON form of one block's settings: [{"key": ..., "value": ...}, ...], one element
// per key in the order the keys were first set, each with its current value.
nlohmann::json settings_json(const Quenvar::BlockConfiguration& config);

// Returns the JSON Schema (as text) of the registered-blocks payload.
std::string blocks_schema();

// Returns `json` as one line of text, with invalid UTF-8 replaced rather than thrown on.
std::string dump(const nlohmann::json& json);

}  // namespace LiveView

#endif  // BLOCKSUPPORT_LIVEVIEW_PAYLOAD_H
