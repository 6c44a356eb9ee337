// The script that hands an event to the page is built from an event name and a payload
// that may carry anything a peer sent. Whatever they hold, the script must be the one
// call statement with two string literals, each decoding back to what went in.
// Input: "<event>\n<payload>".
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "framework/gtk/page_bridge.hpp"
#include "framework/json.hpp"
#include "fuzz_require.hpp"
#include "text/utf8.hpp"

namespace {

bool starts_line_terminator(std::string_view s, std::size_t i) {
  if (s[i] == '\n' || s[i] == '\r') return true;
  // U+2028 and U+2029 end a line, and so a string literal, in older script grammars.
  return s.substr(i, 2) == "\xE2\x80" && i + 2 < s.size() && (s[i + 2] == '\xA8' || s[i + 2] == '\xA9');
}

// Scans one double-quoted string literal at `pos` as the script engine's lexer would and
// returns it with its quotes; nullopt when it does not close on the same line.
std::optional<std::string_view> string_literal(std::string_view s, std::size_t& pos) {
  if (pos >= s.size() || s[pos] != '"') return std::nullopt;
  const std::size_t start = pos++;
  while (pos < s.size()) {
    if (starts_line_terminator(s, pos)) return std::nullopt;
    if (s[pos] == '\\') {
      if (pos + 1 >= s.size() || starts_line_terminator(s, pos + 1)) return std::nullopt;
      pos += 2;
      continue;
    }
    if (s[pos] == '"') {
      ++pos;
      return s.substr(start, pos - start);
    }
    ++pos;
  }
  return std::nullopt;
}

bool expect(std::string_view s, std::size_t& pos, std::string_view token) {
  if (s.substr(pos, token.size()) != token) return false;
  pos += token.size();
  return true;
}

// The text a literal stands for. A JSON string literal means in script what it means in
// JSON once no line terminator stands raw in it, which the scan above made sure of.
std::string decoded(std::string_view literal) {
  const auto value = framework::Json::parse(literal, nullptr, false);
  require(value.is_string());
  return value.get<std::string>();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto newline = input.find('\n');
  const std::string_view event = input.substr(0, newline);
  const std::string_view payload = newline == std::string_view::npos ? std::string_view() : input.substr(newline + 1);

  const auto script = framework::gtk::event_dispatch_script(event, payload);
  if (!script) return 0;
  const std::string global = "window." + std::string(framework::gtk::kPageGlobal);
  const std::string_view s = *script;
  std::size_t pos = 0;
  require(expect(s, pos, global + "&&" + global + ".__dispatch("));
  const auto event_literal = string_literal(s, pos);
  require(event_literal.has_value());
  require(expect(s, pos, ","));
  const auto payload_literal = string_literal(s, pos);
  require(payload_literal.has_value());
  require(expect(s, pos, ");"));
  require(pos == s.size());

  const std::string event_text = decoded(*event_literal);
  const std::string payload_text = decoded(*payload_literal);
  require(text::is_valid_utf8(event_text) && text::is_valid_utf8(payload_text));
  if (text::is_valid_utf8(event)) require(event_text == event);
  // Only a payload that is one JSON value becomes a script, and it arrives as that text.
  require(framework::Json::accept(payload));
  if (text::is_valid_utf8(payload)) require(payload_text == payload);
  require(framework::Json::accept(payload_text));
  return 0;
}
