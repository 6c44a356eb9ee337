// Behaviour the conformance data does not reach: byte input that is not
// UTF-8, file URLs, the accessors callers rely on, and the resolution and
// normalisation that make byte comparison of serialisations safe.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "url/url.hpp"

namespace {

struct Case {
  std::string input;
  std::string base;  // "" for none
  std::optional<std::string> href;  // nullopt: must fail
};

void expect_cases(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    const auto parsed = c.base.empty() ? url::parse(c.input) : url::parse(c.input, c.base);
    if (!c.href) {
      EXPECT_FALSE(parsed) << c.input << " parsed as " << parsed->href();
      continue;
    }
    ASSERT_TRUE(parsed) << c.input << " against " << c.base;
    EXPECT_EQ(parsed->href(), *c.href) << c.input << " against " << c.base;
    const auto again = url::parse(parsed->href());
    ASSERT_TRUE(again) << parsed->href();
    EXPECT_EQ(again->href(), parsed->href());
  }
}

TEST(Url, ResolvesReleaseAndPatchFileNames) {
  const std::string download = "https://mirror.example.com/releases/1.2.3/app.tar.gz";
  expect_cases({
      {"abc123.bsdiff", download, "https://mirror.example.com/releases/1.2.3/abc123.bsdiff"},
      {"../1.2.2/app.tar.gz", download, "https://mirror.example.com/releases/1.2.2/app.tar.gz"},
      {"/latest.json", download, "https://mirror.example.com/latest.json"},
      {"//other.example.net/x", download, "https://other.example.net/x"},
      {"?q", download, "https://mirror.example.com/releases/1.2.3/app.tar.gz?q"},
      {"", download, download},
      {"x", "not a url", std::nullopt},
  });
}

TEST(Url, NormalisesSoThatPrefixesCompareByBytes) {
  // Every spelling of a dot segment is resolved and the host is lower-cased,
  // so "starts with the mirror's release prefix" on the serialisation cannot
  // be escaped by encoding.
  expect_cases({
      {"HTTPS://Mirror.EXAMPLE.com:443/releases/./a/../b", "", "https://mirror.example.com/releases/b"},
      {"https://m.example.com/releases/%2e%2e/secret", "", "https://m.example.com/secret"},
      {"https://m.example.com/releases/%2E./secret", "", "https://m.example.com/secret"},
      {"https://m.example.com/releases/.%2E/secret", "", "https://m.example.com/secret"},
      {"https://m.example.com/releases\\..\\secret", "", "https://m.example.com/secret"},
      {"https://m.example.com/releases/%252e%252e/x", "", "https://m.example.com/releases/%252e%252e/x"},
      {"https://m.example.com./releases/", "", "https://m.example.com./releases/"},
      {"https://b%C3%BCcher.example/", "", "https://xn--bcher-kva.example/"},
  });
}

TEST(Url, ReplacesIllFormedUtf8) {
  expect_cases({
      {"http://h/\xFF", "", "http://h/%EF%BF%BD"},
      {"http://h/?\xC3", "", "http://h/?%EF%BF%BD"},
      {"http://h/#\xED\xA0\x80", "", "http://h/#%EF%BF%BD%EF%BF%BD%EF%BF%BD"},
      {"sc:\xC0\xAF", "", "sc:%EF%BF%BD%EF%BF%BD"},
      {"http://\xFF/", "", std::nullopt},
  });
}

TEST(Url, RejectsHostsThatHideCharacters) {
  expect_cases({
      {std::string("http://a\0b/", 11), "", std::nullopt},
      {"http://a%00b/", "", std::nullopt},
      // A NUL must not cut the name short and hide the rest from the checks.
      {"http://%C3%BC%00.evil/", "", std::nullopt},
      {"http://exa mple/", "", std::nullopt},
      {"http://a%2Fb/", "", std::nullopt},
      {"http://1.2.3.256/", "", std::nullopt},
      {"http://0x7f.1/", "", "http://127.0.0.1/"},
      {"http://[::ffff:1.2.3.4]/", "", "http://[::ffff:102:304]/"},
  });
}

TEST(Url, FileUrls) {
  expect_cases({
      {"file:///C|/foo", "", "file:///C:/foo"},
      {"file://localhost/x", "", "file:///x"},
      {"file://LOCALHOST/x", "", "file:///x"},
      {"file://C|/x", "", "file:///C:/x"},
      {"file:///C:/../x", "", "file:///C:/x"},
      {"file://host/C:/x/../..", "", "file://host/C:/"},
      {"C|/a", "file:///D:/b/c", "file:///C:/a"},
      {"/a", "file:///C:/b", "file:///C:/a"},
      {"..", "file:///a/b/c", "file:///a/"},
      {"file:a", "", "file:///a"},
      {"file:\\\\server\\share\\f", "", "file://server/share/f"},
  });
}

TEST(Url, OpaquePaths) {
  expect_cases({
      // A space ahead of the query stays visible once the query is dropped.
      {"sc:a ?b", "", "sc:a%20?b"},
      {"sc:a b", "", "sc:a b"},
      {"mailto:support@example.com?subject=Hi%20there", "",
       "mailto:support@example.com?subject=Hi%20there"},
      {"x", "mailto:a@b", std::nullopt},
      {"#f", "mailto:a@b", "mailto:a@b#f"},
  });
}

TEST(Url, Accessors) {
  const auto u = url::parse("HTTPS://us%65r:p%40ss@Example.COM:8443/a/b?x=1&y=2#frag");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->scheme(), "https");
  EXPECT_EQ(u->protocol(), "https:");
  EXPECT_EQ(u->username(), "us%65r");
  EXPECT_EQ(u->password(), "p%40ss");
  EXPECT_TRUE(u->has_credentials());
  EXPECT_EQ(u->hostname(), "example.com");
  EXPECT_EQ(u->host(), "example.com:8443");
  EXPECT_EQ(u->port(), "8443");
  EXPECT_EQ(u->port_number(), std::optional<std::uint16_t>(8443));
  EXPECT_EQ(u->pathname(), "/a/b");
  EXPECT_EQ(u->search(), "?x=1&y=2");
  EXPECT_EQ(u->hash(), "#frag");
  EXPECT_EQ(u->origin(), "https://example.com:8443");
  EXPECT_TRUE(u->is_special());
  EXPECT_EQ(u->host_kind(), url::HostKind::domain);

  const auto d = url::parse("https://example.com:443/?#");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->port(), "");
  EXPECT_FALSE(d->port_number());
  EXPECT_TRUE(d->has_query());
  EXPECT_TRUE(d->has_fragment());
  EXPECT_EQ(d->search(), "");
  EXPECT_EQ(d->hash(), "");
  EXPECT_EQ(d->href(), "https://example.com/?#");

  const auto m = url::parse("mailto:support@example.com?subject=a+b%0A");
  ASSERT_TRUE(m);
  EXPECT_FALSE(m->has_host());
  EXPECT_TRUE(m->has_opaque_path());
  EXPECT_FALSE(m->is_special());
  EXPECT_EQ(m->pathname(), "support@example.com");
  EXPECT_EQ(m->origin(), "null");
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(url::parse_urlencoded(*m->query()), (Pairs{{"subject", "a b\n"}}));

  const auto h = url::parse("mailto://support@example.com");
  ASSERT_TRUE(h);
  EXPECT_TRUE(h->has_host());
  EXPECT_EQ(h->host_kind(), url::HostKind::opaque);

  const auto v6 = url::parse("http://[0:0::1]:80/");
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->hostname(), "[::1]");
  EXPECT_EQ(v6->host_kind(), url::HostKind::ipv6);
}

TEST(Url, DomainToAscii) {
  EXPECT_EQ(url::domain_to_ascii("EXAMPLE.com"), "example.com");
  EXPECT_EQ(url::domain_to_ascii("B\xC3\xBC" "cher.example"), "xn--bcher-kva.example");
  EXPECT_EQ(url::domain_to_ascii("a..b."), "a..b.");
  EXPECT_EQ(url::domain_to_ascii("-x--y-.\xC3\x9F"), "-x--y-.xn--zca");
  EXPECT_FALSE(url::domain_to_ascii(""));
  EXPECT_FALSE(url::domain_to_ascii("exa mple"));
  EXPECT_FALSE(url::domain_to_ascii("xn--a"));
  EXPECT_FALSE(url::domain_to_ascii("\xC2\xAD"));  // maps to nothing
}

TEST(Url, DomainToAsciiAsUrlsNeedIt) {
  const std::string long_label = "\xC3\xA9" + std::string(70, 'a');
  const struct {
    std::string in;
    bool be_strict;
    std::optional<std::string> out;
  } cases[] = {
      {"\xE2\x98\x83", false, "xn--n3h"},  // symbols valid under UTS #46, not IDNA2008
      {"\xC2\xBD", false, "xn--12-c6t"},   // maps to "1", FRACTION SLASH, "2"
      {"XN--N3H", false, "xn--n3h"},
      {"\xC3\xA9-", false, "xn----9fa"},   // no hyphen rules
      {"-\xC3\xA9", true, "xn----bga"},
      {"a~\xC3\xA9", false, "xn--a~-cja"},  // no STD3 rules unless strict
      {"a~\xC3\xA9", true, std::nullopt},
      {"a_b", true, std::nullopt},
      {long_label, false, "xn--" + std::string(70, 'a') + "-9cg"},  // no DNS length limits unless strict
      {long_label, true, std::nullopt},
      {std::string(64, 'a'), true, std::nullopt},
      {"1.\xD9\x8A", false, "1.xn--mhb"},
      {"\xD9\x8A.1", false, "xn--mhb.1"},
      {"a\xD9\x8A" "b", false, std::nullopt},     // a right-to-left label that breaks the Bidi rule
      {"a\xE2\x80\x8D" "b", false, std::nullopt},  // a joiner out of context
      {"xn--", false, std::nullopt},
      {"xn--ls8h", false, "xn--ls8h"},
      {"xn--ls8h~", false, std::nullopt},
      {std::string("\xC3\xA9\0.x", 5), false, std::nullopt},
      {"\xEF\xBC\xA1.\xE3\x80\x82" "b", false, "a..b"},  // fullwidth letter, ideographic full stop
  };
  for (const auto& c : cases) {
    EXPECT_EQ(url::domain_to_ascii(c.in, c.be_strict), c.out) << c.in << (c.be_strict ? " (strict)" : "");
  }
}

TEST(Url, PercentDecode) {
  EXPECT_EQ(url::percent_decode("a%20b%zz%4"), "a b%zz%4");
  EXPECT_EQ(url::percent_decode("%41%c3%a9"), "A\xC3\xA9");
}

}  // namespace
