#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <future>
#include <memory>
#include <thread>

#include "framework/testing/testing_backend.hpp"
#include "shell/diagnostics/frontend_reports.hpp"
#include "shell_commands.hpp"
#include "sys/unique_fd.hpp"
#include "temp_home.hpp"
#include "text/utf8.hpp"

using framework::Json;
using framework::OrderedJson;
using test_support::read_file;
using test_support::TempHome;
using test_support::write_file;

namespace {

const std::string kFFFD = "\xEF\xBF\xBD";

TEST(FrontendReports, ErrorMessageFlattensLineFeeds) {
  struct Case {
    shell::FrontendError error;
    std::string message;
  } cases[] = {
      {{"error", "a\nb", "x\ny\nz"}, "frontend error a b x | y | z"},
      {{"unhandledrejection", "", ""}, "frontend unhandledrejection  "},
      {{"error", "cr\r\nlf", "one\r\ntwo"}, "frontend error cr\r lf one\r | two"},
      {{"odd\nkind", "m\n\n", "\n"}, "frontend odd\nkind m    | "},
  };
  for (const auto& c : cases) EXPECT_EQ(shell::frontend_error_message(c.error), c.message);
}

TEST(FrontendReports, TailLimit) {
  struct Case {
    std::optional<std::uint64_t> asked;
    std::uint64_t limit;
  } cases[] = {
      {std::nullopt, 204800},
      {0, 1024},
      {1, 1024},
      {1024, 1024},
      {1025, 1025},
      {204800, 204800},
      {shell::kMaxLogTailBytes, shell::kMaxLogTailBytes},
      {shell::kMaxLogTailBytes + 1, shell::kMaxLogTailBytes},
      {UINT64_MAX, shell::kMaxLogTailBytes},
  };
  for (const auto& c : cases) EXPECT_EQ(shell::log_tail_limit(c.asked), c.limit);
}

TEST(FrontendReports, LossyUtf8ReplacesEachMaximalBadSequence) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"plain", "plain"},
      {"\xE4\xB8\xAD\xF0\x9F\x98\x80", "\xE4\xB8\xAD\xF0\x9F\x98\x80"},
      {"\x80"
       "a",
       kFFFD + "a"},
      {"\xE2\x82"
       "A",
       kFFFD + "A"},                                        // cut three-byte sequence: one replacement
      {"\xF0\x9F\x98", kFFFD},                              // cut at the end
      {"\xC0\x80", kFFFD + kFFFD},                          // overlong
      {"\xED\xA0\x80", kFFFD + kFFFD + kFFFD},              // surrogate
      {"\xF4\x90\x80\x80", kFFFD + kFFFD + kFFFD + kFFFD},  // above U+10FFFF
      {"\xFF\n", kFFFD + "\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text::utf8_lossy(c.in), c.out) << c.in;
    EXPECT_EQ(text::is_valid_utf8(c.in), c.in == c.out) << c.in;
  }
}

class LogTail : public ::testing::Test {
 protected:
  std::filesystem::path dir() const { return home.root / "logs"; }
  void write_log(const std::string& bytes) { write_file(dir() / "frontend.log", bytes); }
  shell::RecordAnswer tail(std::optional<std::uint64_t> max) { return shell::frontend_log_tail(dir(), max); }

  TempHome home;
};

// Lines of 16 bytes: "line 000000001\n" and so on.
std::string lines(std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "line %010zu\n", i);
    out += buf;
  }
  return out;
}

TEST_F(LogTail, AnswersPathTextTruncatedInThatOrder) {
  write_log("0 desktop hello\n");
  auto t = tail(std::nullopt);
  ASSERT_TRUE(t.ok()) << t.error();
  const std::string path = (dir() / "frontend.log").string();
  EXPECT_EQ(t->dump(), OrderedJson({{"path", path}, {"text", "0 desktop hello\n"}, {"truncated", false}}).dump());
  EXPECT_EQ(t->dump().rfind("{\"path\":", 0), 0u);
}

TEST_F(LogTail, ExactLimitIsWholeAndOneMoreIsCut) {
  const std::string exact = lines(64);  // 64 * 16 = 1024 bytes
  ASSERT_EQ(exact.size(), 1024u);
  for (std::optional<std::uint64_t> max :
       {std::optional<std::uint64_t>(0), std::optional<std::uint64_t>(1), std::optional<std::uint64_t>(1024)}) {
    write_log(exact);
    auto t = tail(max);
    ASSERT_TRUE(t.ok());
    EXPECT_EQ((*t)["text"], exact);
    EXPECT_EQ((*t)["truncated"], false);

    // One byte more: the kept 1024 bytes start in the middle of the first line,
    // which is dropped up to its line feed.
    write_log("X" + exact);
    t = tail(max);
    ASSERT_TRUE(t.ok());
    EXPECT_EQ((*t)["truncated"], true);
    EXPECT_EQ((*t)["text"], exact.substr(16));
  }
  write_log("X" + exact);
  auto t = tail(1025);
  EXPECT_EQ((*t)["text"], "X" + exact);
  EXPECT_EQ((*t)["truncated"], false);
}

TEST_F(LogTail, DefaultLimit) {
  const std::string log = lines(204800 / 16 + 10);
  write_log(log);
  auto t = tail(std::nullopt);
  ASSERT_TRUE(t.ok());
  EXPECT_EQ((*t)["truncated"], true);
  // The last 204800 bytes are 12800 whole lines; the first of them is dropped.
  EXPECT_EQ((*t)["text"], log.substr(log.size() - 204800 + 16));
}

TEST_F(LogTail, TruncatedTailWithoutLineFeedIsKeptWhole) {
  // "中" is three bytes; cutting 1024 bytes from the end splits the first one kept.
  std::string log;
  while (log.size() < 1100) log += "\xE4\xB8\xAD";
  write_log(log);
  auto t = tail(0);
  ASSERT_TRUE(t.ok());
  EXPECT_EQ((*t)["truncated"], true);
  const std::string kept = log.substr(log.size() - 1024);
  EXPECT_EQ((*t)["text"], text::utf8_lossy(kept));
  EXPECT_EQ((*t)["text"].get<std::string>().rfind(kFFFD, 0), 0u);
}

TEST_F(LogTail, InvalidBytesInTextAndPathAreReplaced) {
  const auto odd = home.root / "l\xFFgs";
  write_file(odd / "frontend.log", "bad \xC3 byte\n");
  auto t = shell::frontend_log_tail(odd, std::nullopt);
  ASSERT_TRUE(t.ok());
  EXPECT_EQ((*t)["text"], "bad " + kFFFD + " byte\n");
  EXPECT_EQ((*t)["path"], (home.root / ("l" + kFFFD + "gs") / "frontend.log").string());
}

TEST_F(LogTail, ReadFailuresCarryTheIoErrorText) {
  auto missing = tail(std::nullopt);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "frontend_log_unreadable: No such file or directory (os error 2)");

  std::filesystem::create_directories(dir() / "frontend.log");
  auto directory = tail(std::nullopt);
  ASSERT_FALSE(directory.ok());
  EXPECT_EQ(directory.error(), "frontend_log_unreadable: Is a directory (os error 21)");

  auto unresolved = shell::frontend_log_tail(base::err("unknown path: no home"), std::nullopt);
  ASSERT_FALSE(unresolved.ok());
  EXPECT_EQ(unresolved.error(), "unknown path: no home");
}

// A log replaced by a link (to a private file of the same person, say) answers as an
// unreadable log does, whatever the link leads to.
TEST_F(LogTail, ALinkedLogIsNotRead) {
  const auto secret = home.root / "private" / "token";
  write_file(secret, "secret token\n");
  std::filesystem::permissions(secret, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  const std::filesystem::path targets[] = {secret, "/dev/zero", secret.parent_path(), home.root / "none"};
  for (const auto& target : targets) {
    std::filesystem::remove_all(dir());
    std::filesystem::create_directories(dir());
    std::filesystem::create_symlink(target, dir() / "frontend.log");
    auto t = tail(std::nullopt);
    ASSERT_FALSE(t.ok()) << target << ": " << t->dump();
    EXPECT_EQ(t.error(), "frontend_log_unreadable: Too many levels of symbolic links (os error 40)") << target;
  }
}

// What the whole process has read so far (every thread, every read and pread), when
// the kernel keeps the count.
std::optional<std::uint64_t> bytes_read_so_far() {
  std::ifstream io("/proc/self/io");
  std::string key;
  std::uint64_t value = 0;
  while (io >> key >> value) {
    if (key == "rchar:") return value;
  }
  return std::nullopt;
}

// Far more than any answer: what was read is the answer and not the file.
constexpr std::uint64_t kReadSlack = std::uint64_t{1} << 20;

TEST_F(LogTail, ADeviceWithoutEndIsReadOnlyToTheLimit) {
  std::filesystem::create_directories(dir());
  // The log itself a device that never ends (what /dev/zero is).
  if (::mknod((dir() / "frontend.log").c_str(), S_IFCHR | 0600, ::makedev(1, 5)) != 0) {
    GTEST_SKIP() << "cannot make a device node here: " << std::strerror(errno);
  }
  for (std::optional<std::uint64_t> max : {std::optional<std::uint64_t>(), std::optional<std::uint64_t>(1ull << 40),
                                           std::optional<std::uint64_t>(UINT64_MAX)}) {
    const std::uint64_t limit = shell::log_tail_limit(max);
    const auto before = bytes_read_so_far();
    auto t = tail(max);
    const auto after = bytes_read_so_far();
    ASSERT_TRUE(t.ok()) << t.error();
    EXPECT_TRUE((*t)["truncated"].get<bool>());
    // Sizes and a search, not the text itself: a failure must not print megabytes.
    const auto& text = (*t)["text"].get_ref<const std::string&>();
    EXPECT_EQ(text.size(), limit);
    EXPECT_EQ(text.find_first_not_of('\0'), std::string::npos);
    if (before && after) {
      EXPECT_LE(*after - *before, limit + kReadSlack);
    }
  }
}

// A log of gigabytes (a hole, then two lines) with the page asking for everything: only
// the tail is read, and the answer is the last kMaxLogTailBytes at most.
TEST_F(LogTail, AHugeLogIsReadFromItsEndOnly) {
  const std::string end = "x\n1 desktop last line\n";
  const std::uint64_t cap = shell::kMaxLogTailBytes;
  struct Case {
    std::uint64_t length;
    bool truncated;
  } cases[] = {{cap, false}, {cap + 1, true}, {std::uint64_t{2} << 30, true}};
  std::filesystem::create_directories(dir());
  const auto file = dir() / "frontend.log";
  for (const auto& c : cases) {
    {
      sys::unique_fd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
      ASSERT_TRUE(fd.valid());
      ASSERT_EQ(::ftruncate(fd.get(), static_cast<off_t>(c.length - end.size())), 0);
      ASSERT_EQ(::pwrite(fd.get(), end.data(), end.size(), static_cast<off_t>(c.length - end.size())),
                static_cast<ssize_t>(end.size()));
    }
    const auto before = bytes_read_so_far();
    auto t = tail(std::uint64_t{1} << 40);
    const auto after = bytes_read_so_far();
    ASSERT_TRUE(t.ok()) << t.error();
    EXPECT_EQ((*t)["truncated"], c.truncated) << c.length;
    const auto& text = (*t)["text"].get_ref<const std::string&>();
    if (c.truncated) {
      // The kept bytes start in the hole, which has no line feed: the first whole line
      // is the last one.
      EXPECT_EQ(text.size() < 100 ? text : text.substr(text.size() - 100), "1 desktop last line\n") << c.length;
    } else {
      EXPECT_EQ(text.size(), c.length);
      EXPECT_TRUE(text.ends_with(end));
      EXPECT_EQ(text.find_first_not_of('\0'), c.length - end.size());
    }
    if (before && after) {
      EXPECT_LE(*after - *before, cap + kReadSlack) << c.length;
    }
  }
}

class FrontendReady : public ::testing::Test {
 protected:
  TempHome home;
  shell::DesktopUpdateState state;
};

TEST_F(FrontendReady, WritesTheReadyFile) {
  struct Case {
    std::optional<std::string> build;
    std::string content;
  } cases[] = {
      {std::nullopt, "ready\n"},
      {"1.9.8+abc", "1.9.8+abc\n"},
      {"", "\n"},
  };
  const auto file = home.root / "ready";
  write_file(file, "an older and longer content\n");
  home.set("QUORVEX_DESKTOP_READY_FILE", file.string());
  for (const auto& c : cases) {
    auto a = shell::desktop_frontend_ready(state, c.build);
    ASSERT_TRUE(a.ok());
    EXPECT_TRUE(a->is_null());
    EXPECT_EQ(read_file(file), c.content);
  }
  EXPECT_TRUE(state.frontend_ready.load());
}

TEST_F(FrontendReady, FlagIsSetEvenWithoutAUsableReadyFile) {
  auto a = shell::desktop_frontend_ready(state, std::string("b"));
  EXPECT_TRUE(a.ok());
  EXPECT_TRUE(state.frontend_ready.load());
  EXPECT_TRUE(std::filesystem::is_empty(home.root));

  shell::DesktopUpdateState second;
  home.set("QUORVEX_DESKTOP_READY_FILE", (home.root / "no" / "such" / "dir" / "ready").string());
  a = shell::desktop_frontend_ready(second, std::nullopt);
  EXPECT_TRUE(a.ok());
  EXPECT_TRUE(second.frontend_ready.load());
  EXPECT_FALSE(std::filesystem::exists(home.root / "no"));

  shell::DesktopUpdateState third;
  home.set("QUORVEX_DESKTOP_READY_FILE", (home.root / "bad\xFFname").string());
  a = shell::desktop_frontend_ready(third, std::nullopt);
  EXPECT_TRUE(third.frontend_ready.load());
  EXPECT_FALSE(std::filesystem::exists(home.root / "bad\xFFname"));
}

// The three bodies as the application's dispatcher binds them.
class ShellBodies : public ::testing::Test {
 protected:
  static framework::Builder builder(std::shared_ptr<const shell::CommandTable> table) {
    framework::Builder b;
    b.manage<shell::DesktopInstallGate>();
    b.manage<shell::DesktopUpdateState>();
    b.manage<shell::DesktopLifecycleState>();
    test_support::route_page_commands(b, table);
    return b;
  }
  TempHome home;
  std::shared_ptr<const shell::CommandTable> table = test_support::shell_command_table();
  std::unique_ptr<framework::testing::Harness> h =
      std::make_unique<framework::testing::Harness>(builder(table), framework::testing::test_context());
};

TEST_F(ShellBodies, ReportedErrorsComeBackInTheLogTail) {
  auto missing = h->invoke("desktop_frontend_log", "{}");
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(missing.body.rfind("frontend_log_unreadable: ", 0), 0u) << missing.body;

  testing::internal::CaptureStderr();
  auto a = h->invoke("desktop_frontend_error", R"({"error":{"kind":"error","message":"a\nb","detail":"x\ny\nz"}})");
  auto b = h->invoke("desktop_frontend_error", R"({"error":["unhandledrejection","undefined",""]})");
  (void)testing::internal::GetCapturedStderr();
  EXPECT_TRUE(a.ok);
  EXPECT_EQ(a.body, "null");
  EXPECT_EQ(b.body, "null");

  auto t = h->invoke("desktop_frontend_log", R"({"maxBytes":null})");
  ASSERT_TRUE(t.ok) << t.body;
  auto tail = Json::parse(t.body);
  const std::string text = tail["text"];
  EXPECT_NE(text.find(" desktop frontend error a b x | y | z\n"), std::string::npos) << text;
  EXPECT_NE(text.find(" desktop frontend unhandledrejection undefined \n"), std::string::npos) << text;
  EXPECT_EQ(tail["truncated"], false);
  EXPECT_EQ(tail["path"], (*h->handle().path().app_log_dir() / "frontend.log").string());
}

// The tail may read tens of megabytes: it is answered while the main thread is held, by
// a thread that is not the main one.
TEST_F(ShellBodies, TheTailIsReadOffTheMainThread) {
  write_file(*h->handle().path().app_log_dir() / "frontend.log", "1 desktop one\n");
  std::promise<std::thread::id> answered_on;
  auto answered = answered_on.get_future();
  std::string body;
  std::thread::id main_id;
  bool answered_while_held = false;
  h->on_main([&] {
    main_id = std::this_thread::get_id();
    framework::Invocation inv{"desktop_frontend_log", "{}", "main", framework::OriginKind::Local};
    shell::dispatch(table, h->handle(), inv, framework::Responder([&](bool ok, std::string b) {
                      body = ok ? std::move(b) : "rejected: " + b;
                      answered_on.set_value(std::this_thread::get_id());
                    }));
    answered_while_held = answered.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  });
  ASSERT_TRUE(answered_while_held);
  EXPECT_NE(answered.get(), main_id);
  EXPECT_EQ(Json::parse(body)["text"], "1 desktop one\n") << body;
}

TEST_F(ShellBodies, ReadySetsTheManagedFlag) {
  const auto file = home.root / "ready-file";
  home.set("QUORVEX_DESKTOP_READY_FILE", file.string());
  auto& state = h->handle().state<shell::DesktopUpdateState>();
  EXPECT_FALSE(state.frontend_ready.load());
  auto a = h->invoke("desktop_frontend_ready", R"({"build":"web-42"})");
  EXPECT_TRUE(a.ok);
  EXPECT_EQ(a.body, "null");
  EXPECT_TRUE(state.frontend_ready.load(std::memory_order_acquire));
  EXPECT_EQ(read_file(file), "web-42\n");
}

}  // namespace
