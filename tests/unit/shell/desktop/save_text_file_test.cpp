#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <future>
#include <thread>
#include <vector>

#include "harness.hpp"
#include "shell/desktop/save_text_file.hpp"
#include "temp_home.hpp"
#include "text/utf8.hpp"

namespace {

namespace fs = std::filesystem;
using shell::write_text_file;
using test_support::read_file;
using test_support::TempHome;
using test_support::write_file;

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

mode_t current_umask() {
  mode_t m = ::umask(022);
  ::umask(m);
  return m;
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Lets folder permissions bind this thread even when the tests run as root: drops the
// capabilities that override them for the calling thread only, and restores them.
class FolderPermissionsBind {
 public:
  FolderPermissionsBind() {
    header_.version = _LINUX_CAPABILITY_VERSION_3;
    if (::syscall(SYS_capget, &header_, saved_) != 0) return;
    __user_cap_data_struct reduced[2] = {saved_[0], saved_[1]};
    for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER}) reduced[0].effective &= ~(1u << cap);
    active_ = ::syscall(SYS_capset, &header_, reduced) == 0;
  }
  ~FolderPermissionsBind() {
    if (active_) ::syscall(SYS_capset, &header_, saved_);
  }
  FolderPermissionsBind(const FolderPermissionsBind&) = delete;
  FolderPermissionsBind& operator=(const FolderPermissionsBind&) = delete;

 private:
  __user_cap_header_struct header_{};
  __user_cap_data_struct saved_[2]{};
  bool active_ = false;
};

TEST(WriteTextFile, NewFileHoldsExactlyTheBytesWithOrdinaryPermissions) {
  TempHome home;
  for (const std::string& contents :
       {std::string(), std::string("{\"日志\":\"a\\nb\"}\n"), std::string(1 << 20, 'x')}) {
    const fs::path target = home.root / ("new-" + std::to_string(contents.size()) + ".json");
    auto written = write_text_file(target.string(), contents);
    ASSERT_TRUE(written) << written.error();
    EXPECT_EQ(read_file(target), contents);
    EXPECT_EQ(mode_of(target), 0666 & ~current_umask());
  }
  EXPECT_EQ(names_in(home.root).size(), 3u) << "no temporary file stays behind";
}

TEST(WriteTextFile, ReplacingKeepsTheFilesPermissionsAndLeavesNothingElse) {
  TempHome home;
  const fs::path target = home.root / "export.json";
  write_file(target, std::string(5000, 'o'));
  ASSERT_EQ(::chmod(target.c_str(), 0640), 0);
  auto written = write_text_file(target.string(), "short");
  ASSERT_TRUE(written) << written.error();
  EXPECT_EQ(read_file(target), "short");
  EXPECT_EQ(mode_of(target), 0640u);
  EXPECT_EQ(names_in(home.root), std::vector<std::string>{"export.json"});
}

TEST(WriteTextFile, ASymbolicLinkStaysALinkAndItsTargetGetsTheContent) {
  TempHome home;
  const fs::path real = home.root / "real.txt";
  const fs::path link = home.root / "link.txt";
  write_file(real, "old");
  fs::create_symlink(real, link);
  ASSERT_TRUE(write_text_file(link.string(), "new"));
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(read_file(real), "new");
}

TEST(WriteTextFile, AFailedWriteKeepsTheOldContent) {
  TempHome home;
  const fs::path target = home.root / "export.json";
  write_file(target, "what the person had");
  // A file size limit makes the write itself fail part-way, as a full disk would.
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  auto* old_handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = saved;
  small.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto written = write_text_file(target.string(), std::string(64 * 1024, 'n'));
  ::setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, old_handler);

  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), "File too large (os error 27)");
  EXPECT_EQ(read_file(target), "what the person had");
  EXPECT_EQ(names_in(home.root), std::vector<std::string>{"export.json"});
}

TEST(WriteTextFile, AReadOnlyFolderRefusesANewFileButAWritableFileInItIsOverwritten) {
  TempHome home;
  const fs::path dir = home.root / "locked";
  fs::create_directories(dir);
  write_file(dir / "existing.txt", "old");
  ASSERT_EQ(::chmod(dir.c_str(), 0555), 0);
  FolderPermissionsBind bind;

  auto refused = write_text_file((dir / "new.txt").string(), "x");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Permission denied (os error 13)");

  auto in_place = write_text_file((dir / "existing.txt").string(), "replaced");
  EXPECT_TRUE(in_place) << in_place.error();
  EXPECT_EQ(read_file(dir / "existing.txt"), "replaced");
}

// ------------------------------------------------------------------ the suggested name

TEST(SaveDialogName, IsOneFileNameOfTheDialogsFolder) {
  using namespace std::string_literals;
  const std::string a5000(5000, 'a');
  std::string han;  // "中" is three bytes: 255 is no boundary of a run of them
  while (han.size() < 5000) han += "\xE4\xB8\xAD";
  struct Case {
    std::string suggested;
    std::string name;
  } cases[] = {
      {"诊断 导出.json", "诊断 导出.json"},
      {"../../escaped-dotdot.txt", "escaped-dotdot.txt"},
      {"/tmp/x/abs-target.txt", "abs-target.txt"},
      {"~/tilde-target.txt", "tilde-target.txt"},
      {"~root", "_root"},
      {"~x.txt", "_x.txt"},
      {"a~b.txt", "a~b.txt"},
      {"sub/folder/name.json", "name.json"},
      {"folder/", "folder"},
      {"file:///tmp/uri.txt", "uri.txt"},
      {"back\\slash.txt", "back\\slash.txt"},
      {"nul\0inside\0.txt"s, "nul_inside_.txt"},
      {"\0"s, "_"},
      {"", "untitled"},
      {".", "untitled"},
      {"..", "untitled"},
      {"a/..", "untitled"},
      {"/", "untitled"},
      {"...", "..."},
      {".hidden", ".hidden"},
      {a5000 + ".json", std::string(250, 'a') + ".json"},
      {a5000, std::string(255, 'a')},
      {"x." + a5000, "x." + std::string(253, 'a')},  // no extension that long
      {han + ".json", han.substr(0, 249) + ".json"},
      {han, han.substr(0, 255)},
      {"a" + han, "a" + han.substr(0, 252)},
      {std::string(255, 'b'), std::string(255, 'b')},
      {"bad \xFF byte.txt", "bad \xEF\xBF\xBD byte.txt"},
  };
  for (const auto& c : cases) {
    const std::string name = shell::save_dialog_name(c.suggested);
    EXPECT_EQ(name, c.name) << c.suggested.substr(0, 40);
    EXPECT_LE(name.size(), shell::kMaxFileNameBytes);
    EXPECT_TRUE(text::is_valid_utf8(name));
  }
}

// ------------------------------------------------------------------ the command

TEST(DesktopSaveTextFile, CancelAnswersNullAndWritesNothing) {
  TempHome home;
  auto h = desktop_test::start_shell();
  h->backend().fake_dialogs().script(std::optional<std::string>{});
  auto answer = h->invoke("desktop_save_text_file", R"({"defaultName":"诊断 导出.json","contents":"x"})");
  EXPECT_TRUE(answer.ok) << answer.body;
  EXPECT_EQ(answer.body, "null");
  EXPECT_EQ(h->recorder().with_prefix("save_dialog"), std::vector<std::string>{"save_dialog 诊断 导出.json"});
  for (const auto& e : fs::recursive_directory_iterator(home.root)) EXPECT_FALSE(e.is_regular_file()) << e.path();
}

TEST(DesktopSaveTextFile, TheDialogIsGivenAFileNameNotAPath) {
  TempHome home;
  auto h = desktop_test::start_shell();
  h->backend().fake_dialogs().script(std::optional<std::string>{});
  auto answer = h->invoke("desktop_save_text_file", R"({"defaultName":"../../a\u0000b/~/c.txt","contents":"x"})");
  EXPECT_TRUE(answer.ok) << answer.body;
  EXPECT_EQ(h->recorder().with_prefix("save_dialog"), std::vector<std::string>{"save_dialog c.txt"});
}

TEST(DesktopSaveTextFile, WritesTheChosenFileAndAnswersItsPath) {
  TempHome home;
  auto h = desktop_test::start_shell();
  const fs::path target = home.root / "export.json";
  write_file(target, "previous content that is longer");
  h->backend().fake_dialogs().script(std::optional<std::string>(target.string()));
  auto answer = h->invoke("desktop_save_text_file", R"({"defaultName":"export.json","contents":"{}\n"})");
  ASSERT_TRUE(answer.ok) << answer.body;
  EXPECT_EQ(answer.body, framework::Json(target.string()).dump());
  EXPECT_EQ(read_file(target), "{}\n");
}

TEST(DesktopSaveTextFile, FailuresAnswerTheirTexts) {
  TempHome home;
  auto h = desktop_test::start_shell();
  auto& dialogs = h->backend().fake_dialogs();
  const std::string payload = R"({"defaultName":"a.txt","contents":"x"})";

  dialogs.script(base::err("the chosen location is not a local file path"));
  auto not_local = h->invoke("desktop_save_text_file", payload);
  EXPECT_FALSE(not_local.ok);
  EXPECT_EQ(not_local.body, "the chosen location is not a local file path");

  dialogs.script(std::optional<std::string>(home.root.string()));
  auto folder = h->invoke("desktop_save_text_file", payload);
  EXPECT_FALSE(folder.ok);
  EXPECT_EQ(folder.body, "save_failed: Is a directory (os error 21)");

  // No scripted answer: the dialog goes away unanswered, as when the loop ends under it.
  auto gone = h->invoke("desktop_save_text_file", payload);
  EXPECT_FALSE(gone.ok);
  EXPECT_EQ(gone.body, framework::kDialogGoneError);
}

TEST(DesktopSaveTextFile, OpenDialogsHoldNoWorker) {
  TempHome home;
  auto h = desktop_test::start_shell();
  auto& dialogs = h->backend().fake_dialogs();
  dialogs.keep_open();
  // More open dialogs than the runtime has workers, all waiting for the person.
  const unsigned count = 2 * std::max(4u, std::thread::hardware_concurrency()) + 1;
  std::vector<std::future<framework::testing::Answer>> answers;
  for (unsigned i = 0; i < count; ++i) {
    answers.push_back(std::async(std::launch::async, [&h] {
      return h->invoke("desktop_save_text_file", R"({"defaultName":"a.txt","contents":"x"})", "main",
                       framework::OriginKind::Local, std::chrono::minutes(2));
    }));
  }
  ASSERT_TRUE(dialogs.wait_open(count, std::chrono::seconds(60)));
  // A plain task still finds a worker while every dialog is open.
  std::promise<void> plain;
  h->handle().runtime().spawn([&] { plain.set_value(); });
  ASSERT_EQ(plain.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);

  dialogs.answer_open(std::optional<std::string>{});  // the person cancels each
  for (auto& a : answers) {
    auto answer = a.get();
    EXPECT_TRUE(answer.ok) << answer.body;
    EXPECT_EQ(answer.body, "null");
  }
}

}  // namespace
