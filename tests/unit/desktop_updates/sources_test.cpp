/*
 * Tests how a release URL maps onto the configured mirrors, how sources are sorted by score, how
 * one source is probed and scored, and how a list is ranked. The mapping tests use a fixed
 * environment with two mirror bases: object storage first, then a site under a path prefix. The
 * probe and ranking tests run against the local servers of test_net::Mirrors. Those servers share
 * a clock that only moves when a test advances it, so elapsed times and scores come out exact.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "desktop_updates/http.hpp"
#include "desktop_updates/sources.hpp"
#include "mirror.hpp"

using namespace std::chrono_literals;
using desktop_updates::ScoredSource;

namespace {

// The first base is a bare host and the second carries a "/site" path prefix, so the tests cover
// matching both with and without a prefix.
desktop_updates::Environment fixed_env() {
  desktop_updates::Environment env;
  env.mirror_bases = {"https://oss.example", "https://www.example/site"};
  return env;
}

// Turns URLs into href strings so whole lists compare in one EXPECT_EQ and print readably when
// they differ.
std::vector<std::string> hrefs(const std::vector<url::Url>& urls) {
  std::vector<std::string> out;
  for (const auto& u : urls) out.push_back(u.href());
  return out;
}

// Builds the client from the same environment the probe receives. A failed build throws, which
// ends the test before any probe runs without a client.
framework::http::Client client_for(const desktop_updates::Environment& env) {
  auto c = desktop_updates::client_builder(env).build();
  if (!c) throw std::runtime_error("client");
  return std::move(*c);
}

}  // namespace

TEST(Sources, MapsAReleaseOntoEveryMirrorObjectStorageFirst) {
  const auto env = fixed_env();
  // Whichever mirror the input names, the result lists both mirrors in mirror_bases order. The
  // third case shows that an upper-case scheme and host and the default port 443 are normalised,
  // while a percent escape in the path is kept. The fourth shows that an empty name after
  // "/releases/" still maps.
  const std::pair<const char*, std::vector<std::string>> valid[] = {
      {"https://oss.example/releases/1.9.9/orvel.tar.gz",
       {"https://oss.example/releases/1.9.9/orvel.tar.gz", "https://www.example/site/releases/1.9.9/orvel.tar.gz"}},
      {"https://www.example/site/releases/1.9.9/orvel.tar.gz",
       {"https://oss.example/releases/1.9.9/orvel.tar.gz", "https://www.example/site/releases/1.9.9/orvel.tar.gz"}},
      {"HTTPS://OSS.example:443/releases/a%20b",
       {"https://oss.example/releases/a%20b", "https://www.example/site/releases/a%20b"}},
      {"https://oss.example/releases/", {"https://oss.example/releases/", "https://www.example/site/releases/"}},
  };
  for (const auto& [text, expected] : valid) {
    const auto r = desktop_updates::sources(env, *url::parse(text));
    ASSERT_TRUE(r) << text;
    EXPECT_EQ(hrefs(*r), expected) << text;
  }
}

TEST(Sources, RefusesForeignOrAmbiguousUrls) {
  const auto env = fixed_env();
  // The refused cases are: ".." anywhere in the path; any query or fragment, even an empty one;
  // paths outside "/releases/", including "releasesx", which shares the prefix but has no slash; a
  // wrong or missing "/site" prefix on the second host; plain http; a non-default port; and an
  // unknown host.
  const char* invalid[] = {
      "https://oss.example/releases/a..b",   "https://oss.example/releases/1.9.9/..hidden",
      "https://oss.example/releases/x?",     "https://oss.example/releases/x?a=1",
      "https://oss.example/releases/x#",     "https://oss.example/other/x",
      "https://oss.example/releasesx",       "https://www.example/site2/releases/x",
      "https://www.example/releases/x",      "http://oss.example/releases/x",
      "https://oss.example:8443/releases/x", "https://evil.example/releases/x",
  };
  for (const char* text : invalid) {
    const auto r = desktop_updates::sources(env, *url::parse(text));
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error(), "desktop_update_source_invalid");
  }
  // A mirror base that is not itself a valid URL fails the whole mapping with the same code, even
  // though the release URL matches the first, valid base.
  auto broken = fixed_env();
  broken.mirror_bases[1] = "https://exa mple";
  const auto r = desktop_updates::sources(broken, *url::parse("https://oss.example/releases/x"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "desktop_update_source_invalid");
}

TEST(Sources, SortIsStableInTotalOrder) {
  const auto u = [](const char* t) { return *url::parse(t); };
  std::vector<ScoredSource> s = {
      {u("https://a.example/"), 0.0},  {u("https://b.example/"), 5.0},
      {u("https://c.example/"), 0.0},  {u("https://d.example/"), std::numeric_limits<double>::infinity()},
      {u("https://e.example/"), -0.0}, {u("https://f.example/"), 5.0}};
  // The highest score comes first. The expected order puts infinity before both 5.0 entries, and
  // 5.0 before every zero.
  desktop_updates::sort_by_score(s);
  std::vector<std::string> order;
  for (const auto& x : s) order.push_back(x.url.hostname());
  // +0 ranks above -0 in total order; ties keep their input order.
  EXPECT_EQ(order,
            (std::vector<std::string>{"d.example", "b.example", "f.example", "a.example", "c.example", "e.example"}));
}

TEST(Probe, ScoresBytesOverElapsedTime) {
  test_net::Mirrors m;
  auto env = m.env();
  const auto client = client_for(env);
  // 131,072 bytes in half a second score 262,144.
  m.oss.put("/releases/a", std::string(131072, 'a'));
  // Sending the whole 131,072-byte body as one chunk makes before_chunk fire exactly once, before
  // any byte arrives.
  m.oss.set_chunk(131072);
  std::atomic<int> chunks{0};
  m.oss.before_chunk([&](const std::string&) {
    // Only the first chunk moves the shared clock, so the probe measures exactly 500 ms.
    if (chunks++ == 0) m.clock.advance(500ms);
  });
  auto s = desktop_updates::probe_source(client, *url::parse(m.oss.base("127.0.0.1") + "/releases/a"), env);
  EXPECT_DOUBLE_EQ(s.score, 262144.0);
  // The probe asked for bytes 0 to 131071, a 131,072-byte range, and sent no other request.
  EXPECT_EQ(m.oss.log(), std::vector<std::string>{"GET /releases/a bytes=0-131071"});

  // A short file scores what arrived; no time at all counts as one millisecond.
  m.site.put("/releases/short", std::string(1000, 's'));
  s = desktop_updates::probe_source(client, *url::parse(m.site.base("localhost") + "/releases/short"), env);
  // The clock never moved, so 1,000 bytes over the 1 ms floor gives 1,000,000.
  EXPECT_DOUBLE_EQ(s.score, 1000.0 / 0.001);
}

TEST(Probe, AnythingButACleanPartialAnswerScoresZero) {
  test_net::Mirrors m;
  auto env = m.env();
  // Every answer here scores zero, so a short limit cannot change an outcome; it ends the silent one.
  env.probe_timeout = std::chrono::milliseconds(500);
  const auto client = client_for(env);
  const std::string body(200000, 'x');
  // A 200 status with the full 200,000-byte body: the server ignored the range.
  m.oss.on("/ignores-range", [&](const httplib::Request&, httplib::Response& res) {
    res.status = 200;
    res.set_content(body, "application/octet-stream");
  });
  m.oss.on("/redirect", [&](const httplib::Request&, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", m.site.base("localhost") + "/releases/a");
  });
  // The 206 status and Content-Range promise 131,072 bytes, but the provider writes 1,000 and then
  // fails the stream.
  m.oss.on("/broken", [&](const httplib::Request&, httplib::Response& res) {
    res.status = 206;
    res.set_header("Content-Range", "bytes 0-131071/200000");
    res.set_content_provider(131072, "application/octet-stream",
                             [&](std::size_t, std::size_t, httplib::DataSink& sink) {
                               sink.write(body.data(), 1000);
                               return false;  // the connection drops mid-body
                             });
  });
  m.oss.on("/silent", [&](const httplib::Request&, httplib::Response& res) {
    // The handler blocks until the mirror releases it, so no answer arrives within the 500 ms
    // probe timeout.
    m.oss.wait_released();
    res.status = 206;
  });
  m.site.put("/releases/a", body);
  // "/missing" has no route or stored body on the mirror.
  for (const char* path : {"/ignores-range", "/redirect", "/broken", "/silent", "/missing"}) {
    const auto s = desktop_updates::probe_source(client, *url::parse(m.oss.base("127.0.0.1") + path), env);
    EXPECT_EQ(s.score, 0.0) << path;
  }
  // The redirect was not followed.
  EXPECT_TRUE(m.site.log().empty());
}

TEST(Ranking, FastestFirstAndTiesKeepMirrorOrder) {
  test_net::Mirrors m;
  auto env = m.env();
  const auto client = client_for(env);
  const std::string body(150000, 'r');
  m.oss.put("/releases/a", body);
  m.site.put("/releases/a", body);
  const std::vector<url::Url> both = {*url::parse(m.oss.base("127.0.0.1") + "/releases/a"),
                                      *url::parse(m.site.base("localhost") + "/releases/a")};
  // The clock stands still: equal scores.
  EXPECT_EQ(desktop_updates::ranked_sources(both, client, env), both);

  // The object-storage mirror ignores the range: it scores 0 and goes last.
  m.oss.on("/releases/a", [&](const httplib::Request&, httplib::Response& res) {
    res.status = 200;
    res.set_content(body, "application/octet-stream");
  });
  // The site now scores above zero and the object-storage mirror scores zero, so the order flips.
  EXPECT_EQ(desktop_updates::ranked_sources(both, client, env), (std::vector<url::Url>{both[1], both[0]}));

  // Both fail: mirror order stays.
  m.site.on("/releases/a", [](const httplib::Request&, httplib::Response& res) { res.status = 500; });
  // A 500 from the site leaves both at zero, and equal scores keep the input order.
  EXPECT_EQ(desktop_updates::ranked_sources(both, client, env), both);
}
