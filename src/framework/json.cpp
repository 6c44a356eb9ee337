/*
 * Parses JSON text strictly in one recursive-descent pass, giving each value either to a builder
 * that fills a Json tree in place or to a forwarder that passes events on to an nlohmann SAX
 * handler. The Parser template calls its handler in document order (start, key, value, end), and
 * parsing stops as soon as the parser or any handler call returns false. strict_parse and
 * strict_sax_parse turn any std::exception into failure. The two dump_lossy overloads write
 * compact text without throwing on bad UTF-8.
 */
#include "framework/json.hpp"

#include <locale.h>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "text/utf8.hpp"

namespace framework {

namespace {

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Encodes one code point as 1 to 4 bytes. For example, U+00E9 is below 0x800 and becomes
// 0xC0|(0xE9>>6) = 0xC3, then 0x80|(0xE9&0x3F) = 0xA9. Its only caller, escape, never passes a
// surrogate, and never passes anything above 0x10FFFF.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    const char b[2] = {static_cast<char>(0xC0 | (cp >> 6)), static_cast<char>(0x80 | (cp & 0x3F))};
    out.append(b, 2);
  } else if (cp < 0x10000) {
    const char b[3] = {static_cast<char>(0xE0 | (cp >> 12)), static_cast<char>(0x80 | ((cp >> 6) & 0x3F)),
                       static_cast<char>(0x80 | (cp & 0x3F))};
    out.append(b, 3);
  } else {
    const char b[4] = {static_cast<char>(0xF0 | (cp >> 18)), static_cast<char>(0x80 | ((cp >> 12) & 0x3F)),
                       static_cast<char>(0x80 | ((cp >> 6) & 0x3F)), static_cast<char>(0x80 | (cp & 0x3F))};
    out.append(b, 4);
  }
}

// Out-of-range text is rare; the C library decides it as it always has (a value
// too small becomes zero, one too large is refused as infinite).
double c_locale_strtod(std::string_view text) {
  // Made once and kept for the process, so the decimal point is '.' whatever locale the process
  // runs in.
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  // strtod_l reads up to a NUL, and text is a view into larger input, so it gets a terminated
  // copy.
  const std::string copy(text);
  return strtod_l(copy.c_str(), nullptr, c_locale);
}

// One recursive-descent pass over the text, which ends at its last byte (a NUL is
// a byte like any other). Strings are copied in runs, never byte by byte.
template <class Handler>
class Parser {
 public:
  Parser(std::string_view text, Handler& handler, std::size_t max_depth)
      : p_(reinterpret_cast<const unsigned char*>(text.data())),
        end_(p_ + text.size()),
        h_(handler),
        max_depth_(max_depth) {}

  // After one value and any trailing whitespace, nothing may remain, so "1 2" fails.
  bool run() {
    // A leading byte-order mark has always been skipped; files written by other
    // tools may carry one.
    if (end_ - p_ >= 3 && p_[0] == 0xEF && p_[1] == 0xBB && p_[2] == 0xBF) p_ += 3;
    skip_space();
    if (!value(0)) return false;
    skip_space();
    return p_ == end_;
  }

 private:
  void skip_space() {
    while (p_ != end_ && is_json_space(static_cast<char>(*p_))) ++p_;
  }

  // Dispatches on the first byte. Anything else goes to number, which rejects what is not a
  // number.
  bool value(std::size_t depth) {
    if (p_ == end_) return false;
    switch (*p_) {
      case '{': return object(depth);
      case '[': return array(depth);
      case '"': {
        std::string s;
        return string(s) && h_.string(s);
      }
      case 't': return literal("true") && h_.boolean(true);
      case 'f': return literal("false") && h_.boolean(false);
      case 'n': return literal("null") && h_.null();
      default: return number();
    }
  }

  // Compares bytes only. "truex" passes here, but the caller then fails on the 'x'.
  bool literal(std::string_view word) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() || std::memcmp(p_, word.data(), word.size()) != 0) {
      return false;
    }
    p_ += word.size();
    return true;
  }

  bool object(std::size_t depth) {
    // The depth is checked before anything is consumed, so max_depth counts the containers open at
    // once. With 0, even "[]" fails; with 1, "[[]]" fails.
    if (depth >= max_depth_) return false;
    ++p_;
    if (!h_.start_object()) return false;
    skip_space();
    if (p_ != end_ && *p_ == '}') {
      ++p_;
      return h_.end_object();
    }
    for (;;) {
      // After a comma a key must follow, so a trailing comma as in {"a":1,} fails here.
      if (p_ == end_ || *p_ != '"') return false;
      std::string key;
      if (!string(key) || !h_.key(key)) return false;
      skip_space();
      if (p_ == end_ || *p_ != ':') return false;
      ++p_;
      skip_space();
      if (!value(depth + 1)) return false;
      skip_space();
      if (p_ == end_) return false;
      if (*p_ == ',') {
        ++p_;
        skip_space();
        continue;
      }
      if (*p_ != '}') return false;
      ++p_;
      return h_.end_object();
    }
  }

  bool array(std::size_t depth) {
    if (depth >= max_depth_) return false;
    ++p_;
    if (!h_.start_array()) return false;
    skip_space();
    if (p_ != end_ && *p_ == ']') {
      ++p_;
      return h_.end_array();
    }
    for (;;) {
      if (!value(depth + 1)) return false;
      skip_space();
      if (p_ == end_) return false;
      if (*p_ == ',') {
        ++p_;
        skip_space();
        continue;
      }
      if (*p_ != ']') return false;
      ++p_;
      return h_.end_array();
    }
  }

  // Skips eight bytes at a time while none is a control character, a quote, a
  // backslash or non-ASCII (a false alarm only sends the bytes to the exact loop).
  void skip_plain_words() {
    constexpr std::uint64_t kOnes = 0x0101010101010101ull;
    constexpr std::uint64_t kHighs = 0x8080808080808080ull;
    while (end_ - p_ >= 8) {
      std::uint64_t x;
      std::memcpy(&x, p_, 8);
      const std::uint64_t control = x - kOnes * 0x20;
      const std::uint64_t q = x ^ (kOnes * '"');
      const std::uint64_t b = x ^ (kOnes * '\\');
      const std::uint64_t special = control | ((q - kOnes) & ~q) | ((b - kOnes) & ~b) | x;
      if ((special & kHighs) != 0) return;
      p_ += 8;
    }
  }

  // Collects runs of plain bytes and appends each run when a quote or backslash ends it. An escape
  // then appends its decoded character and a new run starts. Raw bytes below 0x20 fail. Non-ASCII
  // bytes must form a sequence whose length utf8_sequence_length gives as non-zero.
  bool string(std::string& out) {
    ++p_;  // the opening quote
    for (;;) {
      const unsigned char* run = p_;
      for (;;) {
        skip_plain_words();
        if (p_ == end_) return false;
        const unsigned char c = *p_;
        if (c == '"' || c == '\\') break;
        if (c < 0x20) return false;
        if (c < 0x80) {
          ++p_;
          continue;
        }
        const std::size_t n = text::utf8_sequence_length(
            std::string_view(reinterpret_cast<const char*>(p_), static_cast<std::size_t>(end_ - p_)));
        if (n == 0) return false;
        p_ += n;
      }
      // Here p_ is on a quote or a backslash; reaching the end has already returned false.
      out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p_ - run));
      if (*p_ == '"') {
        ++p_;
        return true;
      }
      if (!escape(out)) return false;
    }
  }

  // Reads exactly four hex digits of either case, most significant first: "00e9" gives 0xE9.
  bool hex4(std::uint32_t& value) {
    if (end_ - p_ < 4) return false;
    value = 0;
    for (int i = 0; i < 4; ++i) {
      const unsigned char c = *p_++;
      std::uint32_t digit;
      if (c >= '0' && c <= '9')
        digit = c - '0';
      else if (c >= 'a' && c <= 'f')
        digit = c - 'a' + 10;
      else if (c >= 'A' && c <= 'F')
        digit = c - 'A' + 10;
      else
        return false;
      value = value * 16 + digit;
    }
    return true;
  }

  bool escape(std::string& out) {
    ++p_;  // the backslash
    if (p_ == end_) return false;
    const unsigned char c = *p_++;
    switch (c) {
      case '"': out.push_back('"'); return true;
      case '\\': out.push_back('\\'); return true;
      case '/': out.push_back('/'); return true;
      case 'b': out.push_back('\b'); return true;
      case 'f': out.push_back('\f'); return true;
      case 'n': out.push_back('\n'); return true;
      case 'r': out.push_back('\r'); return true;
      case 't': out.push_back('\t'); return true;
      case 'u': break;
      default: return false;
    }
    std::uint32_t cp;
    if (!hex4(cp)) return false;
    if (cp >= 0xDC00 && cp <= 0xDFFF) return false;  // a low surrogate on its own
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
      p_ += 2;
      std::uint32_t low;
      if (!hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    }
    append_utf8(out, cp);
    return true;
  }

  void digits() {
    while (p_ != end_ && is_digit(static_cast<char>(*p_))) ++p_;
  }

  // Takes no leading '+'. A leading zero ends the integer part, so "01" fails in the caller at the
  // '1'. A '.' or an exponent needs at least one digit after it.
  bool number() {
    const char* start = reinterpret_cast<const char*>(p_);
    const bool negative = *p_ == '-';
    if (negative) ++p_;
    if (p_ == end_) return false;
    if (*p_ == '0') {
      ++p_;
    } else if (*p_ >= '1' && *p_ <= '9') {
      digits();
    } else {
      return false;
    }
    bool fractional = false;
    if (p_ != end_ && *p_ == '.') {
      ++p_;
      if (p_ == end_ || !is_digit(static_cast<char>(*p_))) return false;
      digits();
      fractional = true;
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ == end_ || !is_digit(static_cast<char>(*p_))) return false;
      digits();
      fractional = true;
    }
    const char* stop = reinterpret_cast<const char*>(p_);
    // Integers keep their sign's type; those beyond 64 bits become doubles.
    if (!fractional) {
      // A negative integer goes to int64 and any other to uint64; "-0" arrives as the int64 value
      // 0. 18446744073709551616 overflows uint64, so from_chars fails and it is parsed as a double
      // instead.
      if (negative) {
        std::int64_t v;
        if (std::from_chars(start, stop, v).ec == std::errc{}) return h_.integer(v);
      } else {
        std::uint64_t v;
        if (std::from_chars(start, stop, v).ec == std::errc{}) return h_.unsigned_integer(v);
      }
    }
    const std::string_view text(start, static_cast<std::size_t>(stop - start));
    double d;
    const auto parsed = std::from_chars(start, stop, d);
    if (parsed.ec == std::errc::result_out_of_range) {
      d = c_locale_strtod(text);
    } else if (parsed.ec != std::errc{} || parsed.ptr != stop) {
      return false;
    }
    // After the out-of-range fallback, "1e400" is refused here, while "1e-400" passes as zero or a
    // tiny value.
    if (!std::isfinite(d)) return false;
    // The text is passed along so that a SAX handler sees the number as it was spelled.
    return h_.floating(d, text);
  }

  const unsigned char* p_;
  const unsigned char* end_;
  Handler& h_;
  std::size_t max_depth_;
};

// Builds the value in place: each member and element is parsed straight into its
// slot, and the object's own insertion finds a repeated member name.
class Builder {
 public:
  // slot_ starts at the root. Each value fills the pending slot if there is one, or else becomes a
  // new element of the innermost open array.
  explicit Builder(Json& root) : slot_(&root) {}

  bool null() { return put(nullptr); }
  bool boolean(bool v) { return put(v); }
  bool integer(std::int64_t v) { return put(v); }
  bool unsigned_integer(std::uint64_t v) { return put(v); }
  bool floating(double v, std::string_view) { return put(v); }
  bool string(std::string& v) { return put(std::move(v)); }

  bool start_object() { return open(Json::object()); }
  // A repeated name fails try_emplace, and returning false ends the parse, so {"a":1,"a":2} is
  // rejected. Otherwise the new member becomes the slot for the value that follows.
  bool key(std::string& k) {
    auto& members = open_.back()->get_ref<Json::object_t&>();
    const auto [it, inserted] = members.try_emplace(std::move(k));
    if (!inserted) return false;
    slot_ = &it->second;
    return true;
  }
  bool end_object() { return close(); }
  bool start_array() { return open(Json::array()); }
  bool end_array() { return close(); }

 private:
  // Inside an object, key always sets slot_ before a value arrives. Inside an array, slot_ is
  // null, so each value appends an element.
  Json& next() {
    if (slot_ != nullptr) return *std::exchange(slot_, nullptr);
    return open_.back()->get_ref<Json::array_t&>().emplace_back();
  }
  template <class T>
  bool put(T&& v) {
    next() = std::forward<T>(v);
    return true;
  }
  bool open(Json&& container) {
    Json& target = next();
    target = std::move(container);
    open_.push_back(&target);
    return true;
  }
  bool close() {
    open_.pop_back();
    return true;
  }

  // Non-null only from construction or a key until the value that fills it.
  Json* slot_;
  // The containers being filled, innermost last. Each is the last element or a
  // member of the one before it, so nothing moves them while they are open.
  std::vector<Json*> open_;
};

// Forwards each parser event unchanged to the SAX interface. A size of -1 tells the handler that
// the element count is unknown.
class SaxForwarder {
 public:
  explicit SaxForwarder(nlohmann::json_sax<Json>& sax) : sax_(sax) {}
  bool null() { return sax_.null(); }
  bool boolean(bool v) { return sax_.boolean(v); }
  bool integer(std::int64_t v) { return sax_.number_integer(v); }
  bool unsigned_integer(std::uint64_t v) { return sax_.number_unsigned(v); }
  bool floating(double v, std::string_view text) {
    // number_float takes the library's string type, not a view, hence the copy.
    const std::string copy(text);
    return sax_.number_float(v, copy);
  }
  bool string(std::string& v) { return sax_.string(v); }
  bool start_object() { return sax_.start_object(static_cast<std::size_t>(-1)); }
  bool key(std::string& k) { return sax_.key(k); }
  bool end_object() { return sax_.end_object(); }
  bool start_array() { return sax_.start_array(static_cast<std::size_t>(-1)); }
  bool end_array() { return sax_.end_array(); }

 private:
  nlohmann::json_sax<Json>& sax_;
};

}  // namespace

// root is returned only when run consumed the whole text. Exceptions thrown while building become
// nullopt.
std::optional<Json> strict_parse(std::string_view text, std::size_t max_depth) {
  try {
    Json root;
    Builder builder(root);
    if (!Parser<Builder>(text, builder, max_depth).run()) return std::nullopt;
    return root;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// false from any SAX call stops the parse and is returned as is.
bool strict_sax_parse(std::string_view text, nlohmann::json_sax<Json>& sax, std::size_t max_depth) {
  try {
    SaxForwarder forwarder(sax);
    return Parser<SaxForwarder>(text, forwarder, max_depth).run();
  } catch (const std::exception&) {
    return false;
  }
}

// An indent of -1 gives compact output, and ensure_ascii false keeps UTF-8 as is. The replace
// handler writes U+FFFD in place of invalid UTF-8 instead of throwing.
std::string dump_lossy(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }
std::string dump_lossy(const OrderedJson& value) {
  return value.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

}  // namespace framework
