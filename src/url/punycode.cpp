#include "url/punycode.hpp"

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

namespace url::detail {

namespace {

constexpr std::uint32_t kBase = 36;
constexpr std::uint32_t kTMin = 1;
constexpr std::uint32_t kTMax = 26;
constexpr std::uint32_t kSkew = 38;
constexpr std::uint32_t kDamp = 700;
constexpr std::uint32_t kInitialBias = 72;
constexpr char32_t kInitialN = 0x80;
// ICU decodes into 32-bit signed integers and refuses anything larger.
constexpr std::uint64_t kMaxInt = 0x7FFFFFFF;

int digit_value(char c) {
  if (c >= 'a' && c <= 'z') return c - 'a';
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= '0' && c <= '9') return c - '0' + 26;
  return -1;
}

char digit(std::uint32_t d) { return static_cast<char>(d < 26 ? 'a' + d : '0' + (d - 26)); }

std::uint32_t adapt(std::uint64_t delta, std::uint64_t points, bool first) {
  delta = first ? delta / kDamp : delta / 2;
  delta += delta / points;
  std::uint32_t k = 0;
  while (delta > ((kBase - kTMin) * kTMax) / 2) {
    delta /= kBase - kTMin;
    k += kBase;
  }
  return static_cast<std::uint32_t>(k + (kBase - kTMin + 1) * delta / (delta + kSkew));
}

// Counts marked positions; the plain encoder rescans the label once per distinct
// code point, which is quadratic in the length of the labels this is for.
class PositionCounts {
 public:
  explicit PositionCounts(std::size_t n) : tree_(n + 1, 0) {}
  void mark(std::size_t pos) {
    for (std::size_t i = pos + 1; i < tree_.size(); i += i & (~i + 1)) ++tree_[i];
  }
  // The position of the free one numbered `rank` (from 0) when every position holds
  // one free slot unless marked taken with take(): the tree then counts free ones.
  static PositionCounts all_free(std::size_t n) {
    PositionCounts counts(n);
    for (std::size_t i = 1; i <= n; ++i) {
      counts.tree_[i] += 1;
      const std::size_t parent = i + (i & (~i + 1));
      if (parent <= n) counts.tree_[parent] += counts.tree_[i];
    }
    return counts;
  }
  void take(std::size_t pos) {
    for (std::size_t i = pos + 1; i < tree_.size(); i += i & (~i + 1)) --tree_[i];
  }
  std::size_t free_at(std::uint64_t rank) const {
    std::size_t pos = 0;
    std::size_t step = 1;
    while (step * 2 < tree_.size()) step *= 2;
    for (; step > 0; step /= 2) {
      if (pos + step < tree_.size() && tree_[pos + step] <= rank) {
        pos += step;
        rank -= tree_[pos];
      }
    }
    return pos;  // the tree's index pos + 1
  }
  // Marked positions below `end`.
  std::uint64_t before(std::size_t end) const {
    std::uint64_t sum = 0;
    for (std::size_t i = end; i > 0; i -= i & (~i + 1)) sum += tree_[i];
    return sum;
  }

 private:
  std::vector<std::uint32_t> tree_;
};

// Writes one delta as a variable-length integer; false where ICU's decoder, which
// also checks its weight before each further digit, would report an overflow.
bool append_delta(std::uint64_t q, std::uint32_t bias, std::string& out) {
  std::uint64_t w = 1;
  for (std::uint32_t k = kBase;; k += kBase) {
    const std::uint32_t t = k <= bias ? kTMin : (k >= bias + kTMax ? kTMax : k - bias);
    if (q < t) break;
    out.push_back(digit(static_cast<std::uint32_t>(t + (q - t) % (kBase - t))));
    q = (q - t) / (kBase - t);
    if (w > kMaxInt / (kBase - t)) return false;
    w *= kBase - t;
  }
  out.push_back(digit(static_cast<std::uint32_t>(q)));
  return true;
}

}  // namespace

bool append_punycode(std::u32string_view label, std::string& out) {
  const std::size_t length = label.size();
  PositionCounts smaller(length);
  std::vector<std::pair<char32_t, std::size_t>> pending;  // the non-basic code points
  std::uint64_t handled = 0;
  for (std::size_t i = 0; i < length; ++i) {
    if (label[i] < kInitialN) {
      out.push_back(static_cast<char>(label[i]));
      smaller.mark(i);
      ++handled;
    } else {
      pending.emplace_back(label[i], i);
    }
  }
  const std::uint64_t basic = handled;
  if (basic > 0) out.push_back('-');
  std::sort(pending.begin(), pending.end());

  // The textbook encoder's state; `smaller` holds the positions of every code point
  // below the one being inserted, so each of its scans becomes a count.
  char32_t n = kInitialN;
  std::uint64_t delta = 0;
  std::uint32_t bias = kInitialBias;
  for (std::size_t g = 0; g < pending.size();) {
    const char32_t m = pending[g].first;
    if (delta > kMaxInt) return false;
    if (m - n > (kMaxInt - delta) / (handled + 1)) return false;
    delta += static_cast<std::uint64_t>(m - n) * (handled + 1);
    n = m;
    std::size_t scanned = 0;  // the scan has passed the positions below this
    std::size_t end = g;
    for (; end < pending.size() && pending[end].first == m; ++end) {
      const std::size_t pos = pending[end].second;
      delta += smaller.before(pos) - smaller.before(scanned);
      // The decoder adds the delta to a position of up to `handled`.
      if (delta > kMaxInt - handled) return false;
      if (!append_delta(delta, bias, out)) return false;
      bias = adapt(delta, handled + 1, handled == basic);
      delta = 0;
      ++handled;
      scanned = pos + 1;
    }
    delta += smaller.before(length) - smaller.before(scanned);
    for (std::size_t k = g; k < end; ++k) smaller.mark(pending[k].second);
    g = end;
    ++delta;
    ++n;
  }
  return true;
}

std::optional<std::u32string> decode_punycode(std::string_view encoded) {
  const std::size_t delimiter = encoded.rfind('-');
  const std::size_t basic = delimiter == std::string_view::npos ? 0 : delimiter;
  for (std::size_t j = 0; j < basic; ++j) {
    if (static_cast<unsigned char>(encoded[j]) >= 0x80) return std::nullopt;
  }
  // The insertions as the textbook decoder makes them: a code point and its index in
  // the text at that moment. Placing them one by one moves the rest each time, which
  // is quadratic in the labels this is for; they are placed afterwards instead.
  std::vector<std::pair<std::size_t, char32_t>> inserted;
  std::uint64_t length = basic;
  char32_t n = kInitialN;
  std::uint64_t i = 0;
  std::uint32_t bias = kInitialBias;
  for (std::size_t in = delimiter == std::string_view::npos ? 0 : delimiter + 1; in < encoded.size();) {
    const std::uint64_t old_i = i;
    std::uint64_t w = 1;
    for (std::uint32_t k = kBase;; k += kBase) {
      if (in >= encoded.size()) return std::nullopt;
      const int d = digit_value(encoded[in++]);
      if (d < 0) return std::nullopt;
      const auto value = static_cast<std::uint64_t>(d);
      if (value > (kMaxInt - i) / w) return std::nullopt;
      i += value * w;
      const std::uint32_t t = k <= bias ? kTMin : (k >= bias + kTMax ? kTMax : k - bias);
      if (value < t) break;
      if (w > kMaxInt / (kBase - t)) return std::nullopt;
      w *= kBase - t;
    }
    bias = adapt(i - old_i, length + 1, old_i == 0);
    if (i / (length + 1) > kMaxInt - n) return std::nullopt;
    n += static_cast<char32_t>(i / (length + 1));
    i %= length + 1;
    if (n > 0x10FFFF || (n >= 0xD800 && n <= 0xDFFF)) return std::nullopt;
    inserted.emplace_back(static_cast<std::size_t>(i), n);
    ++length;
    ++i;
  }

  // Backwards, each insertion takes the free slot its index names: the later ones
  // already stand where they end up, and the free slots are the text it went into.
  std::u32string out(static_cast<std::size_t>(length), U'\0');
  PositionCounts free = PositionCounts::all_free(out.size());
  for (auto it = inserted.rbegin(); it != inserted.rend(); ++it) {
    const std::size_t pos = free.free_at(it->first);
    out[pos] = it->second;
    free.take(pos);
  }
  std::size_t next = 0;
  for (std::size_t j = 0; j < basic; ++j) {
    while (out[next] != U'\0') ++next;
    out[next++] = static_cast<unsigned char>(encoded[j]);
  }
  return out;
}

}  // namespace url::detail
