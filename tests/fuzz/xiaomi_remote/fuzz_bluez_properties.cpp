// Property dictionaries arrive from whatever owns the BlueZ name on the system bus:
// every reader must take any serialised value.
#include <cstddef>
#include <cstdint>

#include <glib.h>

#include "glib/glib.hpp"
#include "xiaomi_remote/bluez/properties.hpp"

using namespace xiaomi_remote::bluez;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto bytes = glib::adopt(g_bytes_new(data, size));
  auto changed = glib::sink(g_variant_new_from_bytes(G_VARIANT_TYPE("a{sv}"), bytes.get(), FALSE));
  (void)read_changes(changed.get());
  // The same bytes as a lone value of each type the back end reads.
  for (const char* type : {"s", "b", "as", "ay"}) {
    auto value = glib::sink(g_variant_new_from_bytes(G_VARIANT_TYPE(type), bytes.get(), FALSE));
    (void)string_of(value.get());
    (void)bool_of(value.get());
    (void)strings_of(value.get());
    (void)bytes_of(value.get());
    (void)flags_of(value.get());
  }
  return 0;
}
