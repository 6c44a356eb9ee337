/*
 * Tests the desktop log. log_line builds one line: the seconds, the word desktop, a blank, the
 * message as given, then one line feed. desktop_log writes that same line to stderr and appends it
 * to frontend.log in the given directory, creating any missing directories. The tests check three
 * fallbacks, where the line still reaches stderr: a failed directory, a missing one, and a
 * non-regular file in the log's place, which gets nothing. They also check that the AppHandle
 * overload writes into the application's log directory. Each test owns a TempHome, so every file
 * lands under its root.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <regex>

#include "framework/testing/testing_backend.hpp"
#include "shell/diagnostics/log.hpp"
#include "temp_home.hpp"

using test_support::read_file;
using test_support::TempHome;

namespace {

// The message is not escaped or trimmed: embedded line feeds, carriage returns and blanks stay,
// and exactly one line feed is added, so "a\nb\r\n" becomes "42 desktop a\nb\r\n\n".
TEST(DesktopLog, LineFormat) {
  struct Case {
    std::uint64_t secs;
    std::string message;
    std::string line;
  } cases[] = {
      {1700000000, "hello", "1700000000 desktop hello\n"},
      {0, "", "0 desktop \n"},  // the blank before the line feed stays
      {42, "a\nb\r\n", "42 desktop a\nb\r\n\n"},
      {7, "  spaced  ", "7 desktop   spaced  \n"},
  };
  for (const auto& c : cases) EXPECT_EQ(shell::log_line(c.secs, c.message), c.line);
}

TEST(DesktopLog, AppendsToFileAndStderrCreatingTheDirectory) {
  TempHome home;
  const auto dir = home.root / "deep" / "er" / "logs";
  // before and after bracket all three calls, so every timestamp parsed back from the file must
  // lie between them, even if a second boundary passes mid-test.
  const auto before = shell::epoch_seconds();
  testing::internal::CaptureStderr();
  shell::desktop_log(base::Result<std::filesystem::path>(dir), "first");
  shell::desktop_log(base::Result<std::filesystem::path>(dir), "two\nlines");
  shell::desktop_log(base::Result<std::filesystem::path>(dir), "");
  const std::string err = testing::internal::GetCapturedStderr();
  const auto after = shell::epoch_seconds();

  const std::string text = read_file(dir / "frontend.log");
  // Equality of the whole file with the captured stderr checks at once that both outputs got the
  // same bytes in the same order.
  EXPECT_EQ(text, err);
  std::smatch m;
  // The second call's embedded line feed stays raw in the file, and the empty third message still
  // yields "desktop " with its trailing blank.
  ASSERT_TRUE(
      std::regex_match(text, m, std::regex("(\\d+) desktop first\n(\\d+) desktop two\nlines\n(\\d+) desktop \n")))
      << text;
  for (int i = 1; i <= 3; ++i) {
    const auto secs = std::stoull(m[i].str());
    EXPECT_GE(secs, before);
    EXPECT_LE(secs, after);
  }
}

TEST(DesktopLog, UnwritableFileLeavesTheLineOnStderrOnly) {
  TempHome home;
  const auto dir = home.root / "logs";
  // Opening a directory as the log file fails, so desktop_log must keep the line on stderr alone
  // and leave the directory empty.
  std::filesystem::create_directories(dir / "frontend.log");  // a directory in the file's place
  testing::internal::CaptureStderr();
  shell::desktop_log(base::Result<std::filesystem::path>(dir), "kept");
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find(" desktop kept\n"), std::string::npos);
  EXPECT_TRUE(std::filesystem::is_empty(dir / "frontend.log"));

  testing::internal::CaptureStderr();
  // An error Result gives no directory at all; the line must still reach stderr.
  shell::desktop_log(base::Result<std::filesystem::path>(base::err("no home")), "nowhere");
  EXPECT_NE(testing::internal::GetCapturedStderr().find(" desktop nowhere\n"), std::string::npos);
}

TEST(DesktopLog, AppendsOnlyToARegularFileReachedWithoutALink) {
  TempHome home;
  const auto dir = home.root / "logs";
  const auto outside = home.root / "outside.log";
  std::filesystem::create_directories(dir);
  const auto log = dir / "frontend.log";
  { std::ofstream(outside) << "theirs\n"; }
  // The log's name is a symlink to another file; the append must not follow it, so outside keeps
  // only its own content.
  std::filesystem::create_symlink(outside, log);
  testing::internal::CaptureStderr();
  shell::desktop_log(base::Result<std::filesystem::path>(dir), "linked");
  EXPECT_NE(testing::internal::GetCapturedStderr().find(" desktop linked\n"), std::string::npos);
  EXPECT_EQ(read_file(outside), "theirs\n");

  // A FIFO with a reader: the open succeeds, the write must still not go there.
  std::filesystem::remove(log);
  ASSERT_EQ(::mkfifo(log.c_str(), 0600), 0);
  // Holding the read end open with O_NONBLOCK lets a write-open of the FIFO succeed without
  // blocking, so this checks that desktop_log refuses a non-regular file even when opening it
  // would work.
  const int reader = ::open(log.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  testing::internal::CaptureStderr();
  shell::desktop_log(base::Result<std::filesystem::path>(dir), "piped");
  (void)testing::internal::GetCapturedStderr();
  char byte;
  // A non-blocking FIFO read gives 0 with no writer left, or -1 while a writer is open with no
  // data; both mean no byte came through.
  EXPECT_LE(::read(reader, &byte, 1), 0);  // nothing arrived
  ::close(reader);
}

TEST(DesktopLog, UsesTheApplicationLogDirectory) {
  TempHome home;
  framework::testing::Harness h(framework::Builder(), framework::testing::test_context());
  testing::internal::CaptureStderr();
  shell::desktop_log(h.handle(), "through the app");
  (void)testing::internal::GetCapturedStderr();
  auto dir = h.handle().path().app_log_dir();
  ASSERT_TRUE(dir.ok());
  // The log directory sits two levels below home.root/data, which ties the application's path to
  // this TempHome.
  EXPECT_EQ(dir->parent_path().parent_path(), home.root / "data");
  EXPECT_NE(read_file(*dir / "frontend.log").find(" desktop through the app\n"), std::string::npos);
}

}  // namespace
