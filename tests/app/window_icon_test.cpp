// The window icon drawn in code: every offered size is a square picture of the shield on transparency,
// in the brand's navy and gold.
#include <gtest/gtest.h>

#include <cstdlib>

#include "app/window_icon.h"

namespace {

struct Pixel {
  int red, green, blue, alpha;
};

Pixel pixel_at(GdkPixbuf* icon, int x, int y) {
  // Rows are rowstride bytes apart, which can be more than size * 4 because of padding. The factor
  // 4 holds only for pictures with an alpha channel, so the test asserts that before it calls
  // this.
  const guchar* p = gdk_pixbuf_get_pixels(icon) + y * gdk_pixbuf_get_rowstride(icon) + x * 4;
  return {p[0], p[1], p[2], p[3]};
}

bool near(const Pixel& pixel, int red, int green, int blue) {
  // Only fully opaque pixels count, which leaves out the soft edge against the background. Navy
  // and gold share the blue value 0x41, so red and green tell them apart.
  return pixel.alpha == 255 && std::abs(pixel.red - red) <= 40 && std::abs(pixel.green - green) <= 40 &&
         std::abs(pixel.blue - blue) <= 24;
}

TEST(WindowIcon, EverySizeIsTheShieldInNavyAndGoldOnTransparency) {
  for (int size : kv::app::kWindowIconSizes) {
    SCOPED_TRACE(size);
    GdkPixbuf* icon = kv::app::draw_window_icon(size);
    ASSERT_NE(icon, nullptr);
    EXPECT_EQ(gdk_pixbuf_get_width(icon), size);
    EXPECT_EQ(gdk_pixbuf_get_height(icon), size);
    ASSERT_TRUE(gdk_pixbuf_get_has_alpha(icon));
    ASSERT_EQ(gdk_pixbuf_get_n_channels(icon), 4);

    int clear = 0, navy = 0, gold = 0;
    for (int y = 0; y < size; ++y) {
      for (int x = 0; x < size; ++x) {
        const Pixel pixel = pixel_at(icon, x, y);
        clear += pixel.alpha == 0;
        navy += near(pixel, 0x14, 0x26, 0x41);
        gold += near(pixel, 0xF2, 0xB4, 0x41);
      }
    }
    EXPECT_EQ(pixel_at(icon, 0, 0).alpha, 0) << "the corners lie outside the shield";
    EXPECT_EQ(pixel_at(icon, size - 1, size - 1).alpha, 0);
    // The limits grow with the picture: at size 64, more than 512 pixels must be clear and more
    // than 16 gold.
    EXPECT_GT(clear, size * size / 8);
    EXPECT_GT(navy, 0) << "the shield's body";
    EXPECT_GT(gold, size / 4) << "its rim and mark";
    // The caller owns the returned picture and has to release it.
    g_object_unref(icon);
  }
  EXPECT_EQ(kv::app::draw_window_icon(0), nullptr);
}

}  // namespace
