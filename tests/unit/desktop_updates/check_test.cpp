/*
 * Runs desktop_updates::check against a pair of local test mirrors, where the oss mirror is asked
 * first and the site mirror serves as fallback. Most tests set what each mirror answers for
 * /latest.json, run the check against the fixed running version 1.9.8, and reduce the result with
 * run_check to one of three outcomes plus the deciding version. The table test pins down which oss
 * answers end the check by themselves and which hand it to the site; the test reads this from
 * whether the site's request log is empty. Later tests cover version order, the required platform
 * entry, the fields of the update record, insecure mirror bases and importing the installer seed.
 */
#include <gtest/gtest.h>

#include "desktop_updates/check.hpp"
#include "desktop_updates/digest.hpp"
#include "mirror.hpp"
#include "support.hpp"

using namespace std::chrono_literals;
using test_net::Mirror;

namespace {

// The version every check compares against; it is dereferenced unchecked, so this literal must
// parse.
const framework::SemVer kRunning = *framework::SemVer::parse("1.9.8");

// Builds a one-platform manifest whose download URL embeds the version; the default target is the
// entry the tests expect to pass, while darwin-aarch64 alone fails the check.
std::string manifest(const std::string& version, const std::string& target = "linux-x86_64") {
  return R"({"version":")" + version + R"(","notes":"修复","pub_date":"2026-03-01T09:30:00+08:00","platforms":{")" +
         target + R"(":{"url":"https://127.0.0.1/releases/)" + version +
         R"(/orvel.tar.gz","signature":"c2lnbmF0dXJl"}}})";
}

// Body and type are captured by copy because the handler runs long after respond returns; an empty
// body sets no content, as for 204 or a bare 500.
void respond(Mirror& mirror, int status, std::string body = {}, std::string type = "application/json") {
  mirror.on("/latest.json", [=](const httplib::Request&, httplib::Response& res) {
    res.status = status;
    if (!body.empty()) res.set_content(body, type);
  });
}

enum class Expect { Newer, Nothing, CheckFailed };

struct Outcome {
  Expect kind;
  std::string version;
};

// An error must be desktop_update_check_failed and becomes CheckFailed; an empty optional means no
// newer build; otherwise the update's version is kept.
Outcome run_check(const desktop_updates::Environment& env,
                  const std::optional<std::filesystem::path>& cache_dir = std::nullopt) {
  const auto r = desktop_updates::check(env, kRunning, cache_dir);
  if (!r) {
    EXPECT_EQ(r.error(), "desktop_update_check_failed");
    return {Expect::CheckFailed, {}};
  }
  if (!*r) return {Expect::Nothing, {}};
  return {Expect::Newer, (*r)->version};
}

}  // namespace

TEST(Check, MirrorsInOrderAsTheTableSays) {
  struct Case {
    const char* name;
    std::function<void(test_net::Mirrors&, desktop_updates::Environment&)> oss;
    Expect expect;
    const char* version;  // of the deciding manifest
    bool site_asked;
  };
  // Each case breaks only the oss mirror while the site serves 2.0.1, and site_asked says whether
  // the check fell through to it. "down" points oss at port 1 on loopback.
  const Case cases[] = {
      {"down", [](auto&, auto& env) { env.mirror_bases[0] = "https://127.0.0.1:1"; }, Expect::Newer, "2.0.1", true},
      {"204", [](auto& m, auto&) { respond(m.oss, 204); }, Expect::Nothing, "", false},
      {"404", [](auto& m, auto&) { respond(m.oss, 404, "{}"); }, Expect::Newer, "2.0.1", true},
      {"500", [](auto& m, auto&) { respond(m.oss, 500, manifest("3.0.0")); }, Expect::Newer, "2.0.1", true},
      {"redirect",
       [](auto& m, auto&) {
         // Whether the redirect to the site is followed or treated as a failure, the site's 2.0.1
         // decides.
         m.oss.on("/latest.json", [&m](const httplib::Request&, httplib::Response& res) {
           res.status = 302;
           res.set_header("Location", m.site.base("localhost") + "/latest.json");
         });
       },
       Expect::Newer, "2.0.1", true},
      {"not JSON", [](auto& m, auto&) { respond(m.oss, 200, "<html>", "text/html"); }, Expect::CheckFailed, "", false},
      {"NUL and more after the manifest",
       [](auto& m, auto&) { respond(m.oss, 200, manifest("2.5.0") + std::string("\0junk", 5)); }, Expect::CheckFailed,
       "", false},
      {"invalid UTF-8", [](auto& m, auto&) { respond(m.oss, 200, "{\"v\":\"\xff\"}"); }, Expect::CheckFailed, "",
       false},
      {"not a manifest", [](auto& m, auto&) { respond(m.oss, 200, R"({"version":"9.9.9"})"); }, Expect::Newer, "2.0.1",
       true},
      {"bad pub_date",
       [](auto& m, auto&) {
         // February 30 does not exist, so this oss answer does not decide and the site's 2.0.1
         // wins.
         respond(m.oss, 200, R"({"version":"9.9.9","pub_date":"2026-02-30T00:00:00Z","platforms":{}})");
       },
       Expect::Newer, "2.0.1", true},
      {"body cut short",
       [](auto& m, auto&) {
         m.oss.on("/latest.json", [](const httplib::Request&, httplib::Response& res) {
           res.status = 200;
           // Announces 4000 bytes, writes 11 and returns false to abort the response; the short
           // body fails the check instead of moving to the site.
           res.set_content_provider(4000, "application/json", [](std::size_t, std::size_t, httplib::DataSink& sink) {
             sink.write("{\"version\":", 11);
             return false;
           });
         });
       },
       Expect::CheckFailed, "", false},
      {"silent",
       [](auto& m, auto& env) {
         // Also the healthy site's limit: short for the test's sake, far above a loopback answer.
         env.check_timeout = 2s;
         // Blocks until the mirror is released, so only check_timeout can end the request.
         m.oss.on("/latest.json", [&m](const httplib::Request&, httplib::Response&) { m.oss.wait_released(); });
       },
       Expect::Newer, "2.0.1", true},
      {"decides", [](auto& m, auto&) { m.oss.put("/latest.json", manifest("2.5.0")); }, Expect::Newer, "2.5.0", false},
  };
  for (const auto& c : cases) {
    // Fresh mirrors for each case, so handlers and logs from one case never reach the next.
    test_net::Mirrors m;
    auto env = m.env();
    m.site.put("/latest.json", manifest("2.0.1"));
    c.oss(m, env);
    const auto out = run_check(env);
    EXPECT_EQ(out.kind, c.expect) << c.name;
    EXPECT_EQ(out.version, c.version) << c.name;
    EXPECT_EQ(!m.site.log().empty(), c.site_asked) << c.name;
  }
}

TEST(Check, BothMirrorsFailing) {
  test_net::Mirrors m;
  auto env = m.env();
  // The oss 500 moves the check to the site, whose JSON is no manifest, so no mirror decides.
  respond(m.oss, 500);
  respond(m.site, 200, R"({"hello":"world"})");
  EXPECT_EQ(run_check(env).kind, Expect::CheckFailed);
}

// Prereleases rank below their release, and build metadata counts: 1.9.8+build.5 is taken as
// newer. The largest 64-bit major still parses.
TEST(Check, VersionOrder) {
  // The running version is 1.9.8.
  const std::pair<const char*, Expect> cases[] = {
      {"1.9.9", Expect::Newer},      {"1.10.0", Expect::Newer},        {"1.9.8", Expect::Nothing},
      {"1.9.7", Expect::Nothing},    {"0.99.99", Expect::Nothing},     {"1.9.8-rc.1", Expect::Nothing},
      {"1.9.9-rc.1", Expect::Newer}, {"1.9.8+build.5", Expect::Newer}, {"18446744073709551615.0.0", Expect::Newer},
  };
  for (const auto& [version, expect] : cases) {
    test_net::Mirrors m;
    m.oss.put("/latest.json", manifest(version));
    EXPECT_EQ(run_check(m.env()).kind, expect) << version;
  }
}

// A manifest without the linux-x86_64 entry fails outright at any version, and the site is not
// asked.
TEST(Check, APlatformEntryIsRequiredWhateverTheVersion) {
  for (const char* version : {"1.9.7", "1.9.8", "2.0.0"}) {
    test_net::Mirrors m;
    m.oss.put("/latest.json", manifest(version, "darwin-aarch64"));
    m.site.put("/latest.json", manifest("2.0.0"));
    EXPECT_EQ(run_check(m.env()).kind, Expect::CheckFailed) << version;
    EXPECT_TRUE(m.site.log().empty());
  }
}

TEST(Check, TheUpdateRecordCarriesTheManifest) {
  test_net::Mirrors m;
  const std::string text = manifest("2.0.0");
  m.oss.put("/latest.json", text);
  const auto r = desktop_updates::check(m.env(), kRunning, std::nullopt);
  ASSERT_TRUE(r);
  ASSERT_TRUE(*r);
  const framework::Update& u = **r;
  EXPECT_EQ(u.version, "2.0.0");
  EXPECT_EQ(u.current_version, "1.9.8");
  EXPECT_EQ(u.notes, "修复");
  ASSERT_TRUE(u.pub_date);
  // The +08:00 offset is kept as 480 minutes and written back unchanged.
  EXPECT_EQ(u.pub_date->offset_minutes, 480);
  EXPECT_EQ(u.pub_date->to_rfc3339(), "2026-03-01T09:30:00+08:00");
  EXPECT_EQ(u.download_url.href(), "https://127.0.0.1/releases/2.0.0/orvel.tar.gz");
  EXPECT_EQ(u.signature, "c2lnbmF0dXJl");
  EXPECT_EQ(u.raw_manifest, framework::Json::parse(text));
  EXPECT_EQ(m.oss.log(), std::vector<std::string>{"GET /latest.json -"});
}

TEST(Check, InsecureMirrorsAreAConfigurationError) {
  test_net::Mirrors m;
  auto env = m.env();
  // An http base is refused before any request is made, with a configuration error rather than a
  // check failure.
  env.mirror_bases[1] = "http://127.0.0.1:1/site";
  auto r = desktop_updates::check(env, kRunning, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "desktop_update_configuration_invalid");
  EXPECT_TRUE(m.oss.log().empty());

  env.allow_insecure_transport = true;  // the rule is lifted; the mirror is simply down
  // With the rule lifted, the oss 500 moves on to the unreachable http site, so the check fails in
  // the ordinary way.
  respond(m.oss, 500);
  r = desktop_updates::check(env, kRunning, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "desktop_update_check_failed");
}

// A seed in the cache directory is renamed to its SHA-256 hex plus .bin during the check; the 204
// keeps the network side trivial.
TEST(Check, ImportsTheInstallerSeedFirst) {
  test_support::TempDir home;
  const auto updates = home.path() / "com.example.test" / "updates";
  std::filesystem::create_directories(updates);
  test_support::write_file(updates / "installer-seed.bin", "seed build");
  test_net::Mirrors m;
  respond(m.oss, 204);
  EXPECT_EQ(run_check(m.env(), updates).kind, Expect::Nothing);
  EXPECT_FALSE(std::filesystem::exists(updates / "installer-seed.bin"));
  EXPECT_EQ(test_support::read_file(updates / (*desktop_updates::digest(std::string_view("seed build")) + ".bin")),
            "seed build");

  // Without a cache directory the check still runs.
  EXPECT_EQ(run_check(m.env()).kind, Expect::Nothing);
}
