#pragma once
// The private directory "private-credentials" under the application data directory, the
// one way every file in it is written, and the device identity "agent-device.json".
// Every operation answers a value or one error text that a command hands on unchanged.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "framework/app.hpp"
#include "framework/paths.hpp"
#include "framework/result.hpp"
#include "sys/file.hpp"

namespace shell {

inline constexpr std::string_view kPrivateDirName = "private-credentials";
inline constexpr std::string_view kDeviceIdentityFile = "agent-device.json";

inline constexpr std::string_view kDeviceIdCreateFailed = "无法创建设备标识";
inline constexpr std::string_view kDeviceIdInvalid = "设备标识无效";
inline constexpr std::string_view kDeviceIdUnavailable = "设备标识不可用";

// The private directory's path (not created); the path resolver's error text otherwise.
framework::Result<std::filesystem::path> private_credentials_dir(const framework::PathResolver& paths);
framework::Result<std::filesystem::path> private_credentials_dir(const framework::AppHandle& app);

// Creates the directory and its missing parents, then narrows the directory itself to
// 0700 again (someone may have widened it since the last call). The directory must be a
// real one owned by this user, not a symbolic link: otherwise its system error.
framework::Result<void> ensure_private_dir(const std::filesystem::path& dir);

// Writes the bytes in place (never through a temporary file) into the private
// directory it names, which must pass the checks of ensure_private_dir: a regular file
// or none (a symbolic link, FIFO or device is refused, nothing is written), 0600 before
// the first byte, full sync. create_new: fail when the path exists.
framework::Result<void> write_private_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes,
                                           bool create_new);
framework::Result<void> write_private_file(const std::filesystem::path& path, std::string_view bytes,
                                           bool create_new);

// Two lower-case hexadecimal digits per byte, in order.
std::string hex_lower(std::span<const std::uint8_t> bytes);

// Where new identities take their random bytes; getentropy unless a test replaces it.
using EntropySource = std::function<bool(std::span<std::uint8_t> out)>;
bool system_entropy(std::span<std::uint8_t> out);

// Reads "agent-device.json" in an already ensured private directory, creating it once
// (exclusively, so two creators agree on one identity). Answers the stored id as is.
framework::Result<std::string> ensure_device_identity(const std::filesystem::path& private_dir,
                                                      const EntropySource& entropy = system_entropy);

// The stored id of an identity file's bytes: 32 hexadecimal digits of either case, as
// they stand; nullopt for anything else.
std::optional<std::string> read_device_identity(std::string_view bytes);

// Private files are small; anything larger is not ours and is refused as unreadable.
inline constexpr std::size_t kMaxPrivateFileSize = 1024 * 1024;

// Reads a whole regular file of at most kMaxPrivateFileSize bytes into a buffer of the
// caller's type (the session commands keep secrets in wiping storage). The failure keeps
// the error number, so that an absent file can be told apart.
template <class Buffer>
framework::Result<void> read_private_file(const std::filesystem::path& path, Buffer& out) {
  return sys::read_file(path, out, kMaxPrivateFileSize);
}

}  // namespace shell
