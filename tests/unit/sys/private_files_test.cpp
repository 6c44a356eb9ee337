/*
 * Tests the private-file helpers. A folder is opened only when it belongs to the current user and
 * is not a link. An existing file in it opens only when it is regular, has one name, belongs to
 * this user and is not writable by group or others. A new file is created with mode 0600 and never
 * takes an existing name, and a folder is created or narrowed back to 0700. Each test gets two
 * mkdtemp folders: dir holds the names under test, and elsewhere holds link targets and second
 * names; TearDown removes both. Cases needing another account's files run only as root.
 */
#include "sys/private_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "scoped_umask.hpp"

namespace fs = std::filesystem;

namespace {

// An account other than the one the tests run as (nobody); only root can hand a file to it.
constexpr uid_t kOtherAccount = 65534;

class PrivateFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both folders get their own random names, so links made in dir can point outside it.
    for (fs::path* p : {&dir, &elsewhere}) {
      std::string pattern = (fs::temp_directory_path() / "orvel-private-XXXXXX").string();
      ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
      *p = pattern;
    }
  }
  void TearDown() override {
    fs::remove_all(dir);
    fs::remove_all(elsewhere);
  }

  static void put(const fs::path& p, const std::string& content, mode_t mode = 0600) {
    std::ofstream(p, std::ios::binary) << content;
    // chmod after writing sets the exact mode, independent of the umask in force when the file was
    // created.
    ASSERT_EQ(::chmod(p.c_str(), mode), 0);
  }
  static std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  static mode_t mode_of(const fs::path& p) {
    struct stat st {};
    // lstat reports a link itself rather than what it points to.
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  }

  fs::path dir;
  fs::path elsewhere;
};

TEST_F(PrivateFiles, OnlyAFileOfThisUsersAloneIsOpened) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    int os_error;  // 0: opened
  };
  std::vector<Case> cases = {
      {"private", [](const fs::path& p) { put(p, "abc"); }, 0},
      {"readable by others", [](const fs::path& p) { put(p, "abc", 0644); }, 0},
      {"writable by others", [](const fs::path& p) { put(p, "abc", 0606); }, EPERM},
      {"writable by the group", [](const fs::path& p) { put(p, "abc", 0620); }, EPERM},
      {"a second name",
       [&](const fs::path& p) {
         put(elsewhere / "second", "abc");
         // The hard link gives the file a second name, which is refused with EPERM.
         ASSERT_EQ(::link((elsewhere / "second").c_str(), p.c_str()), 0);
       },
       EPERM},
      {"a symbolic link",
       [&](const fs::path& p) {
         put(elsewhere / "target", "abc");
         fs::create_symlink(elsewhere / "target", p);
       },
       ELOOP},
      {"a FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, EINVAL},
      {"a folder", [](const fs::path& p) { fs::create_directory(p); }, EISDIR},
      {"missing", [](const fs::path&) {}, ENOENT},
  };
  if (::geteuid() == 0) {
    // Handing the file to another account needs chown as root.
    cases.push_back({"another account's",
                     [](const fs::path& p) {
                       put(p, "abc", 0644);
                       ASSERT_EQ(::chown(p.c_str(), kOtherAccount, kOtherAccount), 0);
                     },
                     EPERM});
  }
  const auto folder = sys::open_own_folder(dir);
  ASSERT_TRUE(folder.ok()) << folder.error();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.make(dir / c.name);
    // Each case is tried with a read-only open and with an appending read-write open.
    for (const int flags : {O_RDONLY, O_RDWR | O_APPEND}) {
      // The sentinel 99 must be replaced by the file's 3 bytes.
      std::uint64_t size = 99;
      const auto fd = sys::open_private_file_at(folder->get(), c.name, flags, &size);
      if (c.os_error == 0) {
        ASSERT_TRUE(fd.ok()) << fd.error();
        EXPECT_EQ(size, 3u);
      } else {
        ASSERT_FALSE(fd.ok());
        EXPECT_EQ(fd.os_error(), c.os_error);
      }
    }
  }
}

TEST_F(PrivateFiles, ACreatedFileIsNewAndPrivateAndNeverWrittenThroughALink) {
  // With a zero umask, the 0600 mode has to come from create_private_file_at itself.
  const test_support::ScopedUmask none(0);
  const auto folder = sys::open_own_folder(dir);
  ASSERT_TRUE(folder.ok()) << folder.error();
  const auto fd = sys::create_private_file_at(folder->get(), "fresh");
  ASSERT_TRUE(fd.ok()) << fd.error();
  EXPECT_EQ(mode_of(dir / "fresh"), 0600u);
  ASSERT_EQ(::write(fd->get(), "x", 1), 1);

  put(elsewhere / "target", "precious");
  fs::create_symlink(elsewhere / "target", dir / "link");
  // Both an existing file and a link to elsewhere fail with EEXIST. The contents checked
  // afterwards show that neither the file nor the link's target was written.
  for (const char* taken : {"fresh", "link"}) {
    const auto again = sys::create_private_file_at(folder->get(), taken);
    ASSERT_FALSE(again.ok()) << taken;
    EXPECT_EQ(again.os_error(), EEXIST) << taken;
  }
  EXPECT_EQ(slurp(dir / "fresh"), "x");
  EXPECT_EQ(slurp(elsewhere / "target"), "precious");
}

TEST_F(PrivateFiles, APrivateFolderIsCreatedNarrowAndNarrowedAgain) {
  const test_support::ScopedUmask none(0);
  const fs::path folder = dir / "a" / "b" / "private";
  // Missing parents are created too; under the zero umask they get 0777 and only the last folder
  // gets 0700.
  ASSERT_TRUE(sys::ensure_private_folder(folder).ok());
  EXPECT_EQ(mode_of(folder), 0700u);
  EXPECT_EQ(mode_of(dir / "a"), 0777u);  // parents as mkdir -p makes them
  // Widening to 0777 and ensuring again shows an existing folder is narrowed back, not just
  // accepted.
  ASSERT_EQ(::chmod(folder.c_str(), 0777), 0);
  const auto fd = sys::ensure_private_folder(folder);
  ASSERT_TRUE(fd.ok()) << fd.error();
  EXPECT_EQ(mode_of(folder), 0700u);
}

TEST_F(PrivateFiles, AFolderIsOpenedOnlyWhenItIsThisUsersOwnAndNoLink) {
  fs::create_directory(elsewhere / "real");
  const mode_t real_mode = mode_of(elsewhere / "real");
  fs::create_symlink(elsewhere / "real", dir / "link");
  std::ofstream(dir / "file") << "x";
  struct Case {
    fs::path path;
    int os_error;
  };
  // A link at the folder's place is no directory to an open that does not follow it.
  std::vector<Case> cases = {{dir / "link", ENOTDIR}, {dir / "file", ENOTDIR}};
  if (::geteuid() == 0) {
    fs::create_directory(dir / "theirs");
    ASSERT_EQ(::chown((dir / "theirs").c_str(), kOtherAccount, kOtherAccount), 0);
    // A folder owned by another account, which can be made only as root, fails with EPERM.
    cases.push_back({dir / "theirs", EPERM});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto opened = sys::open_own_folder(c.path);
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.os_error(), c.os_error);
    const auto ensured = sys::ensure_private_folder(c.path);
    EXPECT_FALSE(ensured.ok());
  }
  // Opening a missing folder fails with ENOENT rather than creating it.
  const auto missing = sys::open_own_folder(dir / "missing");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.os_error(), ENOENT);
  EXPECT_EQ(mode_of(elsewhere / "real"), real_mode);  // a link's target is not narrowed
}

}  // namespace
