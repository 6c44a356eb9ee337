/*
 * Extracts the signed integrity record for this platform from a release manifest. release_payload
 * walks the manifest, then checks the payload's text length, its base64 and its signature. Only
 * after that does it hand the decoded bytes to read_release_payload, whose SAX reader enforces the
 * record's exact shape while it fills a ReleasePayload. valid_release_payload then checks the
 * values against the expected version. matches_payload compares an artifact held in memory with
 * the accepted record.
 */
#include "desktop_updates/release_payload.hpp"

#include <algorithm>

#include "desktop_updates/digest.hpp"
#include "desktop_updates/limits.hpp"
#include "desktop_updates/minisign.hpp"
#include "text/base64.hpp"

namespace desktop_updates {

namespace {

using Json = framework::Json;

// A SAX consumer that accepts exactly the record's shape and fills it as it goes;
// returning false stops the parser at the first fault.
class RecordReader final : public nlohmann::json_sax<Json> {
 public:
  // Only a root object that closed with every member yields a record. A parse that stopped early
  // leaves where_ short of done.
  std::optional<ReleasePayload> take() {
    if (where_ != Where::done) return std::nullopt;
    return std::move(out_);
  }

  bool null() override { return false; }
  bool boolean(bool) override { return false; }
  bool binary(binary_t&) override { return false; }
  // A leading minus sign: negative numbers (and "-0") are never valid here.
  bool number_integer(number_integer_t) override { return false; }
  // Fractions, exponents and integers beyond 64 bits all arrive here.
  bool number_float(number_float_t, const string_t&) override { return false; }

  // schemaVersion must fit a byte. Sizes take any 64-bit value here; their range is checked later
  // by valid_size.
  bool number_unsigned(number_unsigned_t v) override {
    if (where_ == Where::root && field_ == Field::schema_version) {
      if (v > 255) return false;
      out_.schema_version = static_cast<std::uint8_t>(v);
      return true;
    }
    if (where_ == Where::root && field_ == Field::size) {
      out_.size = v;
      return true;
    }
    if (where_ == Where::patch && field_ == Field::patch_size) {
      // An element exists here, because entering Where::patch always emplaces one first.
      out_.patches.back().size = v;
      return true;
    }
    return false;
  }

  // field_ holds the member that key() named last, and where_ tells which object it belongs to. A
  // bare string inside the patches array itself is therefore refused.
  bool string(string_t& v) override {
    if (where_ == Where::root) {
      if (field_ == Field::version) return assign(out_.version, v);
      if (field_ == Field::sha256) return assign(out_.sha256, v);
      return false;
    }
    if (where_ == Where::patch) {
      Patch& p = out_.patches.back();
      switch (field_) {
        case Field::base_sha256: return assign(p.base_sha256, v);
        case Field::base_version: return assign(p.base_version, v);
        case Field::base_release: return assign(p.base_release, v);
        case Field::patch_sha256: return assign(p.sha256, v);
        case Field::file: return assign(p.file, v);
        default: return false;
      }
    }
    return false;
  }

  // Only two kinds of object are allowed: the top-level record and each element of its patches
  // array. seen_ restarts for each of them.
  bool start_object(std::size_t) override {
    if (where_ == Where::top) {
      where_ = Where::root;
      seen_ = 0;
      return true;
    }
    if (where_ == Where::patches) {
      out_.patches.emplace_back();
      where_ = Where::patch;
      seen_ = 0;
      return true;
    }
    return false;
  }

  bool end_object() override {
    if (where_ == Where::root) {
      if (seen_ != kAllRoot) return false;
      where_ = Where::done;
      return true;
    }
    if (where_ == Where::patch) {
      if (seen_ != kAllPatch) return false;
      where_ = Where::patches;
      // Returns to the array with the root's bits, which were saved when the array opened, because
      // the patch's own bits replaced them.
      seen_ = root_seen_;
      return true;
    }
    return false;
  }

  bool start_array(std::size_t) override {
    // An array may open only as the value of "patches". The root's seen bits are saved so that the
    // patch objects can reuse seen_.
    if (where_ == Where::root && field_ == Field::patches) {
      where_ = Where::patches;
      root_seen_ = seen_;
      return true;
    }
    return false;
  }

  bool end_array() override {
    if (where_ != Where::patches) return false;
    where_ = Where::root;
    // Back at the root, the saved bits still catch a later duplicate of any root member.
    seen_ = root_seen_;
    return true;
  }

  bool key(string_t& k) override {
    Field f{};
    if (where_ == Where::root) {
      if (k == "schemaVersion")
        f = Field::schema_version;
      else if (k == "version")
        f = Field::version;
      else if (k == "sha256")
        f = Field::sha256;
      else if (k == "size")
        f = Field::size;
      else if (k == "patches")
        f = Field::patches;
      else
        return false;
    } else if (where_ == Where::patch) {
      if (k == "baseSha256")
        f = Field::base_sha256;
      else if (k == "baseVersion")
        f = Field::base_version;
      else if (k == "baseRelease")
        f = Field::base_release;
      else if (k == "sha256")
        f = Field::patch_sha256;
      else if (k == "size")
        f = Field::patch_size;
      else if (k == "file")
        f = Field::file;
      else
        return false;
    } else {
      return false;
    }
    // Each Field is one bit of seen_. Root members use bits 0–4 and patch members bits 5–10, so a
    // second "sha256" in a patch finds bit 8 already set.
    const unsigned bit = 1u << static_cast<unsigned>(f);
    if (seen_ & bit) return false;  // a member given twice
    seen_ |= bit;
    field_ = f;
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  // Named as the payload's JSON members and the objects that hold them.
  // NOLINTBEGIN(readability-identifier-naming)
  enum class Where { top, root, patches, patch, done };
  // The enumerator values are bit positions in seen_. Reordering them shifts the meaning of
  // kAllRoot and kAllPatch.
  enum class Field : unsigned {
    schema_version,
    version,
    sha256,
    size,
    patches,  // record members
    base_sha256,
    base_version,
    base_release,
    patch_sha256,
    patch_size,
    file,  // patch members
  };
  // NOLINTEND(readability-identifier-naming)
  static constexpr unsigned kAllRoot = 0b11111;
  // Bits 5 through 10 are the six patch members. kAllRoot's bit 4 means "patches" is required,
  // even when it is empty.
  static constexpr unsigned kAllPatch = 0b111111 << 5;

  static bool assign(std::string& target, string_t& v) {
    target = std::move(v);
    return true;
  }

  Where where_ = Where::top;
  Field field_{};
  unsigned seen_ = 0;
  unsigned root_seen_ = 0;
  ReleasePayload out_;
};

// Exactly 64 lower-case hex characters; an upper-case digest is refused.
bool is_digest(std::string_view s) {
  return s.size() == 64 &&
         std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool valid_size(std::uint64_t size) { return size >= 1 && size <= kUpdateSizeCap; }

}  // namespace

std::optional<ReleasePayload> read_release_payload(ByteView json_text) {
  const std::string_view text = as_text(json_text);
  // The parser would skip a byte-order mark; a record never carries one.
  if (text.starts_with("\xEF\xBB\xBF")) return std::nullopt;
  RecordReader reader;
  // Any false returned by the reader stops the parse, and no record is returned.
  if (!framework::strict_sax_parse(text, reader)) return std::nullopt;
  return reader.take();
}

bool valid_release_payload(const ReleasePayload& p, std::string_view expected_version) {
  if (p.schema_version != 1 || p.version != expected_version || !valid_size(p.size) || !is_digest(p.sha256) ||
      p.patches.size() > kMaxPatches) {
    return false;
  }
  return std::all_of(p.patches.begin(), p.patches.end(), [](const Patch& patch) {
    // The file name must be the base digest followed by ".bsdiff". Since a digest is pure hex, the
    // name cannot carry a path separator.
    return is_digest(patch.base_sha256) && is_digest(patch.sha256) && valid_size(patch.size) &&
           patch.file == patch.base_sha256 + ".bsdiff" && patch.base_version.size() <= 40 &&
           patch.base_release.size() <= 80;
  });
}

base::Result<std::optional<ReleasePayload>> release_payload(const Environment& env, const Json& raw_manifest,
                                                            std::string_view version) {
  using Outcome = base::Result<std::optional<ReleasePayload>>;
  Outcome none{std::optional<ReleasePayload>{}};  // not const: each return moves it out
  if (!raw_manifest.is_object()) return none;
  const auto platforms = raw_manifest.find("platforms");
  if (platforms == raw_manifest.end() || !platforms->is_object()) return none;
  const auto platform = platforms->find(env.platform_key);
  if (platform == platforms->end() || !platform->is_object()) return none;
  const auto integrity = platform->find("integrity");
  // Every miss up to here means the manifest has no record for this platform, which is not an
  // error.
  if (integrity == platform->end()) return none;

  // From here on a record is present, and any fault in it is a signature fault.
  Outcome invalid = base::err(std::string(kSignatureInvalid));
  if (!integrity->is_object()) return invalid;
  const auto payload_text = integrity->find("payload");
  if (payload_text == integrity->end() || !payload_text->is_string()) return invalid;
  const auto& payload_str = payload_text->get_ref<const std::string&>();
  // The cap is tested before decoding, so an oversized text is never decoded.
  if (payload_str.size() > kMaxPayloadText) return invalid;
  const auto payload_bytes = text::base64_decode(payload_str);
  if (!payload_bytes) return invalid;
  const auto signature = integrity->find("signature");
  if (signature == integrity->end() || !signature->is_string()) return invalid;

  // Bytes that fail the signature are never read as JSON.
  if (!verify(env, *payload_bytes, signature->get_ref<const std::string&>())) return invalid;
  auto record = read_release_payload(*payload_bytes);
  if (!record || !valid_release_payload(*record, version)) return invalid;
  return Outcome{std::optional<ReleasePayload>(std::move(*record))};
}

// Without a record every artifact passes. Otherwise the size is compared first, so a wrongly sized
// artifact is never hashed.
bool matches_payload(const std::optional<ReleasePayload>& payload, ByteView bytes) {
  if (!payload) return true;
  if (bytes.size() != payload->size) return false;
  return digest(bytes) == payload->sha256;
}

}  // namespace desktop_updates
