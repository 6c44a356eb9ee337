#include "framework/json.hpp"

#include <set>
#include <string>
#include <vector>

namespace framework {

namespace {

// SAX consumer that builds the value itself while refusing repeated member names.
class StrictBuilder : public nlohmann::json_sax<Json> {
 public:
  explicit StrictBuilder(std::size_t max_depth) : max_depth_(max_depth) {}

  bool null() override { return put(Json(nullptr)); }
  bool boolean(bool v) override { return put(Json(v)); }
  bool number_integer(number_integer_t v) override { return put(Json(v)); }
  bool number_unsigned(number_unsigned_t v) override { return put(Json(v)); }
  bool number_float(number_float_t v, const string_t&) override { return put(Json(v)); }
  bool string(string_t& v) override { return put(Json(std::move(v))); }
  bool binary(binary_t&) override { return false; }

  bool start_object(std::size_t) override { return open(Json::object()); }
  bool key(string_t& k) override {
    auto& frame = stack_.back();
    if (!frame.keys.insert(k).second) return false;
    frame.pending_key = std::move(k);
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(Json::array()); }
  bool end_array() override { return close(); }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

  std::optional<Json> take() { return done_ ? std::optional<Json>(std::move(root_)) : std::nullopt; }

 private:
  struct Frame {
    Json value;
    std::set<std::string> keys;
    std::string pending_key;
  };

  bool put(Json v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      done_ = true;
      return true;
    }
    auto& frame = stack_.back();
    if (frame.value.is_object()) {
      frame.value.emplace(std::move(frame.pending_key), std::move(v));
    } else {
      frame.value.push_back(std::move(v));
    }
    return true;
  }
  bool open(Json v) {
    if (stack_.size() >= max_depth_) return false;
    stack_.push_back(Frame{std::move(v), {}, {}});
    return true;
  }
  bool close() {
    Json v = std::move(stack_.back().value);
    stack_.pop_back();
    return put(std::move(v));
  }

  std::size_t max_depth_;
  std::vector<Frame> stack_;
  Json root_;
  bool done_ = false;
};

}  // namespace

std::optional<Json> strict_parse(std::string_view text, std::size_t max_depth) {
  StrictBuilder builder(max_depth);
  bool ok = false;
  try {
    ok = Json::sax_parse(text.begin(), text.end(), &builder, nlohmann::detail::input_format_t::json, true);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!ok) return std::nullopt;
  return builder.take();
}

std::string dump_lossy(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }
std::string dump_lossy(const OrderedJson& value) {
  return value.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

}  // namespace framework
