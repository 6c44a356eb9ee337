#pragma once
// The application's user defaults as one small JSON object in a file of its own,
// replaced as a whole on every write so that a crash leaves the old or the new content.
#include <filesystem>

#include "xiaomi_remote/hid.hpp"

namespace xiaomi_remote {

class UserDefaultsFile final : public UserDefaults {
 public:
  explicit UserDefaultsFile(std::filesystem::path path) : path_(std::move(path)) {}

  // A missing or unreadable file, or one that is not a JSON object, holds nothing.
  std::optional<PropertyValue> array_for_key(std::string_view key) override;
  // Keeps the other keys; a write that fails leaves the file as it was.
  void set_object(std::string_view key, const PropertyValue& value) override;

 private:
  PropertyValue load() const;
  std::filesystem::path path_;
};

}  // namespace xiaomi_remote
