#include "shell/credentials/private_credentials.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <thread>
#include <optional>

#include "framework/json.hpp"
#include "shell/credentials/secret.hpp"
#include "sys/file.hpp"

namespace shell {

namespace fs = std::filesystem;
using framework::err;
using framework::Error;
using framework::Json;
using framework::Result;

namespace {

constexpr int kEmptyIdentityRetries = 10;
constexpr std::chrono::milliseconds kEmptyIdentityPause{5};

Error io_err(int errnum) { return sys::os_error(errnum); }

bool is_dir(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// mkdir -p with the semantics the callers rely on: an existing directory is fine, an
// existing non-directory is the error of mkdir itself.
int create_dir_all(const fs::path& dir) {
  if (dir.empty() || dir == dir.root_path()) return 0;
  if (::mkdir(dir.c_str(), 0777) == 0) return 0;
  int e = errno;
  if (e != ENOENT) return is_dir(dir) ? 0 : e;
  if (dir.has_parent_path() && dir.parent_path() != dir) {
    if (int pe = create_dir_all(dir.parent_path()); pe != 0) return pe;
  }
  if (::mkdir(dir.c_str(), 0777) == 0) return 0;
  e = errno;
  return is_dir(dir) ? 0 : e;
}

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool valid_device_id(const Json& value) {
  if (!value.is_object()) return false;
  auto it = value.find("deviceId");
  if (it == value.end() || !it->is_string()) return false;
  const auto& id = it->get_ref<const std::string&>();
  if (id.size() != 32) return false;
  for (char c : id) {
    if (!is_hex_digit(c)) return false;
  }
  return true;
}

}  // namespace

// ------------------------------------------------------------------------ directory

Result<fs::path> private_credentials_dir(const framework::PathResolver& paths) {
  auto data = paths.app_data_dir();
  if (!data) return err(data.error());
  return *data / kPrivateDirName;
}

Result<fs::path> private_credentials_dir(const framework::AppHandle& app) { return private_credentials_dir(app.path()); }

namespace {

// The private folder itself, never through a symbolic link (the open fails on one),
// and only when it is a folder of this user's.
Result<sys::unique_fd> open_private_dir(const fs::path& dir) {
  auto fd = sys::open(dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  ORVEL_TRY(fd);
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return io_err(errno);
  if (st.st_uid != ::geteuid()) return io_err(EPERM);
  return fd;
}

}  // namespace

Result<void> ensure_private_dir(const fs::path& dir) {
  if (int e = create_dir_all(dir); e != 0) return io_err(e);
  auto fd = open_private_dir(dir);
  ORVEL_TRY(fd);
  if (::fchmod(fd->get(), 0700) != 0) return io_err(errno);
  return {};
}

// ---------------------------------------------------------------------------- files

Result<void> write_private_file(const fs::path& path, std::span<const std::uint8_t> bytes, bool create_new) {
  // Opened inside the checked folder, so a link swapped in for it meanwhile is not
  // followed either; the file itself must be a regular one or absent. The open never
  // blocks: a FIFO in the file's place fails instead of stalling the caller.
  auto dir = open_private_dir(path.parent_path());
  ORVEL_TRY(dir);
  const int flags = O_WRONLY | O_CREAT | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | (create_new ? O_EXCL : 0);
  int raw;
  do raw = ::openat(dir->get(), path.filename().c_str(), flags, 0600);
  while (raw < 0 && errno == EINTR);
  // A FIFO without a reader fails with ENXIO: it is refused as any other non-regular file.
  if (raw < 0) return io_err(errno == ENXIO ? EINVAL : errno);
  sys::unique_fd fd(raw);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return io_err(errno);
  if (!S_ISREG(st.st_mode)) return io_err(EINVAL);
  // Narrowed on the descriptor before a byte of the secret lands: the file written is
  // the one narrowed, whatever its mode was, also against the process umask.
  if (::fchmod(fd.get(), 0600) != 0) return io_err(errno);
  if (!create_new && ::ftruncate(fd.get(), 0) != 0) return io_err(errno);
  ORVEL_TRY(sys::write_all(fd.get(), bytes));
  if (::fsync(fd.get()) != 0) return io_err(errno);
  return fd.close();
}

Result<void> write_private_file(const fs::path& path, std::string_view bytes, bool create_new) {
  return write_private_file(path, {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()}, create_new);
}

namespace {

// Creates the file with its whole content or not at all, failing like an exclusive
// create when the name is taken. The content goes to an unnamed file in the folder
// first and is then linked under the name, so a second creator (thread or process)
// that loses the race never reads the winner's file before its content is there.
// Where the file system has no unnamed files, the plain exclusive create serves.
Result<void> create_private_file_whole(const fs::path& path, std::string_view text) {
  auto dir = open_private_dir(path.parent_path());
  ORVEL_TRY(dir);
  int raw;
  do raw = ::openat(dir->get(), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  while (raw < 0 && errno == EINTR);
  if (raw < 0) {
    if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL) return write_private_file(path, text, true);
    return io_err(errno);
  }
  sys::unique_fd fd(raw);
  if (::fchmod(fd.get(), 0600) != 0) return io_err(errno);
  ORVEL_TRY(sys::write_all(fd.get(), text));
  if (::fsync(fd.get()) != 0) return io_err(errno);
  // Linking an open unnamed file by its descriptor needs no privilege through /proc.
  const std::string self = "/proc/self/fd/" + std::to_string(fd.get());
  if (::linkat(AT_FDCWD, self.c_str(), dir->get(), path.filename().c_str(), AT_SYMLINK_FOLLOW) != 0) {
    if (errno == EEXIST) return io_err(EEXIST);
    // No /proc, or a file system that refuses the link: the unnamed file goes away
    // with its descriptor.
    return write_private_file(path, text, true);
  }
  if (::fsync(dir->get()) != 0) return io_err(errno);
  return fd.close();
}

}  // namespace

// ------------------------------------------------------------------------- identity

std::string hex_lower(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0f]);
  }
  return out;
}

bool system_entropy(std::span<std::uint8_t> out) {
  // getentropy serves at most 256 bytes per request.
  std::size_t done = 0;
  while (done < out.size()) {
    std::size_t n = std::min<std::size_t>(256, out.size() - done);
    if (::getentropy(out.data() + done, n) != 0) return false;
    done += n;
  }
  return true;
}

Result<std::string> ensure_device_identity(const fs::path& private_dir, const EntropySource& entropy) {
  const fs::path path = private_dir / kDeviceIdentityFile;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    std::array<std::uint8_t, 16> random{};
    if (!entropy(random)) return err(std::string(kDeviceIdCreateFailed));
    std::string text;
    try {
      text = Json{{"deviceId", hex_lower(random)}}.dump();
    } catch (const Json::exception&) {
      return err(std::string(kDeviceIdInvalid));
    }
    auto written = create_private_file_whole(path, text);
    if (!written) {
      // Another creator may have won the exclusive create; its identity is the one.
      if (::stat(path.c_str(), &st) != 0) return err(written.error());
    }
  }

  // A creator that writes after its exclusive create (an older copy of the shell, or
  // this one where the file system has no unnamed files) leaves the file empty for a
  // moment: give it that moment before judging.
  std::string bytes;
  for (int attempt = 0;; ++attempt) {
    if (!read_private_file(path, bytes)) return err(std::string(kDeviceIdUnavailable));
    if (!bytes.empty() || attempt == kEmptyIdentityRetries) break;
    std::this_thread::sleep_for(kEmptyIdentityPause);
  }
  auto id = read_device_identity(bytes);
  if (!id) return err(std::string(kDeviceIdInvalid));
  return std::move(*id);
}

std::optional<std::string> read_device_identity(std::string_view bytes) {
  auto value = framework::strict_parse(bytes);
  if (!value || !valid_device_id(*value)) return std::nullopt;
  return (*value)["deviceId"].get<std::string>();
}

}  // namespace shell
