#include "shell/credentials/private_credentials.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "framework/json.hpp"
#include "sys/file.hpp"
#include "sys/private_files.hpp"

namespace shell {

namespace fs = std::filesystem;
using base::err;
using base::Error;
using base::Result;
using framework::Json;

namespace {

constexpr int kEmptyIdentityRetries = 10;
constexpr std::chrono::milliseconds kEmptyIdentityPause{5};

Error io_err(int errnum) { return sys::os_error(errnum); }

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

Result<fs::path> private_credentials_dir(const framework::AppHandle& app) {
  return private_credentials_dir(app.path());
}

Result<sys::unique_fd> open_private_dir(const fs::path& dir) { return sys::open_own_folder(dir); }

Result<void> ensure_private_dir(const fs::path& dir) {
  ORVEL_TRY(sys::ensure_private_folder(dir));
  return {};
}

// ---------------------------------------------------------------------------- files

namespace {

// Replaces the file whole: a failed write (a full disk, an I/O error) keeps the old
// content, and a reader (another copy of the shell, a command-line tool) never sees a
// short file. The checks of an in-place open still hold for what stands at the name, so
// a link or FIFO planted there is refused rather than quietly replaced.
Result<void> replace_private_file(int dir_fd, const fs::path& name, std::string_view bytes) {
  struct stat st {};
  if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(st.st_mode)) return io_err(ELOOP);
    if (S_ISDIR(st.st_mode)) return io_err(EISDIR);
    if (!S_ISREG(st.st_mode)) return io_err(EINVAL);
  } else if (errno != ENOENT) {
    return io_err(errno);
  }
  sys::ReplaceOptions options;
  options.mode = 0600;
  return sys::replace_file_at(dir_fd, name, bytes, options);
}

}  // namespace

Result<void> write_private_file_at(int dir_fd, const fs::path& name, std::string_view bytes, bool create_new) {
  if (!create_new) return replace_private_file(dir_fd, name, bytes);
  // Opened inside the checked folder, so a link swapped in for it meanwhile is not
  // followed either. The open never blocks: a FIFO in the file's place fails instead of
  // stalling the caller.
  const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY;
  int raw;
  do raw = ::openat(dir_fd, name.c_str(), flags, 0600);
  while (raw < 0 && errno == EINTR);
  if (raw < 0) return io_err(errno);
  sys::unique_fd fd(raw);
  // Narrowed on the descriptor before a byte lands, also against the process umask.
  if (::fchmod(fd.get(), 0600) != 0) return io_err(errno);
  ORVEL_TRY(sys::write_all(fd.get(), bytes));
  if (::fsync(fd.get()) != 0) return io_err(errno);
  return fd.close();
}

Result<void> write_private_file(const fs::path& path, std::span<const std::uint8_t> bytes, bool create_new) {
  return write_private_file(path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()),
                            create_new);
}

Result<void> write_private_file(const fs::path& path, std::string_view bytes, bool create_new) {
  auto dir = open_private_dir(path.parent_path());
  ORVEL_TRY(dir);
  return write_private_file_at(dir->get(), path.filename(), bytes, create_new);
}

int remove_leftover_temporaries(int dir_fd, std::span<const std::string_view> names) {
  // A descriptor of its own: the listing owns and closes it, the caller's stays open.
  int raw;
  do raw = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  while (raw < 0 && errno == EINTR);
  if (raw < 0) return errno;
  DIR* listing = ::fdopendir(raw);
  if (listing == nullptr) {
    const int e = errno;
    ::close(raw);
    return e;
  }
  std::vector<std::string> leftovers;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view candidate(entry->d_name);
    if (std::any_of(names.begin(), names.end(),
                    [&](std::string_view name) { return sys::is_replace_temporary(candidate, fs::path(name)); })) {
      leftovers.emplace_back(candidate);
    }
  }
  ::closedir(listing);
  int first_error = 0;
  for (const std::string& name : leftovers) {
    // unlinkat never follows a link; a directory by that name is none of ours.
    if (::unlinkat(dir_fd, name.c_str(), 0) != 0 && errno != ENOENT && errno != EISDIR && first_error == 0) {
      first_error = errno;
    }
  }
  return first_error;
}

namespace {

// Creates the file with its whole content or not at all, failing like an exclusive
// create when the name is taken. The content goes to an unnamed file in the folder
// first and is then linked under the name, so a second creator (thread or process)
// that loses the race never reads the winner's file before its content is there.
// Where the file system has no unnamed files, the plain exclusive create serves.
Result<void> create_private_file_whole(int dir_fd, const fs::path& name, std::string_view text) {
  int raw;
  do raw = ::openat(dir_fd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  while (raw < 0 && errno == EINTR);
  if (raw < 0) {
    if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL) {
      return write_private_file_at(dir_fd, name, text, true);
    }
    return io_err(errno);
  }
  sys::unique_fd fd(raw);
  if (::fchmod(fd.get(), 0600) != 0) return io_err(errno);
  ORVEL_TRY(sys::write_all(fd.get(), text));
  if (::fsync(fd.get()) != 0) return io_err(errno);
  // Linking an open unnamed file by its descriptor needs no privilege through /proc.
  const std::string self = "/proc/self/fd/" + std::to_string(fd.get());
  if (::linkat(AT_FDCWD, self.c_str(), dir_fd, name.c_str(), AT_SYMLINK_FOLLOW) != 0) {
    if (errno == EEXIST) return io_err(EEXIST);
    // No /proc, or a file system that refuses the link: the unnamed file goes away
    // with its descriptor.
    return write_private_file_at(dir_fd, name, text, true);
  }
  if (::fsync(dir_fd) != 0) return io_err(errno);
  return fd.close();
}

// Reads the identity file. One that an older copy of the shell left readable by others
// is narrowed to 0600 like every private file; the identity is no secret, so a file that
// cannot be narrowed is still read.
Result<void> read_identity_file(int dir_fd, std::string& out) {
  std::uint64_t size = 0;
  auto fd = sys::open_regular_at(dir_fd, fs::path(kDeviceIdentityFile), &size);
  ORVEL_TRY(fd);
  struct stat st {};
  if (::fstat(fd->get(), &st) == 0 && (st.st_mode & 07777) != 0600) (void)::fchmod(fd->get(), 0600);
  if (size > kMaxPrivateFileSize) return io_err(EFBIG);
  return sys::read_to_end(fd->get(), out, kMaxPrivateFileSize, static_cast<std::size_t>(size));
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

const EntropySource& system_entropy() {
  class SystemEntropy final : public EntropySource {
   public:
    bool fill(std::span<std::uint8_t> out) const override {
      // getentropy serves at most 256 bytes per request.
      std::size_t done = 0;
      while (done < out.size()) {
        std::size_t n = std::min<std::size_t>(256, out.size() - done);
        if (::getentropy(out.data() + done, n) != 0) return false;
        done += n;
      }
      return true;
    }
  };
  static const SystemEntropy entropy;
  return entropy;
}

Result<std::string> ensure_device_identity(const fs::path& private_dir, const EntropySource& entropy) {
  auto dir = open_private_dir(private_dir);
  if (!dir) return err(dir.error());
  const fs::path name(kDeviceIdentityFile);
  // A link at the name counts as taken: it is refused when read, and never created
  // through.
  struct stat st {};
  const auto taken = [&] { return ::fstatat(dir->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0; };
  if (!taken()) {
    std::array<std::uint8_t, 16> random{};
    if (!entropy.fill(random)) return err(std::string(kDeviceIdCreateFailed));
    std::string text;
    try {
      text = Json{{"deviceId", hex_lower(random)}}.dump();
    } catch (const Json::exception&) {
      return err(std::string(kDeviceIdInvalid));
    }
    auto written = create_private_file_whole(dir->get(), name, text);
    // Another creator may have won the exclusive create; its identity is the one.
    if (!written && !taken()) return err(written.error());
  }

  // A creator that writes after its exclusive create (an older copy of the shell, or
  // this one where the file system has no unnamed files) leaves the file empty for a
  // moment: give it that moment before judging.
  std::string bytes;
  for (int attempt = 0;; ++attempt) {
    if (!read_identity_file(dir->get(), bytes)) return err(std::string(kDeviceIdUnavailable));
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
