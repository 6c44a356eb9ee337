/*
 * Tests the sys file helpers against real temporary folders, pipes, FIFOs and devices. It covers
 * capped whole-file reads, opening a regular file relative to a folder descriptor without
 * following a link at the name, reading a stream to its end under a cap, keeping the tail of a
 * file or stream, writing a whole buffer, and replacing a file's content with a chosen or kept
 * mode. Each Folder test gets a fresh mkdtemp directory, which TearDown removes with everything in
 * it, so names can repeat between tests. Failures are checked by errno value and often also by the
 * text io_error_text builds from it.
 */
#include "sys/file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

class Folder : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the trailing XXXXXX inside the string's own buffer, so after success the
    // pattern itself names the created directory.
    std::string pattern = (fs::temp_directory_path() / "orvel-sys-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir = pattern;
  }
  void TearDown() override { fs::remove_all(dir); }

  fs::path put(const std::string& name, const std::string& content) {
    const fs::path p = dir / name;
    // The temporary ofstream is flushed and closed at the end of this statement, so the file is
    // complete before its path is returned.
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }
  std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    // Reads the bytes in binary mode; a file that cannot be opened yields an empty string rather
    // than an error.
    return {std::istreambuf_iterator<char>(in), {}};
  }
  std::vector<std::string> names() {
    std::vector<std::string> out;
    // Entries come in directory order, unsorted, so callers compare only against single-name
    // lists.
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    return out;
  }

  fs::path dir;
};

TEST(IoError, DisplayText) {
  // Each expected text is the system message followed by the errno number in parentheses, as the
  // EISDIR case below also shows through os_error's text and code.
  EXPECT_EQ(sys::io_error_text(ENOENT), "No such file or directory (os error 2)");
  EXPECT_EQ(sys::io_error_text(EACCES), "Permission denied (os error 13)");
  auto e = sys::os_error(EISDIR);
  EXPECT_EQ(e.text, "Is a directory (os error 21)");
  EXPECT_EQ(e.os_error, EISDIR);
}

TEST_F(Folder, ReadFileOnlyReadsRegularFilesWithinTheCap) {
  put("small", "abc");
  // With the cap of 8 used below, the 8-byte file is the largest accepted and the 9-byte one is
  // refused with EFBIG.
  put("at-cap", std::string(8, 'x'));
  put("over-cap", std::string(9, 'x'));
  fs::create_directory(dir / "folder");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);

  struct Case {
    const char* name;
    int os_error;  // 0: read whole
  } cases[] = {
      {"small", 0},
      {"at-cap", 0},
      {"over-cap", EFBIG},
      {"folder", EISDIR},
      // No writer, and no wait for one.
      {"fifo", EINVAL},
      {"missing", ENOENT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // out starts non-empty to show that a successful read appends after existing content and a
    // failed one leaves it as it was.
    std::string out = "kept:";
    auto r = sys::read_file(dir / c.name, out, 8);
    if (c.os_error == 0) {
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_EQ(out, "kept:" + slurp(dir / c.name));
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.os_error(), c.os_error);
      EXPECT_EQ(r.error(), sys::io_error_text(c.os_error));
      EXPECT_EQ(out, "kept:");  // a failed read leaves nothing behind
    }
  }
}

TEST_F(Folder, OpenRegularAtNeverFollowsALinkAtTheName) {
  put("plain", "abc");
  fs::create_symlink(dir / "plain", dir / "link");
  fs::create_directory(dir / "folder");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  // open_regular_at resolves names relative to this directory descriptor.
  sys::unique_fd folder(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(folder.valid());
  struct Case {
    const char* name;
    int os_error;  // 0: opened
  } cases[] = {
      {"plain", 0}, {"link", ELOOP}, {"folder", EISDIR}, {"fifo", EINVAL}, {"missing", ENOENT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The sentinel 99 must be overwritten with the file's 3 bytes on success.
    std::uint64_t size = 99;
    auto fd = sys::open_regular_at(folder.get(), c.name, &size);
    if (c.os_error == 0) {
      ASSERT_TRUE(fd.ok()) << fd.error();
      EXPECT_EQ(size, 3u);
    } else {
      ASSERT_FALSE(fd.ok());
      EXPECT_EQ(fd.os_error(), c.os_error);
    }
  }
}

TEST(ReadToEnd, AStreamPastTheCapIsRefusedAfterOneByteMore) {
  // The lengths are empty, one byte, exactly the 100000-byte cap and one byte over; only the last
  // must fail with EFBIG and leave out empty.
  for (std::size_t length : {0u, 1u, 100000u, 100001u}) {
    SCOPED_TRACE(length);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    sys::unique_fd reader(fds[0]);
    // The writer runs in its own thread because a payload this large can exceed the pipe's buffer
    // and would block until the reader drains it.
    std::thread writer([w = fds[1], length] {
      (void)sys::write_all(w, std::string(length, 'z'));
      ::close(w);
    });
    std::vector<std::uint8_t> out;
    auto r = sys::read_to_end(reader.get(), out, 100000);
    reader.reset();  // the writer must not block on a full pipe
    writer.join();
    if (length <= 100000) {
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_EQ(out.size(), length);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.os_error(), EFBIG);
      EXPECT_TRUE(out.empty());
    }
  }
}

// For a 10-byte file the tail is the last min(limit, 10) bytes, for example limit 4 gives "6789",
// while length always reports all 10 bytes.
TEST_F(Folder, TailOfARegularFile) {
  const auto p = put("log", "0123456789");
  struct Case {
    std::uint64_t limit;
    const char* bytes;
  } cases[] = {{4, "6789"}, {10, "0123456789"}, {100, "0123456789"}, {0, ""}};
  for (const auto& c : cases) {
    auto tail = sys::read_tail(p, c.limit);
    ASSERT_TRUE(tail.ok()) << tail.error();
    EXPECT_EQ(tail->bytes, c.bytes);
    EXPECT_EQ(tail->length, 10u);
  }
  EXPECT_EQ(sys::read_tail(dir / "none", 4).os_error(), ENOENT);
  fs::create_directory(dir / "folder");
  // A folder's error text is the same io_error_text wording for EISDIR.
  EXPECT_EQ(sys::read_tail(dir / "folder", 4).error(), "Is a directory (os error 21)");
}

TEST_F(Folder, TailNeverFollowsALinkAtTheName) {
  const auto target = put("private", "secret\n");
  ::chmod(target.c_str(), 0600);
  fs::create_directory(dir / "folder");
  const struct {
    const char* name;
    fs::path target;
  } links[] = {
      {"to-a-file", target},
      {"to-a-device", "/dev/zero"},
      {"to-a-folder", dir / "folder"},
      {"dangling", dir / "none"},
  };
  for (const auto& l : links) {
    // Every target kind, including a device and a dangling one, gives ELOOP, so the refusal
    // depends on the name being a link.
    fs::create_symlink(l.target, dir / l.name);
    auto tail = sys::read_tail(dir / l.name, 100);
    ASSERT_FALSE(tail.ok()) << l.name << ": " << tail->bytes;
    EXPECT_EQ(tail.os_error(), ELOOP) << l.name;
  }
  // A link further up the path is the folder's business, not the name's.
  fs::create_directory_symlink(dir, dir / "up");
  // The path passes through the "up" directory link and still reads the file, so only the last
  // component is opened without following.
  auto through = sys::read_tail(dir / "up" / "private", 100);
  ASSERT_TRUE(through.ok()) << through.error();
  EXPECT_EQ(through->bytes, "secret\n");
}

TEST_F(Folder, TailOfADeviceStopsPastTheLimit) {
  // /dev/zero never ends: only the limit and one read's chunk are read.
  auto tail = sys::read_tail("/dev/zero", 100);
  ASSERT_TRUE(tail.ok()) << tail.error();
  EXPECT_EQ(tail->bytes, std::string(100, '\0'));
  EXPECT_GT(tail->length, 100u);
  EXPECT_LE(tail->length, 100u + sys::detail::kReadChunk);
}

TEST_F(Folder, TailOfAFifoKeepsOnlyTheLastBytes) {
  const fs::path fifo = dir / "fifo";
  // A FIFO with a reader keeps the written bytes until read_tail opens and drains it.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Our own reader keeps the written bytes in the pipe after the writer has gone.
  sys::unique_fd keep(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK));
  ASSERT_TRUE(keep.valid());
  std::string content;
  // Lines are added until at least 60000 bytes, so the non-blocking write below must fit in the
  // pipe at once or the assert fails.
  for (int i = 0; content.size() < 60000; ++i) content += std::to_string(i) + '\n';
  {
    // A non-blocking write-only open of a FIFO succeeds because a reader is already open; closing
    // it at the end of the block lets read_tail reach end of file.
    sys::unique_fd writer(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK));
    ASSERT_TRUE(writer.valid());
    ASSERT_TRUE(sys::write_all(writer.get(), content).ok());
  }
  auto tail = sys::read_tail(fifo, 100);
  ASSERT_TRUE(tail.ok()) << tail.error();
  // length counts every byte that came through the FIFO, while bytes keeps only the last 100 of
  // them.
  EXPECT_EQ(tail->length, content.size());
  EXPECT_EQ(tail->bytes, content.substr(content.size() - 100));
}

TEST(WriteAll, ReportsTheSystemsError) {
  // Every write to /dev/full fails with ENOSPC, which fixes the expected text.
  sys::unique_fd full(::open("/dev/full", O_WRONLY | O_CLOEXEC));
  ASSERT_TRUE(full.valid());
  auto r = sys::write_all(full.get(), std::string_view("x"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "No space left on device (os error 28)");
  EXPECT_TRUE(sys::write_all(full.get(), std::string_view()).ok());  // nothing to write is no call
}

TEST(WriteAll, ShortWritesAreContinued) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  sys::unique_fd reader(fds[0]);
  const std::string payload(300000, 'p');  // several times a pipe's buffer
  // payload is captured by reference and stays alive because join runs before the test ends.
  std::thread writer([w = fds[1], &payload] {
    EXPECT_TRUE(sys::write_all(w, payload).ok());
    ::close(w);
  });
  std::string got;
  // The cap equals the payload size, so exactly the whole payload is allowed through.
  ASSERT_TRUE(sys::read_to_end(reader.get(), got, payload.size()).ok());
  writer.join();
  EXPECT_EQ(got, payload);
}

TEST_F(Folder, ReplaceFileSwapsWholeContentAndLeavesNoTemporary) {
  const auto p = put("settings.json", "old content that is longer");
  // The new content is shorter than the old, so equality checks that no old bytes remain at the
  // end.
  ASSERT_TRUE(sys::replace_file(p, std::string_view("new")).ok());
  EXPECT_EQ(slurp(p), "new");
  // Only the target name is left, so no temporary file stays behind in the folder.
  EXPECT_EQ(names(), std::vector<std::string>{"settings.json"});

  // A name that does not exist yet is created.
  ASSERT_TRUE(sys::replace_file(dir / "fresh", std::string_view("made")).ok());
  EXPECT_EQ(slurp(dir / "fresh"), "made");
}

TEST_F(Folder, ReplaceFileModes) {
  const auto p = put("kept", "x");
  ASSERT_EQ(::chmod(p.c_str(), 0640), 0);
  struct Case {
    const char* name;
    sys::ReplaceOptions options;
    mode_t expected;
  } cases[] = {
      {"kept", {std::nullopt, true}, 0640},
      {"exact", {0600, false}, 0600},
      {"absent-kept", {0604, true}, 0604},  // nothing to keep: the given mode
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(sys::replace_file(dir / c.name, std::string_view("y"), c.options).ok());
    struct stat st {};
    ASSERT_EQ(::stat((dir / c.name).c_str(), &st), 0);
    // The mask keeps only permission bits, dropping the file-type bits of st_mode.
    EXPECT_EQ(st.st_mode & 07777, c.expected);
  }
}

TEST_F(Folder, ReplaceFileFailsWithoutLeavingATemporary) {
  // A missing parent folder fails with ENOENT.
  auto missing = sys::replace_file(dir / "no" / "such", std::string_view("x"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.os_error(), ENOENT);

  fs::create_directories(dir / "occupied" / "child");
  auto onto_folder = sys::replace_file(dir / "occupied", std::string_view("x"));
  ASSERT_FALSE(onto_folder.ok());
  EXPECT_EQ(onto_folder.os_error(), EISDIR);
  // A folder at the target name fails with EISDIR and is left as the only entry, with no temporary
  // beside it.
  EXPECT_EQ(names(), std::vector<std::string>{"occupied"});
}

}  // namespace
