// Block configuration from JSON: loads a JSON value into a host-framework block configuration as
// flat dotted keys.
//
// Nested objects become dotted key paths, arrays of one element kind become list settings, and
// arrays of objects become indexed key paths. Every leaf is handed to the matching typed `set`
// overload of `Quenvar::BlockConfiguration`:
//
// clang-format off
//   Quenvar::BlockConfiguration config;
//   const nlohmann::json data = {{"gain", 2.5}, {"zones", {{{"x", 1}}, {{"x", 2}}}}};
//   BlockConfigUtils::set(config, data, "cfg.");
//   // config.set("cfg.gain", 2.5);     as double
//   // config.set("cfg.zones.0.x", 1);  as int
//   // config.set("cfg.zones.1.x", 2);  as int
// clang-format on
#ifndef BLOCKSUPPORT_BLOCK_CONFIG_UTILS_H
#define BLOCKSUPPORT_BLOCK_CONFIG_UTILS_H

#include <nlohmann/json.hpp>
#include <string>

#include "blocksupport_export.h"
#include "quenvar_host.h"

namespace BlockConfigUtils {

// Hands every leaf of `data` to `config`, one `set` call per leaf, under the key `prefix` followed
// by the leaf's path. No separator is added after `prefix`; each level below the top adds ".".
//
// Object members are visited in ascending byte order of their names, array elements in index
// order, and each nested object is loaded completely before its next sibling. A scalar `data` is
// set under `prefix` itself; a null `data` sets nothing. A top-level array is walked element by
// element with the decimal index as key ("p0", "p1" for prefix "p"); an array below the top level
// becomes one list setting when all its elements are strings (or it is empty), integers, numbers
// (integers mixed with floats give a list of doubles) or booleans, and is walked with indexed keys
// ("a.0.x") when all are objects. An integer leaf or element must fit in 32 bits as a signed or an
// unsigned number (-2^31 to 2^32 - 1) and is narrowed to `int` by keeping its low 32 bits, so
// 4294967295 gives -1. Any depth of nesting is loaded: the walk does not recurse.
//
// Throws std::runtime_error "The parameter '<key>' has an unknown type" for a null, binary or
// discarded item, "The parameter '<key>' has an unknown vector type" for an array that fits none
// of the list kinds, and "The parameter '<key>' does not fit in 32 bits" for a larger integer (the
// item, a whole list included, is not set); settings handed over before the error stay set.
// The key in a message is escaped so that the message is one line and names the key exactly: a
// backslash is written as two, a single quote as \' (so a key cannot close its quotes and read as
// a second message), the control characters 0x00-0x1F and 0x7F as in a JSON string (\b \f \n \r
// \t, the others as \u00XX in lower-case hex, so a NUL is \u0000); every other byte, UTF-8
// included, as it is. The settings themselves get the key unescaped. Exceptions from
// `config`'s overloads and std::bad_alloc pass through unchanged. Keeps no state and does not log;
// concurrent calls are safe when they do not share `config`.
BLOCKSUPPORT_EXPORT void set(Quenvar::BlockConfiguration& config, const nlohmann::json& data,
                             const std::string& prefix);

}  // namespace BlockConfigUtils

#endif  // BLOCKSUPPORT_BLOCK_CONFIG_UTILS_H
