// The settings of a block configuration as the live view and the recorder show them. The library
// itself only ever writes a configuration (its eight `set` overloads); whether one can be read
// back depends on the framework it is built against. The workstation's stand-in lists its
// settings (`history()` and `find()`); a framework whose configuration has only the setters shows
// a block's name and no settings. The choice is made at compile time, so the components build
// against either.
//
// clang-format off
//   Quenvar::BlockConfiguration config;
//   config.set("gain", 2.5);
//   std::vector<blocksupport::encoding::Setting> settings =
//       blocksupport::encoding::list_settings(config);   // {"gain", 2.5} with the stand-in
// clang-format on
#ifndef BLOCKSUPPORT_BLOCK_SETTINGS_H
#define BLOCKSUPPORT_BLOCK_SETTINGS_H

#include <set>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace blocksupport::encoding {

// One value of a setting; the alternatives follow the order of the configuration's `set`
// overloads' types, and the index of the alternative is the kind the encoding writes.
using SettingValue = std::variant<bool, int, double, std::string, std::vector<bool>,
                                  std::vector<int>, std::vector<double>, std::vector<std::string>>;
using Setting = std::pair<std::string, SettingValue>;

namespace settings_internal {

template <typename Config, typename = void>
struct Listable : std::false_type {};

// A configuration can be listed when it gives the calls made on it in order (`history()`, a range
// of (key, value) pairs) and the current value of a key (`find(key)`, a pointer, null when unset).
template <typename Config>
struct Listable<Config,
                std::void_t<decltype(std::declval<const Config&>().history().begin()->first),
                            decltype(std::declval<const Config&>().history().begin()->second),
                            decltype(*std::declval<const Config&>().find(std::string()))>>
    : std::true_type {};

template <typename Value>
SettingValue to_setting_value(const Value& value) {
  return std::visit([](const auto& held) { return SettingValue(held); }, value);
}

}  // namespace settings_internal

// Whether `list_settings` can read the settings of a `Config`.
template <typename Config>
inline constexpr bool kSettingsListable = settings_internal::Listable<Config>::value;

// Returns one setting per key of `config`, in the order its key was first set, each with the key's
// current value; empty when a `Config` cannot be listed. Reads `config` only; not thread-safe
// against a concurrent `set` on it.
template <typename Config>
std::vector<Setting> list_settings(const Config& config) {
  std::vector<Setting> settings;
  if constexpr (kSettingsListable<Config>) {
    std::set<std::string> seen;
    for (const auto& call : config.history()) {
      if (!seen.insert(call.first).second) continue;
      const auto* current = config.find(call.first);
      settings.emplace_back(call.first,
                            settings_internal::to_setting_value(current ? *current : call.second));
    }
  } else {
    static_cast<void>(config);
  }
  return settings;
}

}  // namespace blocksupport::encoding

#endif  // BLOCKSUPPORT_BLOCK_SETTINGS_H
