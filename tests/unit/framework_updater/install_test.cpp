// Installing release archives over an install tree: archives made by the packaging
// script, and hostile ones written member by member with libarchive.
#include "framework/updater/install.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "framework/updater/install_internal.hpp"
#include "framework/updater/sha256.hpp"

// Declared for posix_spawn so that the spawned helper inherits this process's environment.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// Creates a unique folder under the system temp directory and removes it with all its contents at
// destruction, ignoring any error from the removal.
class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the trailing X's in place, so afterwards templ holds the real folder name.
    std::string templ = (fs::temp_directory_path() / "orvel-install-XXXXXX").string();
    if (::mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = templ;
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Truncates and writes the content, then sets the permissions explicitly so the mode does not
// depend on the umask; the default is owner read and write.
void write_file(const fs::path& p, std::string_view content,
                fs::perms perms = fs::perms::owner_read | fs::perms::owner_write) {
  std::ofstream(p, std::ios::binary | std::ios::trunc)
      .write(content.data(), static_cast<std::streamsize>(content.size()));
  fs::permissions(p, perms);
}

// As an ASSERT inside a void helper, a failure returns from the helper only, and the calling test
// goes on.
void run(const std::string& command) { ASSERT_EQ(std::system(command.c_str()), 0) << command; }

// Everything under a folder: relative path -> "file:<content>", "dir" or "link:<target>".
std::map<std::string, std::string> listing(const fs::path& root) {
  // A sorted map lets two listings be compared with ==. is_symlink is checked first because
  // is_directory follows links, and links are recorded by their target text without being
  // followed.
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    const auto rel = fs::relative(e.path(), root).string();
    if (e.is_symlink()) {
      out[rel] = "link:" + fs::read_symlink(e.path()).string();
    } else if (e.is_directory()) {
      out[rel] = "dir";
    } else {
      out[rel] = "file:" + read_file(e.path());
    }
  }
  return out;
}

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> out;
  // Sorted so that comparisons do not depend on directory order.
  for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// The names beside the tree other than the install lock, which stays once made.
std::vector<std::string> beside(const fs::path& tree) {
  // Lists the names in the tree's parent with the lock removed, so after a clean install the only
  // name expected is the tree itself.
  auto names = names_in(tree.parent_path());
  names.erase(std::remove(names.begin(), names.end(), ".orvel.lock"), names.end());
  return names;
}

std::string sha256_of(std::string_view bytes) {
  // Throws when the hasher cannot start, so a hashing failure ends the test and is not taken as a
  // mismatch.
  auto sha = framework::Sha256::start();
  if (!sha) throw std::runtime_error(sha.error());
  sha->update(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  return sha->finish();
}

std::string sha256_of(std::span<const std::uint8_t> bytes) {
  return sha256_of(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// The system's kernel with either call, when the test gives it, in the test's hands.
struct StandInKernel final : framework::InstallKernel {
  std::function<int(int dir, const char* path, std::uint64_t resolve)> resolve;
  std::function<int(const char* from, const char* to)> exchange;

  // Falls back to the system kernel for any call the test leaves unset, so a test can replace just
  // one of the two.
  int resolve_beneath(int dir, const char* path, std::uint64_t flags) const override {
    return resolve ? resolve(dir, path, flags) : framework::system_install_kernel().resolve_beneath(dir, path, flags);
  }
  int exchange_names(const char* from, const char* to) const override {
    return exchange ? exchange(from, to) : framework::system_install_kernel().exchange_names(from, to);
  }
};

// Installs bytes that were verified as they are.
base::Result<void> install(std::span<const std::uint8_t> archive, const fs::path& executable,
                           const framework::InstallOptions& options = {}) {
  // The digest is computed from the very bytes passed in, so verification always matches and the
  // test exercises only the unpacking rules.
  return framework::install_release_archive(archive, sha256_of(archive), executable, options);
}

// Runs `program` with `args` and waits for it: its exit status, or -1.
int run_program(const std::string& program, const std::vector<std::string>& args) {
  // argv starts with the program path and ends with the null that posix_spawn requires; the
  // const_cast is only to fit the char* array type.
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  // waitpid is retried on EINTR. Any other failure, or a child that did not exit normally, gives
  // -1.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

struct Member {
  std::string path;
  unsigned type = AE_IFREG;
  std::string content;
  std::string link;  // symbolic link target, or hard link target when `hardlink`
  bool hardlink = false;
  unsigned perm = 0;  // 0: 0755 for folders, 0644 otherwise
};

// Writes the members as a gzip-compressed restricted pax archive into a 4 MiB memory buffer.
// libarchive keeps used at the number of bytes written, and the buffer is cut to that size after
// closing.
Bytes make_archive(const std::vector<Member>& members) {
  Bytes buffer(4 * 1024 * 1024);
  size_t used = 0;
  archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  // EXPECT is used, not ASSERT, because an ASSERT cannot return from a function that returns a
  // value.
  EXPECT_EQ(archive_write_open_memory(a, buffer.data(), buffer.size(), &used), ARCHIVE_OK);
  for (const auto& m : members) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, m.path.c_str());
    archive_entry_set_filetype(e, m.type);
    archive_entry_set_perm(e, m.perm != 0 ? m.perm : (m.type == AE_IFDIR ? 0755 : 0644));
    // Hard links and symbolic links get a target and no size, and only regular files get a size;
    // data is written only for non-empty content.
    if (m.hardlink) {
      archive_entry_set_hardlink(e, m.link.c_str());
    } else if (m.type == AE_IFLNK) {
      archive_entry_set_symlink(e, m.link.c_str());
    } else if (m.type == AE_IFREG) {
      archive_entry_set_size(e, static_cast<la_int64_t>(m.content.size()));
    }
    EXPECT_EQ(archive_write_header(a, e), ARCHIVE_OK) << m.path;
    if (!m.content.empty()) archive_write_data(a, m.content.data(), m.content.size());
    archive_entry_free(e);
  }
  // Closing flushes the gzip trailer, and used reaches its final count only after that.
  archive_write_close(a);
  archive_write_free(a);
  buffer.resize(used);
  return buffer;
}

// A well-formed release tree plus `extra` members.
std::vector<Member> release_with(std::vector<Member> extra) {
  // A root folder, an executable at mode 0755 and the marker file form the smallest tree the
  // installer accepts; the "no executable" and "no marker" cases each drop one of the last two.
  std::vector<Member> members = {
      {".", AE_IFDIR, "", ""},
      {"./orvel", AE_IFREG, "#!/bin/sh\necho new\n", "", false, 0755},
      {"./orvel-install-tree", AE_IFREG, "marker\n", ""},
  };
  members.insert(members.end(), extra.begin(), extra.end());
  return members;
}

class Install : public ::testing::Test {
 protected:
  // Each test starts with an old install tree two levels below a fresh temp folder, so the tree's
  // parent holds nothing else.
  void SetUp() override {
    tree_ = dir_.path() / "opt" / "orvel";
    make_old_tree();
  }
  // Rebuilds the old tree from scratch and records its listing in before_, so a test that
  // installed successfully can restore the starting state before its next case.
  void make_old_tree() {
    fs::remove_all(tree_);
    fs::create_directories(tree_ / "icons");
    write_file(tree_ / "orvel", "#!/bin/sh\necho old\n", fs::perms::owner_all);
    write_file(tree_ / "orvel-install-tree", "marker\n");
    write_file(tree_ / "icons" / "a.png", "old icon");
    before_ = listing(tree_);
  }
  // The old tree is exactly as it was and nothing was left beside it.
  void expect_untouched() {
    EXPECT_EQ(listing(tree_), before_);
    // The tree must be the only name in its parent apart from the lock, so any staging or old-tree
    // folder left behind fails this check.
    EXPECT_EQ(beside(tree_), std::vector<std::string>{"orvel"});
  }
  // What an install that ended after the exchange, before the old tree was removed,
  // leaves beside the tree.
  void make_leftover(const std::string& name) {
    // The staging marker file inside the folder is what makes it count as an install's leftover;
    // the leftovers test keeps every folder without it.
    const auto folder = tree_.parent_path() / name;
    fs::create_directories(folder / "tree" / "icons");
    write_file(folder / "orvel-install-staging", "");
    write_file(folder / "tree" / "orvel", "#!/bin/sh\necho older\n", fs::perms::owner_all);
  }

  TempDir dir_;
  fs::path tree_;
  std::map<std::string, std::string> before_;
};

// install_tree_of takes an executable's path and returns its folder only when that folder holds
// the marker as a file; a folder of that name, or a folder that does not exist, gives nullopt.
TEST(InstallTreeOf, OnlyAFolderWithTheMarkerFileIsAnInstallTree) {
  TempDir dir;
  fs::create_directories(dir.path() / "tree");
  fs::create_directories(dir.path() / "build" / "orvel-install-tree");  // a folder is no marker
  write_file(dir.path() / "tree" / "orvel-install-tree", "");
  EXPECT_EQ(framework::install_tree_of(dir.path() / "tree" / "orvel"), dir.path() / "tree");
  EXPECT_EQ(framework::install_tree_of(dir.path() / "build" / "orvel"), std::nullopt);
  EXPECT_EQ(framework::install_tree_of(dir.path() / "elsewhere" / "orvel"), std::nullopt);
}

// vet_archive_member returns the member's path inside the tree with "./", repeated slashes and
// trailing slashes removed. Only the root may be empty. Any ".." in a member path is refused, even
// "a/.." which lands on the root, and so are device, FIFO and socket types. Link targets may use
// "..", but are refused if, read from the link's own folder, they pass above the root at any step,
// as "a/../../tree/x" does. Hard link targets are read from the tree root.
TEST(VetArchiveMember, PathsTypesAndLinks) {
  struct Case {
    const char* path;
    unsigned type;
    bool hardlink;
    const char* link;
    const char* expected;  // the tree path, or nullptr for a refusal
  };
  const Case cases[] = {
      {"./a/b", AE_IFREG, false, "", "a/b"},
      {"a//./b/", AE_IFDIR, false, "", "a/b"},
      {".", AE_IFDIR, false, "", ""},
      {"./", AE_IFDIR, false, "", ""},
      {"", AE_IFREG, false, "", nullptr},
      {".", AE_IFREG, false, "", nullptr},
      {"/etc/passwd", AE_IFREG, false, "", nullptr},
      {"../x", AE_IFREG, false, "", nullptr},
      {"a/../../x", AE_IFREG, false, "", nullptr},
      {"a/..", AE_IFDIR, false, "", nullptr},
      {"dev", AE_IFCHR, false, "", nullptr},
      {"blk", AE_IFBLK, false, "", nullptr},
      {"fifo", AE_IFIFO, false, "", nullptr},
      {"sock", AE_IFSOCK, false, "", nullptr},
      {"lib/l", AE_IFLNK, false, "../icons/a.png", "lib/l"},
      {"lib/l", AE_IFLNK, false, "x/../../icons", "lib/l"},
      {"lib/l", AE_IFLNK, false, "../../outside", nullptr},
      {"l", AE_IFLNK, false, "..", nullptr},
      {"l", AE_IFLNK, false, "/usr/bin", nullptr},
      {"l", AE_IFLNK, false, "", nullptr},
      {"l", AE_IFLNK, false, "a/../../tree/x", nullptr},
      {"h", AE_IFREG, true, "./orvel", "h"},
      {"h", AE_IFREG, true, "../outside", nullptr},
      {"h", AE_IFREG, true, "/etc/passwd", nullptr},
      {"h", AE_IFREG, true, ".", nullptr},
  };
  for (const auto& c : cases) {
    const auto r = framework::vet_archive_member(c.path, c.type, c.hardlink, c.link);
    if (c.expected == nullptr) {
      EXPECT_FALSE(r.ok()) << c.path << " -> " << c.link;
    } else {
      ASSERT_TRUE(r.ok()) << c.path << ": " << r.error();
      EXPECT_EQ(*r, c.expected) << c.path;
    }
  }
}

TEST_F(Install, PackagedReleaseReplacesTheTreeInPlace) {
  TempDir work;
  // Makes a fresh signing key pair for the packaging script; its output is discarded and only the
  // exit status counts.
  const auto key = work.path() / "key";
  run(std::string(ORVEL_MINISIGN_PATH) + " -G -W -f -p '" + key.string() + ".pub' -s '" + key.string() +
      ".sec' >/dev/null 2>&1");
  const auto exe = work.path() / "built-orvel";
  write_file(exe, "#!/bin/sh\necho 1.9.9\n", fs::perms::owner_all);
  run(std::string(ORVEL_PYTHON) + " " + ORVEL_PACKAGE_SCRIPT + " --out '" + (work.path() / "out").string() +
      "' --secret-key '" + key.string() + ".sec' --mirror-base https://mirror.example --executable '" + exe.string() +
      "' --version 1.9.9 --no-strip >/dev/null");
  // As the shell installs: from the open file, read from its start whatever its offset.
  const auto archive = work.path() / "out" / "releases" / "orvel-1.9.9-linux-x86_64.tar.gz";
  const int fd = ::open(archive.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  char skipped[100];
  // Moves the descriptor's offset 100 bytes in, so an install that read from the current offset
  // would see a cut archive and fail.
  ASSERT_EQ(::read(fd, skipped, sizeof skipped), 100);

  const auto r =
      framework::install_release_archive(framework::ReleaseArchive(fd), sha256_of(read_file(archive)), tree_ / "orvel");
  ::close(fd);
  ASSERT_TRUE(r.ok()) << r.error();
  // The installed tree must match, entry for entry, the tree the packaging script laid out next to
  // its archive.
  EXPECT_EQ(listing(tree_), listing(work.path() / "out" / "orvel"));
  EXPECT_EQ(read_file(tree_ / "orvel"), "#!/bin/sh\necho 1.9.9\n");
  EXPECT_NE(fs::status(tree_ / "orvel").permissions() & fs::perms::owner_exec, fs::perms::none);
  // After success the parent holds the new tree and the lock, which stays.
  EXPECT_EQ(names_in(tree_.parent_path()), (std::vector<std::string>{".orvel.lock", "orvel"}));
}

// Each archive breaks one rule. After each refusal the old tree must be exactly as it was with
// nothing left beside it, and the absolute-path member must not have been written under /tmp.
TEST_F(Install, HostileArchivesAreRefusedWithTheOldTreeIntact) {
  struct Case {
    const char* name;
    Bytes archive;
  };
  const std::string big(64, 'x');
  const Case cases[] = {
      {"absolute path", make_archive(release_with({{"/tmp/orvel-evil", AE_IFREG, "x", ""}}))},
      {"dot-dot", make_archive(release_with({{"./../evil", AE_IFREG, "x", ""}}))},
      {"symlink escaping", make_archive(release_with({{"./up", AE_IFLNK, "", "../.."}}))},
      {"absolute symlink", make_archive(release_with({{"./etc", AE_IFLNK, "", "/etc"}}))},
      {"write through a symlink",
       make_archive(
           release_with({{"./sub", AE_IFDIR, "", ""}, {"./l", AE_IFLNK, "", "sub"}, {"./l/x", AE_IFREG, "x", ""}}))},
      {"hard link escaping", make_archive(release_with({{"./h", AE_IFREG, "", "../orvel/orvel", true}}))},
      {"hard link to an absolute path", make_archive(release_with({{"./h", AE_IFREG, "", "/etc/passwd", true}}))},
      {"hard link to a link",
       make_archive(release_with({{"./l", AE_IFLNK, "", "orvel"}, {"./h", AE_IFREG, "", "./l", true}}))},
      {"character device", make_archive(release_with({{"./null", AE_IFCHR, "", ""}}))},
      {"fifo", make_archive(release_with({{"./pipe", AE_IFIFO, "", ""}}))},
      {"duplicate member", make_archive(release_with({{"./orvel", AE_IFREG, "again", ""}}))},
      {"no executable", make_archive({{"./orvel-install-tree", AE_IFREG, "marker\n", ""}})},
      {"no marker", make_archive({{"./orvel", AE_IFREG, "#!/bin/sh\n", "", false, 0755}})},
      {"not an archive", Bytes{'n', 'o', 't', ' ', 'g', 'z'}},
  };
  for (const auto& c : cases) {
    const auto r = install(c.archive, tree_ / "orvel");
    EXPECT_FALSE(r.ok()) << c.name;
    expect_untouched();
    EXPECT_FALSE(fs::exists("/tmp/orvel-evil")) << c.name;
  }
}

TEST_F(Install, AnArchiveAboveTheSizeCapIsRefused) {
  framework::InstallOptions options;
  // 1001 bytes of content is over the 1000-byte cap. The 900-byte archive has four members (the
  // root, the executable, the marker and data), so a max_entries of 3 refuses it and 4 admits it.
  options.max_unpacked_bytes = 1000;
  const auto fits = make_archive(release_with({{"./data", AE_IFREG, std::string(900, 'a'), ""}}));
  const auto over = make_archive(release_with({{"./data", AE_IFREG, std::string(1001, 'a'), ""}}));
  EXPECT_FALSE(install(over, tree_ / "orvel", options).ok());
  expect_untouched();
  options.max_entries = 3;
  EXPECT_FALSE(install(fits, tree_ / "orvel", options).ok());
  expect_untouched();
  options.max_entries = 4;
  EXPECT_TRUE(install(fits, tree_ / "orvel", options).ok());
}

TEST_F(Install, ABuildTreeIsNeverReplaced) {
  // Without the marker the tree counts as a build tree: the refusal must say so, and nothing
  // changes.
  fs::remove(tree_ / "orvel-install-tree");
  before_ = listing(tree_);
  const auto r = install(make_archive(release_with({})), tree_ / "orvel");
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("build tree"), std::string::npos) << r.error();
  expect_untouched();
}

TEST_F(Install, LinksAreJudgedWhereTheKernelTakesThemInTheUnpackedTree) {
  struct Case {
    const char* name;
    std::vector<Member> links;
    const char* refusal;  // part of the reason, or nullptr when the archive is installed
  };
  const Member sub{"./sub", AE_IFDIR, "", ""};
  // Each link target is followed through the other links in the unpacked tree as the kernel would.
  // In the first case each "here" is the root, so the four ".." climb above it although the text
  // reads as staying inside. Loops are reported as "loop", and a missing name reached through
  // another link as "through another link". A dangling target reached without crossing a link is
  // installed.
  const Case cases[] = {
      // Each link alone reads as staying inside; together they lead above the tree.
      {"through a link to the root",
       {{"./here", AE_IFLNK, "", "."}, {"./escape", AE_IFLNK, "", "here/here/here/here/../../../../outside"}},
       "leaving the tree"},
      {"through a link that comes later",
       {{"./escape", AE_IFLNK, "", "here/here/../../outside"}, {"./here", AE_IFLNK, "", "."}},
       "leaving the tree"},
      {"nested in a folder",
       {sub, {"./sub/up", AE_IFLNK, "", ".."}, {"./sub/escape", AE_IFLNK, "", "up/.."}},
       "leaving the tree"},
      {"a chain of three",
       {sub,
        {"./sub/deep", AE_IFDIR, "", ""},
        {"./sub/deep/root", AE_IFLNK, "", "../.."},
        {"./sub/mid", AE_IFLNK, "", "deep/root"},
        {"./escape", AE_IFLNK, "", "sub/mid/.."}},
       "leaving the tree"},
      {"two links naming each other", {{"./a", AE_IFLNK, "", "b"}, {"./b", AE_IFLNK, "", "a"}}, "loop"},
      {"a link naming itself", {{"./a", AE_IFLNK, "", "a"}}, "loop"},
      {"dangling, through a link",
       {{"./here", AE_IFLNK, "", "."}, {"./x", AE_IFLNK, "", "here/missing/../.."}},
       "through another link"},
      // Once "missing" exists, "missing/.." is the root and the two "here" lead one above it.
      {"dangling, through a link after a missing folder",
       {{"./here", AE_IFLNK, "", "."}, {"./x", AE_IFLNK, "", "missing/../here/here/../.."}},
       "through another link"},
      {"to a dangling link", {{"./a", AE_IFLNK, "", "b"}, {"./b", AE_IFLNK, "", "missing"}}, "through another link"},
      {"to a link that stays inside",
       {sub,
        {"./sub/data", AE_IFREG, "payload", ""},
        {"./sub/alias", AE_IFLNK, "", "data"},
        {"./top", AE_IFLNK, "", "sub/alias"}},
       nullptr},
      {"to a later link that stays inside",
       {{"./first", AE_IFLNK, "", "second"}, {"./second", AE_IFLNK, "", "orvel"}},
       nullptr},
      {"through a link to the root, staying inside",
       {{"./here", AE_IFLNK, "", "."}, {"./exe", AE_IFLNK, "", "here/here/orvel"}},
       nullptr},
      {"up and back down",
       {sub, {"./sub/up", AE_IFLNK, "", ".."}, {"./sub/exe", AE_IFLNK, "", "up/sub/../orvel"}},
       nullptr},
      {"dangling inside", {sub, {"./sub/later", AE_IFLNK, "", "../missing/file"}}, nullptr},
      {"dangling below a file", {{"./x", AE_IFLNK, "", "orvel/../orvel"}}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = install(make_archive(release_with(c.links)), tree_ / "orvel");
    // The temp folder still holding only "opt" shows that nothing was written outside the tree's
    // parent.
    EXPECT_EQ(names_in(dir_.path()), std::vector<std::string>{"opt"});
    if (c.refusal != nullptr) {
      ASSERT_FALSE(r.ok());
      EXPECT_NE(r.error().find(c.refusal), std::string::npos) << r.error();
      expect_untouched();
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error();
    for (const auto& m : c.links) {
      if (m.type == AE_IFLNK) {
        // An installed link keeps the exact target text it had in the archive.
        EXPECT_EQ(fs::read_symlink(tree_ / m.path).string(), m.link) << m.path;
      }
    }
    EXPECT_EQ(beside(tree_), std::vector<std::string>{"orvel"});
    // A successful case replaced the tree, so the old tree is rebuilt for the next case and for
    // expect_untouched.
    make_old_tree();
  }
}

TEST_F(Install, LinksAreRefusedWhenTheKernelCannotResolveBeneathTheTree) {
  for (const int e : {ENOSYS, EPERM}) {
    StandInKernel kernel;
    framework::InstallOptions options;
    options.kernel = &kernel;
    int calls = 0;
    kernel.resolve = [&](int, const char*, std::uint64_t) {
      ++calls;
      return e;
    };
    const auto with_link = make_archive(release_with({{"./alias", AE_IFLNK, "", "orvel"}}));
    const auto r = install(with_link, tree_ / "orvel", options);
    ASSERT_FALSE(r.ok()) << e;
    EXPECT_NE(r.error().find("alias"), std::string::npos) << r.error();
    EXPECT_EQ(calls, 1);
    expect_untouched();
  }
}

TEST_F(Install, WithoutAnExchangeOfNamesTheTreeIsNotReplaced) {
  for (const int e : {EINVAL, ENOSYS, ENOTSUP, EXDEV}) {
    StandInKernel kernel;
    framework::InstallOptions options;
    options.kernel = &kernel;
    bool tree_whole_at_exchange = false;
    // Records whether, at the moment of the exchange, the target is the tree, the tree is still
    // untouched and the staged folder already holds the executable; it then fails with the given
    // error.
    kernel.exchange = [&](const char* from, const char* to) {
      tree_whole_at_exchange =
          fs::path(to) == tree_ && listing(tree_) == before_ && fs::exists(fs::path(from) / "orvel");
      return e;
    };
    const auto r = install(make_archive(release_with({})), tree_ / "orvel", options);
    ASSERT_FALSE(r.ok()) << e;
    // The error must include the system's text for that error number, and the tree stays as it
    // was, so a failed exchange is not followed by some other way of replacing the tree.
    EXPECT_NE(r.error().find(std::strerror(e)), std::string::npos) << r.error();
    EXPECT_TRUE(tree_whole_at_exchange) << e;
    expect_untouched();
  }
}

TEST_F(Install, OnlyStagingFoldersTheInstallMarkedAreLeftovers) {
  // Only some of the names beside the tree count as leftovers. A staging folder with a regular
  // marker file is removed. Folders without the marker, a marker that is a link or a folder, a
  // folder that is itself a link, a plain file, and the same leftover under a longer name are all
  // kept.
  const auto parent = tree_.parent_path();
  TempDir elsewhere;
  // Each name beside the tree, made by `make`, and whether a tidy removes it.
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    bool removed;
  };
  const auto folder = [](const fs::path& p) { fs::create_directories(p / "content"); };
  const Case cases[] = {
      {".orvel.new-a1B2c3", [&](const fs::path&) { make_leftover(".orvel.new-a1B2c3"); }, true},
      {".orvel.old-backup", folder, false},  // a person's own backup
      {".orvel.new-d4E5f6", folder, false},  // the name alone makes nothing ours
      {".orvel.old-Z9y8x7", folder, false},
      {".orvel.new-keep-this-one", [&](const fs::path&) { make_leftover(".orvel.new-keep-this-one"); }, false},
      {".orvel.new-g7H8i9",
       [&](const fs::path& p) {
         folder(p);
         write_file(elsewhere.path() / "marker", "");
         fs::create_symlink(elsewhere.path() / "marker", p / "orvel-install-staging");
       },
       false},
      {".orvel.new-j1K2l3",
       [&](const fs::path& p) {
         folder(p);
         fs::create_directory(p / "orvel-install-staging");
       },
       false},
      {".orvel.new-m4N5o6",
       [&](const fs::path& p) {
         fs::create_directories(elsewhere.path() / "linked");
         write_file(elsewhere.path() / "linked" / "orvel-install-staging", "");
         fs::create_directory_symlink(elsewhere.path() / "linked", p);
       },
       false},
      {".orvel.old-abcdef", [](const fs::path& p) { write_file(p, "a file of that name is not ours"); }, false},
      {"other", folder, false},
  };
  const auto make_all = [&] {
    for (const auto& c : cases) {
      // symlink_status counts a link, even a dangling one, as present, so make_all refills only
      // what a tidy removed.
      if (!fs::exists(fs::symlink_status(parent / c.name))) c.make(parent / c.name);
    }
  };
  // The names expected after a tidy: the tree plus every case that is not removed, sorted to match
  // beside.
  std::vector<std::string> kept{"orvel"};
  for (const auto& c : cases) {
    if (!c.removed) kept.push_back(c.name);
  }
  std::sort(kept.begin(), kept.end());

  // At start-up, and before an install.
  make_all();
  // A tidy on its own must leave the tree's contents alone.
  framework::remove_install_leftovers(tree_ / "orvel");
  EXPECT_EQ(beside(tree_), kept);
  EXPECT_EQ(listing(tree_), before_);
  make_all();
  // An install tidies the same way, and the files reached through links must survive, so the tidy
  // did not follow them.
  ASSERT_TRUE(install(make_archive(release_with({})), tree_ / "orvel").ok());
  EXPECT_EQ(beside(tree_), kept);
  EXPECT_TRUE(fs::exists(elsewhere.path() / "linked" / "orvel-install-staging"));
  EXPECT_TRUE(fs::exists(elsewhere.path() / "marker"));

  // Beside a build tree (no marker) nothing is ours to remove.
  make_leftover(".orvel.new-p7Q8r9");
  // Without the marker the tree is a build tree, and remove_install_leftovers leaves even a real
  // leftover beside it.
  fs::remove(tree_ / "orvel-install-tree");
  framework::remove_install_leftovers(tree_ / "orvel");
  EXPECT_TRUE(fs::exists(parent / ".orvel.new-p7Q8r9" / "orvel-install-staging"));
}

TEST_F(Install, TheBytesUnpackedMustBeTheVerifiedOnes) {
  // The bytes the install reads must hash to the verified digest.
  const auto genuine = make_archive(release_with({}));
  const std::string genuine_text(genuine.begin(), genuine.end());
  const auto other = make_archive({{".", AE_IFDIR, "", ""},
                                   {"./orvel", AE_IFREG, "#!/bin/sh\necho someone else\n", "", false, 0755},
                                   {"./orvel-install-tree", AE_IFREG, "marker\n", ""}});
  const std::string other_text(other.begin(), other.end());
  struct Case {
    const char* name;
    std::string read;  // what the verified file holds when the install reads it
  };
  // The last two cases keep the genuine archive's entries and change only bytes after or at its
  // end, so only a check of every byte read catches them.
  const Case cases[] = {
      {"another release written over the verified one", other_text},
      {"bytes added after the end of the archive", genuine_text + "appended"},
      {"the gzip trailer changed", genuine_text.substr(0, genuine_text.size() - 1) + "x"},
  };
  const auto file = dir_.path() / "build.bin";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(file, genuine_text);
    // The descriptor is opened before the rewrite, and write_file truncates the same file, so this
    // descriptor sees whatever bytes are written next.
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // Rewritten in place: the descriptor the install reads sees the new bytes.
    write_file(file, c.read);
    const auto r =
        framework::install_release_archive(framework::ReleaseArchive(fd), sha256_of(genuine_text), tree_ / "orvel");
    ::close(fd);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().find("not the verified one"), std::string::npos) << r.error();
    expect_untouched();
  }
  // From memory, a digest that does not belong to these bytes is refused too.
  for (const std::string& verified : {std::string(), sha256_of(other_text), std::string(64, '0')}) {
    EXPECT_FALSE(framework::install_release_archive(genuine, verified, tree_ / "orvel").ok()) << verified;
    expect_untouched();
  }
  // The genuine bytes with their own digest do install.
  ASSERT_TRUE(framework::install_release_archive(genuine, sha256_of(genuine_text), tree_ / "orvel").ok());
  EXPECT_EQ(read_file(tree_ / "orvel"), "#!/bin/sh\necho new\n");
}

TEST_F(Install, ATidyInAnotherProcessNeitherBreaksAnInstallNorIsBrokenByIt) {
  const auto release =
      make_archive(release_with({{"./icons", AE_IFDIR, "", ""}, {"./icons/a.png", AE_IFREG, "new icon", ""}}));
  StandInKernel kernel;
  framework::InstallOptions options;
  options.kernel = &kernel;
  // Starts at -2 so that an exchange that was never called differs from both run_program's -1 and
  // the helper's 0.
  int helper = -2;
  std::map<std::string, std::string> staged_after_tidy;
  // Between the unpacking and the swap, with the staging folder complete and marked,
  // another process of the same person starts and tidies beside the tree.
  kernel.exchange = [&](const char* from, const char* to) {
    helper = run_program(ORVEL_TIDY_HELPER, {(tree_ / "orvel").string()});
    if (fs::exists(from)) staged_after_tidy = listing(from);
    // Does the real swap with renameat2 RENAME_EXCHANGE and returns errno on failure, matching
    // what the install expects of exchange_names.
    return ::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_EXCHANGE) == 0 ? 0 : errno;
  };
  const auto r = install(release, tree_ / "orvel", options);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(helper, 0);
  const std::map<std::string, std::string> expected = {{"icons", "dir"},
                                                       {"icons/a.png", "file:new icon"},
                                                       {"orvel", "file:#!/bin/sh\necho new\n"},
                                                       {"orvel-install-tree", "file:marker\n"}};
  EXPECT_EQ(staged_after_tidy, expected);
  EXPECT_EQ(listing(tree_), expected);
  EXPECT_EQ(beside(tree_), std::vector<std::string>{"orvel"});

  // With no install running, the same tidy does remove what an install left.
  make_leftover(".orvel.new-s1T2u3");
  // With no install running, the helper removes the leftover.
  EXPECT_EQ(run_program(ORVEL_TIDY_HELPER, {(tree_ / "orvel").string()}), 0);
  EXPECT_EQ(beside(tree_), std::vector<std::string>{"orvel"});
}

TEST_F(Install, EveryMemberTheArchiveListedMustBeInTheUnpackedTree) {
  const auto release = make_archive(release_with({{"./lib", AE_IFDIR, "", ""},
                                                  {"./lib/data", AE_IFREG, "payload", ""},
                                                  {"./lib/deep", AE_IFDIR, "", ""},
                                                  {"./alias", AE_IFLNK, "", "lib/data"}}));
  // What went missing from under the unpacking, found once the links are checked.
  for (const char* gone : {"lib/data", "lib/deep", "alias"}) {
    SCOPED_TRACE(gone);
    StandInKernel kernel;
    framework::InstallOptions options;
    options.kernel = &kernel;
    kernel.resolve = [&](int dir, const char*, std::uint64_t) {
      // Finds the folder path behind the descriptor the install passed, through /proc/self/fd.
      const auto root = fs::read_symlink("/proc/self/fd/" + std::to_string(dir));
      fs::remove(root / gone);
      return 0;
    };
    const auto r = install(release, tree_ / "orvel", options);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().find(gone), std::string::npos) << r.error();
    expect_untouched();
  }
  // A file that is not as long as the archive said.
  StandInKernel kernel;
  framework::InstallOptions options;
  options.kernel = &kernel;
  // lib/data is cut to 3 of its 7 bytes ("payload"), which must be refused as a size mismatch.
  kernel.resolve = [&](int dir, const char*, std::uint64_t) {
    const auto root = fs::read_symlink("/proc/self/fd/" + std::to_string(dir));
    fs::resize_file(root / "lib" / "data", 3);
    return 0;
  };
  EXPECT_FALSE(install(release, tree_ / "orvel", options).ok());
  expect_untouched();
}

TEST_F(Install, TheLockIsThisAccountsOwnFileBesideTheTree) {
  // Before each case the lock name is planted as a link, a hard link, a FIFO, a folder or, as
  // root, another account's file. The tidy must then leave the leftover, the install must fail
  // naming the lock, the tree must stay as it was and the linked file must be unchanged.
  const auto parent = tree_.parent_path();
  const auto lock = parent / ".orvel.lock";
  TempDir elsewhere;
  struct Case {
    const char* name;
    std::function<void()> plant;
  };
  std::vector<Case> cases = {
      {"a link to a missing file", [&] { fs::create_symlink(elsewhere.path() / "made", lock); }},
      {"a link to a file",
       [&] {
         write_file(elsewhere.path() / "made", "kept");
         fs::create_symlink(elsewhere.path() / "made", lock);
       }},
      {"a hard link",
       [&] {
         write_file(elsewhere.path() / "made", "kept");
         fs::create_hard_link(elsewhere.path() / "made", lock);
       }},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0); }},
      {"a folder", [&] { fs::create_directory(lock); }},
  };
  // Only root can change a file's owner to another account, so that case is added only then.
  if (::geteuid() == 0) {
    cases.push_back({"another account's file", [&] {
                       write_file(lock, "");
                       ASSERT_EQ(::chown(lock.c_str(), 65534, 65534), 0);
                     }});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.plant();
    make_leftover(".orvel.new-v4W5x6");
    framework::remove_install_leftovers(tree_ / "orvel");
    EXPECT_TRUE(fs::exists(parent / ".orvel.new-v4W5x6" / "orvel-install-staging"));
    const auto r = install(make_archive(release_with({})), tree_ / "orvel");
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().find(".orvel.lock"), std::string::npos) << r.error();
    EXPECT_EQ(listing(tree_), before_);
    // The file behind the planted name must be missing or still read "kept", so nothing was
    // written through the lock name.
    EXPECT_FALSE(fs::exists(elsewhere.path() / "made") && read_file(elsewhere.path() / "made") != "kept");
    // Clears the leftover, the lock and the outside file, so each case starts with only the tree
    // beside it.
    fs::remove_all(parent / ".orvel.new-v4W5x6");
    fs::remove_all(lock);
    fs::remove_all(elsewhere.path() / "made");
    EXPECT_EQ(beside(tree_), std::vector<std::string>{"orvel"});
  }

  // Made by the install: a regular file only this account may open, which stays. One of
  // this account's that others could open is narrowed first.
  write_file(lock, "", fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
  // An existing lock that others could read is narrowed to 0600 before use. After removing it, the
  // second install makes a new lock itself, also a regular file at 0600.
  ASSERT_TRUE(install(make_archive(release_with({})), tree_ / "orvel").ok());
  struct stat st {};
  ASSERT_EQ(::lstat(lock.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  fs::remove(lock);
  make_old_tree();
  ASSERT_TRUE(install(make_archive(release_with({})), tree_ / "orvel").ok());
  ASSERT_EQ(::lstat(lock.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(Install, LinksInsideTheTreeAndSetIdBitsAreHandled) {
  // lib/data is archived at 06755 and must be installed as 0755, without its set-ID bits. copy is
  // a hard link to it, and alias is a link that reads through to the same payload.
  Bytes archive = make_archive(release_with({{"./lib", AE_IFDIR, "", ""},
                                             {"./lib/data", AE_IFREG, "payload", "", false, 06755},
                                             {"./lib/alias", AE_IFLNK, "", "data"},
                                             {"./copy", AE_IFREG, "", "./lib/data", true}}));
  const auto r = install(archive, tree_ / "orvel");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(read_file(tree_ / "lib" / "alias"), "payload");
  EXPECT_EQ(read_file(tree_ / "copy"), "payload");
  struct stat st {};
  ASSERT_EQ(::stat((tree_ / "copy").c_str(), &st), 0);
  // Two names, lib/data and copy, share one inode, so the hard link was made as a link and not as
  // a copy.
  EXPECT_EQ(st.st_nlink, 2u);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
}

}  // namespace
