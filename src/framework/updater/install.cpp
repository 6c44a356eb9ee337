#include "framework/updater/install.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "framework/updater/install_internal.hpp"
#include "framework/updater/sha256.hpp"
#include "sys/file.hpp"
#include "sys/unique_fd.hpp"

namespace framework {

namespace fs = std::filesystem;

namespace {

// Read size of an archive in a file: a fixed, small share of the resident memory.
constexpr std::size_t kArchiveBlock = 262'144;
// A staging folder's name beside the tree ends in these, the last replaced by mkdtemp
// with random characters.
constexpr std::string_view kStagingStem = "new-";
constexpr std::string_view kRandomPart = "XXXXXX";
// Takes of the install lock while someone keeps replacing its file, before giving up.
constexpr int kLockAttempts = 3;
// Resolutions of one link while renames elsewhere keep the kernel from answering.
constexpr int kResolveAttempts = 100;

// The library's own description of its last error; it may have none.
std::string library_error(archive* a) {
  const char* text = archive_error_string(a);
  return text != nullptr ? text : "no further detail";
}

struct ArchiveReadCloser {
  void operator()(archive* a) const { archive_read_free(a); }
};
struct ArchiveWriteCloser {
  void operator()(archive* a) const { archive_write_free(a); }
};

// Components of a member name below the root; "." and empty components drop out.
std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> out;
  while (!path.empty()) {
    const auto slash = path.find('/');
    const auto part = path.substr(0, slash);
    if (!part.empty() && part != ".") out.push_back(part);
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

base::Result<std::string> relative_path(std::string_view path) {
  if (path.empty()) return base::err("an archive member without a name");
  if (path.front() == '/') return base::err("an absolute member path: " + std::string(path));
  std::string out;
  for (const auto part : components(path)) {
    if (part == "..") return base::err("a member path with \"..\": " + std::string(path));
    if (!out.empty()) out += '/';
    out += part;
  }
  return out;
}

// Whether a symbolic link at `path` naming `target` stays inside the tree at every
// step, read lexically from the link's folder. Only a first sieve: the text cannot
// tell that a folder on the way is itself a link (check_links decides that).
bool link_stays_inside(const std::string& path, std::string_view target) {
  if (target.empty() || target.front() == '/') return false;
  auto where = components(path);
  if (!where.empty()) where.pop_back();  // the link's own name
  for (const auto part : components(target)) {
    if (part == "..") {
      if (where.empty()) return false;
      where.pop_back();
    } else {
      where.push_back(part);
    }
  }
  return true;
}

void remove_tree(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
}

// `.<name>.<rest>`: the hidden names we give folders beside the tree. Appended piece by
// piece into one buffer; `"." + std::string&&` inserts at the front, which GCC's -O3
// flow analysis misreads as an overlapping copy.
std::string hidden_sibling_name(const fs::path& tree, std::string_view rest) {
  const std::string base = tree.filename().string();
  std::string name;
  name.reserve(base.size() + rest.size() + 2);
  name.append(".").append(base).append(".").append(rest);
  return name;
}

// A staging folder `<parent>/.<name>.new-XXXXXX` (0700), marked as ours before anything
// goes in, with the empty folder kStagedTree (0755) that becomes the new tree.
base::Result<fs::path> make_staging_folder(const fs::path& tree) {
  std::string rest(kStagingStem);
  rest += kRandomPart;
  std::string pattern = (tree.parent_path() / hidden_sibling_name(tree, rest)).string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    const int e = errno;
    return sys::os_error(e, "cannot create a folder beside " + tree.string());
  }
  const fs::path staging(pattern);
  auto marker = sys::open(staging / kStagingMarker, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
  const fs::path staged = staging / kStagedTree;
  if (!marker || ::mkdir(staged.c_str(), 0700) != 0 || ::chmod(staged.c_str(), 0755) != 0) {
    const int e = marker ? errno : marker.os_error();
    remove_tree(staging);
    return sys::os_error(e, "cannot prepare the folder " + staging.string());
  }
  return staging;
}

// Whether `st` is something this account made: the tidy and the lock trust nothing else.
bool ours(const struct stat& st) { return st.st_uid == ::geteuid(); }

// The staging folders an install left beside the tree when the process ended in the
// middle of it (unpacking, or removing the old tree after the exchange): named as
// make_staging_folder names them, this account's own folders and not links, and holding
// the marker as this account's regular file. A person's own folder of a similar name
// carries no marker and stays.
std::vector<fs::path> leftovers(const fs::path& tree) {
  const std::string prefix = hidden_sibling_name(tree, kStagingStem);
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::directory_iterator it(tree.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() != prefix.size() + kRandomPart.size() || name.rfind(prefix, 0) != 0) continue;
    const sys::unique_fd dir(::open(it->path().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat folder {};
    struct stat marker {};
    if (dir && ::fstat(dir.get(), &folder) == 0 && ours(folder) &&
        ::fstatat(dir.get(), std::string(kStagingMarker).c_str(), &marker, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISREG(marker.st_mode) && ours(marker)) {
      out.push_back(it->path());
    }
  }
  return out;
}

// The install lock beside the tree, held (blocking until it is free when `wait`, else
// failing with EWOULDBLOCK while another holds it). The file is opened without following
// a link and without blocking on a FIFO, and must be this account's own regular file of
// one name: a file planted by someone else, or through a link, is never used (another
// account could hold it forever, or have the lock made somewhere else). It is never
// removed, so the name always leads every process to the same file; once locked, the
// name must still lead to it, or the lock is taken anew.
base::Result<sys::unique_fd> lock_beside(const fs::path& tree, bool wait) {
  const fs::path path = tree.parent_path() / hidden_sibling_name(tree, kInstallLockSuffix);
  for (int attempt = 0; attempt < kLockAttempts; ++attempt) {
    // Open for writing too: where flock is carried out as a record lock (NFS), an
    // exclusive lock needs a descriptor that may write.
    auto fd = sys::open(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK, 0600);
    if (!fd) return sys::os_error(fd.os_error(), "cannot open the install lock " + path.string());
    struct stat st {};
    if (::fstat(fd->get(), &st) != 0 || !S_ISREG(st.st_mode) || !ours(st) || st.st_nlink != 1) {
      return base::err("the install lock " + path.string() + " is not this account's own file");
    }
    // Only this account may ever lock it, or another could hold it forever.
    if ((st.st_mode & 077) != 0 && ::fchmod(fd->get(), 0600) != 0) {
      const int e = errno;
      return sys::os_error(e, "cannot restrict the install lock " + path.string());
    }
    int r = 0;
    while ((r = ::flock(fd->get(), LOCK_EX | (wait ? 0 : LOCK_NB))) != 0 && errno == EINTR) {
    }
    if (r != 0) {
      const int e = errno;
      return sys::os_error(e, "cannot lock " + path.string());
    }
    struct stat named {};
    if (::lstat(path.c_str(), &named) == 0 && named.st_dev == st.st_dev && named.st_ino == st.st_ino) {
      return std::move(*fd);
    }
  }
  return base::err("the install lock " + path.string() + " keeps being replaced");
}

bool is_regular(const fs::path& p, bool executable) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return !executable || (st.st_mode & S_IXUSR) != 0;
}

// Makes the unpacked tree durable before it becomes the installation.
void sync_tree(const fs::path& p) {
  const sys::unique_fd fd(::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd) (void)::syncfs(fd.get());
}

void sync_folder(const fs::path& p) {
  const sys::unique_fd fd(::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd) (void)::fsync(fd.get());
}

class SystemInstallKernel final : public InstallKernel {
 public:
  int resolve_beneath(int dir, const char* path, std::uint64_t resolve) const override {
    open_how how{};
    how.flags = O_PATH | O_CLOEXEC;
    how.resolve = resolve;
    // A rename anywhere in the system during a ".." step makes the kernel answer EAGAIN
    // rather than risk a wrong answer; asking again is what it asks for.
    int e = EAGAIN;
    for (int attempt = 0; attempt < kResolveAttempts && e == EAGAIN; ++attempt) {
      const sys::unique_fd fd(static_cast<int>(::syscall(SYS_openat2, dir, path, &how, sizeof how)));
      e = fd ? 0 : errno;
    }
    return e;
  }

  int exchange_names(const char* from, const char* to) const override {
    return ::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_EXCHANGE) == 0 ? 0 : errno;
  }
};

// Whether the walk of `target` from the folder of the link at `path`, read as text,
// steps on an existing link (or leaves the tree). Every folder pushed was checked to be
// no link, and the link's own folder holds none (nothing is unpacked below a link), so
// each prefix names what the kernel would reach there.
bool walk_meets_a_link(int dir, const std::string& path, std::string_view target) {
  auto where = components(path);
  where.pop_back();  // the link's own name
  std::string prefix;
  for (const auto part : components(target)) {
    if (part == "..") {
      if (where.empty()) return true;
      where.pop_back();
      continue;
    }
    where.push_back(part);
    prefix.clear();
    for (const auto w : where) prefix.append(prefix.empty() ? "" : "/").append(w);
    struct stat st {};
    if (::fstatat(dir, prefix.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) return true;
  }
  return false;
}

// Every symbolic link of the unpacked tree, resolved by the kernel from the tree's root
// with RESOLVE_BENEATH: a link reaches what the kernel reaches, however the links chain
// (`here -> .` turns `here/here/../..` into a way out that reads as harmless). Done once
// the whole tree is in place, since a link may name a link that comes later in the
// archive. Without openat2 there is no sound answer, so the archive is refused.
base::Result<void> check_links(const fs::path& root, const std::map<std::string, std::string>& links,
                               const InstallKernel& kernel) {
  if (links.empty()) return {};
  const sys::unique_fd dir(::open(root.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) {
    const int e = errno;
    return sys::os_error(e, "cannot open the unpacked tree");
  }
  for (const auto& [path, target] : links) {
    const int e = kernel.resolve_beneath(dir.get(), path.c_str(), RESOLVE_BENEATH);
    if (e == ENOENT || e == ENOTDIR) {
      // It names nothing (yet); whatever appears there later is reached the way its text
      // reads only when no other link on the way can bend the path.
      if (walk_meets_a_link(dir.get(), path, target))
        return base::err("a dangling symbolic link through another link: " + path);
      continue;
    }
    switch (e) {
      case 0: continue;
      case EXDEV: return base::err("a symbolic link leaving the tree: " + path);
      case ELOOP: return base::err("a loop of symbolic links: " + path);
      case ENOSYS:
        return base::err("cannot check the symbolic link " + path +
                         ": the kernel cannot resolve beneath a folder (openat2)");
      default: return sys::os_error(e, "cannot check the symbolic link " + path);
    }
  }
  return {};
}

// The archive's bytes as the reader takes them: each byte handed over once, in order,
// from the start of the file (whatever its offset) or of the memory, and hashed on the
// way, so that the digest speaks of exactly the bytes that were unpacked.
class HashedSource {
 public:
  HashedSource(const ReleaseArchive& archive, Sha256& sha) : archive_(archive), sha_(sha) {
    if (archive_.fd >= 0) buffer_ = std::make_unique<std::uint8_t[]>(kArchiveBlock);
  }

  // The next piece in `*piece`: its length, 0 at the end, -1 when a read failed (error()).
  la_ssize_t next(const void** piece) {
    std::span<const std::uint8_t> got;
    if (archive_.fd < 0) {
      got = archive_.bytes.subspan(offset_, std::min<std::size_t>(archive_.bytes.size() - offset_, kArchiveBlock));
    } else {
      ssize_t n = 0;
      while ((n = ::pread(archive_.fd, buffer_.get(), kArchiveBlock, static_cast<off_t>(offset_))) < 0 &&
             errno == EINTR) {
      }
      if (n < 0) {
        error_ = errno;
        return -1;
      }
      got = std::span<const std::uint8_t>(buffer_.get(), static_cast<std::size_t>(n));
    }
    sha_.update(got);
    offset_ += got.size();
    *piece = got.data();
    return static_cast<la_ssize_t>(got.size());
  }

  // Reads and hashes what the reader left after the end of the archive.
  bool drain() {
    const void* piece = nullptr;
    la_ssize_t n = 0;
    while ((n = next(&piece)) > 0) {
    }
    return n == 0;
  }

  // Why a read failed; empty when none did.
  std::string error() const { return error_ != 0 ? "cannot read the archive: " + sys::io_error_text(error_) : ""; }

  static la_ssize_t read(archive*, void* self, const void** piece) {
    return static_cast<HashedSource*>(self)->next(piece);
  }

 private:
  const ReleaseArchive& archive_;
  Sha256& sha_;
  std::unique_ptr<std::uint8_t[]> buffer_;
  std::uint64_t offset_ = 0;
  int error_ = 0;
};

// What the archive listed for one member, as it must be found in the unpacked tree.
struct Listed {
  unsigned type = 0;                  // AE_IFREG, AE_IFDIR or AE_IFLNK
  std::optional<std::uint64_t> size;  // of a regular file that is no hard link
};

// Every member the archive listed is in the unpacked tree as what it was listed as: a
// folder removed from under the unpacking and recreated by the library, or a file gone
// since, is found here rather than after the swap.
base::Result<void> check_members(const fs::path& root, const std::map<std::string, Listed>& members) {
  const sys::unique_fd dir(::open(root.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) {
    const int e = errno;
    return sys::os_error(e, "cannot open the unpacked tree");
  }
  for (const auto& [path, listed] : members) {
    struct stat st {};
    if (::fstatat(dir.get(), path.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      const int e = errno;
      return sys::os_error(e, "the unpacked tree lacks " + path);
    }
    const auto length = static_cast<std::uint64_t>(st.st_size);
    const bool same = listed.type == AE_IFDIR   ? S_ISDIR(st.st_mode)
                      : listed.type == AE_IFLNK ? S_ISLNK(st.st_mode)
                                                : S_ISREG(st.st_mode) && (!listed.size || length == *listed.size);
    if (!same) return base::err("the unpacked tree holds something else than the archive at " + path);
  }
  return {};
}

// One pass over a release archive into the folder `into`: each member is vetted against
// what came before it, listed, and written below the folder as it is read; then the
// unpacked tree is checked against the listing. The digest covers every byte read.
class Unpacking {
 public:
  Unpacking(const ReleaseArchive& source, const fs::path& into, const InstallOptions& options, Sha256& sha)
      : into_(into), options_(options), bytes_(source, sha), sha_(sha) {}

  base::Result<std::string> run() {
    ORVEL_TRY(open());
    for (;;) {
      archive_entry* entry = nullptr;
      const int r = archive_read_next_header(in_.get(), &entry);
      if (r == ARCHIVE_EOF) break;
      if (r != ARCHIVE_OK) return unreadable("unreadable archive: ");
      ORVEL_TRY(rel, list_member(entry));
      if (!rel) continue;  // the root folder itself
      point_into_tree(entry, *rel);
      ORVEL_TRY(write_member(entry, *rel));
    }
    return finish();
  }

 private:
  // Only what the packaging makes: a gzip-compressed tar.
  base::Result<void> open() {
    // Null when memory runs out or the archive library cannot be loaded (the log then names it).
    if (!in_ || !out_) return base::err("the archive reader cannot start");
    archive_read_support_filter_gzip(in_.get());
    archive_read_support_format_tar(in_.get());
    // Without a skip function the reader reads every byte it passes over, so all of them
    // are hashed.
    if (archive_read_open(in_.get(), &bytes_, nullptr, &HashedSource::read, nullptr) != ARCHIVE_OK) {
      return unreadable("not a gzip-compressed tar: ");
    }
    // Our own checks already keep every member inside; these are the library's second line.
    archive_write_disk_set_options(out_.get(), ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME |
                                                   ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_NO_OVERWRITE);
    return {};
  }

  // Vets the member and adds it to the listing, within the bounds on members and bytes:
  // its path within the tree, or nullopt for the root folder itself.
  base::Result<std::optional<std::string>> list_member(archive_entry* entry) {
    if (++entries_ > options_.max_entries) return base::err("the archive holds too many members");
    const char* raw_path = archive_entry_pathname(entry);
    const char* raw_hardlink = archive_entry_hardlink(entry);
    const char* raw_symlink = archive_entry_symlink(entry);
    const bool hardlink = raw_hardlink != nullptr;
    const unsigned type = archive_entry_filetype(entry);
    auto rel = vet_archive_member(raw_path ? raw_path : "", hardlink ? AE_IFREG : type, hardlink,
                                  hardlink ? raw_hardlink : (raw_symlink ? raw_symlink : ""));
    if (!rel) return base::err(rel.error());
    if (rel->empty()) return std::optional<std::string>();
    Listed listed{hardlink ? AE_IFREG : type, std::nullopt};
    if (type == AE_IFREG && !hardlink) {
      const auto size = archive_entry_size(entry);
      if (size < 0) return base::err("a member of unknown size: " + *rel);
      listed.size = static_cast<std::uint64_t>(size);
    }
    if (!members_.emplace(*rel, listed).second) return base::err("a member appears twice: " + *rel);
    for (auto slash = rel->find('/'); slash != std::string::npos; slash = rel->find('/', slash + 1)) {
      if (links_.count(rel->substr(0, slash)) != 0) return base::err("a member below a symbolic link: " + *rel);
    }
    if (hardlink) {
      const auto to = relative_path(raw_hardlink);
      if (!to || regular_.count(*to) == 0) return base::err("a hard link to no earlier file: " + *rel);
    } else if (type == AE_IFLNK) {
      links_.emplace(*rel, raw_symlink != nullptr ? raw_symlink : "");
    } else if (type == AE_IFREG) {
      total_ += *listed.size;
      if (total_ > options_.max_unpacked_bytes) return base::err("the archive unpacks to more than the size cap");
      regular_.insert(*rel);
    }
    return std::optional<std::string>(std::move(*rel));
  }

  // Names the listed member, and a hard link's file, below the folder. Owners are never
  // taken over; set-id and sticky bits never survive.
  void point_into_tree(archive_entry* entry, const std::string& rel) const {
    const unsigned type = archive_entry_filetype(entry);
    archive_entry_set_pathname(entry, (into_ / rel).c_str());
    // list_member has found the hard link's file in the tree.
    if (const char* raw_hardlink = archive_entry_hardlink(entry)) {
      archive_entry_set_hardlink(entry, (into_ / *relative_path(raw_hardlink)).c_str());
      archive_entry_set_size(entry, 0);
    }
    if (type == AE_IFDIR) {
      archive_entry_set_perm(entry, 0755);
    } else if (type == AE_IFREG) {
      archive_entry_set_perm(entry, (archive_entry_perm(entry) & 0111) != 0 ? 0755 : 0644);
    }
  }

  base::Result<void> write_member(archive_entry* entry, const std::string& rel) {
    if (archive_write_header(out_.get(), entry) != ARCHIVE_OK) {
      return base::err("cannot write " + rel + ": " + library_error(out_.get()));
    }
    if (archive_entry_filetype(entry) == AE_IFREG && archive_entry_hardlink(entry) == nullptr) {
      ORVEL_TRY(copy_contents(rel, static_cast<std::uint64_t>(archive_entry_size(entry))));
    }
    if (archive_write_finish_entry(out_.get()) != ARCHIVE_OK) {
      return base::err("cannot finish " + rel + ": " + library_error(out_.get()));
    }
    return {};
  }

  // A file's contents, block by block, never past the length it declared.
  base::Result<void> copy_contents(const std::string& rel, std::uint64_t declared) {
    const void* block = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    for (;;) {
      const int d = archive_read_data_block(in_.get(), &block, &size, &offset);
      if (d == ARCHIVE_EOF) return {};
      if (d != ARCHIVE_OK) return unreadable("unreadable member " + rel + ": ");
      if (offset < 0 || static_cast<std::uint64_t>(offset) + size > declared) {
        return base::err("a member longer than it declares: " + rel);
      }
      if (archive_write_data_block(out_.get(), block, size, offset) != ARCHIVE_OK) {
        return base::err("cannot write " + rel + ": " + library_error(out_.get()));
      }
    }
  }

  // Every byte after the tar's end is hashed too, then the whole tree is checked.
  base::Result<std::string> finish() {
    if (archive_write_close(out_.get()) != ARCHIVE_OK) {
      return base::err("cannot finish the unpacked tree: " + library_error(out_.get()));
    }
    if (!bytes_.drain()) return base::err(bytes_.error());
    ORVEL_TRY(check_links(into_, links_, *options_.kernel));
    ORVEL_TRY(check_members(into_, members_));
    return sha_.finish();
  }

  // The source's own read error says more than the library's.
  base::Error unreadable(std::string_view what) const {
    const std::string why = bytes_.error();
    return base::err(!why.empty() ? why : std::string(what) + library_error(in_.get()));
  }

  const fs::path& into_;
  const InstallOptions& options_;
  HashedSource bytes_;
  Sha256& sha_;
  std::unique_ptr<archive, ArchiveReadCloser> in_{archive_read_new()};
  std::unique_ptr<archive, ArchiveWriteCloser> out_{archive_write_disk_new()};
  std::map<std::string, Listed> members_;
  std::map<std::string, std::string> links_;  // symbolic link -> target: nothing is written through them
  std::set<std::string> regular_;             // what a hard link may name
  std::uint64_t total_ = 0;                   // bytes of file contents
  std::uint64_t entries_ = 0;
};

}  // namespace

const InstallKernel& system_install_kernel() {
  static const SystemInstallKernel kernel;
  return kernel;
}

std::optional<fs::path> install_tree_of(const fs::path& executable) {
  const fs::path folder = executable.parent_path();
  if (folder.empty() || !is_regular(folder / kInstallMarker, false)) return std::nullopt;
  return folder;
}

void remove_install_leftovers(const fs::path& executable) {
  const auto tree = install_tree_of(executable);
  // Nothing to remove: the lock file need not even be made.
  if (!tree || leftovers(*tree).empty()) return;
  // An install holding the lock may be unpacking into its staging folder right now.
  const auto lock = lock_beside(*tree, false);
  if (!lock) return;
  for (const auto& p : leftovers(*tree)) remove_tree(p);
}

base::Result<std::string> vet_archive_member(std::string_view path, unsigned type, bool hardlink,
                                             std::string_view link) {
  auto rel = relative_path(path);
  if (!rel) return rel;
  switch (type) {
    case AE_IFDIR: return rel;
    case AE_IFREG:
      if (rel->empty()) return base::err("a file in place of the root folder");
      if (hardlink) {
        const auto to = relative_path(link);
        if (!to || to->empty()) return base::err("a hard link leaving the tree: " + *rel);
      }
      return rel;
    case AE_IFLNK:
      if (rel->empty()) return base::err("a link in place of the root folder");
      if (!link_stays_inside(*rel, link)) return base::err("a symbolic link leaving the tree: " + *rel);
      return rel;
    default: return base::err("a member that is no file, folder or link: " + (rel->empty() ? std::string(".") : *rel));
  }
}

base::Result<std::string> unpack_release_archive(const ReleaseArchive& archive, const fs::path& into,
                                                 const InstallOptions& options) {
  auto sha = Sha256::start();
  auto r = sha ? Unpacking(archive, into, options, *sha).run() : base::Result<std::string>(std::move(sha).failure());
  if (!r) remove_tree(into);
  return r;
}

base::Result<void> install_release_archive(const ReleaseArchive& archive, std::string_view verified_sha256,
                                           const fs::path& executable, const InstallOptions& options) {
  const auto tree = install_tree_of(executable);
  if (!tree) {
    return base::err("not an install tree (no " + std::string(kInstallMarker) + " beside " + executable.string() +
                     "); a build tree is never replaced");
  }
  // Without a digest nothing could be proven to be the verified release: fail before
  // anything beside the tree is touched.
  auto sha = Sha256::start();
  if (!sha) return base::err(sha.error());
  // Held until the old tree is gone: no other process's install or start-up tidy meets
  // this one's staging folder.
  const auto lock = lock_beside(*tree, true);
  if (!lock) return base::err(lock.error());
  for (const auto& p : leftovers(*tree)) remove_tree(p);

  auto staging = make_staging_folder(*tree);
  if (!staging) return base::err(staging.error());
  const fs::path staged = *staging / kStagedTree;
  const auto fail = [&](std::string why) {
    remove_tree(*staging);
    return base::err(std::move(why));
  };
  auto unpacked = Unpacking(archive, staged, options, *sha).run();
  if (!unpacked) return fail(unpacked.error());
  if (*unpacked != verified_sha256) {
    return fail("the archive read for unpacking is not the verified one (SHA-256 " + *unpacked + ", verified " +
                std::string(verified_sha256) + ")");
  }
  if (!is_regular(staged / executable.filename(), true) || !is_regular(staged / kInstallMarker, false)) {
    return fail("the release lacks the executable " + executable.filename().string() + " or the marker");
  }
  sync_tree(staged);

  // Only an exchange keeps a complete tree at the install path at every instant. Without
  // one (some network and FUSE file systems), the old tree would have to go aside before
  // the new one comes in, and a process ended in between would leave nothing to start;
  // such a tree is not updated.
  const int e = options.kernel->exchange_names(staged.c_str(), tree->c_str());
  if (e != 0) {
    if (e == EINVAL || e == ENOSYS || e == ENOTSUP) {
      return fail("the file system of " + tree->string() + " cannot exchange two names atomically (" +
                  sys::io_error_text(e) +
                  "); the tree is not replaced, since replacing it in two steps could leave nothing there");
    }
    return fail("cannot swap in the new tree: " + sys::io_error_text(e));
  }
  sync_folder(tree->parent_path());
  remove_tree(*staging);  // now with the old tree inside
  return {};
}

}  // namespace framework
