/*
 * Checks glib::RefPtr's ownership rules by reading reference counts on real GLib objects. adopt
 * takes over an existing reference, while ref, construction from a raw pointer and copies each add
 * one; moves transfer, and reset or destruction drop one. A Watch holds a weak reference so
 * finalisation is seen after the count can no longer be read. Floating objects go through sink,
 * GVariant and GBytes use their own counts, and bytes_of wraps a vector's buffer.
 */
#include "glib/ref_ptr.hpp"
#include "glib/bytes.hpp"

#include <gtest/gtest.h>

#include <utility>

namespace {

// Watches one object's reference count and its finalisation through a weak ref.
struct Watch {
  // The weak reference takes no count of its own; its callback flips finalised on this Watch when
  // the object goes.
  explicit Watch(gpointer object) : object(G_OBJECT(object)) {
    g_object_weak_ref(
        this->object, [](gpointer data, GObject*) { static_cast<Watch*>(data)->finalised = true; }, this);
  }
  // Once finalised, the count is reported as zero instead of being read from the released object.
  guint refs() const { return finalised ? 0 : g_atomic_int_get(&object->ref_count); }
  GObject* object;
  bool finalised = false;
};

TEST(GlibRefPtr, AdoptTakesOverAndRefTakesANewReference) {
  auto* raw = static_cast<GObject*>(g_object_new(G_TYPE_OBJECT, nullptr));
  Watch watch(raw);
  {
    glib::RefPtr<GObject> owner = glib::adopt(raw);
    EXPECT_EQ(watch.refs(), 1u);
    {
      glib::RefPtr<GObject> second = glib::ref(raw);
      // Constructing from a raw pointer adds a reference as ref does, so these two lift the count
      // from 1 to 3.
      glib::RefPtr<GObject> third(raw);
      EXPECT_EQ(watch.refs(), 3u);
    }
    EXPECT_EQ(watch.refs(), 1u);
  }
  EXPECT_TRUE(watch.finalised);
}

TEST(GlibRefPtr, CopiesAddMovesTransferAndResetDrops) {
  glib::RefPtr<GObject> a = glib::adopt(static_cast<GObject*>(g_object_new(G_TYPE_OBJECT, nullptr)));
  Watch watch(a.get());
  glib::RefPtr<GObject> b = a;
  EXPECT_EQ(watch.refs(), 2u);
  glib::RefPtr<GObject> c = std::move(b);
  EXPECT_FALSE(b);
  EXPECT_EQ(watch.refs(), 2u);
  c = c;  // self-assignment keeps the reference
  EXPECT_EQ(watch.refs(), 2u);
  c = std::move(a);  // replaces c's reference with a's: one reference left
  EXPECT_EQ(watch.refs(), 1u);
  c.reset();
  EXPECT_TRUE(watch.finalised);
  EXPECT_FALSE(c);
}

TEST(GlibRefPtr, ReleaseHandsTheReferenceToTheCaller) {
  glib::RefPtr<GObject> a = glib::adopt(static_cast<GObject*>(g_object_new(G_TYPE_OBJECT, nullptr)));
  Watch watch(a.get());
  GObject* raw = a.release();
  EXPECT_FALSE(a);
  EXPECT_EQ(watch.refs(), 1u);
  g_object_unref(raw);
  EXPECT_TRUE(watch.finalised);
}

TEST(GlibRefPtr, SinkOwnsAFloatingObject) {
  // Objects of G_TYPE_INITIALLY_UNOWNED start with a floating reference; sink turns it into the
  // owner's single reference, so destroying the owner finalises the object.
  auto* raw = static_cast<GObject*>(g_object_new(G_TYPE_INITIALLY_UNOWNED, nullptr));
  ASSERT_TRUE(g_object_is_floating(raw));
  Watch watch(raw);
  {
    glib::RefPtr<GObject> owner = glib::sink(raw);
    EXPECT_FALSE(g_object_is_floating(raw));
    EXPECT_EQ(watch.refs(), 1u);
  }
  EXPECT_TRUE(watch.finalised);
}

TEST(GlibRefPtr, NonObjectTypesUseTheirOwnCount) {
  // g_variant_new_int32 returns a floating variant; sink claims it, and the copy shares it through
  // the variant's own count.
  glib::RefPtr<GVariant> v = glib::sink(g_variant_new_int32(7));
  EXPECT_FALSE(g_variant_is_floating(v.get()));
  glib::RefPtr<GVariant> copy = v;
  EXPECT_EQ(g_variant_get_int32(copy.get()), 7);

  static const char data[] = "abc";
  glib::RefPtr<GBytes> bytes = glib::adopt(g_bytes_new_static(data, 3));
  glib::RefPtr<GBytes> shared = bytes;
  bytes.reset();
  EXPECT_EQ(g_bytes_get_size(shared.get()), 3u);  // still alive through the copy
}

TEST(GlibRefPtr, BytesOfKeepsTheVectorWithoutACopy) {
  std::vector<std::uint8_t> data{1, 2, 3};
  const std::uint8_t* start = data.data();
  // The vector is moved into the GBytes, so the data pointer read back equals the buffer address
  // taken before the move.
  glib::RefPtr<GBytes> bytes = glib::bytes_of(std::move(data));
  gsize size = 0;
  EXPECT_EQ(g_bytes_get_data(bytes.get(), &size), start);
  EXPECT_EQ(size, 3u);
  glib::RefPtr<GBytes> shared = bytes;
  bytes.reset();
  EXPECT_EQ(static_cast<const std::uint8_t*>(g_bytes_get_data(shared.get(), nullptr))[2],
            3);  // freed under ASan otherwise
}

}  // namespace
