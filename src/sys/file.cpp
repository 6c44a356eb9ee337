#include "sys/file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>

namespace sys {

namespace fs = std::filesystem;
using base::Result;

Result<unique_fd> open(const fs::path& path, int flags, mode_t mode) {
  int fd;
  do fd = ::open(path.c_str(), flags | O_CLOEXEC | O_NOCTTY, mode);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) return os_error(errno);
  return unique_fd(fd);
}

namespace {

// Keeps an opened descriptor only when it reads a regular file.
Result<unique_fd> only_regular(Result<unique_fd> fd, std::uint64_t* size) {
  if (!fd) return fd;
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return os_error(errno);
  if (S_ISDIR(st.st_mode)) return os_error(EISDIR);
  if (!S_ISREG(st.st_mode)) return os_error(EINVAL);
  if (size != nullptr) *size = static_cast<std::uint64_t>(st.st_size);
  return fd;
}

}  // namespace

Result<unique_fd> open_regular(const fs::path& path, std::uint64_t* size) {
  return only_regular(open(path, O_RDONLY | O_NONBLOCK), size);
}

Result<unique_fd> open_regular_at(int folder_fd, const fs::path& name, std::uint64_t* size) {
  int fd;
  do fd = ::openat(folder_fd, name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) return os_error(errno);
  return only_regular(unique_fd(fd), size);
}

Result<std::size_t> read_some(int fd, void* buffer, std::size_t size) {
  for (;;) {
    const ssize_t n = ::read(fd, buffer, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return os_error(errno);
  }
}

Result<Tail> read_tail(const fs::path& path, std::uint64_t limit) {
  // A link planted at the name would hand out whatever file it names.
  auto fd = open(path, O_RDONLY | O_NONBLOCK | O_NOFOLLOW);
  if (!fd) return std::move(fd).failure();
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return os_error(errno);

  Tail tail;
  if (S_ISREG(st.st_mode)) {
    tail.length = static_cast<std::uint64_t>(st.st_size);
    const std::uint64_t want = std::min(tail.length, limit);
    tail.bytes.resize(static_cast<std::size_t>(want));
    const auto offset = static_cast<off_t>(tail.length - want);
    std::size_t got = 0;
    while (got < want) {
      const ssize_t n = ::pread(fd->get(), tail.bytes.data() + got, want - got, offset + static_cast<off_t>(got));
      if (n < 0) {
        if (errno == EINTR) continue;
        return os_error(errno);
      }
      if (n == 0) break;  // shrank meanwhile
      got += static_cast<std::size_t>(n);
    }
    tail.bytes.resize(got);
    return tail;
  }

  // No end may ever come (a device such as /dev/zero): reading stops one chunk past
  // the limit, which still tells that there was more than the limit.
  char buffer[detail::kReadChunk];
  while (tail.length <= limit) {
    auto n = read_some(fd->get(), buffer, sizeof buffer);
    if (!n) return std::move(n).failure();
    if (*n == 0) break;
    tail.length += *n;
    tail.bytes.append(buffer, *n);
    // Trimmed in batches so that a long stream costs linear time and bounded memory.
    if (tail.bytes.size() > limit && tail.bytes.size() - limit >= sizeof buffer) {
      tail.bytes.erase(0, tail.bytes.size() - static_cast<std::size_t>(limit));
    }
  }
  if (tail.bytes.size() > limit) tail.bytes.erase(0, tail.bytes.size() - static_cast<std::size_t>(limit));
  return tail;
}

Result<void> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    if (n == 0) return base::err(std::string(kWriteZeroText));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<void> write_all(int fd, std::span<const std::uint8_t> bytes) {
  return write_all(fd, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

namespace {

// Names a crashed writer may have left behind (its process id since reused) are passed
// over by taking the next one.
constexpr int kTemporaryAttempts = 16;

// What every temporary name for `name` begins with; the process id and a count follow.
std::string temporary_prefix(const fs::path& name) { return "." + name.filename().native() + ".tmp-"; }

// A name no other writer in this or another process picks at the same moment.
std::string temporary_name(const fs::path& name) {
  static std::atomic<unsigned> counter{0};  // per process, as the name carries the process id
  std::string out = temporary_prefix(name);
  out += std::to_string(::getpid());
  out += '-';
  out += std::to_string(counter.fetch_add(1, std::memory_order_relaxed));
  return out;
}

bool all_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Best effort: the new name is in place whether or not the folder's record reaches the
// disk now, so a failure here is no failure of the replacement.
void sync_folder(int folder_fd) {
  int fd;
  do fd = ::openat(folder_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) return;
  unique_fd owned(fd);
  (void)::fsync(owned.get());
}

}  // namespace

Result<void> replace_file(const fs::path& path, std::string_view bytes, const ReplaceOptions& options) {
  // A path-only handle: a folder one may write into but not list is still one to replace in.
  const fs::path parent = path.parent_path();
  auto folder = open(parent.empty() ? fs::path(".") : parent, O_PATH | O_DIRECTORY);
  if (!folder) {
    if (options.no_temporary != nullptr) *options.no_temporary = true;
    return std::move(folder).failure();
  }
  return replace_file_at(folder->get(), path.filename(), bytes, options);
}

Result<void> replace_file(const fs::path& path, std::span<const std::uint8_t> bytes, const ReplaceOptions& options) {
  return replace_file(path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), options);
}

Result<void> replace_file_at(int folder_fd, const fs::path& name, std::string_view bytes,
                             const ReplaceOptions& options) {
  std::optional<mode_t> mode = options.mode;
  if (options.keep_existing_mode) {
    struct stat st {};
    if (::fstatat(folder_fd, name.c_str(), &st, 0) == 0 && S_ISREG(st.st_mode)) mode = st.st_mode & 07777;
  }

  constexpr int kFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY;
  std::string temporary;
  int raw = -1;
  int open_error = 0;
  for (int attempt = 0; attempt < kTemporaryAttempts; ++attempt) {
    temporary = temporary_name(name);
    do raw = ::openat(folder_fd, temporary.c_str(), kFlags, mode ? 0600 : 0666);
    while (raw < 0 && errno == EINTR);
    open_error = errno;
    if (raw >= 0 || open_error != EEXIST) break;
  }
  if (options.no_temporary != nullptr) *options.no_temporary = raw < 0;
  if (raw < 0) return os_error(open_error);
  unique_fd fd(raw);
  auto fail = [folder_fd, &temporary](base::Error e) -> Result<void> {
    (void)::unlinkat(folder_fd, temporary.c_str(), 0);
    return e;
  };
  if (auto w = write_all(fd.get(), bytes); !w) return fail(std::move(w).failure());
  if (mode && ::fchmod(fd.get(), *mode) != 0) return fail(os_error(errno));
  if (::fsync(fd.get()) != 0) return fail(os_error(errno));
  if (auto c = fd.close(); !c) return fail(std::move(c).failure());
  if (::renameat(folder_fd, temporary.c_str(), folder_fd, name.c_str()) != 0) return fail(os_error(errno));
  sync_folder(folder_fd);
  return {};
}

bool is_replace_temporary(std::string_view candidate, const fs::path& name) {
  const std::string prefix = temporary_prefix(name);
  if (!candidate.starts_with(prefix)) return false;
  candidate.remove_prefix(prefix.size());
  const std::size_t dash = candidate.find('-');
  return dash != std::string_view::npos && all_digits(candidate.substr(0, dash)) &&
         all_digits(candidate.substr(dash + 1));
}

}  // namespace sys
