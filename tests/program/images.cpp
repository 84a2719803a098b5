/*
 * Reads a PNG's size straight from its header bytes, and compares two images after gdk-pixbuf has
 * decoded them. Both images of a comparison are first brought to one RGBA form, which lets the
 * loop step four bytes a pixel. A file that cannot be read that way gives no size, or counts as
 * not equal.
 */
#include "tests/program/images.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <array>
#include <memory>
#include <string>

#include "tests/support/program/program_case.hpp"

namespace program_suite {
namespace {

struct PixbufFree {
  void operator()(GdkPixbuf* pixbuf) const { g_object_unref(pixbuf); }
};
using Pixbuf = std::unique_ptr<GdkPixbuf, PixbufFree>;

Pixbuf load(const std::filesystem::path& file) {
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file(file.c_str(), nullptr);
  if (!pixbuf) return nullptr;
  // One form for both: 8-bit RGBA.
  GdkPixbuf* with_alpha = gdk_pixbuf_add_alpha(pixbuf, FALSE, 0, 0, 0);
  // The alpha version is a new pixbuf, so the decoded one is released here and the caller owns
  // just the copy.
  g_object_unref(pixbuf);
  return Pixbuf(with_alpha);
}

// The bytes 00 00 01 00 give 256. The caller makes sure that four bytes exist from `at`.
std::uint32_t big_endian(const std::string& bytes, std::size_t at) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < 4; ++i) value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

}  // namespace

std::optional<std::pair<std::uint32_t, std::uint32_t>> png_size(const std::filesystem::path& file) {
  const std::string bytes = vq_test::read_file(file);
  static constexpr std::string_view kSignature("\x89PNG\r\n\x1a\n", 8);
  // 24 bytes reach just past the height: signature 0-7, chunk length 8-11, "IHDR" 12-15, width
  // 16-19, height 20-23.
  if (bytes.size() < 24 || bytes.compare(0, 8, kSignature) != 0 || bytes.compare(12, 4, "IHDR") != 0) {
    return std::nullopt;
  }
  return std::pair{big_endian(bytes, 16), big_endian(bytes, 20)};
}

bool same_pixels(const std::filesystem::path& a, const std::filesystem::path& b) {
  const Pixbuf first = load(a);
  const Pixbuf second = load(b);
  if (!first || !second) return false;
  const int width = gdk_pixbuf_get_width(first.get());
  const int height = gdk_pixbuf_get_height(first.get());
  if (width != gdk_pixbuf_get_width(second.get()) || height != gdk_pixbuf_get_height(second.get())) return false;
  // Rows may be padded, differently in each image, so each is walked by its own stride.
  const int stride_a = gdk_pixbuf_get_rowstride(first.get());
  const int stride_b = gdk_pixbuf_get_rowstride(second.get());
  const guchar* pixels_a = gdk_pixbuf_read_pixels(first.get());
  const guchar* pixels_b = gdk_pixbuf_read_pixels(second.get());
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width * 4; x += 4) {
      const guchar* pa = pixels_a + y * stride_a + x;
      const guchar* pb = pixels_b + y * stride_b + x;
      // A fully transparent pixel has no colour worth comparing.
      if (pa[3] == 0 && pb[3] == 0) continue;
      if (!std::equal(pa, pa + 4, pb)) return false;
    }
  }
  return true;
}

}  // namespace program_suite
