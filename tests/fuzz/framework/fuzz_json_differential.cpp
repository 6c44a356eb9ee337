// Compares the strict parse with RapidJSON on every input: both must accept the
// same documents and read the same values. RapidJSON's own gaps are closed first
// (it stops at a NUL, keeps repeated members, has no depth bound and lets a lone
// low surrogate escape through), so any difference left is ours.
#include <rapidjson/document.h>
#include <rapidjson/memorystream.h>

#include <cmath>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include "framework/json.hpp"
#include "fuzz_require.hpp"
#include "text/utf8.hpp"

namespace {

using framework::Json;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Nesting depth, whether every object names each member once and every string is
// valid UTF-8.
bool acceptable(const rapidjson::Value& v, std::size_t depth) {
  if (v.IsString()) return text::is_valid_utf8(std::string_view(v.GetString(), v.GetStringLength()));
  if (!v.IsObject() && !v.IsArray()) return true;
  if (depth >= framework::kMaxJsonDepth) return false;
  if (v.IsArray()) {
    for (const auto& e : v.GetArray()) {
      if (!acceptable(e, depth + 1)) return false;
    }
    return true;
  }
  std::set<std::string> names;
  for (const auto& m : v.GetObject()) {
    std::string name(m.name.GetString(), m.name.GetStringLength());
    if (!text::is_valid_utf8(name) || !names.insert(std::move(name)).second) return false;
    if (!acceptable(m.value, depth + 1)) return false;
  }
  return true;
}

// A value at the edge of the double range: RapidJSON lets an overflow through as
// infinity where we refuse it, and its conversion is too loose to judge near there.
bool extreme(const rapidjson::Value& v) {
  if (v.IsDouble()) return !(std::fabs(v.GetDouble()) < 1e307);
  if (v.IsArray()) {
    for (const auto& e : v.GetArray()) {
      if (extreme(e)) return true;
    }
  }
  if (v.IsObject()) {
    for (const auto& m : v.GetObject()) {
      if (extreme(m.value)) return true;
    }
  }
  return false;
}

bool same_number(const Json& ours, const rapidjson::Value& theirs) {
  if (ours.is_number_unsigned() && theirs.IsUint64()) return ours.get<std::uint64_t>() == theirs.GetUint64();
  if (ours.is_number_integer() && !ours.is_number_unsigned() && theirs.IsInt64()) {
    return ours.get<std::int64_t>() == theirs.GetInt64();
  }
  // Fractions are only compared as numbers: RapidJSON 1.1 rounds some an ulp off
  // and misreads tiny ones ("0e-40" is 2e-59 to it, other values under other
  // compilers); the unit tests hold their values against the library's parser.
  return ours.is_number_float() || theirs.IsDouble();
}

bool same(const Json& ours, const rapidjson::Value& theirs) {
  switch (ours.type()) {
    case Json::value_t::null: return theirs.IsNull();
    case Json::value_t::boolean: return theirs.IsBool() && theirs.GetBool() == ours.get<bool>();
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: return theirs.IsNumber() && same_number(ours, theirs);
    case Json::value_t::string:
      return theirs.IsString() &&
             ours.get_ref<const std::string&>() == std::string_view(theirs.GetString(), theirs.GetStringLength());
    case Json::value_t::array: {
      if (!theirs.IsArray() || theirs.Size() != ours.size()) return false;
      for (rapidjson::SizeType i = 0; i < theirs.Size(); ++i) {
        if (!same(ours[i], theirs[i])) return false;
      }
      return true;
    }
    case Json::value_t::object: {
      if (!theirs.IsObject() || theirs.MemberCount() != ours.size()) return false;
      for (const auto& m : theirs.GetObject()) {
        const auto it = ours.find(std::string(m.name.GetString(), m.name.GetStringLength()));
        if (it == ours.end() || !same(*it, m.value)) return false;
      }
      return true;
    }
    default: return false;
  }
}

// Counts events; enough to know the event-driven parse agrees on acceptance.
class Counter : public nlohmann::json_sax<Json> {
 public:
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override { return true; }
  bool key(string_t&) override { return true; }
  bool end_object() override { return true; }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto ours = framework::strict_parse(text);
  Counter counter;
  const bool sax_ok = framework::strict_sax_parse(text, counter);
  if (ours) require(sax_ok);

  constexpr unsigned kFlags =
      rapidjson::kParseValidateEncodingFlag | rapidjson::kParseIterativeFlag | rapidjson::kParseStopWhenDoneFlag;
  // Both skip one leading byte-order mark (its own stream would skip each of the
  // three bytes on its own).
  const std::string_view body = text.starts_with("\xEF\xBB\xBF") ? text.substr(3) : text;
  rapidjson::MemoryStream bytes(body.data(), body.size());
  rapidjson::Document doc;
  doc.ParseStream<kFlags, rapidjson::UTF8<>>(bytes);
  // Its exponent bound is its own (it refuses "0e400"); no verdict on those.
  if (doc.HasParseError() && doc.GetParseError() == rapidjson::kParseErrorNumberTooBig) return 0;
  bool theirs_ok = !doc.HasParseError();
  if (theirs_ok && extreme(doc)) return 0;
  if (theirs_ok) {
    // It stops where the value ends; what follows must be white space to the last byte.
    std::size_t at = bytes.Tell();
    while (at < body.size() && is_space(body[at])) ++at;
    theirs_ok = at == body.size() && acceptable(doc, 0);
  }
  require(ours.has_value() == theirs_ok);
  if (ours) require(same(*ours, doc));
  return 0;
}
