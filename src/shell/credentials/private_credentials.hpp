#pragma once
// The private directory "private-credentials" under the application data directory, the
// one way every file in it is written, and the device identity "agent-device.json".
// Every operation answers a value or one error text that a command hands on unchanged.
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "framework/app.hpp"
#include "framework/paths.hpp"
#include "sys/file.hpp"

namespace shell {

inline constexpr std::string_view kPrivateDirName = "private-credentials";
inline constexpr std::string_view kDeviceIdentityFile = "agent-device.json";

inline constexpr std::string_view kDeviceIdCreateFailed = "无法创建设备标识";
inline constexpr std::string_view kDeviceIdInvalid = "设备标识无效";
inline constexpr std::string_view kDeviceIdUnavailable = "设备标识不可用";

// The private directory's path (not created); the path resolver's error text otherwise.
base::Result<std::filesystem::path> private_credentials_dir(const framework::PathResolver& paths);
base::Result<std::filesystem::path> private_credentials_dir(const framework::AppHandle& app);

// Creates the directory and its missing parents, then narrows the directory itself to
// 0700 again (someone may have widened it since the last call). The directory must be a
// real one owned by this user, not a symbolic link: otherwise its system error.
base::Result<void> ensure_private_dir(const std::filesystem::path& dir);

// The private directory itself, opened without following a symbolic link at its place,
// and only when it is a directory of this user's: otherwise its system error. Every read,
// write and removal in it goes through this check.
base::Result<sys::unique_fd> open_private_dir(const std::filesystem::path& dir);

// Writes the bytes into the private directory the path names (see open_private_dir). What
// stands at the name must be a regular file or nothing: a symbolic link, FIFO, device or
// directory is refused and nothing is written. The file is 0600 before its first byte and
// fully synced.
// create_new false: the file is replaced whole (a new file beside it, renamed over it), so
// a reader sees the old content or the new, and a failed write keeps the old.
// create_new true: created in place, exclusively; fails when the path exists.
base::Result<void> write_private_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes,
                                      bool create_new);
base::Result<void> write_private_file(const std::filesystem::path& path, std::string_view bytes, bool create_new);
base::Result<void> write_private_file_at(int dir_fd, const std::filesystem::path& name, std::string_view bytes,
                                         bool create_new);

// Removes, in an open private directory, what a writer killed between writing and
// renaming left behind for the named files (the temporary names write_private_file
// replaces them through): such a file may hold a copy of a secret. Only those names go,
// each as it stands (a link is removed, never followed; a directory stays). Answers the
// error number of the first that could not be removed, 0 when none failed.
int remove_leftover_temporaries(int dir_fd, std::span<const std::string_view> names);

// Two lower-case hexadecimal digits per byte, in order.
std::string hex_lower(std::span<const std::uint8_t> bytes);

// Where new identities take their random bytes.
class EntropySource {
 public:
  virtual ~EntropySource() = default;
  // Fills `out` with random bytes; false when there are none to be had.
  virtual bool fill(std::span<std::uint8_t> out) const = 0;
};

// getentropy.
const EntropySource& system_entropy();

// Reads "agent-device.json" in an already ensured private directory, creating it once
// (exclusively, so two creators agree on one identity). Answers the stored id as is.
base::Result<std::string> ensure_device_identity(const std::filesystem::path& private_dir,
                                                 const EntropySource& entropy = system_entropy());

// The stored id of an identity file's bytes: 32 hexadecimal digits of either case, as
// they stand; nullopt for anything else.
std::optional<std::string> read_device_identity(std::string_view bytes);

// Private files are small; anything larger is not ours and is refused as unreadable.
inline constexpr std::size_t kMaxPrivateFileSize = std::size_t{1024} * 1024;

// Reads a whole regular file of at most kMaxPrivateFileSize bytes in an open private
// directory into a buffer of the caller's type (the session commands keep secrets in
// wiping storage). A symbolic link at the name is refused (ELOOP), never followed. The
// failure keeps the error number, so that an absent file can be told apart.
template <class Buffer>
base::Result<void> read_private_file_at(int dir_fd, const std::filesystem::path& name, Buffer& out) {
  std::uint64_t size = 0;
  auto fd = sys::open_regular_at(dir_fd, name, &size);
  if (!fd) return std::move(fd).failure();
  if (size > kMaxPrivateFileSize) return sys::os_error(EFBIG);
  return sys::read_to_end(fd->get(), out, kMaxPrivateFileSize, static_cast<std::size_t>(size));
}

}  // namespace shell
