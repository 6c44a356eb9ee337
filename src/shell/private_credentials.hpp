#pragma once
// The private directory "private-credentials" under the application data directory, the
// one way every file in it is written, and the device identity "agent-device.json".
// Every operation answers a value or one error text that a command hands on unchanged.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "framework/app.hpp"
#include "framework/paths.hpp"
#include "framework/result.hpp"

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
// 0700 again (someone may have widened it since the last call).
framework::Result<void> ensure_private_dir(const std::filesystem::path& dir);

// Writes the bytes in place (never through a temporary file): 0600 at creation, full
// sync, 0600 again after the write. create_new: fail when the path exists.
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

// Reads a whole file; the errno of the failing call otherwise. Used by the session
// commands for files that may hold secrets, so the buffer type is the caller's.
template <class Buffer>
int read_whole_file(const std::filesystem::path& path, Buffer& out);

namespace detail {
// Appends what the descriptor yields until end of file into a growable byte sink.
// The private files are small; anything larger is not ours and is refused as unreadable.
inline constexpr std::size_t kMaxPrivateFileSize = 1024 * 1024;
int read_fd(int fd, const std::function<void(const char*, std::size_t)>& sink);
int open_for_reading(const std::filesystem::path& path);
void close_fd(int fd);
}  // namespace detail

template <class Buffer>
int read_whole_file(const std::filesystem::path& path, Buffer& out) {
  int fd = detail::open_for_reading(path);
  if (fd < 0) return -fd;
  int rc = detail::read_fd(fd, [&out](const char* data, std::size_t n) { out.append(data, n); });
  detail::close_fd(fd);
  return rc;
}

}  // namespace shell
