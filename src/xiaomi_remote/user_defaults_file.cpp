/*
 * Keeps user defaults as one JSON object in a file. Every read loads and parses the whole file.
 * Every write loads it, sets one key and passes the full indented dump to sys::replace_file.
 */
#include "xiaomi_remote/user_defaults_file.hpp"

#include <string>
#include <system_error>

#include "sys/file.hpp"

namespace xiaomi_remote {

namespace {
// Far above what the remote's backup needs; a larger file is not ours to trust.
constexpr std::size_t kMaxDefaultsBytes = 1u << 20;
}  // namespace

PropertyValue UserDefaultsFile::load() const {
  std::string text;
  // Any failed read gives an empty object instead of an error, so callers just find no keys.
  if (!sys::read_file(path_, text, kMaxDefaultsBytes)) return PropertyValue::object();
  // Exceptions are off, so malformed text parses to a non-object, which the next line also turns
  // into an empty object.
  auto value = PropertyValue::parse(text, nullptr, false);
  if (!value.is_object()) return PropertyValue::object();
  return value;
}

std::optional<PropertyValue> UserDefaultsFile::array_for_key(std::string_view key) {
  const auto all = load();
  auto it = all.find(std::string(key));
  if (it == all.end() || !it->is_array()) return std::nullopt;
  return *it;
}

void UserDefaultsFile::set_object(std::string_view key, const PropertyValue& value) {
  auto all = load();
  all[std::string(key)] = value;
  std::error_code ec;
  // The parent directories are created first so that a first write to a new location can succeed.
  // Their error code is not checked.
  std::filesystem::create_directories(path_.parent_path(), ec);
  (void)sys::replace_file(path_, all.dump(2, ' ', false, PropertyValue::error_handler_t::replace) + "\n");
}

}  // namespace xiaomi_remote
