#include "framework/updater/install.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <stdio.h>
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

#include "sys/unique_fd.hpp"

namespace framework {

namespace fs = std::filesystem;

namespace {

// Read size of an archive in a file: a fixed, small share of the resident memory.
constexpr std::size_t kArchiveBlock = 262'144;

std::string errno_text(int e) { return std::system_category().message(e); }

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

Result<std::string> relative_path(std::string_view path) {
  if (path.empty()) return err("an archive member without a name");
  if (path.front() == '/') return err("an absolute member path: " + std::string(path));
  std::string out;
  for (const auto part : components(path)) {
    if (part == "..") return err("a member path with \"..\": " + std::string(path));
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

// A new, empty, uniquely named folder `<parent>/.<name>.<tag>-XXXXXX`.
Result<fs::path> make_sibling_folder(const fs::path& tree, std::string_view tag) {
  std::string rest(tag);
  rest.append("-XXXXXX");
  std::string pattern = (tree.parent_path() / hidden_sibling_name(tree, rest)).string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    return err("cannot create a folder beside " + tree.string() + ": " + errno_text(errno));
  }
  (void)::chmod(pattern.c_str(), 0755);
  return fs::path(pattern);
}

// Folders an earlier install left beside the tree when the process ended in the middle
// of it (unpacking, or removing the old tree; "old-" came from installs that could
// still move a tree aside). Only we make names of this form.
void remove_leftovers(const fs::path& tree) {
  const std::string prefix = hidden_sibling_name(tree, {});
  std::error_code ec;
  for (fs::directory_iterator it(tree.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.rfind(prefix, 0) != 0) continue;
    const std::string rest = name.substr(prefix.size());
    const bool ours = (rest.rfind("new-", 0) == 0 || rest.rfind("old-", 0) == 0) && rest.size() == 10;
    if (ours && it->is_directory(ec) && !it->is_symlink(ec)) remove_tree(it->path());
  }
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

int resolve_beneath(int dir, const char* path, std::uint64_t resolve, const InstallOptions& options) {
  if (options.resolve_beneath) return options.resolve_beneath(dir, path, resolve);
  open_how how{};
  how.flags = O_PATH | O_CLOEXEC;
  how.resolve = resolve;
  // A rename anywhere in the system during a ".." step makes the kernel answer EAGAIN
  // rather than risk a wrong answer; asking again is what it asks for.
  int e = EAGAIN;
  for (int attempt = 0; attempt < 100 && e == EAGAIN; ++attempt) {
    const sys::unique_fd fd(static_cast<int>(::syscall(SYS_openat2, dir, path, &how, sizeof how)));
    e = fd ? 0 : errno;
  }
  return e;
}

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
Result<void> check_links(const fs::path& root, const std::map<std::string, std::string>& links,
                         const InstallOptions& options) {
  if (links.empty()) return {};
  const sys::unique_fd dir(::open(root.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) return err("cannot open the unpacked tree: " + errno_text(errno));
  for (const auto& [path, target] : links) {
    int e = resolve_beneath(dir.get(), path.c_str(), RESOLVE_BENEATH, options);
    if (e == ENOENT || e == ENOTDIR) {
      // It names nothing (yet); whatever appears there later is reached the way its text
      // reads only when no other link on the way can bend the path.
      if (walk_meets_a_link(dir.get(), path, target))
        return err("a dangling symbolic link through another link: " + path);
      continue;
    }
    switch (e) {
      case 0:
        continue;
      case EXDEV:
        return err("a symbolic link leaving the tree: " + path);
      case ELOOP:
        return err("a loop of symbolic links: " + path);
      case ENOSYS:
        return err("cannot check the symbolic link " + path + ": the kernel cannot resolve beneath a folder (openat2)");
      default:
        return err("cannot check the symbolic link " + path + ": " + errno_text(e));
    }
  }
  return {};
}

int exchange_names(const fs::path& a, const fs::path& b) {
  return ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0 ? 0 : errno;
}

Result<void> unpack_into(const ReleaseArchive& source, const fs::path& into, const InstallOptions& options) {
  std::unique_ptr<archive, ArchiveReadCloser> in(archive_read_new());
  std::unique_ptr<archive, ArchiveWriteCloser> out(archive_write_disk_new());
  // Null when memory runs out or the archive library cannot be loaded (the log then names it).
  if (!in || !out) return err("the archive reader cannot start");
  // Only what the packaging makes: a gzip-compressed tar.
  archive_read_support_filter_gzip(in.get());
  archive_read_support_format_tar(in.get());
  if (source.fd >= 0 && ::lseek(source.fd, 0, SEEK_SET) != 0) {
    return err("cannot read the archive: " + errno_text(errno));
  }
  const int opened = source.fd >= 0 ? archive_read_open_fd(in.get(), source.fd, kArchiveBlock)
                                    : archive_read_open_memory(in.get(), source.bytes.data(), source.bytes.size());
  if (opened != ARCHIVE_OK) {
    return err("not a gzip-compressed tar: " + library_error(in.get()));
  }
  // Our own checks already keep every member inside; these are the library's second line.
  archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME |
                                                ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_NO_OVERWRITE);

  std::set<std::string> seen;
  std::map<std::string, std::string> links;  // symbolic link -> target: nothing is written through them
  std::set<std::string> regular;             // what a hard link may name
  std::uint64_t total = 0;
  std::uint64_t entries = 0;
  archive_entry* entry = nullptr;
  for (;;) {
    const int r = archive_read_next_header(in.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK) return err("unreadable archive: " + library_error(in.get()));
    if (++entries > options.max_entries) return err("the archive holds too many members");

    const char* raw_path = archive_entry_pathname(entry);
    const char* raw_hardlink = archive_entry_hardlink(entry);
    const char* raw_symlink = archive_entry_symlink(entry);
    const bool hardlink = raw_hardlink != nullptr;
    const unsigned type = archive_entry_filetype(entry);
    auto rel = vet_archive_member(raw_path ? raw_path : "", hardlink ? AE_IFREG : type, hardlink,
                                  hardlink ? raw_hardlink : (raw_symlink ? raw_symlink : ""));
    if (!rel) return err(rel.error());
    if (rel->empty()) continue;  // the root folder itself
    if (!seen.insert(*rel).second) return err("a member appears twice: " + *rel);
    for (auto slash = rel->find('/'); slash != std::string::npos; slash = rel->find('/', slash + 1)) {
      if (links.count(rel->substr(0, slash)) != 0) return err("a member below a symbolic link: " + *rel);
    }

    const fs::path target = into / *rel;
    archive_entry_set_pathname(entry, target.c_str());
    if (hardlink) {
      const auto to = relative_path(raw_hardlink);
      if (!to || regular.count(*to) == 0) return err("a hard link to no earlier file: " + *rel);
      archive_entry_set_hardlink(entry, (into / *to).c_str());
      archive_entry_set_size(entry, 0);
    } else if (type == AE_IFLNK) {
      links.emplace(*rel, raw_symlink != nullptr ? raw_symlink : "");
    } else if (type == AE_IFREG) {
      const auto size = archive_entry_size(entry);
      if (size < 0) return err("a member of unknown size: " + *rel);
      total += static_cast<std::uint64_t>(size);
      if (total > options.max_unpacked_bytes) return err("the archive unpacks to more than the size cap");
      regular.insert(*rel);
    }
    // Owners are never taken over; set-id and sticky bits never survive.
    if (type == AE_IFDIR) {
      archive_entry_set_perm(entry, 0755);
    } else if (type == AE_IFREG) {
      archive_entry_set_perm(entry, (archive_entry_perm(entry) & 0111) != 0 ? 0755 : 0644);
    }

    if (archive_write_header(out.get(), entry) != ARCHIVE_OK) {
      return err("cannot write " + *rel + ": " + library_error(out.get()));
    }
    if (type == AE_IFREG && !hardlink) {
      const auto declared = static_cast<std::uint64_t>(archive_entry_size(entry));
      const void* block = nullptr;
      size_t size = 0;
      la_int64_t offset = 0;
      for (;;) {
        const int d = archive_read_data_block(in.get(), &block, &size, &offset);
        if (d == ARCHIVE_EOF) break;
        if (d != ARCHIVE_OK) return err("unreadable member " + *rel + ": " + library_error(in.get()));
        if (offset < 0 || static_cast<std::uint64_t>(offset) + size > declared) {
          return err("a member longer than it declares: " + *rel);
        }
        if (archive_write_data_block(out.get(), block, size, offset) != ARCHIVE_OK) {
          return err("cannot write " + *rel + ": " + library_error(out.get()));
        }
      }
    }
    if (archive_write_finish_entry(out.get()) != ARCHIVE_OK) {
      return err("cannot finish " + *rel + ": " + library_error(out.get()));
    }
  }
  if (archive_write_close(out.get()) != ARCHIVE_OK) {
    return err("cannot finish the unpacked tree: " + library_error(out.get()));
  }
  return check_links(into, links, options);
}

}  // namespace

std::optional<fs::path> install_tree_of(const fs::path& executable) {
  const fs::path folder = executable.parent_path();
  if (folder.empty() || !is_regular(folder / kInstallMarker, false)) return std::nullopt;
  return folder;
}

void remove_install_leftovers(const fs::path& executable) {
  if (auto tree = install_tree_of(executable)) remove_leftovers(*tree);
}

Result<std::string> vet_archive_member(std::string_view path, unsigned type, bool hardlink, std::string_view link) {
  auto rel = relative_path(path);
  if (!rel) return rel;
  switch (type) {
    case AE_IFDIR:
      return rel;
    case AE_IFREG:
      if (rel->empty()) return err("a file in place of the root folder");
      if (hardlink) {
        const auto to = relative_path(link);
        if (!to || to->empty()) return err("a hard link leaving the tree: " + *rel);
      }
      return rel;
    case AE_IFLNK:
      if (rel->empty()) return err("a link in place of the root folder");
      if (!link_stays_inside(*rel, link)) return err("a symbolic link leaving the tree: " + *rel);
      return rel;
    default:
      return err("a member that is no file, folder or link: " + (rel->empty() ? std::string(".") : *rel));
  }
}

Result<void> unpack_release_archive(const ReleaseArchive& archive, const fs::path& into,
                                    const InstallOptions& options) {
  auto r = unpack_into(archive, into, options);
  if (!r) remove_tree(into);
  return r;
}

Result<void> install_release_archive(const ReleaseArchive& archive, const fs::path& executable,
                                     const InstallOptions& options) {
  const auto tree = install_tree_of(executable);
  if (!tree) {
    return err("not an install tree (no " + std::string(kInstallMarker) + " beside " + executable.string() +
               "); a build tree is never replaced");
  }
  remove_leftovers(*tree);
  auto staging = make_sibling_folder(*tree, "new");
  if (!staging) return err(staging.error());
  if (auto r = unpack_release_archive(archive, *staging, options); !r) return r;
  if (!is_regular(*staging / executable.filename(), true) || !is_regular(*staging / kInstallMarker, false)) {
    remove_tree(*staging);
    return err("the release lacks the executable " + executable.filename().string() + " or the marker");
  }
  sync_tree(*staging);

  // Only an exchange keeps a complete tree at the install path at every instant. Without
  // one (some network and FUSE file systems), the old tree would have to go aside before
  // the new one comes in, and a process ended in between would leave nothing to start;
  // such a tree is not updated.
  const int e = options.exchange_names ? options.exchange_names(staging->c_str(), tree->c_str())
                                       : exchange_names(*staging, *tree);
  if (e != 0) {
    remove_tree(*staging);
    if (e == EINVAL || e == ENOSYS || e == ENOTSUP) {
      return err("the file system of " + tree->string() + " cannot exchange two names atomically (" + errno_text(e) +
                 "); the tree is not replaced, since replacing it in two steps could leave nothing there");
    }
    return err("cannot swap in the new tree: " + errno_text(e));
  }
  sync_folder(tree->parent_path());
  remove_tree(*staging);  // now the old tree
  return {};
}

}  // namespace framework
