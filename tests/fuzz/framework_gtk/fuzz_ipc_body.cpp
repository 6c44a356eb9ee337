// Reads a page's request body through the capped reader in the pieces a stream might
// hand over. Input: one byte choosing the cap (0-255), then pairs of "how much this read
// brings" and the body's bytes follow in the rest of the input.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "framework/gtk/page_bridge.hpp"
#include "fuzz_require.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t cap = data[0];
  // The first half after the cap byte says how reads fall; the second half is the body.
  const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::string_view reads = rest.substr(0, rest.size() / 2);
  const std::string_view stream = rest.substr(rest.size() / 2);

  framework::gtk::CappedBody body(cap);
  std::size_t consumed = 0;
  std::size_t read_index = 0;
  for (;;) {
    // The reader's own piece size varies too, as a stream may ask for less than it has.
    const std::size_t piece =
        1 + (reads.empty() ? 64 : static_cast<unsigned char>(reads[read_index % reads.size()]) % 64);
    auto room = body.room(piece);
    if (body.over_cap()) {
      require(room.empty());
      break;
    }
    require(!room.empty() && room.size() <= piece);
    // A stream hands over between one byte and the room, and nothing only at its end.
    const std::size_t left = stream.size() - consumed;
    const std::size_t wish =
        reads.empty() ? room.size() : 1 + static_cast<unsigned char>(reads[read_index % reads.size()]) / 4;
    ++read_index;
    const std::size_t n = std::min({left, room.size(), wish});
    if (n == 0) break;
    std::copy_n(stream.data() + consumed, n, room.data());
    consumed += n;
    body.commit(n);
    require(body.held() <= cap + 1);
  }
  // Never more than one byte past the cap is read, and a body is refused exactly when
  // it is longer than the cap; what is accepted arrives whole and unchanged.
  require(consumed <= cap + 1);
  require(body.over_cap() == (stream.size() > cap));
  if (!body.over_cap()) require(std::move(body).take() == stream);
  return 0;
}
