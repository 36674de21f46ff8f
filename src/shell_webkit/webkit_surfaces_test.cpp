/*
 * Checks paint_picture on an in-memory cairo image, without a window. Each case paints a small
 * picture into an 8 × 8 area, and the pixels are read back as rows of characters, so a failure
 * shows the shape that was drawn.
 */
#include "shell_webkit/webkit_surfaces.hpp"

#include <gtest/gtest.h>

#include <string>

namespace corvanta::shell::webkit {
namespace {

// A picture of one colour, BGRA rows.
native::Frame solid(uint32_t width, uint32_t height, uint8_t b, uint8_t g, uint8_t r) {
  // The rows are packed, so the stride is exactly four bytes a pixel, and the fourth byte is 0 to
  // show that it plays no part as alpha.
  native::Frame f{width, height, width * 4, {}};
  for (uint32_t i = 0; i < width * height; ++i) f.bgra.insert(f.bgra.end(), {b, g, r, 0});
  return f;
}

// Paints into a `width` × `height` image inside a larger one (one pixel of white around it) and
// answers the rows as text: '#' for the picture's red, '.' for black, 'w' for untouched white.
std::vector<std::string> painted(int width, int height, const native::Frame* frame, bool fill) {
  cairo_surface_t* image = cairo_image_surface_create(CAIRO_FORMAT_RGB24, width + 2, height + 2);
  cairo_t* cr = cairo_create(image);
  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_paint(cr);
  // Shifting by one pixel leaves a white border on each side; paint that escapes the area would
  // turn a border 'w' into something else.
  cairo_translate(cr, 1, 1);
  paint_picture(cr, width, height, frame, fill);
  cairo_destroy(cr);
  // Cairo may hold back drawing, so the image must be flushed before its bytes are read.
  cairo_surface_flush(image);
  std::vector<std::string> rows;
  const unsigned char* data = cairo_image_surface_get_data(image);
  const int stride = cairo_image_surface_get_stride(image);
  for (int y = 0; y < height + 2; ++y) {
    std::string row;
    for (int x = 0; x < width + 2; ++x) {
      const unsigned char* p = data + y * stride + x * 4;
      // White is tested first because it is also strong in red. Black must be exact, and a blended
      // colour gives '?', which no expected row contains.
      row += p[2] > 200 && p[1] > 200 ? 'w' : p[2] > 200 ? '#' : p[2] == 0 && p[1] == 0 && p[0] == 0 ? '.' : '?';
    }
    rows.push_back(row);
  }
  cairo_surface_destroy(image);
  return rows;
}

TEST(OverlaySurfaces, PicturesFitOrFillOnBlackInsideTheirArea) {
  const native::Frame wide = solid(4, 2, 0, 0, 255);
  native::Frame short_rows = wide;
  // A 4 × 2 picture needs 32 bytes; with 8 left, the size check must refuse it before cairo reads
  // past the end.
  short_rows.bgra.resize(8);
  struct Case {
    const char* name;
    const native::Frame* frame;
    bool fill;
    std::vector<std::string> rows;
  } cases[] = {
      {"fit letterboxes", &wide, false,
       {"wwwwwwwwww", "w........w", "w........w", "w########w", "w########w", "w########w", "w########w",
        "w........w", "w........w", "wwwwwwwwww"}},
      {"fill covers and crops", &wide, true,
       {"wwwwwwwwww", "w########w", "w########w", "w########w", "w########w", "w########w", "w########w",
        "w########w", "w########w", "wwwwwwwwww"}},
      {"no picture is black", nullptr, false,
       {"wwwwwwwwww", "w........w", "w........w", "w........w", "w........w", "w........w", "w........w",
        "w........w", "w........w", "wwwwwwwwww"}},
      {"a picture shorter than its rows is not drawn", &short_rows, true,
       {"wwwwwwwwww", "w........w", "w........w", "w........w", "w........w", "w........w", "w........w",
        "w........w", "w........w", "wwwwwwwwww"}},
  };
  for (const auto& c : cases) EXPECT_EQ(painted(8, 8, c.frame, c.fill), c.rows) << c.name;
}

}  // namespace
}  // namespace corvanta::shell::webkit
