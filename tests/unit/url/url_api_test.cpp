// Behaviour the conformance data does not reach: byte input that is not
// UTF-8, file URLs, the accessors callers rely on, and the resolution and
// normalisation that make byte comparison of serialisations safe.
#include <gtest/gtest.h>
#include <unicode/uidna.h>

#include <optional>
#include <string>

#include "url/punycode.hpp"
#include "url/url.hpp"
#include "url/utf8.hpp"

namespace {

struct Case {
  std::string input;
  std::string base;                 // "" for none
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
      {"mailto:support@example.com?subject=Hi%20there", "", "mailto:support@example.com?subject=Hi%20there"},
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
  EXPECT_EQ(url::domain_to_ascii("B\xC3\xBC"
                                 "cher.example"),
            "xn--bcher-kva.example");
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
      {"\xC3\xA9-", false, "xn----9fa"},  // no hyphen rules
      {"-\xC3\xA9", true, "xn----bga"},
      {"a~\xC3\xA9", false, "xn--a~-cja"},  // no STD3 rules unless strict
      {"a~\xC3\xA9", true, std::nullopt},
      {"a_b", true, std::nullopt},
      {long_label, false, "xn--" + std::string(70, 'a') + "-9cg"},  // no DNS length limits unless strict
      {long_label, true, std::nullopt},
      {std::string(64, 'a'), true, std::nullopt},
      {"1.\xD9\x8A", false, "1.xn--mhb"},
      {"\xD9\x8A.1", false, "xn--mhb.1"},
      {"a\xD9\x8A"
       "b",
       false, std::nullopt},  // a right-to-left label that breaks the Bidi rule
      {"a\xE2\x80\x8D"
       "b",
       false, std::nullopt},  // a joiner out of context
      {"xn--", false, std::nullopt},
      {"xn--ls8h", false, "xn--ls8h"},
      {"xn--ls8h~", false, std::nullopt},
      {std::string("\xC3\xA9\0.x", 5), false, std::nullopt},
      {"\xEF\xBC\xA1.\xE3\x80\x82"
       "b",
       false, "a..b"},  // fullwidth letter, ideographic full stop
  };
  for (const auto& c : cases) {
    EXPECT_EQ(url::domain_to_ascii(c.in, c.be_strict), c.out) << c.in << (c.be_strict ? " (strict)" : "");
  }
}

std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  out.reserve(piece.size() * times);
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// `count` code points taken from [first, first + span) in a scrambled order that
// repeats none before the span is used up (`span` odd, 7919 prime to it).
std::u32string spread(char32_t first, std::uint32_t span, std::size_t count) {
  std::u32string out;
  for (std::size_t i = 0; i < count; ++i) out.push_back(first + static_cast<char32_t>((i * 7919) % span));
  return out;
}

std::string utf8(std::u32string_view cps) {
  std::string out;
  for (const char32_t cp : cps) url::detail::append_utf8(out, cp);
  return out;
}

const UIDNA* icu() {
  UErrorCode status = U_ZERO_ERROR;
  static const UIDNA* const idna = uidna_openUTS46(
      UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_NONTRANSITIONAL_TO_UNICODE,
      &status);
  return idna;
}

std::string icu_convert(decltype(&uidna_nameToASCII_UTF8) convert, std::string_view in) {
  std::string out(4 * in.size() + 64, '\0');
  UErrorCode status = U_ZERO_ERROR;
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  const int32_t n = convert(icu(), in.data(), static_cast<int32_t>(in.size()), out.data(),
                            static_cast<int32_t>(out.size()), &info, &status);
  if (U_FAILURE(status)) return std::string("ICU failed: ") + u_errorName(status);
  out.resize(static_cast<std::size_t>(n));
  return out;
}

TEST(Url, PunycodeAgreesWithIcuWhereIcuEncodes) {
  const std::u32string labels[] = {
      U"\u00E9",
      std::u32string(1000, U'\u00E9'),
      U"b\u00FCcher-" + spread(U'\u00E0', 23, 40) + U"0-9",
      spread(0x4E00, 20901, 1000),                                  // CJK, scrambled
      spread(0xAC00, 11171, 999) + U"z",                            // Hangul, ASCII last
      U"a" + spread(0x20000, 42711, 300) + spread(0x3B1, 17, 399),  // beyond the BMP: ICU counts UTF-16
  };
  for (const auto& label : labels) {
    std::string mine = "xn--";
    ASSERT_TRUE(url::detail::append_punycode(label, mine)) << label.size();
    const std::string icus = icu_convert(uidna_labelToASCII_UTF8, utf8(label));
    EXPECT_TRUE(mine == icus) << label.size() << " code points: " << mine.substr(0, 80)
                              << " ICU: " << icus.substr(0, 80);
    EXPECT_EQ(url::detail::decode_punycode(std::string_view(mine).substr(4)), label) << label.size();
  }
  // A delta that ICU's decoder could not read back is refused rather than written.
  std::string out;
  EXPECT_FALSE(url::detail::append_punycode(std::u32string(20000, U'a') + U"\U0002A6DF", out));
}

TEST(Url, LabelsLongerThanIcuEncodesHaveNoLengthLimit) {
  const std::string e = "\xC3\xA9";
  expect_cases({
      {"http://" + repeat(e, 100000) + ".com/", "", "http://xn--9ca" + std::string(99999, 'a') + ".com/"},
      {"http://" + repeat("\xC3\x89", 2000) + "/", "", "http://xn--9ca" + std::string(1999, 'a') + "/"},  // mapped
      {"http://a." + repeat(e, 1001) + ".b/", "", "http://a.xn--9ca" + std::string(1000, 'a') + ".b/"},
      {"http://\xCC\x81" + repeat(e, 2000) + "/", "", std::nullopt},      // starts with a combining mark
      {"http://" + repeat(e, 2000) + "\xEF\xBF\xBF/", "", std::nullopt},  // a disallowed code point
      {"http://a" + repeat("\xD9\x8A", 2000) + "/", "", std::nullopt},    // breaks the Bidi rule
      {"http://" + repeat(e, 2000) + "%20/", "", std::nullopt},           // a forbidden code point
  });

  // Many distinct code points: what is written reads back as it was, and as itself.
  const std::u32string wide = spread(0x4E00, 20901, 20000) + U"-" + spread(0x20000, 42711, 5000);
  const auto ascii = url::domain_to_ascii(utf8(wide) + ".example");
  ASSERT_TRUE(ascii && ascii->starts_with("xn--") && ascii->ends_with(".example"));
  EXPECT_TRUE(url::detail::decode_punycode(std::string_view(*ascii).substr(4, ascii->size() - 12)) == wide);
  EXPECT_TRUE(url::domain_to_ascii(*ascii) == *ascii);

  // A long label written out in Punycode is held to the same rules as the label itself.
  const auto ace = [](std::u32string_view label) {
    std::string out = "xn--";
    EXPECT_TRUE(url::detail::append_punycode(label, out));
    return out;
  };
  const struct {
    std::string in;
    bool valid;
  } written[] = {
      {ace(std::u32string(3000, U'\u00E9')), true},
      {"XN--9CA" + std::string(3000, 'A'), true},
      {"xn--A" + ace(U"a" + std::u32string(3000, U'\u00E9')).substr(5), true},  // a basic code point, lower-cased
      {ace(std::u32string(3000, U'\u00C9')), false},                            // not in its mapped form
      {ace(std::u32string(3000, U'\uFFFF')), false},                            // disallowed
      {ace(U"\u0301" + std::u32string(3000, U'\u00E9')), false},                // starts with a combining mark
      {ace(std::u32string(3000, U'\u00E9') + U"." + U"\u00E9"), false},
      {ace(U"xn--" + std::u32string(3000, U'\u00E9')), false},
      {"xn--9ca" + std::string(3000, 'a') + "!", false},  // not Punycode
      {"xn--9ca" + std::string(3000, 'a') + "9", false},  // ends inside a number
      {"xn--" + std::string(3000, 'a') + "-", false},     // only ASCII
  };
  for (const auto& w : written) {
    const auto got = url::domain_to_ascii(w.in + ".example");
    EXPECT_EQ(got.has_value(), w.valid) << w.in.substr(0, 40);
    if (got && w.valid) {
      std::string lower = w.in;
      for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
      EXPECT_TRUE(*got == lower + ".example") << w.in.substr(0, 40);
    }
  }

  // A long label that fails the Bidi rule only beside a right-to-left label passes alone,
  // as a short one does.
  const auto mixed = url::domain_to_ascii("1" + repeat(e, 1500) + "\xE3\x80\x82\xD9\x8A");
  const auto alone = url::domain_to_ascii("1" + repeat(e, 1500));
  ASSERT_TRUE(mixed && alone);
  EXPECT_EQ(*mixed, *alone + ".xn--mhb");
}

TEST(Url, NamesOfManyLabels) {
  EXPECT_FALSE(url::domain_to_ascii(repeat("xn--a.", 20000)));
  EXPECT_EQ(url::domain_to_ascii(repeat("XN--LS8H.", 20000)), repeat("xn--ls8h.", 20000));
  EXPECT_EQ(url::domain_to_ascii(repeat("\xE2\x98\x83.", 20000) + "xn--a"), std::nullopt);
  EXPECT_EQ(url::domain_to_ascii(repeat("\xE2\x98\x83\xE3\x80\x82", 20000)), repeat("xn--n3h.", 20000));
}

TEST(Url, PercentDecode) {
  EXPECT_EQ(url::percent_decode("a%20b%zz%4"), "a b%zz%4");
  EXPECT_EQ(url::percent_decode("%41%c3%a9"), "A\xC3\xA9");
}

}  // namespace
