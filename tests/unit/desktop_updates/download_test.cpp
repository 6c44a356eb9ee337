#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <mutex>

#include "desktop_updates/cache.hpp"
#include "desktop_updates/digest.hpp"
#include "desktop_updates/download.hpp"
#include "desktop_updates/limits.hpp"
#include "desktop_updates/progress.hpp"
#include "desktop_updates/release_file.hpp"
#include "mirror.hpp"
#include "scoped_umask.hpp"
#include "support.hpp"
#include "text/base64.hpp"

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

constexpr const char* kRelease = "/releases/1.9.9/orvel.tar.gz";
constexpr const char* kProbe = "bytes=0-131071";

std::string artifact(std::size_t n, std::uint32_t seed) {
  std::string s(n, '\0');
  for (auto& c : s) {
    seed = seed * 1664525u + 1013904223u;
    c = static_cast<char>(seed >> 24);
  }
  return s;
}

std::string sha(std::string_view s) { return desktop_updates::digest(s).value(); }

// The mirrors' clock, with a hook that runs at each reading before it is read.
class HookedClock final : public desktop_updates::Clock {
 public:
  HookedClock(const test_net::FakeClock& clock, std::function<void()> hook) : clock_(clock), hook_(std::move(hook)) {}
  std::chrono::steady_clock::time_point now() const override {
    hook_();
    return clock_.now();
  }

 private:
  const test_net::FakeClock& clock_;
  std::function<void()> hook_;
};

// An account other than the one the tests run as (nobody); only root can hand a file to it.
constexpr uid_t kOtherAccount = 65534;

// Whether the name holds a file that only this user can have written: a regular file of
// its own, with no other name, that nobody else may write.
bool private_file(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && st.st_nlink == 1 &&
         (st.st_mode & 022) == 0;
}

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

void chmod_to(const fs::path& p, mode_t mode) { ASSERT_EQ(::chmod(p.c_str(), mode), 0) << p; }

// What another account, or anyone at all, can have left at a cache file's name: each
// plants `content` there in its own way. `outside` is a file beyond the cache that a
// link may lead to.
struct Planted {
  const char* name;
  std::function<void(const fs::path& at, const fs::path& outside, const std::string& content)> plant;
};

std::vector<Planted> foreign_files() {
  std::vector<Planted> out = {
      {"writable by others",
       [](const fs::path& at, const fs::path&, const std::string& content) {
         test_support::write_file(at, content);
         chmod_to(at, 0666);
       }},
      {"writable by the group",
       [](const fs::path& at, const fs::path&, const std::string& content) {
         test_support::write_file(at, content);
         chmod_to(at, 0660);
       }},
      {"a second name of a file elsewhere",
       [](const fs::path& at, const fs::path& outside, const std::string& content) {
         test_support::write_file(outside, content);
         chmod_to(outside, 0600);
         ASSERT_EQ(::link(outside.c_str(), at.c_str()), 0);
       }},
      {"a link to a file elsewhere",
       [](const fs::path& at, const fs::path& outside, const std::string& content) {
         test_support::write_file(outside, content);
         chmod_to(outside, 0600);
         fs::create_symlink(outside, at);
       }},
  };
  if (::geteuid() == 0) {
    out.push_back({"another account's", [](const fs::path& at, const fs::path&, const std::string& content) {
                     test_support::write_file(at, content);
                     chmod_to(at, 0644);
                     ASSERT_EQ(::chown(at.c_str(), kOtherAccount, kOtherAccount), 0);
                   }});
  }
  return out;
}

const test_support::KeyPair& keys() {
  static const test_support::KeyPair k;
  return k;
}

class Download : public ::testing::Test {
 protected:
  // Declared before the mirrors, so that it outlives the answers they may still be sending.
  std::string build = artifact(300000, 1);
  test_net::Mirrors m;
  test_support::TempDir dir;
  desktop_updates::Environment env = m.env(keys().pubkey_config_text());
  std::atomic<bool> cancel{false};

  fs::path cache() const { return dir.path() / "updates"; }

  void serve(const std::string& path, const std::string& content) {
    m.oss.put(path, content);
    m.site.put(path, content);
  }

  // The integrity record's JSON text for `full`, with `patches` as JSON.
  static std::string payload(const std::string& full, const std::string& patches = "[]") {
    return R"({"schemaVersion":1,"version":"1.9.9","sha256":")" + sha(full) + R"(","size":)" +
           std::to_string(full.size()) + R"(,"patches":)" + patches + "}";
  }

  framework::Update update(const std::string& signed_bytes, std::optional<std::string> record) const {
    framework::Update u;
    u.version = "1.9.9";
    u.download_url = *url::parse(m.oss.base("127.0.0.1") + kRelease);
    u.signature = keys().sign(signed_bytes);
    framework::Json entry = {{"url", u.download_url.href()}, {"signature", u.signature}};
    if (record) {
      entry["integrity"] = {{"payload", text::base64_encode(*record)}, {"signature", keys().sign(*record)}};
    }
    u.raw_manifest = {{"version", "1.9.9"}, {"platforms", {{"linux-x86_64", entry}}}};
    return u;
  }

  base::Result<desktop_updates::BuildFile> run(const framework::Update& u) {
    return desktop_updates::download_release(env, u, cache(), cancel, sink());
  }

  // One resumable download of the release into `part`, in its own (existing) folder.
  base::Result<desktop_updates::BuildFile> fetch(const fs::path& part) {
    const auto folder = desktop_updates::open_cache_dir(part.parent_path());
    if (!folder) return base::err("no folder");
    return desktop_updates::download_artifact(env, *url::parse(m.oss.base("127.0.0.1") + kRelease), *folder,
                                              part.filename().string(), cancel, false, sink());
  }

  // The flag goes up while the progress step of the given piece of the first
  // download runs (both probes read the clock twice, the attempt once at its head).
  void cancel_after_pieces(int pieces) {
    auto readings = std::make_shared<std::atomic<int>>(0);
    env.clock = std::make_shared<const HookedClock>(m.clock, [this, readings, pieces] {
      if (++*readings == 4 + 1 + pieces) cancel = true;
    });
  }

  // What the handed-over build reads as through its own descriptor, whatever became of its name;
  // the digest it comes with, which the install holds the bytes to, must be theirs.
  static std::string text(const desktop_updates::BuildFile& b) {
    std::string out(b.size, '\0');
    if (!desktop_updates::read_at(b.fd.get(), 0, reinterpret_cast<std::uint8_t*>(out.data()), out.size())) return "";
    EXPECT_EQ(b.sha256, sha(out));
    return out;
  }

  // Records each progress record the engine hands over, as the page would receive it.
  desktop_updates::ProgressSink sink() {
    return [this](const desktop_updates::Progress& p) {
      std::lock_guard lock(records_mutex_);
      records_.push_back(desktop_updates::to_json(p));
    };
  }

  std::vector<std::string> progress() {
    std::lock_guard lock(records_mutex_);
    return records_;
  }

  void clear_progress() {
    std::lock_guard lock(records_mutex_);
    records_.clear();
  }

  static std::vector<std::string> downloads(const test_net::Mirror& mirror) {
    std::vector<std::string> out;
    for (auto& e : mirror.log()) {
      if (e.find(kProbe) == std::string::npos) out.push_back(e);
    }
    return out;
  }

  std::vector<std::string> cache_files() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(cache())) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

 private:
  std::mutex records_mutex_;
  std::vector<std::string> records_;
};

}  // namespace

TEST_F(Download, FullBuildIsVerifiedAndStoredUnderItsDigest) {
  serve(kRelease, build);
  const auto r = run(update(build, payload(build)));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(text(*r), build);
  EXPECT_EQ(cache_files(), std::vector<std::string>{sha(build) + ".bin"});
  EXPECT_EQ(downloads(m.oss), std::vector<std::string>{std::string("GET ") + kRelease + " bytes=0-"});
  EXPECT_TRUE(downloads(m.site).empty());
  const auto records = progress();
  ASSERT_GE(records.size(), 1u);
  // The clock stands still: the first piece and the completing one are reported.
  EXPECT_LE(records.size(), 2u);
  EXPECT_EQ(records.back(), R"({"stage":"downloading","downloadedBytes":300000,"totalBytes":300000,"percent":100,)"
                            R"("bytesPerSecond":30000000,"remainingSeconds":0,"source":"OSS","incremental":false})");
}

TEST_F(Download, AVerifiedCachedBuildReturnsAtOnceEvenWhenCancelled) {
  fs::create_directories(cache());
  test_support::write_file(cache() / (sha(build) + ".bin"), build);
  cancel = true;
  const auto r = run(update(build, payload(build)));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(text(*r), build);
  EXPECT_TRUE(m.oss.log().empty());
  EXPECT_TRUE(m.site.log().empty());
  EXPECT_TRUE(progress().empty());
}

// The genuine build at the cache's name is not enough: one that another account could
// have written (or could still rewrite before the install reads it) is not taken. It
// goes, the build is fetched afresh and stored as this user's own.
TEST_F(Download, ACachedBuildThatIsNotThisUsersAloneIsFetchedAfresh) {
  serve(kRelease, build);
  std::vector<Planted> cases = foreign_files();
  cases.push_back({"a FIFO", [](const fs::path& at, const fs::path&, const std::string&) {
                     ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0);
                   }});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::TempDir elsewhere;
    if (fs::exists(cache())) fs::remove_all(cache());
    fs::create_directories(cache());
    m.oss.clear_log();
    const fs::path bin = cache() / (sha(build) + ".bin");
    c.plant(bin, elsewhere / "outside", build);
    const auto r = run(update(build, payload(build)));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(text(*r), build);
    EXPECT_EQ(downloads(m.oss), std::vector<std::string>{std::string("GET ") + kRelease + " bytes=0-"});
    EXPECT_TRUE(private_file(bin));
    EXPECT_EQ(test_support::read_file(bin), build);
    if (fs::exists(elsewhere / "outside")) {
      EXPECT_EQ(test_support::read_file(elsewhere / "outside"), build);
    }
  }
}

// A partial download that is not this user's alone is not continued: it goes, and the
// download starts from the first byte. Nothing is written through a link at its name.
TEST_F(Download, APartialThatIsNotThisUsersAloneStartsOver) {
  serve(kRelease, build);
  const std::string head = build.substr(0, 100000);
  for (const auto& c : foreign_files()) {
    SCOPED_TRACE(c.name);
    test_support::TempDir elsewhere;
    if (fs::exists(cache())) fs::remove_all(cache());
    fs::create_directories(cache());
    m.oss.clear_log();
    c.plant(cache() / (sha(build) + ".part"), elsewhere / "outside", head);
    const auto r = run(update(build, payload(build)));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(text(*r), build);
    EXPECT_EQ(downloads(m.oss), std::vector<std::string>{std::string("GET ") + kRelease + " bytes=0-"});
    EXPECT_EQ(cache_files(), std::vector<std::string>{sha(build) + ".bin"});
    EXPECT_TRUE(private_file(cache() / (sha(build) + ".bin")));
    if (fs::exists(elsewhere / "outside")) {
      EXPECT_EQ(test_support::read_file(elsewhere / "outside"), head);
    }
  }
}

TEST_F(Download, TheCacheFolderIsThisUsersAlone) {
  serve(kRelease, build);
  const auto u = update(build, payload(build));
  {
    // Made for this user alone, whatever the umask says.
    const test_support::ScopedUmask none(0);
    ASSERT_TRUE(run(u));
    EXPECT_EQ(mode_of(cache()), 0700u);
  }
  // A folder someone widened is narrowed before anything in it is taken.
  chmod_to(cache(), 0777);
  ASSERT_TRUE(run(u));
  EXPECT_EQ(mode_of(cache()), 0700u);

  // A folder that is a link, or another account's, is not used at all.
  test_support::TempDir elsewhere;
  fs::remove_all(cache());
  fs::create_symlink(elsewhere.path(), cache());
  std::vector<std::string> cases = {"a link"};
  if (::geteuid() == 0) cases.emplace_back("another account's");
  for (const auto& c : cases) {
    SCOPED_TRACE(c);
    if (c == "another account's") {
      fs::remove(cache());
      fs::create_directory(cache());
      ASSERT_EQ(::chown(cache().c_str(), kOtherAccount, kOtherAccount), 0);
    }
    m.oss.clear_log();
    m.site.clear_log();
    const auto r = run(u);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "desktop_update_cache_unavailable");
    EXPECT_TRUE(m.oss.log().empty());
    EXPECT_TRUE(m.site.log().empty());
  }
  EXPECT_TRUE(fs::is_empty(elsewhere.path()));
}

TEST_F(Download, ACachedBuildThatFailsItsChecksIsIgnored) {
  fs::create_directories(cache());
  std::string tampered = build;
  tampered[10] ^= 1;
  test_support::write_file(cache() / (sha(build) + ".bin"), tampered);
  serve(kRelease, build);
  const auto r = run(update(build, payload(build)));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(text(*r), build);
  EXPECT_EQ(test_support::read_file(cache() / (sha(build) + ".bin")), build);
}

TEST_F(Download, TamperedOrMismatchedBuildsAreRefusedAndTheirPartialDropped) {
  std::string tampered = build;
  tampered[12345] ^= 0x40;
  const std::string other = artifact(300000, 2);
  struct Case {
    const char* name;
    std::string served;
    framework::Update u;
  };
  const Case cases[] = {
      {"tampered bytes", tampered, update(build, payload(build))},
      {"signed, but not what the record says", build, update(build, payload(other))},
      {"tampered, no record", tampered, update(build, std::nullopt)},
  };
  for (const auto& c : cases) {
    serve(kRelease, c.served);
    const auto r = run(c.u);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), "desktop_update_signature_invalid") << c.name;
    EXPECT_TRUE(cache_files().empty()) << c.name;
  }
}

TEST_F(Download, WithoutARecordThePartialIsNamedBySignatureAndTheBuildByContent) {
  serve(kRelease, build);
  const auto u = update(build, std::nullopt);
  cancel_after_pieces(3);
  auto r = run(u);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "desktop_update_cancelled");
  EXPECT_EQ(cache_files(), std::vector<std::string>{sha(u.signature) + ".part"});

  cancel = false;
  env.clock = m.clock.shared();
  r = run(u);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(text(*r), build);
  EXPECT_EQ(cache_files(), std::vector<std::string>{sha(build) + ".bin"});
  // The next download does not find it under the signature's name.
  m.oss.clear_log();
  ASSERT_TRUE(run(u));
  EXPECT_EQ(downloads(m.oss).size(), 1u);
}

TEST_F(Download, AnInterruptedDownloadResumesInTheNextRun) {
  serve(kRelease, build);
  const auto u = update(build, payload(build));
  m.oss.set_chunk(16384);
  cancel_after_pieces(3);
  auto r = run(u);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "desktop_update_cancelled");
  const fs::path part = cache() / (sha(build) + ".part");
  const auto kept = fs::file_size(part);
  ASSERT_GT(kept, 0u);
  ASSERT_LT(kept, build.size());
  EXPECT_EQ(test_support::read_file(part), build.substr(0, kept));
  // The flag ended the attempt: nothing was asked of any mirror afterwards.
  EXPECT_EQ(downloads(m.oss).size(), 1u);
  EXPECT_TRUE(downloads(m.site).empty());

  cancel = false;
  env.clock = m.clock.shared();
  m.oss.clear_log();
  clear_progress();
  r = run(u);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(text(*r), build);
  EXPECT_EQ(downloads(m.oss),
            std::vector<std::string>{std::string("GET ") + kRelease + " bytes=" + std::to_string(kept) + "-"});
  const auto first = framework::Json::parse(progress().front());
  EXPECT_GE(first["percent"].get<int>(), static_cast<int>(kept * 100 / build.size()));
  EXPECT_GT(first["downloadedBytes"].get<std::uint64_t>(), kept);
}

TEST_F(Download, APartialThatChangesAfterItsLastPieceIsNeverTakenAsTheBuild) {
  serve(kRelease, build);
  const auto u = update(build, payload(build));
  const fs::path part = cache() / (sha(build) + ".part");
  struct Case {
    const char* name;
    std::function<void()> change;
    std::size_t attempts;  // of the download, probes aside
  };
  const Case cases[] = {
      // The attempt fails; the next asks beyond the end (416, the partial goes), the third starts over.
      {"grown by a byte", [&] { test_support::write_file(part, build + "x"); }, 3},
      // The attempt fails; the next fetches the missing byte.
      {"cut by a byte", [&] { ASSERT_EQ(::truncate(part.c_str(), static_cast<off_t>(build.size() - 1)), 0); }, 2},
  };
  for (const auto& c : cases) {
    if (fs::exists(cache())) fs::remove_all(cache());
    m.oss.clear_log();
    m.site.clear_log();
    auto changed = std::make_shared<std::atomic<bool>>(false);
    // The progress step of the completing piece reads the clock after the piece is written.
    env.clock = std::make_shared<const HookedClock>(m.clock, [&, changed] {
      std::error_code ec;
      if (!*changed && fs::file_size(part, ec) == build.size() && !ec) {
        *changed = true;
        c.change();
      }
    });
    const auto r = run(u);
    ASSERT_TRUE(r) << c.name << ": " << r.error();
    EXPECT_TRUE(*changed) << c.name;
    EXPECT_EQ(text(*r), build) << c.name;
    EXPECT_EQ(downloads(m.oss).size() + downloads(m.site).size(), c.attempts) << c.name;
    EXPECT_EQ(cache_files(), std::vector<std::string>{sha(build) + ".bin"}) << c.name;
  }
}

TEST_F(Download, FaultyAnswersMoveTheDownloadToTheOtherMirror) {
  struct Case {
    const char* name;
    int status;
    std::string content_range;  // "" for none
    std::string body;
    bool chunked = false;
  };
  const std::string size = std::to_string(build.size());
  const Case cases[] = {
      {"range not at the offset", 206, "bytes 5-299999/" + size, build.substr(5)},
      {"unknown total", 206, "bytes 0-299999/*", build},
      {"last not below total", 206, "bytes 0-300000/300000", build},
      {"no content range", 206, "", build},
      {"no stated length", 200, "", build, true},
      {"redirect", 302, "", ""},
      {"server error", 500, "", ""},
      {"total above the cap", 206, "bytes 0-99/314572801", build.substr(0, 100)},
      {"more than announced", 206, "bytes 0-99/100", build.substr(0, 1000)},
  };
  for (const auto& c : cases) {
    test_support::TempDir d;
    m.oss.clear_log();
    m.site.clear_log();
    m.site.put(kRelease, build);
    m.oss.put(kRelease, build);
    m.oss.on(kRelease, [&](const httplib::Request& req, httplib::Response& res) {
      if (req.get_header_value("Range") == kProbe) {
        res.status = 206;
        res.set_header("Content-Range", "bytes 0-131071/" + size);
        res.set_content(build.substr(0, 131072), "application/octet-stream");
        return;
      }
      res.status = c.status;
      if (!c.content_range.empty()) res.set_header("Content-Range", c.content_range);
      if (c.status == 302) res.set_header("Location", m.site.base("localhost") + kRelease);
      if (c.chunked) {
        res.set_chunked_content_provider("application/octet-stream", [&](std::size_t, httplib::DataSink& sink) {
          sink.write(build.data(), build.size());
          sink.done();
          return true;
        });
      } else if (!c.body.empty()) {
        res.set_content(c.body, "application/octet-stream");
      }
    });
    const auto r = fetch(d / "a.part");
    ASSERT_TRUE(r) << c.name << ": " << r.error();
    EXPECT_EQ(r->size, build.size()) << c.name;
    EXPECT_EQ(test_support::read_file(d / "a.part"), build) << c.name;
    EXPECT_EQ(downloads(m.oss).size(), 1u) << c.name << ": " << testing::PrintToString(m.oss.log());
    EXPECT_EQ(downloads(m.site).size(), 1u) << c.name << ": " << testing::PrintToString(m.site.log());
  }
}

TEST_F(Download, APieceBeyondTheAnnouncedTotalIsNeverWritten) {
  for (auto* mirror : {&m.oss, &m.site}) {
    mirror->on(kRelease, [&](const httplib::Request&, httplib::Response& res) {
      res.status = 206;
      res.set_header("Content-Range", "bytes 0-99/100");
      res.set_content(build.substr(0, 150), "application/octet-stream");
    });
  }
  const auto part = dir / "a.part";
  const auto r = fetch(part);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "desktop_update_download_failed");
  EXPECT_EQ(fs::file_size(part), 0u);
  EXPECT_EQ(downloads(m.oss).size() + downloads(m.site).size(), 4u);
}

TEST_F(Download, CutAndSilentConnectionsResumeOnTheOtherMirror) {
  // Also the healthy mirror's limit: short for the test's sake, far above a loopback pause.
  env.read_timeout = std::chrono::seconds(2);
  serve(kRelease, build);
  m.oss.set_chunk(16384);
  m.oss.cut_next_after(0);  // the probe
  m.oss.put(kRelease, build);
  // The probe is answered in full; then the download is cut after 50,000 bytes.
  m.oss.on(kRelease, [&](const httplib::Request& req, httplib::Response& res) {
    const bool probe = req.get_header_value("Range") == kProbe;
    res.status = 206;
    res.set_header("Content-Range", probe ? "bytes 0-131071/300000" : "bytes 0-299999/300000");
    const std::size_t length = probe ? 131072 : build.size();
    res.set_content_provider(length, "application/octet-stream",
                             [&, probe](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                               if (!probe && offset >= 49152) {
                                 m.oss.wait_released();  // silent from here on
                                 return false;
                               }
                               return sink.write(build.data() + offset, 16384);
                             });
  });
  const auto part = dir / "a.part";
  const auto r = fetch(part);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(test_support::read_file(part), build);
  EXPECT_EQ(downloads(m.site), std::vector<std::string>{std::string("GET /site") + kRelease + " bytes=49152-"});
}

TEST_F(Download, PartialFileTransitions) {
  const fs::path part = dir / "a.part";
  serve(kRelease, build);
  const std::string oss_download = std::string("GET ") + kRelease + " bytes=";
  const std::string site_download = std::string("GET /site") + kRelease + " bytes=";

  // A partial that already holds everything: 416 deletes it, the next attempt starts at 0.
  test_support::write_file(part, build);
  auto r = fetch(part);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(downloads(m.oss), std::vector<std::string>{oss_download + "300000-"});
  EXPECT_EQ(downloads(m.site), std::vector<std::string>{site_download + "0-"});
  EXPECT_EQ(test_support::read_file(part), build);

  // A partial beyond the cap is deleted without asking anyone; the attempt is lost.
  m.oss.clear_log();
  m.site.clear_log();
  ASSERT_EQ(::truncate(part.c_str(), static_cast<off_t>(desktop_updates::kUpdateSizeCap + 1)), 0);
  r = fetch(part);
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(downloads(m.oss).empty());
  EXPECT_EQ(downloads(m.site), std::vector<std::string>{site_download + "0-"});

  // A 200 answer to a resumed request rewrites the partial from its start.
  m.oss.clear_log();
  m.site.clear_log();
  test_support::write_file(part, std::string(1000, 'j'));
  m.oss.on(kRelease, [&](const httplib::Request& req, httplib::Response& res) {
    if (req.get_header_value("Range") == kProbe) {
      res.status = 206;
      res.set_header("Content-Range", "bytes 0-131071/300000");
      res.set_content(build.substr(0, 131072), "application/octet-stream");
      return;
    }
    res.status = 200;
    res.set_content(build, "application/octet-stream");
  });
  r = fetch(part);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->size, build.size());
  EXPECT_EQ(downloads(m.oss), std::vector<std::string>{oss_download + "1000-"});
  EXPECT_EQ(test_support::read_file(part), build);
}

TEST_F(Download, SlowMirrorsTakeTurnsAndTheLastAttemptIsNeverCutShort) {
  // Static: a mirror may still be answering an abandoned attempt when the test returns.
  static const std::string small = artifact(40000, 3);
  serve(kRelease, small);
  for (auto* mirror : {&m.oss, &m.site}) mirror->set_chunk(1000);
  // The site fails its probe so that the ranking is certain; it serves downloads.
  m.site.on(kRelease, [&](const httplib::Request& req, httplib::Response& res) {
    if (req.get_header_value("Range") == kProbe) {
      res.status = 404;
      return;
    }
    m.site.serve_file(req, res, small);
  });
  m.clock.set_step(4s);  // every reading is 4 s after the last: 1,000 bytes a piece, 250 B/s
  const auto r = fetch(dir / "a.part");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(test_support::read_file(dir / "a.part"), small);
  const auto oss = downloads(m.oss);
  const auto site = downloads(m.site);
  ASSERT_EQ(oss.size(), 2u) << ::testing::PrintToString(oss) << ::testing::PrintToString(site);
  ASSERT_EQ(site.size(), 2u);
  const auto offset = [](const std::string& e) { return std::stoull(e.substr(e.rfind('=') + 1)); };
  // best, second, best, second; each resuming where the last one stopped.
  EXPECT_EQ(offset(oss[0]), 0u);
  EXPECT_LT(offset(oss[0]), offset(site[0]));
  EXPECT_LT(offset(site[0]), offset(oss[1]));
  EXPECT_LT(offset(oss[1]), offset(site[1]));
  // Records name the mirror of each attempt.
  std::vector<std::string> sources;
  for (const auto& rec : progress()) {
    const auto s = framework::Json::parse(rec)["source"].get<std::string>();
    if (sources.empty() || sources.back() != s) sources.push_back(s);
  }
  EXPECT_EQ(sources, (std::vector<std::string>{"OSS", "官网", "OSS", "官网"}));
}

TEST_F(Download, FourFailedAttemptsFailTheDownload) {
  for (auto* mirror : {&m.oss, &m.site}) {
    mirror->on(kRelease, [](const httplib::Request&, httplib::Response& res) { res.status = 503; });
  }
  auto r = fetch(dir / "a.part");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "desktop_update_download_failed");
  EXPECT_EQ(m.oss.log().size() + m.site.log().size(), 2u + 4u);

  // The flag set during the last attempt turns the failure into a cancellation.
  std::atomic<int> calls{0};
  m.site.on(kRelease, [&](const httplib::Request&, httplib::Response& res) {
    if (++calls == 3) cancel = true;  // probe, second attempt, fourth attempt
    res.status = 503;
  });
  r = fetch(dir / "a.part");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "desktop_update_cancelled");
}

TEST_F(Download, ForeignReleaseUrlsAreRefused) {
  auto u = update(build, payload(build));
  u.download_url = *url::parse("https://evil.example/releases/1.9.9/orvel.tar.gz");
  const auto r = run(u);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "desktop_update_source_invalid");
}

// ------------------------------------------------------------------- patches

class PatchDownload : public Download {
 protected:
  std::string old_build = artifact(400000, 7);
  std::string new_build;
  std::string patch;

  void SetUp() override {
    new_build = old_build;
    for (std::size_t i = 1000; i < new_build.size(); i += 50000) new_build[i] ^= 0x5a;
    new_build += "tail of the new build";
    build = new_build;
    test_support::write_file(dir / "old", old_build);
    test_support::write_file(dir / "new", new_build);
    test_support::run(std::string(ORVEL_BSDIFF_PATH) + " '" + (dir / "old").string() + "' '" + (dir / "new").string() +
                      "' '" + (dir / "p").string() + "'");
    patch = test_support::read_file(dir / "p");
    ASSERT_LT(patch.size(), new_build.size() * 9 / 10);
    fs::create_directories(cache());
    test_support::write_file(cache() / (sha(old_build) + ".bin"), old_build);
    serve(kRelease, new_build);
  }

  std::string patch_path() const { return "/releases/1.9.9/" + sha(old_build) + ".bsdiff"; }

  std::string patches(std::uint64_t size) const {
    return R"([{"baseSha256":")" + sha(old_build) + R"(","baseVersion":"1.9.8","baseRelease":"r1","sha256":")" +
           sha(patch) + R"(","size":)" + std::to_string(size) + R"(,"file":")" + sha(old_build) + R"(.bsdiff"}])";
  }
};

TEST_F(PatchDownload, RebuildsFromTheCachedBaseWithoutTheFullBuild) {
  serve(patch_path(), patch);
  const auto r = run(update(new_build, payload(new_build, patches(patch.size()))));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(text(*r), new_build);
  EXPECT_EQ(downloads(m.oss), std::vector<std::string>{"GET " + patch_path() + " bytes=0-"});
  EXPECT_TRUE(downloads(m.site).empty());
  auto files = cache_files();
  std::vector<std::string> expected = {sha(old_build) + ".bin", sha(new_build) + ".bin"};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(files, expected);
  for (const auto& rec : progress()) EXPECT_TRUE(framework::Json::parse(rec)["incremental"].get<bool>());
}

TEST_F(PatchDownload, UnusablePatchesFallBackToTheFullBuild) {
  std::string tampered = patch;
  tampered[tampered.size() / 2] ^= 1;
  struct Case {
    const char* name;
    std::string served;
    std::uint64_t size;
    bool base_present;
    bool patch_asked;
  };
  const Case cases[] = {
      {"tampered patch", tampered, patch.size(), true, true},
      {"too large to be worth it", patch, new_build.size() * 9 / 10, true, false},
      {"base missing", patch, patch.size(), false, false},
  };
  for (const auto& c : cases) {
    m.oss.clear_log();
    if (fs::exists(cache())) fs::remove_all(cache());
    fs::create_directories(cache());
    if (c.base_present) test_support::write_file(cache() / (sha(old_build) + ".bin"), old_build);
    serve(patch_path(), c.served);
    const auto r = run(update(new_build, payload(new_build, patches(c.size))));
    ASSERT_TRUE(r) << c.name << ": " << r.error();
    EXPECT_EQ(text(*r), new_build) << c.name;
    const auto asked = downloads(m.oss);
    ASSERT_FALSE(asked.empty()) << c.name;
    EXPECT_EQ(asked.back(), std::string("GET ") + kRelease + " bytes=0-") << c.name;
    EXPECT_EQ(asked.size(), c.patch_asked ? 2u : 1u) << c.name;
    EXPECT_FALSE(fs::exists(cache() / (sha(patch) + ".part"))) << c.name;
  }
}

TEST_F(PatchDownload, APatchedBuildThatFailsTheSignatureEndsTheUpdate) {
  serve(patch_path(), patch);
  // The record and the patch are sound, the manifest's signature is over other bytes.
  const auto r = run(update(old_build, payload(new_build, patches(patch.size()))));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "desktop_update_signature_invalid");
  EXPECT_EQ(downloads(m.oss), std::vector<std::string>{"GET " + patch_path() + " bytes=0-"});
  EXPECT_TRUE(fs::exists(cache() / (sha(patch) + ".part")));
}

TEST_F(PatchDownload, ABaseThatIsNotThisUsersAloneIsNoBase) {
  serve(patch_path(), patch);
  for (const auto& c : foreign_files()) {
    SCOPED_TRACE(c.name);
    test_support::TempDir elsewhere;
    fs::remove_all(cache());
    fs::create_directories(cache());
    m.oss.clear_log();
    c.plant(cache() / (sha(old_build) + ".bin"), elsewhere / "outside", old_build);
    const auto r = run(update(new_build, payload(new_build, patches(patch.size()))));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(text(*r), new_build);
    EXPECT_EQ(downloads(m.oss), std::vector<std::string>{std::string("GET ") + kRelease + " bytes=0-"});
    EXPECT_EQ(cache_files(), std::vector<std::string>{sha(new_build) + ".bin"});
  }
}

TEST_F(PatchDownload, ALinkAtTheVerifiedNameIsNeverWrittenThrough) {
  serve(patch_path(), patch);
  const fs::path verified = cache() / (sha(new_build) + ".verified");
  const fs::path victim = dir / "victim";
  test_support::write_file(victim, "precious");
  struct Case {
    const char* name;
    std::string signed_bytes;
    const char* error;  // nullptr: the update succeeds
  };
  const Case cases[] = {
      {"a rebuilt build that fails its signature", old_build, "desktop_update_signature_invalid"},
      {"a sound one", new_build, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::create_symlink(victim, verified);
    const auto r = run(update(c.signed_bytes, payload(new_build, patches(patch.size()))));
    if (c.error != nullptr) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.error);
    } else {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(text(*r), new_build);
      EXPECT_TRUE(private_file(cache() / (sha(new_build) + ".bin")));
    }
    EXPECT_EQ(test_support::read_file(victim), "precious");
    EXPECT_FALSE(fs::exists(fs::symlink_status(verified)));
  }
}

// Files may not grow past half of the new build while the patch is applied: the rebuilt
// build's write fails part-way, and no part of it stays in the cache.
TEST_F(PatchDownload, ARebuiltBuildThatCannotBeWrittenWholeLeavesNothing) {
  serve(patch_path(), patch);
  ASSERT_LT(patch.size(), new_build.size() / 2);
  struct FileSizeLimit {
    rlimit old_limit{};
    struct sigaction old_action {};
    explicit FileSizeLimit(rlim_t bytes) {
      // The write is refused with EFBIG instead of ending the process.
      struct sigaction ignore {};
      ignore.sa_handler = SIG_IGN;
      EXPECT_EQ(::sigaction(SIGXFSZ, &ignore, &old_action), 0);
      EXPECT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
      rlimit limited = old_limit;
      limited.rlim_cur = bytes;
      EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
    }
    ~FileSizeLimit() {
      ::setrlimit(RLIMIT_FSIZE, &old_limit);
      ::sigaction(SIGXFSZ, &old_action, nullptr);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;
  };
  const auto u = update(new_build, payload(new_build, patches(patch.size())));  // signed before the limit
  base::Result<desktop_updates::BuildFile> r = base::err("not run");
  {
    const FileSizeLimit limit(new_build.size() / 2);
    r = run(u);
  }
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "desktop_update_cache_unavailable");
  EXPECT_FALSE(fs::exists(fs::symlink_status(cache() / (sha(new_build) + ".verified"))));
  EXPECT_FALSE(fs::exists(cache() / (sha(new_build) + ".bin")));
  // The patch stays for the next run.
  EXPECT_TRUE(fs::exists(cache() / (sha(patch) + ".part")));
}
