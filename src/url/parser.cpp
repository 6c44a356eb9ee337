// The basic URL parser's state machine (without state override: the module
// offers no setters). It runs on UTF-8 bytes: every code point that matters
// to a state is ASCII, and every non-ASCII code point is percent-encoded
// byte by byte in all encode sets, which gives the same result as working on
// code points.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "url/host.hpp"
#include "url/percent_encoding.hpp"
#include "url/url.hpp"
#include "url/utf8.hpp"

namespace url {

namespace {

// Sentinel for a position outside the input, before or after it. at() widens bytes to 0 through
// 255, so it never equals a real byte.
constexpr int kEof = -1;

bool is_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(int c) { return c >= '0' && c <= '9'; }
int to_lower(int c) { return (c >= 'A' && c <= 'Z') ? c + 32 : c; }

// Only bytes 0x00 to 0x20 match, so the bytes of multi-byte UTF-8 sequences, all 0x80 or above,
// are never trimmed.
bool is_c0_or_space(char c) { return static_cast<unsigned char>(c) <= 0x20; }

bool equals_ignore_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (to_lower(static_cast<unsigned char>(a[i])) != to_lower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// The buffer holds bytes already percent-encoded by the path state, which leaves '%' alone, so
// "%2E" or "%2e" count as "." the same as a plain dot.
bool is_single_dot(std::string_view s) { return s == "." || equals_ignore_case(s, "%2e"); }

bool is_double_dot(std::string_view s) {
  return s == ".." || equals_ignore_case(s, ".%2e") || equals_ignore_case(s, "%2e.") || equals_ignore_case(s, "%2e%2e");
}

// Accepts '|' as well as ':', so "C|" counts as a drive letter; the path state rewrites it to "C:"
// when it becomes the first segment of a file path.
bool is_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_alpha(static_cast<unsigned char>(s[0])) && (s[1] == ':' || s[1] == '|');
}

bool is_normalized_windows_drive_letter(std::string_view s) { return is_windows_drive_letter(s) && s[1] == ':'; }

// True for "c:" alone or for "c:" followed by '/', '\\', '?' or '#'; "c:x" and a lone "c" are
// false.
bool starts_with_windows_drive_letter(std::string_view s) {
  if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2))) return false;
  if (s.size() == 2) return true;
  const char c = s[2];
  return c == '/' || c == '\\' || c == '?' || c == '#';
}

// run() dispatches on one of these for every byte, plus at least one final kEof step.
enum class State {
  scheme_start,
  scheme,
  no_scheme,
  special_relative_or_authority,
  path_or_authority,
  relative,
  relative_slash,
  special_authority_slashes,
  special_authority_ignore_slashes,
  authority,
  host,
  port,
  file,
  file_slash,
  file_host,
  path_start,
  path,
  opaque_path,
  query,
  fragment,
};

// Strips leading and trailing C0 controls and spaces, removes every tab and
// newline, and replaces ill-formed UTF-8.
std::string preprocess(std::string_view input) {
  while (!input.empty() && is_c0_or_space(input.front())) input.remove_prefix(1);
  while (!input.empty() && is_c0_or_space(input.back())) input.remove_suffix(1);
  // Tabs and newlines are removed anywhere, even inside the scheme, not only at the ends.
  std::string cleaned;
  cleaned.reserve(input.size());
  for (const char c : input) {
    if (c != '\t' && c != '\n' && c != '\r') cleaned.push_back(c);
  }
  return detail::sanitize_utf8(cleaned);
}

}  // namespace

// run() starts from the initial values of the state fields and consumes them, so one Parser serves
// a single parse.
class Parser {
 public:
  // base_ may be null; when it is not, it is only borrowed and must outlive run().
  Parser(std::string_view input, const Url* base) : input_(preprocess(input)), base_(base) {}

  std::optional<Url> run();

 private:
  // Any index outside the input reads as kEof, including -1 after a restart. Bytes are widened as
  // unsigned, so non-ASCII bytes stay positive.
  int at(std::ptrdiff_t i) const {
    return (i >= 0 && static_cast<std::size_t>(i) < input_.size())
               ? static_cast<unsigned char>(input_[static_cast<std::size_t>(i)])
               : kEof;
  }
  // This is the lookahead: the text after the current byte, or an empty view when the pointer is
  // at or past the end.
  std::string_view remaining() const {
    const auto next = static_cast<std::size_t>(pointer_ + 1);
    return next <= input_.size() ? std::string_view(input_).substr(next) : std::string_view();
  }
  // Unlike remaining(), this includes the current byte, so a drive-letter check can start at the
  // byte being handled.
  std::string_view from_pointer() const {
    const auto here = static_cast<std::size_t>(pointer_);
    return here <= input_.size() ? std::string_view(input_).substr(here) : std::string_view();
  }
  bool special() const { return is_special_scheme(url_.scheme_); }
  void shorten_path();
  void set_host(const detail::ParsedHost& host) {
    url_.host_kind_ = host.kind;
    url_.host_ = host.serialized;
  }
  void set_empty_host() {
    url_.host_kind_ = HostKind::empty;
    url_.host_.clear();
  }
  // Reached only on paths where base_ was already found non-null, since no_scheme and
  // special_relative_or_authority both require a base.
  void copy_authority_from_base() {
    url_.username_ = base_->username_;
    url_.password_ = base_->password_;
    url_.host_ = base_->host_;
    url_.host_kind_ = base_->host_kind_;
    url_.port_ = base_->port_;
  }
  // url_.query_ must hold a value here, because every move into the query state first sets it to
  // an empty string. The raw bytes in buffer_ are encoded in one go, and special schemes also
  // encode the apostrophe.
  void finish_query() {
    detail::append_percent_encoded(*url_.query_, buffer_,
                                   special() ? detail::EncodeSet::special_query : detail::EncodeSet::query);
    buffer_.clear();
  }

  std::string input_;
  const Url* base_;
  Url url_;
  State state_ = State::scheme_start;
  std::string buffer_;
  // Set once an '@' closes a userinfo part; a later '@' then means the earlier one belonged to the
  // credentials.
  bool at_sign_seen_ = false;
  // True between '[' and ']', so the colons of an IPv6 literal are not read as the port separator.
  bool inside_brackets_ = false;
  // Set at the first ':' of the userinfo. Later bytes go to the password, and any further colons
  // are encoded into it as "%3A".
  bool password_token_seen_ = false;
  // Signed because states rewind it to -1, or to just before a byte; the loop's increment then
  // lands on the byte to handle.
  std::ptrdiff_t pointer_ = 0;
};

void Parser::shorten_path() {
  auto& path = url_.path_;
  if (url_.scheme_ == "file" && path.size() == 1 && is_normalized_windows_drive_letter(path[0])) {
    return;
  }
  if (!path.empty()) path.pop_back();
}

std::optional<Url> Parser::run() {
  const auto length = static_cast<std::ptrdiff_t>(input_.size());
  // pointer_ runs up to length inclusive, so the step at length sees kEof. A state that rewinds at
  // kEof gets another kEof step before the loop ends.
  for (pointer_ = 0;; ++pointer_) {
    const int c = at(pointer_);
    switch (state_) {
      case State::scheme_start:
        if (is_alpha(c)) {
          buffer_.push_back(static_cast<char>(to_lower(c)));
          state_ = State::scheme;
        } else {
          state_ = State::no_scheme;
          // Rewinding by one lets the loop's increment hand the same byte to the new state; the
          // same pattern recurs below.
          --pointer_;
        }
        break;

      case State::scheme:
        if (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.') {
          buffer_.push_back(static_cast<char>(to_lower(c)));
        } else if (c == ':') {
          url_.scheme_ = buffer_;
          buffer_.clear();
          if (url_.scheme_ == "file") {
            state_ = State::file;
          } else if (special() && base_ != nullptr && base_->scheme_ == url_.scheme_) {
            state_ = State::special_relative_or_authority;
          } else if (special()) {
            state_ = State::special_authority_slashes;
          } else if (remaining().starts_with("/")) {
            state_ = State::path_or_authority;
            ++pointer_;
          } else {
            // A non-special scheme not followed by '/' has an opaque path, as in "mailto:a@b".
            url_.opaque_path_ = true;
            url_.opaque_path_text_.clear();
            state_ = State::opaque_path;
          }
        } else {
          // No ':' ended the scheme, so the whole input is reread without one; -1 plus the loop's
          // increment gives index 0.
          buffer_.clear();
          state_ = State::no_scheme;
          pointer_ = -1;
        }
        break;

      case State::no_scheme:
        // Without a base, or with an opaque-path base, only a fragment-only input such as "#x" can
        // be resolved.
        if (base_ == nullptr || (base_->opaque_path_ && c != '#')) return std::nullopt;
        if (base_->opaque_path_ && c == '#') {
          url_.scheme_ = base_->scheme_;
          url_.opaque_path_ = true;
          url_.opaque_path_text_ = base_->opaque_path_text_;
          url_.query_ = base_->query_;
          url_.fragment_ = std::string();
          state_ = State::fragment;
        } else if (base_->scheme_ != "file") {
          state_ = State::relative;
          --pointer_;
        } else {
          state_ = State::file;
          --pointer_;
        }
        break;

      case State::special_relative_or_authority:
        // Only two slashes lead to an authority; a single slash or none is treated as a relative
        // reference.
        if (c == '/' && remaining().starts_with("/")) {
          state_ = State::special_authority_ignore_slashes;
          ++pointer_;
        } else {
          state_ = State::relative;
          --pointer_;
        }
        break;

      case State::path_or_authority:
        if (c == '/') {
          state_ = State::authority;
        } else {
          state_ = State::path;
          --pointer_;
        }
        break;

      case State::relative:
        url_.scheme_ = base_->scheme_;
        if (c == '/' || (special() && c == '\\')) {
          state_ = State::relative_slash;
        } else {
          // Without a leading slash the reference keeps the base's authority, path and query. At
          // kEof the result is the base without its fragment, since no fragment is copied.
          copy_authority_from_base();
          url_.path_ = base_->path_;
          url_.query_ = base_->query_;
          if (c == '?') {
            url_.query_ = std::string();
            state_ = State::query;
          } else if (c == '#') {
            url_.fragment_ = std::string();
            state_ = State::fragment;
          } else if (c != kEof) {
            // Any other byte starts a relative path: the base query is dropped and its last
            // segment removed, so "c" against "/a/b" gives "/a/c".
            url_.query_.reset();
            shorten_path();
            state_ = State::path;
            --pointer_;
          }
        }
        break;

      case State::relative_slash:
        if (special() && (c == '/' || c == '\\')) {
          state_ = State::special_authority_ignore_slashes;
        } else if (c == '/') {
          state_ = State::authority;
        } else {
          // A single slash keeps the base authority but starts a fresh absolute path.
          copy_authority_from_base();
          state_ = State::path;
          --pointer_;
        }
        break;

      case State::special_authority_slashes:
        // The two slashes are optional: "https:h" still parses a host, with 'h' reread in the next
        // state.
        state_ = State::special_authority_ignore_slashes;
        if (c == '/' && remaining().starts_with("/")) {
          ++pointer_;
        } else {
          --pointer_;
        }
        break;

      case State::special_authority_ignore_slashes:
        if (c != '/' && c != '\\') {
          state_ = State::authority;
          --pointer_;
        }
        break;

      case State::authority:
        if (c == '@') {
          // An earlier '@' becomes part of the credentials. In "a@b@c" the second '@' turns the
          // buffer "b" into "%40b", so the username becomes "a%40b" and the host "c".
          if (at_sign_seen_) buffer_.insert(0, "%40");
          at_sign_seen_ = true;
          // Each byte is encoded on its own; the first ':' only switches output to the password
          // and is not stored.
          for (const char b : buffer_) {
            if (b == ':' && !password_token_seen_) {
              password_token_seen_ = true;
              continue;
            }
            detail::append_percent_encoded(password_token_seen_ ? url_.password_ : url_.username_,
                                           std::string_view(&b, 1), detail::EncodeSet::userinfo);
          }
          buffer_.clear();
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
          if (at_sign_seen_ && buffer_.empty()) return std::nullopt;
          // Rewinds to just before the host text. In "u@host/" the buffer holds "host" (4 bytes)
          // when '/' is read, so the pointer moves back 5 to '@' and the increment lands on 'h'.
          // Without an '@', the whole authority is reread as the host.
          pointer_ -= static_cast<std::ptrdiff_t>(buffer_.size()) + 1;
          buffer_.clear();
          state_ = State::host;
        } else {
          buffer_.push_back(static_cast<char>(c));
        }
        break;

      case State::host:
        if (c == ':' && !inside_brackets_) {
          if (buffer_.empty()) return std::nullopt;
          const auto host = detail::parse_host(buffer_, !special());
          if (!host) return std::nullopt;
          set_host(*host);
          buffer_.clear();
          state_ = State::port;
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
          --pointer_;
          if (buffer_.empty()) {
            if (special()) return std::nullopt;
            set_empty_host();
          } else {
            const auto host = detail::parse_host(buffer_, !special());
            if (!host) return std::nullopt;
            set_host(*host);
          }
          buffer_.clear();
          state_ = State::path_start;
        } else {
          if (c == '[') inside_brackets_ = true;
          if (c == ']') inside_brackets_ = false;
          buffer_.push_back(static_cast<char>(c));
        }
        break;

      case State::port:
        if (is_digit(c)) {
          buffer_.push_back(static_cast<char>(c));
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
          if (!buffer_.empty()) {
            // The check runs after each digit, so the value never passes 655359 and fits in 32
            // bits. "65536" fails at its last digit, while leading zeros such as "0080" are
            // accepted.
            std::uint32_t port = 0;
            for (const char d : buffer_) {
              port = port * 10 + static_cast<std::uint32_t>(d - '0');
              if (port > 65535) return std::nullopt;
            }
            const auto default_port_value = default_port(url_.scheme_);
            if (default_port_value && *default_port_value == port) {
              url_.port_.reset();
            } else {
              url_.port_ = static_cast<std::uint16_t>(port);
            }
            buffer_.clear();
          }
          state_ = State::path_start;
          --pointer_;
        } else {
          // Any other byte after the port's ':' makes the URL invalid.
          return std::nullopt;
        }
        break;

      case State::file:
        url_.scheme_ = "file";
        set_empty_host();
        if (c == '/' || c == '\\') {
          state_ = State::file_slash;
        } else if (base_ != nullptr && base_->scheme_ == "file") {
          url_.host_ = base_->host_;
          url_.host_kind_ = base_->host_kind_;
          url_.path_ = base_->path_;
          url_.query_ = base_->query_;
          if (c == '?') {
            url_.query_ = std::string();
            state_ = State::query;
          } else if (c == '#') {
            url_.fragment_ = std::string();
            state_ = State::fragment;
          } else if (c != kEof) {
            url_.query_.reset();
            // A reference that begins with a drive letter discards the whole base path, not only
            // its last segment.
            if (!starts_with_windows_drive_letter(from_pointer())) {
              shorten_path();
            } else {
              url_.path_.clear();
            }
            state_ = State::path;
            --pointer_;
          }
        } else {
          state_ = State::path;
          --pointer_;
        }
        break;

      case State::file_slash:
        if (c == '/' || c == '\\') {
          state_ = State::file_host;
        } else {
          if (base_ != nullptr && base_->scheme_ == "file") {
            url_.host_ = base_->host_;
            url_.host_kind_ = base_->host_kind_;
            if (!starts_with_windows_drive_letter(from_pointer()) && !base_->path_.empty() &&
                is_normalized_windows_drive_letter(base_->path_[0])) {
              url_.path_.push_back(base_->path_[0]);
            }
          }
          state_ = State::path;
          --pointer_;
        }
        break;

      case State::file_host:
        if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
          --pointer_;
          if (is_windows_drive_letter(buffer_)) {
            // The buffer is kept: the path state takes it as the first
            // segment.
            state_ = State::path;
          } else if (buffer_.empty()) {
            set_empty_host();
            state_ = State::path_start;
          } else {
            const auto host = detail::parse_host(buffer_, !special());
            if (!host) return std::nullopt;
            // A host that parses to "localhost" is stored as empty.
            if (host->serialized == "localhost") {
              set_empty_host();
            } else {
              set_host(*host);
            }
            buffer_.clear();
            state_ = State::path_start;
          }
        } else {
          buffer_.push_back(static_cast<char>(c));
        }
        break;

      case State::path_start:
        if (special()) {
          state_ = State::path;
          if (c != '/' && c != '\\') --pointer_;
        } else if (c == '?') {
          url_.query_ = std::string();
          state_ = State::query;
        } else if (c == '#') {
          url_.fragment_ = std::string();
          state_ = State::fragment;
        } else if (c != kEof) {
          state_ = State::path;
          if (c != '/') --pointer_;
        }
        break;

      case State::path: {
        // A segment ends at '/', at '\\' for special schemes, or at '?', '#' or kEof.
        const bool slash = c == '/' || (special() && c == '\\');
        if (c == kEof || slash || c == '?' || c == '#') {
          // At the end of the path an empty segment is added after "..", so "/a/.." leaves one
          // empty segment rather than no path.
          if (is_double_dot(buffer_)) {
            shorten_path();
            if (!slash) url_.path_.emplace_back();
          } else if (is_single_dot(buffer_) && !slash) {
            url_.path_.emplace_back();
          } else if (!is_single_dot(buffer_)) {
            // Only the first segment of a file path is normalised: "c|" becomes "c:".
            if (url_.scheme_ == "file" && url_.path_.empty() && is_windows_drive_letter(buffer_)) {
              buffer_[1] = ':';
            }
            url_.path_.push_back(buffer_);
          }
          buffer_.clear();
          if (c == '?') {
            url_.query_ = std::string();
            state_ = State::query;
          } else if (c == '#') {
            url_.fragment_ = std::string();
            state_ = State::fragment;
          }
        } else {
          const char b = static_cast<char>(c);
          // '%' is not in the path set, so existing escapes pass through unchanged.
          detail::append_percent_encoded(buffer_, std::string_view(&b, 1), detail::EncodeSet::path);
        }
        break;
      }

      case State::opaque_path:
        if (c == '?') {
          url_.query_ = std::string();
          state_ = State::query;
        } else if (c == '#') {
          url_.fragment_ = std::string();
          state_ = State::fragment;
        } else if (c == ' ') {
          // A space right before the query or fragment is encoded so that the
          // serialisation keeps it once those are gone.
          const std::string_view rest = remaining();
          if (rest.starts_with("?") || rest.starts_with("#")) {
            url_.opaque_path_text_ += "%20";
          } else {
            url_.opaque_path_text_.push_back(' ');
          }
        } else if (c != kEof) {
          const char b = static_cast<char>(c);
          // In an opaque path only controls, DEL and non-ASCII bytes are encoded.
          detail::append_percent_encoded(url_.opaque_path_text_, std::string_view(&b, 1),
                                         detail::EncodeSet::c0_control);
        }
        break;

      case State::query:
        if (c == '#' || c == kEof) {
          finish_query();
          if (c == '#') {
            url_.fragment_ = std::string();
            state_ = State::fragment;
          }
        } else {
          buffer_.push_back(static_cast<char>(c));
        }
        break;

      case State::fragment:
        // After the first '#' every byte belongs to the fragment, including further '#' bytes.
        if (c != kEof) {
          const char b = static_cast<char>(c);
          detail::append_percent_encoded(*url_.fragment_, std::string_view(&b, 1), detail::EncodeSet::fragment);
        }
        break;
    }
    if (pointer_ >= length) break;
  }
  return url_;
}

std::optional<Url> parse(std::string_view input, const Url* base) { return Parser(input, base).run(); }

std::optional<Url> parse(std::string_view input, std::string_view base) {
  // The base string is parsed first, and if it is invalid the whole parse fails. parsed_base is a
  // local that outlives the inner call, which only borrows it.
  const auto parsed_base = parse(base);
  if (!parsed_base) return std::nullopt;
  return parse(input, &*parsed_base);
}

}  // namespace url
