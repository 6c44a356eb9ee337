/*
 * Tests the cloud session store. save_cloud_connection validates a URL and token, then writes the
 * same JSON text to a session file and then a mirror in the private folder, each through a
 * temporary name. load_cloud_connection reads and validates the session, answers it (or null when
 * absent) and rewrites the mirror. clear_cloud_connection removes the session, and removes the
 * mirror only when it looks like one written by save. tidy_cloud_session_files removes leftover
 * temporaries at start. Later sections plant links, FIFOs, size limits and killed child processes
 * to show that nothing outside the folder is touched and that no partial or stray token copy
 * survives.
 */
#include "shell/credentials/cloud_session.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "private_home.hpp"
#include "shell/maker_config.hpp"
#include "sys/unique_fd.hpp"
#include "wipe_log.hpp"

namespace fs = std::filesystem;
using framework::Json;
using namespace credentials_test;

namespace {

const std::string kEndpoint(shell::maker::kCloudRuntimeEndpoint);

// Pads "v1.a." with 'x' to n bytes, and never below its own 5. token_of_length(4096) is a valid
// token exactly at the limit; 4097 is one byte over.
std::string token_of_length(std::size_t n) {
  std::string t = "v1.a.";
  t.resize(std::max(n, t.size()), 'x');
  return t;
}

// The exact text a save writes: members authMode, token, url, in sorted key order.
std::string session_text(const std::string& token) {
  return R"({"authMode":"owner-password","token":")" + token + R"(","url":")" + kEndpoint + "\"}";
}

class CloudSession : public PrivateHome {
 protected:
  fs::path session_file() const { return private_dir() / "cloud-session.v1.json"; }
  fs::path mirror_file() const { return private_dir() / "agent-cli.json"; }
  base::Result<void> save(std::string url, std::string token) {
    return shell::save_cloud_connection(paths, url, token);
  }
};

}  // namespace

TEST(CloudSessionRules, EndpointIsTheMakersRuntime) {
  // Checks only the endpoint's shape: 39 bytes, an https scheme and port 8443.
  EXPECT_EQ(kEndpoint.size(), 39u);
  EXPECT_EQ(kEndpoint.rfind("https://", 0), 0u);
  EXPECT_EQ(kEndpoint.substr(kEndpoint.size() - 5), ":8443");
}

// Token rules shown here: it must start with the case-sensitive "v1.", contain exactly two dots,
// and be ASCII with no space, tab, newline, vertical tab, form feed or carriage return (DEL
// passes). It may be at most 4096 bytes. The URL must equal the endpoint byte for byte, so case,
// port, scheme, a trailing slash, truncation and a leading space all fail.
TEST(CloudSessionRules, EveryUrlAndTokenRuleAtItsBoundary) {
  std::string upper = kEndpoint;
  // The cast to unsigned char keeps std::toupper defined for every byte.
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
  std::string other_port = kEndpoint.substr(0, kEndpoint.size() - 4) + "8444";
  std::string plain_http = "http://" + kEndpoint.substr(8);
  struct Case {
    std::string url;
    std::string token;
    bool valid;
  };
  const std::vector<Case> cases = {
      {kEndpoint, "v1.abc.def", true},
      {kEndpoint, "v1..", true},  // both parts empty
      {kEndpoint, "v1.a.", true},
      {kEndpoint, ".v1.a", false},
      {kEndpoint, token_of_length(4096), true},
      {kEndpoint, token_of_length(4097), false},
      {kEndpoint, "", false},
      {kEndpoint, "v1", false},
      {kEndpoint, "v1.", false},         // one dot only
      {kEndpoint, "v1.abc", false},      // one dot only
      {kEndpoint, "v1.a.b.c", false},    // three dots
      {kEndpoint, "V1.abc.def", false},  // prefix is case-sensitive
      {kEndpoint, "v2.abc.def", false},
      {kEndpoint, "v1.ab\xc3\xa9.def", false},  // non-ASCII letter
      {kEndpoint, "v1.abc.de\x7f", true},       // DEL is ASCII and no blank
      {kEndpoint, "v1.a b.c", false},
      {kEndpoint, "v1.a\tb.c", false},
      {kEndpoint, "v1.ab.c\n", false},
      {kEndpoint, "v1.a\vb.c", false},
      {kEndpoint, "v1.a\fb.c", false},
      {kEndpoint, "v1.a\rb.c", false},
      {kEndpoint + "/", "v1.a.b", false},
      {upper, "v1.a.b", false},
      {other_port, "v1.a.b", false},
      {plain_http, "v1.a.b", false},
      {kEndpoint.substr(0, 38), "v1.a.b", false},
      {"", "v1.a.b", false},
      {" " + kEndpoint, "v1.a.b", false},
  };
  for (const auto& c : cases) {
    auto r = shell::validate_cloud_session(c.url, c.token);
    EXPECT_EQ(r.ok(), c.valid) << "url=" << c.url << " token=" << c.token.substr(0, 40) << " (" << c.token.size()
                               << " bytes)";
    if (!r.ok()) {
      EXPECT_EQ(r.error(), "cloud_session_invalid");
    }
  }
}

// Save writes identical text to both files at mode 0600 in a 0700 folder. A load then rewrites a
// mirror that was edited, or recreates one that was removed, from the session.
TEST_F(CloudSession, SaveWritesBothFilesAndLoadAnswersAndRefreshesTheMirror) {
  ASSERT_TRUE(save(kEndpoint, "v1.abc.def").ok());
  const std::string text = session_text("v1.abc.def");
  EXPECT_EQ(read_text(session_file()), text);
  EXPECT_EQ(read_text(mirror_file()), text);
  EXPECT_EQ(mode_of(session_file()), 0600u);
  EXPECT_EQ(mode_of(mirror_file()), 0600u);
  EXPECT_EQ(mode_of(private_dir()), 0700u);

  write_text(mirror_file(), "edited by someone");
  auto loaded = shell::load_cloud_connection(paths);
  ASSERT_TRUE(loaded.ok()) << loaded.error();
  EXPECT_EQ(loaded->dump(), text);
  EXPECT_EQ(read_text(mirror_file()), text);

  fs::remove(mirror_file());
  ASSERT_TRUE(shell::load_cloud_connection(paths).ok());
  EXPECT_EQ(read_text(mirror_file()), text);
  EXPECT_EQ(mode_of(mirror_file()), 0600u);
}

// With no session, load answers JSON null and does not even create the private folder.
TEST_F(CloudSession, LoadWithoutSessionAnswersNullAndCreatesNothing) {
  auto loaded = shell::load_cloud_connection(paths);
  ASSERT_TRUE(loaded.ok());
  EXPECT_TRUE(loaded->is_null());
  EXPECT_FALSE(fs::exists(private_dir()));
}

// Unknown members survive a load. The answer and mirror are the re-serialised value, so nested
// keys come out sorted ("z","a" becomes "a","z") and spacing is dropped.
TEST_F(CloudSession, LoadPassesExtraMembersThrough) {
  const std::string stored =
      R"({"url":")" + kEndpoint + R"(", "token":"v1.a.b", "authMode":"other", "extra":[1,{"z":0,"a":1}]})";
  write_text(session_file(), stored);
  auto loaded = shell::load_cloud_connection(paths);
  ASSERT_TRUE(loaded.ok()) << loaded.error();
  EXPECT_EQ((*loaded)["extra"], Json::parse(R"([1,{"a":1,"z":0}])"));
  EXPECT_EQ((*loaded)["authMode"], "other");
  EXPECT_EQ(read_text(mirror_file()), Json::parse(stored).dump());
}

TEST_F(CloudSession, LoadRefusesWhatItCannotUse) {
  struct Case {
    std::string stored;
    const char* error;
  };
  // Each stored text is unusable: not JSON, not an object, a bad URL or token, a missing URL, or
  // trailing bytes after valid JSON such as an embedded NUL.
  const std::vector<Case> cases = {
      {"not json", "cloud_session_invalid"},
      {"", "cloud_session_invalid"},
      {"[]", "cloud_session_invalid"},
      {R"({"url":")" + kEndpoint + R"(/","token":"v1.a.b"})", "cloud_session_invalid"},
      {R"({"url":")" + kEndpoint + R"(","token":"v1.a"})", "cloud_session_invalid"},
      {R"({"url":")" + kEndpoint + R"(","token":7})", "cloud_session_invalid"},
      {R"({"token":"v1.a.b"})", "cloud_session_invalid"},
      {session_text("v1.a.b") + std::string("\0junk", 5), "cloud_session_invalid"},
      {session_text("v1.a.b") + std::string("\n\0", 2), "cloud_session_invalid"},
  };
  for (const auto& c : cases) {
    write_text(session_file(), c.stored);
    write_text(mirror_file(), "mirror");
    auto loaded = shell::load_cloud_connection(paths);
    ASSERT_FALSE(loaded.ok()) << c.stored;
    EXPECT_EQ(loaded.error(), c.error) << c.stored;
    EXPECT_EQ(read_text(session_file()), c.stored);  // not repaired
    EXPECT_EQ(read_text(mirror_file()), "mirror");   // not touched
  }

  fs::remove(session_file());
  // A directory in place of the session cannot be read and is reported as unavailable, not
  // invalid.
  fs::create_directories(session_file());
  auto unreadable = shell::load_cloud_connection(paths);
  ASSERT_FALSE(unreadable.ok());
  EXPECT_EQ(unreadable.error(), "cloud_session_unavailable");

  // A FIFO in place of the session must not stall the main thread.
  fs::remove(session_file());
  // Opening a FIFO for reading could wait for a writer forever; the load must instead answer
  // unavailable at once.
  ASSERT_EQ(::mkfifo(session_file().c_str(), 0600), 0);
  auto fifo = shell::load_cloud_connection(paths);
  ASSERT_FALSE(fifo.ok());
  EXPECT_EQ(fifo.error(), "cloud_session_unavailable");
}

// A mirror that cannot be written fails the load even though the session itself is valid.
TEST_F(CloudSession, LoadReportsAMirrorThatCannotBeWritten) {
  write_text(session_file(), session_text("v1.a.b"));
  fs::create_directories(mirror_file());
  auto loaded = shell::load_cloud_connection(paths);
  ASSERT_FALSE(loaded.ok());
  EXPECT_EQ(loaded.error(), "Is a directory (os error 21)");
}

// Validation comes first and touches nothing. The session is written before the mirror, and a
// failed mirror write does not undo the session.
TEST_F(CloudSession, SaveFailuresKeepTheirOrder) {
  // Invalid: nothing is touched on disk.
  ASSERT_EQ(save(kEndpoint, "v1.a").error(), "cloud_session_invalid");
  EXPECT_FALSE(fs::exists(private_dir()));

  // The session file cannot be written: the mirror is not written either.
  fs::create_directories(session_file());
  ASSERT_EQ(save(kEndpoint, "v1.a.b").error(), "Is a directory (os error 21)");
  EXPECT_FALSE(fs::exists(mirror_file()));
  fs::remove(session_file());

  // The mirror cannot be written: the session file stays written.
  fs::create_directories(mirror_file());
  ASSERT_EQ(save(kEndpoint, "v1.a.b").error(), "Is a directory (os error 21)");
  EXPECT_EQ(read_text(session_file()), session_text("v1.a.b"));
}

TEST_F(CloudSession, SaveReportsADirectoryThatCannotBeMade) {
  write_text(root / "data", "a file where a folder belongs");
  EXPECT_EQ(save(kEndpoint, "v1.a.b").error(), "Not a directory (os error 20)");
}

// Clearing with neither file succeeds. The mirror is removed only when it reads as valid JSON with
// authMode "owner-password"; any other mirror is left as it was, while the session is still
// removed.
TEST_F(CloudSession, ClearRemovesOnlyOurOwnMirror) {
  EXPECT_TRUE(shell::clear_cloud_connection(paths).ok());  // neither file

  ASSERT_TRUE(save(kEndpoint, "v1.a.b").ok());
  ASSERT_TRUE(shell::clear_cloud_connection(paths).ok());
  EXPECT_FALSE(fs::exists(session_file()));
  EXPECT_FALSE(fs::exists(mirror_file()));

  const std::vector<std::string> mirrors = {R"({"authMode":"api-key","token":"x"})",
                                            R"({"token":"x"})",
                                            R"({"authMode":1})",
                                            "[\"owner-password\"]",
                                            "not json",
                                            R"({"authMode":"owner-password"})" + std::string("\0x", 2)};
  for (const std::string& mirror : mirrors) {
    ASSERT_TRUE(save(kEndpoint, "v1.a.b").ok());
    write_text(mirror_file(), mirror);
    ASSERT_TRUE(shell::clear_cloud_connection(paths).ok());
    EXPECT_FALSE(fs::exists(session_file()));
    EXPECT_EQ(read_text(mirror_file()), mirror);
  }
}

TEST_F(CloudSession, ClearThatCannotRemoveTheSessionLeavesTheMirror) {
  // A non-empty directory at the session cannot be removed. Clearing then fails and keeps the
  // mirror, so the session is removed before the mirror.
  fs::create_directories(session_file() / "inside");
  write_text(mirror_file(), session_text("v1.a.b"));
  auto r = shell::clear_cloud_connection(paths);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "cloud_session_clear_failed");
  EXPECT_TRUE(fs::exists(mirror_file()));
}

TEST_F(CloudSession, ResolverFailureIsPassedOn) {
  ::unsetenv("XDG_DATA_HOME");
  ::unsetenv("HOME");
  // With both variables unset the path resolver fails, and each of the three functions answers the
  // resolver's own error text.
  const std::string expected = paths.app_data_dir().error();
  EXPECT_EQ(save(kEndpoint, "v1.a.b").error(), expected);
  EXPECT_EQ(shell::load_cloud_connection(paths).error(), expected);
  EXPECT_EQ(shell::clear_cloud_connection(paths).error(), expected);
}

// ------------------------------------------------------------------------ wiping

TEST_F(CloudSession, TokenArgumentIsWipedOnEveryPath) {
  struct Case {
    std::string url;
    std::string token;
    bool make_unwritable;
  };
  const std::vector<Case> cases = {
      {kEndpoint, token_of_length(200), false},        // saved
      {kEndpoint + "/", token_of_length(200), false},  // refused by validation
      {kEndpoint, token_of_length(4097), false},       // refused by validation
      {kEndpoint, token_of_length(300), true},         // write fails
  };
  for (const auto& c : cases) {
    fs::remove_all(private_dir());
    if (c.make_unwritable) fs::create_directories(session_file());
    WipeLog log;
    std::string token = c.token;
    token.reserve(token.size() + 64);  // spare capacity must be wiped too
    // Address and capacity are taken before the call, because the call empties the string.
    const void* data = token.data();
    const std::size_t capacity = token.capacity();
    (void)shell::save_cloud_connection(paths, c.url, token, log);
    EXPECT_TRUE(token.empty());
    EXPECT_TRUE(log.wiped(data, capacity)) << c.url << " " << c.token.size();
    EXPECT_TRUE(log.all_zero());
  }
}

TEST_F(CloudSession, SerialisedTextAndReadBufferAreWiped) {
  const std::string token = token_of_length(500);
  const std::size_t text_size = session_text(token).size();
  {
    WipeLog log;
    std::string arg = token;
    ASSERT_TRUE(shell::save_cloud_connection(paths, kEndpoint, arg, log).ok());
    // The serialised session text, of exactly text_size bytes, must have been zeroed after use.
    EXPECT_TRUE(log.wiped_used(text_size));  // the serialised session
    EXPECT_TRUE(log.all_zero());
  }
  {
    WipeLog log;
    ASSERT_TRUE(shell::load_cloud_connection(paths, log).ok());
    // The read buffer and the re-serialised text, both of the file's length.
    const auto entries = log.entries();
    EXPECT_GE(
        std::count_if(entries.begin(), entries.end(), [&](const WipeLog::Entry& e) { return e.used == text_size; }), 2);
    EXPECT_TRUE(log.all_zero());
  }
  {
    // Text that fails to parse still holds the token, so its buffer is wiped before the error is
    // answered.
    const std::string broken = "{\"token\":\"" + token + "\"";  // not JSON
    write_text(session_file(), broken);
    WipeLog log;
    EXPECT_EQ(shell::load_cloud_connection(paths, log).error(), "cloud_session_invalid");
    EXPECT_TRUE(log.wiped_used(broken.size()));
    EXPECT_TRUE(log.all_zero());
  }
}

TEST_F(CloudSession, TokenReachesNoOtherFileAndNoStandardError) {
  // A recognisable marker lets the test search stderr and every file under the home. Only the two
  // session files may hold it, even after a refused save.
  const std::string token = "v1.SECRETMARKER-4f1c2a." + std::string(40, 'q');
  ::testing::internal::CaptureStderr();
  std::string arg = token;
  ASSERT_TRUE(shell::save_cloud_connection(paths, kEndpoint, arg).ok());
  ASSERT_TRUE(shell::load_cloud_connection(paths).ok());
  std::string bad = token + " ";
  EXPECT_FALSE(shell::save_cloud_connection(paths, kEndpoint, bad).ok());
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.find("SECRETMARKER"), std::string::npos);

  std::vector<fs::path> holders;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.is_regular_file() && read_text(entry.path()).find("SECRETMARKER") != std::string::npos) {
      holders.push_back(entry.path());
    }
  }
  std::sort(holders.begin(), holders.end());
  EXPECT_EQ(holders, (std::vector<fs::path>{mirror_file(), session_file()}));
}

namespace {

// Every file below `folder`, with its content (links as their targets).
std::map<std::string, std::string> tree(const fs::path& folder) {
  std::map<std::string, std::string> out;
  if (!fs::exists(fs::symlink_status(folder))) return out;
  for (const auto& e : fs::recursive_directory_iterator(folder)) {
    const auto rel = fs::relative(e.path(), folder).string();
    if (e.is_symlink())
      out[rel] = "-> " + fs::read_symlink(e.path()).string();
    else if (e.is_regular_file())
      out[rel] = read_text(e.path());
    else if (e.is_directory())
      out[rel] = "/";
    else
      out[rel] = "special";
  }
  return out;
}

}  // namespace

// Each layout plants a FIFO or a link at one of the paths the save writes, or at the folder
// itself. The save must fail with the listed system error and leave the outside folder unchanged.
// When the trap is at the mirror, the session has already been written as a regular file.
TEST_F(CloudSession, SaveWritesOnlyRegularFilesInARealPrivateFolder) {
  const fs::path outside = root / "outside";
  const fs::path folder = private_dir();
  const fs::path session = session_file();
  const fs::path mirror = mirror_file();
  const std::string fifo_error = "Invalid argument (os error 22)";
  const std::string link_error = "Too many levels of symbolic links (os error 40)";
  struct Case {
    const char* layout;
    std::function<void()> plant;
    std::string error;
    bool session_written;  // the session file is written before the mirror
  };
  std::optional<sys::unique_fd> reader;
  const Case cases[] = {
      {"FIFO at the session", [&] { ASSERT_EQ(::mkfifo(session.c_str(), 0600), 0); }, fifo_error, false},
      {"FIFO at the mirror", [&] { ASSERT_EQ(::mkfifo(mirror.c_str(), 0600), 0); }, fifo_error, true},
      {"FIFO with a reader at the session",
       [&] {
         ASSERT_EQ(::mkfifo(session.c_str(), 0600), 0);
         // A reader held open on the FIFO does not change the answer; reset() closes it after each
         // case.
         reader.emplace(::open(session.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
       },
       fifo_error, false},
      {"link at the session", [&] { fs::create_symlink(outside / "kept", session); }, link_error, false},
      {"dangling link at the mirror", [&] { fs::create_symlink(outside / "absent", mirror); }, link_error, true},
      {"link to a device at the session", [&] { fs::create_symlink("/dev/null", session); }, link_error, false},
      {"link at the folder",
       [&] {
         fs::remove(folder);
         fs::create_directory_symlink(outside, folder);
       },
       "Not a directory (os error 20)", false},
      {"dangling link at the folder",
       [&] {
         fs::remove(folder);
         fs::create_directory_symlink(outside / "absent", folder);
       },
       "File exists (os error 17)", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.layout);
    fs::remove_all(data_dir());
    fs::remove_all(outside);
    fs::create_directories(private_dir());
    write_text(outside / "kept", "theirs");
    c.plant();
    const auto before = tree(outside);
    const auto r = save(kEndpoint, "v1.a.b");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.error);
    EXPECT_EQ(tree(outside), before);  // nothing written outside the private folder
    EXPECT_EQ(fs::is_regular_file(fs::symlink_status(session_file())), c.session_written);
    reader.reset();
  }
}

// An existing folder at 0755 and file at 0644 are narrowed to 0700 and 0600. A longer old text is
// replaced wholly, not overwritten in part.
TEST_F(CloudSession, SaveNarrowsWhatItWritesAndRefusesAForeignFolder) {
  fs::create_directories(private_dir());
  ::chmod(private_dir().c_str(), 0755);
  write_text(session_file(), "old and longer than the new session text, which must replace it all");
  ::chmod(session_file().c_str(), 0644);
  ASSERT_TRUE(save(kEndpoint, "v1.a.b").ok());
  EXPECT_EQ(mode_of(private_dir()), 0700u);
  EXPECT_EQ(mode_of(session_file()), 0600u);
  EXPECT_EQ(mode_of(mirror_file()), 0600u);
  EXPECT_EQ(read_text(session_file()), session_text("v1.a.b"));

  // Only a superuser can hand the folder to someone else.
  if (::chown(private_dir().c_str(), 65534, 65534) != 0) GTEST_SKIP() << "cannot change the folder's owner";
  fs::remove(session_file());
  const auto r = save(kEndpoint, "v1.c.d");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Operation not permitted (os error 1)");
  EXPECT_FALSE(fs::exists(session_file()));
}

// ------------------------------------------------------------ whole replacement

namespace {

// While it lives, no file may grow past `bytes`: a write beyond fails part-way, as on a
// full disk (EFBIG; the signal that would end the process is ignored meanwhile).
class FileSizeLimit {
 public:
  // Lowers only the soft file-size limit. With SIGXFSZ ignored meanwhile, a write past `bytes`
  // fails with EFBIG instead of ending the process. The destructor restores both the limit and the
  // handler, and copying is deleted so that restore happens once.
  explicit FileSizeLimit(rlim_t bytes) {
    EXPECT_EQ(::getrlimit(RLIMIT_FSIZE, &saved_), 0);
    previous_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit = saved_;
    limit.rlim_cur = bytes;
    EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    std::signal(SIGXFSZ, previous_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit saved_{};
  void (*previous_)(int) = SIG_DFL;
};

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

const std::vector<std::string> kBothFiles = {"agent-cli.json", "cloud-session.v1.json"};

}  // namespace

TEST_F(CloudSession, WriteFailingPartWayKeepsWhatWasStored) {
  const std::string stored = session_text("v1.old.session");
  // A 4000-byte token makes the session text longer than the 512-byte limit, so the new write must
  // fail part-way.
  const std::string longer = token_of_length(4000);
  ASSERT_GT(session_text(longer).size(), 512u);
  ASSERT_TRUE(save(kEndpoint, "v1.old.session").ok());
  {
    FileSizeLimit limit(512);
    EXPECT_EQ(save(kEndpoint, longer).error(), "File too large (os error 27)");
  }
  EXPECT_EQ(read_text(session_file()), stored);
  EXPECT_EQ(read_text(mirror_file()), stored);
  // Only the two final names remain, so the partly written temporary was removed and the old files
  // were never opened for writing.
  EXPECT_EQ(names_in(private_dir()), kBothFiles);  // no temporary left
  auto loaded = shell::load_cloud_connection(paths);
  ASSERT_TRUE(loaded.ok()) << loaded.error();
  EXPECT_EQ((*loaded)["token"], "v1.old.session");

  // The mirror a load writes fails the same way: the one in place stays whole.
  write_text(session_file(), session_text(longer));
  write_text(mirror_file(), "another tool's mirror");
  {
    FileSizeLimit limit(512);
    // The mirror a load writes goes through the same temporary path: the other tool's mirror stays
    // intact and nothing is left over.
    EXPECT_EQ(shell::load_cloud_connection(paths).error(), "File too large (os error 27)");
  }
  EXPECT_EQ(read_text(mirror_file()), "another tool's mirror");
  EXPECT_EQ(names_in(private_dir()), kBothFiles);
}

TEST_F(CloudSession, ReaderSeesOneWholeSessionOrTheOtherNeverAPart) {
  const std::string small = "v1.a.b";
  const std::string large = token_of_length(4096);
  const std::set<std::string> whole = {session_text(small), session_text(large)};
  ASSERT_TRUE(save(kEndpoint, small).ok());

  std::atomic<bool> done{false};
  // Alternates a 4096-byte token (even i) with the small one, 100 saves in all. The last, i = 99,
  // is odd, so the small session is what remains.
  std::thread writer([&] {
    for (int i = 0; i < 100; ++i) {
      std::string token = i % 2 == 0 ? large : small;
      if (!shell::save_cloud_connection(paths, kEndpoint, token).ok()) break;
    }
    done = true;
  });
  // Another program reading the files by name, as a command-line tool does.
  std::optional<std::string> seen_part;
  while (!done && !seen_part) {
    // Reads both files by name in a loop and records any text that is neither whole session.
    for (const fs::path& file : {session_file(), mirror_file()}) {
      std::string text = read_text(file);
      if (!whole.contains(text)) seen_part = file.filename().string() + ": " + std::to_string(text.size()) + " bytes";
    }
  }
  writer.join();
  EXPECT_EQ(seen_part, std::nullopt);
  EXPECT_EQ(read_text(session_file()), session_text(small));  // the writer finished
  EXPECT_EQ(names_in(private_dir()), kBothFiles);
}

// A link at the session makes the load unavailable, and clearing removes the link itself. With a
// link at the mirror, the load fails with ELOOP and copies no token. Clearing then removes the
// real session and leaves the link, which is not a mirror of ours. Nothing outside is read or
// deleted in either case.
TEST_F(CloudSession, LoadAndClearNeverFollowALink) {
  const fs::path outside = root / "outside";
  const std::string theirs = session_text("v1.outside.token");
  struct Case {
    const char* layout;
    std::function<void()> plant;
    std::string load_error;
    std::vector<std::string> left_after_clear;  // in the private folder
  };
  const Case cases[] = {
      {"link at the session",
       [&] { fs::create_symlink(outside / "cloud-session.v1.json", session_file()); },
       "cloud_session_unavailable",
       {}},
      {"link at the mirror, a real session",
       [&] {
         write_text(session_file(), session_text("v1.a.b"));
         fs::create_symlink(outside / "agent-cli.json", mirror_file());
       },
       "Too many levels of symbolic links (os error 40)",
       {"agent-cli.json"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.layout);
    fs::remove_all(data_dir());
    fs::remove_all(outside);
    fs::create_directories(private_dir());
    write_text(outside / "cloud-session.v1.json", theirs);
    write_text(outside / "agent-cli.json", theirs);
    c.plant();
    const auto before = tree(outside);

    auto loaded = shell::load_cloud_connection(paths);
    ASSERT_FALSE(loaded.ok());
    EXPECT_EQ(loaded.error(), c.load_error);
    EXPECT_FALSE(fs::is_regular_file(fs::symlink_status(mirror_file())));  // no token copied
    EXPECT_EQ(tree(outside), before);

    auto cleared = shell::clear_cloud_connection(paths);
    EXPECT_TRUE(cleared.ok()) << cleared.error();
    EXPECT_EQ(names_in(private_dir()), c.left_after_clear);
    EXPECT_EQ(tree(outside), before);  // nothing outside read into the folder or deleted
  }
}

// The page compares the answers with the commands' codes; the system's reason is for
// whoever reads standard error.
TEST_F(CloudSession, PrivateFolderThatFailsTheChecksAnswersTheCommandsCodes) {
  const fs::path outside = root / "outside";
  const std::string theirs = session_text("v1.outside.token");
  const std::string not_a_folder = "Not a directory (os error 20)";
  // Becomes false only when chown is refused; that case is then skipped.
  bool planted = true;
  struct Case {
    const char* layout;
    std::function<void()> plant;  // in the data folder, where the private folder is not yet
    std::string reason;
  };
  const Case cases[] = {
      {"link at the folder", [&] { fs::create_directory_symlink(outside, private_dir()); }, not_a_folder},
      {"dangling link at the folder", [&] { fs::create_directory_symlink(outside / "absent", private_dir()); },
       not_a_folder},
      {"a file at the folder", [&] { write_text(private_dir(), theirs); }, not_a_folder},
      {"a file where a parent folder belongs",
       [&] {
         fs::remove_all(data_dir());
         write_text(data_dir(), theirs);
       },
       not_a_folder},
      {"folder of another user",
       [&] {
         write_text(session_file(), theirs);
         write_text(mirror_file(), theirs);
         // Only a superuser can hand the folder to someone else.
         planted = ::chown(private_dir().c_str(), 65534, 65534) == 0;
       },
       "Operation not permitted (os error 1)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.layout);
    fs::remove_all(data_dir());
    fs::remove_all(outside);
    fs::create_directories(data_dir());
    write_text(outside / "cloud-session.v1.json", theirs);
    write_text(outside / "agent-cli.json", theirs);
    c.plant();
    if (!planted) continue;
    // The whole home is snapshotted, so any read-through into a mirror or any removal shows up as
    // a difference.
    const auto before = tree(root);

    ::testing::internal::CaptureStderr();
    auto loaded = shell::load_cloud_connection(paths);
    const std::string load_said = ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(loaded.ok());
    EXPECT_EQ(loaded.error(), "cloud_session_unavailable");
    EXPECT_NE(load_said.find(c.reason), std::string::npos) << load_said;

    ::testing::internal::CaptureStderr();
    auto cleared = shell::clear_cloud_connection(paths);
    const std::string clear_said = ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(cleared.ok());
    EXPECT_EQ(cleared.error(), "cloud_session_clear_failed");
    EXPECT_NE(clear_said.find(c.reason), std::string::npos) << clear_said;

    EXPECT_EQ(tree(root), before);  // nothing read into a mirror, nothing removed
  }
}

// ------------------------------------------------- what an interrupted write leaves

namespace {

// Runs `write` in a child process that the system ends the moment a file it writes
// grows past `limit` bytes (SIGXFSZ): nothing of the child runs after that, exactly as
// if it had been killed there, so its temporary file stays with the bytes written so far.
void run_killed_part_way(const std::function<void()>& write, rlim_t limit) {
  // In the child, core dumps are turned off, SIGXFSZ gets its default action, and both limits are
  // set to `limit`. Growing a file past it then kills the child at once. _exit skips the exit
  // handlers the child inherited from the test process. The parent requires death by SIGXFSZ.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    (void)::prctl(PR_SET_DUMPABLE, 0);  // no core file
    const rlimit no_core{0, 0};
    (void)::setrlimit(RLIMIT_CORE, &no_core);
    (void)std::signal(SIGXFSZ, SIG_DFL);
    const rlimit size{limit, limit};
    (void)::setrlimit(RLIMIT_FSIZE, &size);
    write();
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the write finished, status " << status;
  ASSERT_EQ(WTERMSIG(status), SIGXFSZ);
}

// The files in `folder` whose content holds `marker`.
std::vector<std::string> holders_of(const fs::path& folder, const std::string& marker) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) {
    // symlink_status keeps links out, so only regular files in the folder are read.
    if (fs::is_regular_file(fs::symlink_status(e.path())) && read_text(e.path()).find(marker) != std::string::npos) {
      out.push_back(e.path().filename().string());
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

// What comes after an interrupted write: a sign-out, a new save, or the next start.
enum class Then { Clear, Save, Start };

std::string text_of(Then then) {
  switch (then) {
    case Then::Clear: return "clear";
    case Then::Save: return "save";
    case Then::Start: return "start";
  }
  return {};
}

}  // namespace

// Save and load writes are each killed part-way, then followed by a clear, a new save or the
// start-up tidy. No file may still hold the marker, except that after a killed load the session it
// read from is kept.
TEST_F(CloudSession, TokenCopyOfAKilledWriteIsGoneAfterClearSaveOrStart) {
  const std::string token = "v1.SECRETMARKER-9d2e71." + std::string(200, 'q');
  const std::string marker = "SECRETMARKER";
  // Past the members before the token and the marker, far short of the whole text.
  const rlim_t limit = 64;
  // Worked numbers: the session text before the token is 38 bytes, so the marker starts at 41
  // after "v1." and ends at 53, below the 64-byte limit.
  ASSERT_LT(session_text(token).find(marker) + marker.size(), limit);

  enum class Writer { Save, Load };
  for (Writer writer : {Writer::Save, Writer::Load}) {
    for (Then then : {Then::Clear, Then::Save, Then::Start}) {
      SCOPED_TRACE(std::string(writer == Writer::Save ? "save" : "load") + " killed, then " + text_of(then));
      fs::remove_all(data_dir());
      fs::create_directories(private_dir());
      if (writer == Writer::Save) {
        run_killed_part_way([&] { (void)save(kEndpoint, token); }, limit);
      } else {
        // A load writes only the mirror.
        write_text(session_file(), session_text(token));
        run_killed_part_way([&] { (void)shell::load_cloud_connection(paths); }, limit);
      }
      // A killed save leaves a session temporary; a killed load, which writes only the mirror,
      // leaves a mirror temporary.
      const std::string leftover = writer == Writer::Save ? ".cloud-session.v1.json.tmp-" : ".agent-cli.json.tmp-";
      const auto holders = holders_of(private_dir(), marker);
      const auto is_leftover = [&](const std::string& n) { return n.starts_with(leftover); };
      ASSERT_TRUE(std::any_of(holders.begin(), holders.end(), is_leftover)) << "the killed write left no copy";

      std::vector<std::string> expected;
      switch (then) {
        case Then::Clear: ASSERT_TRUE(shell::clear_cloud_connection(paths).ok()); break;
        case Then::Save: ASSERT_TRUE(save(kEndpoint, "v1.another.session").ok()); break;
        case Then::Start:
          shell::tidy_cloud_session_files(paths);
          // The session a load was refreshing the mirror from is still the session.
          if (writer == Writer::Load) expected = {"cloud-session.v1.json"};
          break;
      }
      EXPECT_EQ(holders_of(private_dir(), marker), expected);
    }
  }
}

// Only names of the form "." + session or mirror name + ".tmp-" + digits + "-" + digits, with
// nothing after, are removed. A link with such a name is removed as a link, leaving its target
// intact. A folder with such a name is kept along with its contents, and after a save both final
// files are present too.
TEST_F(CloudSession, OnlyTheShellsOwnTemporaryNamesAreRemoved) {
  const fs::path outside = root / "outside";
  const std::vector<std::string> ours = {
      ".cloud-session.v1.json.tmp-123-0",
      ".agent-cli.json.tmp-4-17",
  };
  const std::vector<std::string> not_ours = {
      ".agent-device.json.tmp-1-1",     // never written through a temporary name
      "cloud-session.v1.json.tmp-1-1",  // no leading dot
      ".cloud-session.v1.json.tmp-1",   // no count
      ".cloud-session.v1.json.tmp-1-",  // empty count
      ".cloud-session.v1.json.tmp--1",  // empty process id
      ".cloud-session.v1.json.tmp-x-2",
      ".cloud-session.v1.json.tmp-1-2.bak",
      ".cloud-session.v1.json.tmp-1-2-3",
      ".agent-cli.json.tmp-1-1x",
      ".other.json.tmp-1-1",
      "notes.txt",
  };
  const std::string link = ".cloud-session.v1.json.tmp-9-9";  // removed as a link
  const std::string folder = ".agent-cli.json.tmp-5-5";       // a folder is none of ours
  for (Then then : {Then::Clear, Then::Save, Then::Start}) {
    SCOPED_TRACE(text_of(then));
    fs::remove_all(data_dir());
    fs::remove_all(outside);
    fs::create_directories(private_dir());
    write_text(outside / "kept", "theirs");
    for (const auto& name : ours) write_text(private_dir() / name, session_text("v1.left.over"));
    for (const auto& name : not_ours) write_text(private_dir() / name, "not ours");
    fs::create_symlink(outside / "kept", private_dir() / link);
    write_text(private_dir() / folder / "inside", "not ours");

    std::vector<std::string> expected = not_ours;
    expected.push_back(folder);
    switch (then) {
      case Then::Clear: ASSERT_TRUE(shell::clear_cloud_connection(paths).ok()); break;
      case Then::Save:
        ASSERT_TRUE(save(kEndpoint, "v1.a.b").ok());
        expected.insert(expected.end(), kBothFiles.begin(), kBothFiles.end());
        break;
      case Then::Start: shell::tidy_cloud_session_files(paths); break;
    }
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names_in(private_dir()), expected);
    EXPECT_EQ(read_text(outside / "kept"), "theirs");
    EXPECT_EQ(read_text(private_dir() / folder / "inside"), "not ours");
  }
}
