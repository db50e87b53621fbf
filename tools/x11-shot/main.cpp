// x11-shot FILE [X Y WIDTH HEIGHT]: the screen of $DISPLAY, or that part of
// it, as a PNG file.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "labels/png.hpp"

namespace {

// The channel of a pixel under one of the visual's masks, as 0…255.
uint8_t channel(unsigned long pixel, unsigned long mask) {
  // Without this an empty mask would keep the loop below from ever finding a set bit.
  if (!mask) return 0;
  int shift = 0;
  while (!((mask >> shift) & 1)) ++shift;
  // The field's largest value, used to stretch it to 0…255. Mask 0xF800 gives shift 11 and max 31,
  // so a field of 16 becomes 16 * 255 / 31 = 131.
  const unsigned long max = mask >> shift;
  return static_cast<uint8_t>(((pixel & mask) >> shift) * 255 / max);
}

}  // namespace

int main(int argc, char** argv) {
  // Either the file alone or all four numbers with it. Wrong usage exits with 2, later failures
  // with 1.
  if (argc != 2 && argc != 6) {
    std::fprintf(stderr, "usage: %s FILE [X Y WIDTH HEIGHT]\n", argv[0]);
    return 2;
  }
  Display* d = XOpenDisplay(nullptr);
  if (!d) return std::fprintf(stderr, "no display\n"), 1;
  const Window root = DefaultRootWindow(d);
  XWindowAttributes attrs{};
  XGetWindowAttributes(d, root, &attrs);
  int x = 0, y = 0, w = attrs.width, h = attrs.height;
  if (argc == 6) x = std::atoi(argv[2]), y = std::atoi(argv[3]), w = std::atoi(argv[4]), h = std::atoi(argv[5]);
  XImage* img = XGetImage(d, root, x, y, static_cast<unsigned>(w), static_cast<unsigned>(h), AllPlanes, ZPixmap);
  if (!img) return std::fprintf(stderr, "the screen could not be read\n"), 1;
  std::vector<uint8_t> bgra(static_cast<size_t>(w) * h * 4);
  for (int j = 0; j < h; ++j)
    for (int i = 0; i < w; ++i) {
      const unsigned long p = XGetPixel(img, i, j);
      // Rows follow each other without padding: at width 100, pixel (3, 2) starts at byte 203 * 4
      // = 812.
      uint8_t* out = &bgra[(static_cast<size_t>(j) * w + i) * 4];
      out[0] = channel(p, img->blue_mask), out[1] = channel(p, img->green_mask), out[2] = channel(p, img->red_mask);
      // The screen's pixels are written as fully opaque.
      out[3] = 255;
    }
  // The pixels are already copied into bgra, so the image and the connection can go before
  // encoding.
  XDestroyImage(img);
  XCloseDisplay(d);
  auto png = zm::labels::PNGFromBGRA(w, h, bgra.data());
  if (!png) return std::fprintf(stderr, "%s\n", png.error().Text().c_str()), 1;
  std::ofstream(argv[1], std::ios::binary) << *png;
  return 0;
}
