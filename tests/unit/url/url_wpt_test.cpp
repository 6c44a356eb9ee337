// Runs the URL Standard's conformance data from the Web Platform Tests.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "url/url.hpp"

namespace {

using nlohmann::json;

// The data is JavaScript text: a lone surrogate escape stands for a code
// unit that the URL API turns into U+FFFD before parsing. The JSON reader
// refuses lone surrogates, so they are replaced by that code point here.
std::string replace_lone_surrogates(const std::string& text) {
  auto hex4 = [&](std::size_t at) -> long {
    if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return -1;
    unsigned value = 0;
    for (std::size_t i = at + 2; i < at + 6; ++i) {
      const char c = text[i];
      value <<= 4;
      if (c >= '0' && c <= '9')
        value |= static_cast<unsigned>(c - '0');
      else if (c >= 'a' && c <= 'f')
        value |= static_cast<unsigned>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F')
        value |= static_cast<unsigned>(c - 'A' + 10);
      else
        return -1;
    }
    return static_cast<long>(value);
  };
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] != '\\') {
      out.push_back(text[i++]);
      continue;
    }
    const long unit = hex4(i);
    if (unit < 0) {
      out.append(text, i, 2);  // any other escape, including "\\"
      i += 2;
      continue;
    }
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      const long low = hex4(i + 6);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        out.append(text, i, 12);
        i += 12;
        continue;
      }
      out += "\\uFFFD";
    } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
      out += "\\uFFFD";
    } else {
      out.append(text, i, 6);
    }
    i += 6;
  }
  return out;
}

json load(const std::string& name) {
  const std::string path = std::string(ORVEL_WPT_DIR) + "/" + name;
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + path);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return json::parse(replace_lone_surrogates(buffer.str()));
}

std::string quote(const std::string& s) { return json(s).dump(); }

// Compares a parsed URL with the expected components; returns what differs.
std::vector<std::string> compare(const url::Url& u, const json& expected) {
  std::vector<std::string> diffs;
  auto check = [&](const char* key, const std::string& actual) {
    const std::string want = expected.at(key).get<std::string>();
    if (actual != want) diffs.push_back(std::string(key) + ": got " + quote(actual) + ", want " + quote(want));
  };
  check("href", u.href());
  check("protocol", u.protocol());
  check("username", u.username());
  check("password", u.password());
  check("host", u.host());
  check("hostname", u.hostname());
  check("port", u.port());
  check("pathname", u.pathname());
  check("search", u.search());
  check("hash", u.hash());
  if (expected.contains("origin")) check("origin", u.origin());
  if (expected.contains("searchParams")) {
    const auto want = url::parse_urlencoded(expected.at("searchParams").get<std::string>());
    const auto got = url::parse_urlencoded(u.query().value_or(""));
    if (want != got) diffs.push_back("searchParams differ");
  }
  // The serialisation must parse back to itself.
  const auto again = url::parse(u.href());
  if (!again || again->href() != u.href()) diffs.push_back("href does not parse back to itself");
  return diffs;
}

TEST(UrlWpt, UrlTestData) {
  const json data = load("urltestdata.json");
  int total = 0;
  int passed = 0;
  for (const auto& test : data) {
    if (!test.is_object()) continue;
    ++total;
    const std::string input = test.at("input").get<std::string>();
    const bool has_base = !test.at("base").is_null();
    const std::string base = has_base ? test.at("base").get<std::string>() : std::string();
    const std::string key = input + " against " + (has_base ? base : "no base");

    std::vector<std::string> diffs;
    std::optional<url::Url> parsed;
    if (has_base) {
      const auto parsed_base = url::parse(base);
      if (!parsed_base) {
        diffs.push_back("base does not parse");
      } else {
        parsed = url::parse(input, &*parsed_base);
        const auto via_text = url::parse(input, base);
        if (parsed.has_value() != via_text.has_value() || (parsed && parsed->href() != via_text->href())) {
          diffs.push_back("the two parse overloads disagree");
        }
      }
    } else {
      parsed = url::parse(input);
    }

    if (test.value("failure", false)) {
      if (parsed) diffs.push_back("parsed as " + quote(parsed->href()) + ", want failure");
      // A failure against the base is a failure without one too.
      if (url::parse(input)) diffs.push_back("parses without a base, want failure");
      if (test.value("inputCanBeRelative", false)) {
        // It does parse against a hierarchical base of its own scheme.
        const auto colon = input.find(':');
        const std::string scheme = colon == std::string::npos ? "" : input.substr(0, colon);
        const std::string hierarchical =
            (url::is_special_scheme(scheme) ? scheme : std::string("http")) + "://example.org/foo/bar";
        if (!url::parse(input, hierarchical)) {
          diffs.push_back("does not parse against " + hierarchical);
        }
      }
    } else if (!parsed) {
      diffs.push_back("failed to parse, want " + quote(test.at("href").get<std::string>()));
    } else {
      diffs = compare(*parsed, test);
    }

    if (diffs.empty()) {
      ++passed;
      continue;
    }
    std::string message;
    for (const auto& d : diffs) message += "\n  " + d;
    ADD_FAILURE() << "urltestdata: " << quote(key) << message;
  }
  std::printf("urltestdata.json: %d of %d cases pass\n", passed, total);
}

TEST(UrlWpt, ToAscii) {
  const json data = load("toascii.json");
  int total = 0;
  int passed = 0;
  for (const auto& test : data) {
    if (!test.is_object()) continue;
    ++total;
    const std::string input = test.at("input").get<std::string>();
    const auto parsed = url::parse("https://" + input + "/x");
    std::string problem;
    if (test.at("output").is_null()) {
      if (parsed) problem = "parsed as " + quote(parsed->href()) + ", want failure";
    } else {
      const std::string want = test.at("output").get<std::string>();
      if (!parsed) {
        problem = "failed, want " + quote(want);
      } else if (parsed->host() != want || parsed->hostname() != want || parsed->pathname() != "/x" ||
                 parsed->href() != "https://" + want + "/x") {
        problem = "got " + quote(parsed->href()) + ", want host " + quote(want);
      }
    }
    if (problem.empty()) {
      ++passed;
      continue;
    }
    ADD_FAILURE() << "toascii: " << quote(input) << ": " << problem;
  }
  std::printf("toascii.json: %d of %d cases pass\n", passed, total);
}

TEST(UrlWpt, UrlencodedParserData) {
  const json data = load("urlencoded-parser-data.json");
  int total = 0;
  int passed = 0;
  for (const auto& test : data) {
    if (!test.is_object()) continue;
    ++total;
    std::vector<std::pair<std::string, std::string>> want;
    for (const auto& pair : test.at("output")) {
      want.emplace_back(pair.at(0).get<std::string>(), pair.at(1).get<std::string>());
    }
    const auto got = url::parse_urlencoded(test.at("input").get<std::string>());
    if (got == want) {
      ++passed;
    } else {
      ADD_FAILURE() << "urlencoded: " << quote(test.at("input").get<std::string>());
    }
  }
  std::printf("urlencoded-parser-data.json: %d of %d cases pass\n", passed, total);
}

}  // namespace
