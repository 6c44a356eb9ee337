#include "sys/file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>

namespace sys {

namespace fs = std::filesystem;
using framework::Result;

Result<unique_fd> open(const fs::path& path, int flags, mode_t mode) {
  int fd;
  do fd = ::open(path.c_str(), flags | O_CLOEXEC | O_NOCTTY, mode);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) return os_error(errno);
  return unique_fd(fd);
}

Result<unique_fd> open_regular(const fs::path& path, std::uint64_t* size) {
  auto fd = open(path, O_RDONLY | O_NONBLOCK);
  if (!fd) return fd;
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return os_error(errno);
  if (S_ISDIR(st.st_mode)) return os_error(EISDIR);
  if (!S_ISREG(st.st_mode)) return os_error(EINVAL);
  if (size != nullptr) *size = static_cast<std::uint64_t>(st.st_size);
  return fd;
}

Result<std::size_t> read_some(int fd, void* buffer, std::size_t size) {
  for (;;) {
    const ssize_t n = ::read(fd, buffer, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return os_error(errno);
  }
}

Result<Tail> read_tail(const fs::path& path, std::uint64_t limit) {
  auto fd = open(path, O_RDONLY | O_NONBLOCK);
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

  // No end may ever come (a link to /dev/zero): reading stops one chunk past the
  // limit, which still tells that there was more than the limit.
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
    if (n == 0) return framework::err(std::string(kWriteZeroText));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<void> write_all(int fd, std::span<const std::uint8_t> bytes) {
  return write_all(fd, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

namespace {

// A name no other writer in this or another process picks at the same moment.
fs::path temporary_beside(const fs::path& path) {
  static std::atomic<unsigned> counter{0};
  std::string name = ".";
  name += path.filename().native();
  name += ".tmp-";
  name += std::to_string(::getpid());
  name += '-';
  name += std::to_string(counter.fetch_add(1, std::memory_order_relaxed));
  return path.parent_path() / name;
}

void sync_folder(const fs::path& folder) {
  auto fd = open(folder.empty() ? fs::path(".") : folder, O_RDONLY | O_DIRECTORY);
  if (fd) (void)::fsync(fd->get());
}

}  // namespace

Result<void> replace_file(const fs::path& path, std::string_view bytes, const ReplaceOptions& options) {
  std::optional<mode_t> mode = options.mode;
  if (options.keep_existing_mode) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) mode = st.st_mode & 07777;
  }

  const fs::path temporary = temporary_beside(path);
  auto fd = open(temporary, O_WRONLY | O_CREAT | O_EXCL, mode ? 0600 : 0666);
  if (options.no_temporary != nullptr) *options.no_temporary = !fd;
  if (!fd) return fd.failure();
  auto fail = [&temporary](framework::Error e) -> Result<void> {
    (void)::unlink(temporary.c_str());
    return e;
  };
  if (auto w = write_all(fd->get(), bytes); !w) return fail(std::move(w).failure());
  if (mode && ::fchmod(fd->get(), *mode) != 0) return fail(os_error(errno));
  if (::fsync(fd->get()) != 0) return fail(os_error(errno));
  if (auto c = fd->close(); !c) return fail(std::move(c).failure());
  if (::rename(temporary.c_str(), path.c_str()) != 0) return fail(os_error(errno));
  sync_folder(path.parent_path());
  return {};
}

Result<void> replace_file(const fs::path& path, std::span<const std::uint8_t> bytes, const ReplaceOptions& options) {
  return replace_file(path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), options);
}

}  // namespace sys
