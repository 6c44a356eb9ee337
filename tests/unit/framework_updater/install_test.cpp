// Installing release archives over an install tree: archives made by the packaging
// script, and hostile ones written member by member with libarchive.
#include "framework/updater/install.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

class TempDir {
 public:
  TempDir() {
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

void write_file(const fs::path& p, std::string_view content,
                fs::perms perms = fs::perms::owner_read | fs::perms::owner_write) {
  std::ofstream(p, std::ios::binary | std::ios::trunc)
      .write(content.data(), static_cast<std::streamsize>(content.size()));
  fs::permissions(p, perms);
}

void run(const std::string& command) { ASSERT_EQ(std::system(command.c_str()), 0) << command; }

// Everything under a folder: relative path -> "file:<content>", "dir" or "link:<target>".
std::map<std::string, std::string> listing(const fs::path& root) {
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
  for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

struct Member {
  std::string path;
  unsigned type = AE_IFREG;
  std::string content;
  std::string link;  // symbolic link target, or hard link target when `hardlink`
  bool hardlink = false;
  unsigned perm = 0;  // 0: 0755 for folders, 0644 otherwise
};

Bytes make_archive(const std::vector<Member>& members) {
  Bytes buffer(4 * 1024 * 1024);
  size_t used = 0;
  archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  EXPECT_EQ(archive_write_open_memory(a, buffer.data(), buffer.size(), &used), ARCHIVE_OK);
  for (const auto& m : members) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, m.path.c_str());
    archive_entry_set_filetype(e, m.type);
    archive_entry_set_perm(e, m.perm != 0 ? m.perm : (m.type == AE_IFDIR ? 0755 : 0644));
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
  archive_write_close(a);
  archive_write_free(a);
  buffer.resize(used);
  return buffer;
}

// A well-formed release tree plus `extra` members.
std::vector<Member> release_with(std::vector<Member> extra) {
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
  void SetUp() override {
    tree_ = dir_.path() / "opt" / "orvel";
    make_old_tree();
  }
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
    EXPECT_EQ(names_in(tree_.parent_path()), std::vector<std::string>{"orvel"});
  }

  TempDir dir_;
  fs::path tree_;
  std::map<std::string, std::string> before_;
};

TEST(InstallTreeOf, OnlyAFolderWithTheMarkerFileIsAnInstallTree) {
  TempDir dir;
  fs::create_directories(dir.path() / "tree");
  fs::create_directories(dir.path() / "build" / "orvel-install-tree");  // a folder is no marker
  write_file(dir.path() / "tree" / "orvel-install-tree", "");
  EXPECT_EQ(framework::install_tree_of(dir.path() / "tree" / "orvel"), dir.path() / "tree");
  EXPECT_EQ(framework::install_tree_of(dir.path() / "build" / "orvel"), std::nullopt);
  EXPECT_EQ(framework::install_tree_of(dir.path() / "elsewhere" / "orvel"), std::nullopt);
}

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
  ASSERT_EQ(::read(fd, skipped, sizeof skipped), 100);

  const auto r = framework::install_release_archive(framework::ReleaseArchive(fd), tree_ / "orvel");
  ::close(fd);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(listing(tree_), listing(work.path() / "out" / "orvel"));
  EXPECT_EQ(read_file(tree_ / "orvel"), "#!/bin/sh\necho 1.9.9\n");
  EXPECT_NE(fs::status(tree_ / "orvel").permissions() & fs::perms::owner_exec, fs::perms::none);
  EXPECT_EQ(names_in(tree_.parent_path()), std::vector<std::string>{"orvel"});
}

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
    const auto r = framework::install_release_archive(c.archive, tree_ / "orvel");
    EXPECT_FALSE(r.ok()) << c.name;
    expect_untouched();
    EXPECT_FALSE(fs::exists("/tmp/orvel-evil")) << c.name;
  }
}

TEST_F(Install, AnArchiveAboveTheSizeCapIsRefused) {
  framework::InstallOptions options;
  options.max_unpacked_bytes = 1000;
  const auto fits = make_archive(release_with({{"./data", AE_IFREG, std::string(900, 'a'), ""}}));
  const auto over = make_archive(release_with({{"./data", AE_IFREG, std::string(1001, 'a'), ""}}));
  EXPECT_FALSE(framework::install_release_archive(over, tree_ / "orvel", options).ok());
  expect_untouched();
  options.max_entries = 3;
  EXPECT_FALSE(framework::install_release_archive(fits, tree_ / "orvel", options).ok());
  expect_untouched();
  options.max_entries = 4;
  EXPECT_TRUE(framework::install_release_archive(fits, tree_ / "orvel", options).ok());
}

TEST_F(Install, ABuildTreeIsNeverReplaced) {
  fs::remove(tree_ / "orvel-install-tree");
  before_ = listing(tree_);
  const auto r = framework::install_release_archive(make_archive(release_with({})), tree_ / "orvel");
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
    const auto r = framework::install_release_archive(make_archive(release_with(c.links)), tree_ / "orvel");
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
        EXPECT_EQ(fs::read_symlink(tree_ / m.path).string(), m.link) << m.path;
      }
    }
    EXPECT_EQ(names_in(tree_.parent_path()), std::vector<std::string>{"orvel"});
    make_old_tree();
  }
}

TEST_F(Install, LinksAreRefusedWhenTheKernelCannotResolveBeneathTheTree) {
  for (const int e : {ENOSYS, EPERM}) {
    framework::InstallOptions options;
    int calls = 0;
    options.resolve_beneath = [&](int, const char*, std::uint64_t) {
      ++calls;
      return e;
    };
    const auto with_link = make_archive(release_with({{"./alias", AE_IFLNK, "", "orvel"}}));
    const auto r = framework::install_release_archive(with_link, tree_ / "orvel", options);
    ASSERT_FALSE(r.ok()) << e;
    EXPECT_NE(r.error().find("alias"), std::string::npos) << r.error();
    EXPECT_EQ(calls, 1);
    expect_untouched();
  }
}

TEST_F(Install, WithoutAnExchangeOfNamesTheTreeIsNotReplaced) {
  for (const int e : {EINVAL, ENOSYS, ENOTSUP, EXDEV}) {
    framework::InstallOptions options;
    bool tree_whole_at_exchange = false;
    options.exchange_names = [&](const char* from, const char* to) {
      tree_whole_at_exchange =
          fs::path(to) == tree_ && listing(tree_) == before_ && fs::exists(fs::path(from) / "orvel");
      return e;
    };
    const auto r = framework::install_release_archive(make_archive(release_with({})), tree_ / "orvel", options);
    ASSERT_FALSE(r.ok()) << e;
    EXPECT_NE(r.error().find(std::strerror(e)), std::string::npos) << r.error();
    EXPECT_TRUE(tree_whole_at_exchange) << e;
    expect_untouched();
  }
}

TEST_F(Install, FoldersLeftByAnInterruptedInstallAreRemovedAndNothingElse) {
  const auto parent = tree_.parent_path();
  fs::create_directories(parent / ".orvel.new-a1B2c3" / "half");
  fs::create_directories(parent / ".orvel.old-Z9y8x7");
  fs::create_directories(parent / ".orvel.new-keep-this-one");
  fs::create_directories(parent / "other");
  write_file(parent / ".orvel.old-abcdef", "a file of that name is not ours");
  ASSERT_TRUE(framework::install_release_archive(make_archive(release_with({})), tree_ / "orvel").ok());
  EXPECT_EQ(names_in(parent),
            (std::vector<std::string>{".orvel.new-keep-this-one", ".orvel.old-abcdef", "orvel", "other"}));
}

TEST_F(Install, LeftoversAreRemovedAtStartOnlyBesideAnInstallTree) {
  const auto parent = tree_.parent_path();
  fs::create_directories(parent / ".orvel.new-a1B2c3" / "old tree");
  fs::create_directories(parent / "other");
  framework::remove_install_leftovers(tree_ / "orvel");
  EXPECT_EQ(names_in(parent), (std::vector<std::string>{"orvel", "other"}));
  EXPECT_EQ(listing(tree_), before_);

  // Beside a build tree (no marker) nothing is ours to remove.
  fs::create_directories(parent / ".orvel.new-d4E5f6");
  fs::remove(tree_ / "orvel-install-tree");
  framework::remove_install_leftovers(tree_ / "orvel");
  EXPECT_EQ(names_in(parent), (std::vector<std::string>{".orvel.new-d4E5f6", "orvel", "other"}));
}

TEST_F(Install, LinksInsideTheTreeAndSetIdBitsAreHandled) {
  Bytes archive = make_archive(release_with({{"./lib", AE_IFDIR, "", ""},
                                             {"./lib/data", AE_IFREG, "payload", "", false, 06755},
                                             {"./lib/alias", AE_IFLNK, "", "data"},
                                             {"./copy", AE_IFREG, "", "./lib/data", true}}));
  const auto r = framework::install_release_archive(archive, tree_ / "orvel");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(read_file(tree_ / "lib" / "alias"), "payload");
  EXPECT_EQ(read_file(tree_ / "copy"), "payload");
  struct stat st {};
  ASSERT_EQ(::stat((tree_ / "copy").c_str(), &st), 0);
  EXPECT_EQ(st.st_nlink, 2u);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
}

}  // namespace
