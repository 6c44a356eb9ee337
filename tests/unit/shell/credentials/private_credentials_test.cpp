/*
 * Tests the private credential store: resolving its directory without creating it, creating the
 * directory as 0700 and files as 0600 and narrowing them again when widened, and the device
 * identity in agent-device.json. The identity is created once from random bytes as 32 lowercase
 * hex digits and afterward only read and validated, never rewritten. Cases cover malformed stored
 * identities, FIFOs, oversized files, symlinks, missing randomness, a creator that loses the race,
 * and threads creating at once. Errors are either system messages of the form "text (os error N)"
 * or fixed identity messages. TestEntropy supplies randomness, plus a hook that lets a test act
 * between the existence check and the exclusive create.
 */
#include "shell/credentials/private_credentials.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <barrier>
#include <fstream>
#include <functional>
#include <regex>
#include <thread>

#include "private_home.hpp"

namespace fs = std::filesystem;
using namespace credentials_test;

namespace {

// Uses PrivateHome's paths, root and file helpers unchanged.
class PrivateStore : public PrivateHome {};

// Random bytes that are all 0xab, after what the test does first, or none at all.
class TestEntropy final : public shell::EntropySource {
 public:
  // The defaults give working randomness and no hook.
  explicit TestEntropy(bool available = true, std::function<void()> first = {})
      : available_(available), first_(std::move(first)) {}
  // The bytes are filled even when unavailable, so only the return value signals failure. The hook
  // runs before anything else. With 16 bytes of 0xab, hex_lower gives "ab" sixteen times, the 32
  // digits the retry test expects.
  bool fill(std::span<std::uint8_t> out) const override {
    if (first_) first_();
    std::fill(out.begin(), out.end(), std::uint8_t{0xab});
    return available_;
  }

 private:
  bool available_;
  std::function<void()> first_;
};

}  // namespace

// Resolution returns private_dir() without touching disk. The first identity is written as compact
// JSON with mode 0600, and a second call returns the same id instead of making a new one.
TEST_F(PrivateStore, FirstIdentityCreatesPrivateFilesWithNarrowModes) {
  ::umask(0);  // the modes must not come from the umask
  auto dir = shell::private_credentials_dir(paths);
  ASSERT_TRUE(dir.ok()) << dir.error();
  EXPECT_EQ(*dir, private_dir());
  EXPECT_FALSE(fs::exists(*dir));  // resolving creates nothing

  ASSERT_TRUE(shell::ensure_private_dir(*dir).ok());
  EXPECT_EQ(mode_of(*dir), 0700u);
  auto id = shell::ensure_device_identity(*dir);
  ASSERT_TRUE(id.ok()) << id.error();
  EXPECT_TRUE(std::regex_match(*id, std::regex("[0-9a-f]{32}")));
  const fs::path file = *dir / "agent-device.json";
  EXPECT_EQ(read_text(file), "{\"deviceId\":\"" + *id + "\"}");
  EXPECT_EQ(mode_of(file), 0600u);

  auto again = shell::ensure_device_identity(*dir);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, *id);
}

// After a chmod to 0755, ensuring again narrows only the private folder. Rewriting an existing
// file restores 0600.
TEST_F(PrivateStore, WidenedModesAreNarrowedAgain) {
  ASSERT_TRUE(shell::ensure_private_dir(private_dir()).ok());
  ::chmod(private_dir().c_str(), 0755);
  ASSERT_TRUE(shell::ensure_private_dir(private_dir()).ok());
  EXPECT_EQ(mode_of(private_dir()), 0700u);
  EXPECT_EQ(mode_of(data_dir()), 0755u);  // parents keep theirs

  const fs::path file = private_dir() / "cloud-session.v1.json";
  ASSERT_TRUE(shell::write_private_file(file, std::string_view("one"), false).ok());
  ::chmod(file.c_str(), 0644);
  ASSERT_TRUE(shell::write_private_file(file, std::string_view("two"), false).ok());
  EXPECT_EQ(mode_of(file), 0600u);
}

// With the last argument false, the file is replaced and truncated: no tail of the longer text
// survives. With true, an existing file is refused with errno 17's message and its content is
// kept.
TEST_F(PrivateStore, WriteReplacesOrRefusesExistingFile) {
  ASSERT_TRUE(shell::ensure_private_dir(private_dir()).ok());
  const fs::path file = private_dir() / "x.json";
  ASSERT_TRUE(shell::write_private_file(file, std::string_view("a much longer first text"), false).ok());
  ASSERT_TRUE(shell::write_private_file(file, std::string_view("short"), false).ok());
  EXPECT_EQ(read_text(file), "short");

  auto refused = shell::write_private_file(file, std::string_view("other"), true);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "File exists (os error 17)");
  EXPECT_EQ(read_text(file), "short");
}

// A regular file at root/data blocks the folder's creation, and the system error is returned with
// its number.
TEST_F(PrivateStore, EnsureReportsTheSystemError) {
  write_text(root / "data", "a file where a folder belongs");
  auto r = shell::ensure_private_dir(private_dir());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Not a directory (os error 20)");
}

// Without XDG_DATA_HOME and HOME the resolver finds no app data folder, and its own error is
// returned unchanged.
TEST_F(PrivateStore, ResolverFailureIsPassedOn) {
  ::unsetenv("XDG_DATA_HOME");
  ::unsetenv("HOME");
  auto dir = shell::private_credentials_dir(paths);
  ASSERT_FALSE(dir.ok());
  EXPECT_EQ(dir.error(), framework::PathResolver(kIdentifier).app_data_dir().error());
}

// Each byte becomes two lowercase digits with the leading zero kept (0x0f gives "0f"), and empty
// input gives an empty string.
TEST(HexLower, FormatsEveryByteAsTwoDigits) {
  struct Case {
    std::vector<std::uint8_t> in;
    const char* out;
  };
  for (const auto& c :
       std::vector<Case>{{{}, ""}, {{0x0f}, "0f"}, {{0xa0}, "a0"}, {{0x00, 0xff, 0x10, 0x9c}, "00ff109c"}}) {
    EXPECT_EQ(shell::hex_lower(c.in), c.out);
  }
}

// Uppercase hex, extra keys and whitespace are accepted, and the id is returned as stored, not
// lowercased. Each of these is rejected with the same message: 31 or 33 digits, a 'g', a number, a
// missing key, an array, empty text, non-JSON, and bytes after an embedded NUL.
TEST_F(PrivateStore, StoredIdentityIsValidatedAndNeverRewritten) {
  ASSERT_TRUE(shell::ensure_private_dir(private_dir()).ok());
  const fs::path file = private_dir() / "agent-device.json";
  const std::string hex32 = "0123456789abcdef0123456789abcdef";
  struct Case {
    std::string text;
    const char* answer;  // nullptr: the stored id is answered as is
  };
  const std::vector<Case> cases = {
      {R"({"deviceId":"0123456789ABCDEF0123456789abcdef"})", nullptr},
      {R"({ "other": 1, "deviceId": ")" + hex32 + "\" }\n", nullptr},
      {R"({"deviceId":")" + hex32.substr(1) + "\"}", "设备标识无效"},
      {R"({"deviceId":")" + hex32 + "0\"}", "设备标识无效"},
      {R"({"deviceId":"0123456789abcdeg0123456789abcdef"})", "设备标识无效"},
      {R"({"deviceId":12345})", "设备标识无效"},
      {R"({"id":")" + hex32 + "\"}", "设备标识无效"},
      {"[\"" + hex32 + "\"]", "设备标识无效"},
      {"", "设备标识无效"},
      {"not json", "设备标识无效"},
      {R"({"deviceId":")" + hex32 + "\"}" + std::string("\0{}", 3), "设备标识无效"},
  };
  for (const auto& c : cases) {
    write_text(file, c.text);
    auto id = shell::ensure_device_identity(private_dir());
    if (c.answer == nullptr) {
      ASSERT_TRUE(id.ok()) << c.text << ": " << id.error();
      EXPECT_EQ(*id, framework::Json::parse(c.text)["deviceId"].get<std::string>());
    } else {
      ASSERT_FALSE(id.ok()) << c.text;
      EXPECT_EQ(id.error(), c.answer) << c.text;
    }
    // Whatever the outcome, the file keeps exactly the written text, so validation never repairs
    // or regenerates it.
    EXPECT_EQ(read_text(file), c.text);
  }
}

// A folder at the identity path gives the unavailable message, which is distinct from the invalid
// one.
TEST_F(PrivateStore, IdentityPathThatIsADirectoryIsUnavailable) {
  fs::create_directories(private_dir() / "agent-device.json");
  auto id = shell::ensure_device_identity(private_dir());
  ASSERT_FALSE(id.ok());
  EXPECT_EQ(id.error(), "设备标识不可用");
}

TEST_F(PrivateStore, IdentityThatIsNotAPlainSmallFileIsUnavailable) {
  ASSERT_TRUE(shell::ensure_private_dir(private_dir()).ok());
  const auto file = private_dir() / "agent-device.json";
  // A FIFO nobody writes to must not stall the caller.
  ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
  auto fifo = shell::ensure_device_identity(private_dir());
  ASSERT_FALSE(fifo.ok());
  EXPECT_EQ(fifo.error(), "设备标识不可用");
  fs::remove(file);
  {
    std::ofstream big(file, std::ios::binary);
    // The padding alone is kMaxPrivateFileSize bytes, so with the JSON around it the file exceeds
    // the limit even though its deviceId is valid.
    big << R"({"deviceId":"0123456789abcdef0123456789abcdef","pad":")" << std::string(shell::kMaxPrivateFileSize, 'x')
        << "\"}";
  }
  auto huge = shell::ensure_device_identity(private_dir());
  ASSERT_FALSE(huge.ok());
  EXPECT_EQ(huge.error(), "设备标识不可用");
}

// When randomness fails, no file is left behind and a distinct creation message is returned. A
// later call with working randomness succeeds, so the failure is not remembered.
TEST_F(PrivateStore, MissingRandomnessCreatesNothingAndIsRetried) {
  ASSERT_TRUE(shell::ensure_private_dir(private_dir()).ok());
  auto failed = shell::ensure_device_identity(private_dir(), TestEntropy(false));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "无法创建设备标识");
  EXPECT_FALSE(fs::exists(private_dir() / "agent-device.json"));

  auto created = shell::ensure_device_identity(private_dir(), TestEntropy());
  ASSERT_TRUE(created.ok());
  EXPECT_EQ(*created, "abababababababababababababababab");
}

// Without the folder, the exclusive create's system error is returned rather than a fixed identity
// message.
TEST_F(PrivateStore, FailedCreationWithoutAFileReportsTheWriteError) {
  // The caller did not ensure the directory: the exclusive create finds no folder.
  auto id = shell::ensure_device_identity(private_dir());
  ASSERT_FALSE(id.ok());
  EXPECT_EQ(id.error(), "No such file or directory (os error 2)");
}

TEST_F(PrivateStore, CreatorThatLosesTheRaceAnswersTheWinnersIdentity) {
  ASSERT_TRUE(shell::ensure_private_dir(private_dir()).ok());
  const fs::path file = private_dir() / "agent-device.json";
  const std::string winner = R"({"deviceId":"ffffffffffffffffffffffffffffffff"})";
  // Another process creates the file between our metadata check and our create.
  auto id = shell::ensure_device_identity(private_dir(), TestEntropy(true, [&] { write_text(file, winner); }));
  ASSERT_TRUE(id.ok()) << id.error();
  EXPECT_EQ(*id, std::string(32, 'f'));
  EXPECT_EQ(read_text(file), winner);
}

// Each round uses a fresh folder, and the barrier releases four threads together. All must answer
// one id, and the file must hold it, so exactly one create wins. Twenty rounds vary the
// interleavings.
TEST_F(PrivateStore, ConcurrentCreatorsAgreeOnOneIdentity) {
  for (int round = 0; round < 20; ++round) {
    const fs::path dir = root / ("round" + std::to_string(round));
    ASSERT_TRUE(shell::ensure_private_dir(dir).ok());
    constexpr int kThreads = 4;
    std::barrier start(kThreads);
    std::vector<std::string> ids(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        start.arrive_and_wait();
        auto id = shell::ensure_device_identity(dir);
        // Errors are stored as text, so a failing thread shows up as a mismatch in the check
        // below.
        ids[t] = id.ok() ? *id : "error: " + id.error();
      });
    }
    for (auto& th : threads) th.join();
    for (const auto& id : ids) EXPECT_EQ(id, ids[0]) << "round " << round;
    EXPECT_EQ(read_text(dir / "agent-device.json"), "{\"deviceId\":\"" + ids[0] + "\"}");
  }
}

TEST_F(PrivateStore, IdentityIsNeverReadThroughALink) {
  const fs::path outside = root / "outside";
  const fs::path file = private_dir() / "agent-device.json";
  struct Case {
    const char* layout;
    std::function<void()> plant;
    const char* error;
  };
  // Links at the file give the unavailable message. A link in place of the private folder fails as
  // not a directory.
  const Case cases[] = {
      {"link to another identity", [&] { fs::create_symlink(outside / "agent-device.json", file); }, "设备标识不可用"},
      {"dangling link", [&] { fs::create_symlink(outside / "absent", file); }, "设备标识不可用"},
      {"link at the folder",
       [&] {
         fs::remove(private_dir());
         fs::create_directory_symlink(outside, private_dir());
       },
       "Not a directory (os error 20)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.layout);
    // Rebuilt for every case, so one case's links cannot affect the next.
    fs::remove_all(data_dir());
    fs::remove_all(outside);
    ASSERT_TRUE(shell::ensure_private_dir(private_dir()).ok());
    write_text(outside / "agent-device.json", R"({"deviceId":"0123456789abcdef0123456789abcdef"})");
    c.plant();
    auto id = shell::ensure_device_identity(private_dir());
    ASSERT_FALSE(id.ok()) << *id;
    EXPECT_EQ(id.error(), c.error);
    EXPECT_FALSE(fs::exists(outside / "absent"));  // nothing created through the link
    // The identity outside must be neither rewritten nor replaced through the link.
    EXPECT_EQ(read_text(outside / "agent-device.json"), R"({"deviceId":"0123456789abcdef0123456789abcdef"})");
  }
}

// A stored identity with mode 0666 is accepted and its mode narrowed to 0600, while its content
// stays unchanged.
TEST_F(PrivateStore, IdentityLeftOpenByAnOlderCopyIsNarrowed) {
  ASSERT_TRUE(shell::ensure_private_dir(private_dir()).ok());
  const fs::path file = private_dir() / "agent-device.json";
  const std::string stored = R"({"deviceId":"0123456789abcdef0123456789abcdef"})";
  write_text(file, stored);
  ASSERT_EQ(::chmod(file.c_str(), 0666), 0);
  auto id = shell::ensure_device_identity(private_dir());
  ASSERT_TRUE(id.ok()) << id.error();
  EXPECT_EQ(*id, "0123456789abcdef0123456789abcdef");
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(read_text(file), stored);
}
