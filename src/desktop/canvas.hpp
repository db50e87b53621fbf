// A 32-bit top-down pixel buffer (blue, green, red, alpha) and the shapes
// the window is drawn from, anti-aliased by coverage: each pixel takes the
// share of a one-pixel-wide soft edge its centre lies inside.
#pragma once

#include <cstdint>
#include <vector>

namespace zm::desktop {

struct Color {
  uint8_t r = 0, g = 0, b = 0;
  bool operator==(const Color&) const = default;
};

// Between a and b at t in 0…1, rounded.
Color Mix(Color a, Color b, double t);
// Each channel times k, at most 255.
Color Scale(Color c, double k);

struct Point {
  double x = 0, y = 0;
};

struct Rect {
  double x = 0, y = 0, w = 0, h = 0;
};

class Canvas {
 public:
  Canvas(int width, int height);

  int Width() const { return width_; }
  int Height() const { return height_; }
  const uint8_t* Pixels() const { return pix_.data(); }
  Color At(int x, int y) const;

  void Fill(Color c);
  // Blends c over pixel (x, y) by alpha 0…1; pixels outside are ignored.
  void Blend(int x, int y, Color c, double alpha);

  // Columns of the rectangle take the colour of colorAt((i + 0.5) / w).
  template <class F>
  void FillColumns(int x0, int y0, int w, int h, F colorAt) {
    for (int i = 0; i < w; ++i) {
      const Color c = colorAt((i + 0.5) / w);
      for (int y = y0; y < y0 + h; ++y) Blend(x0 + i, y, c, 1);
    }
  }

 private:
  int width_, height_;
  std::vector<uint8_t> pix_;
};

// Signed distance from p to a shape's edge: negative inside.
double RoundRectDistance(Rect r, double radius, Point p);
double DiscDistance(Point centre, double radius, Point p);
double SegmentDistance(Point a, Point b, double halfWidth, Point p);
// Coverage of a pixel whose centre is d from the edge.
double Coverage(double d);

// Paints coverage(x + 0.5, y + 0.5) × opacity of colorAt(row) over the pixels
// of the bounding rectangle.
template <class Cover, class RowColor>
void Paint(Canvas& c, Rect bounds, double opacity, Cover cover, RowColor colorAt) {
  const int x0 = static_cast<int>(bounds.x) - 1, y0 = static_cast<int>(bounds.y) - 1;
  const int x1 = static_cast<int>(bounds.x + bounds.w) + 2, y1 = static_cast<int>(bounds.y + bounds.h) + 2;
  for (int y = y0; y < y1; ++y) {
    const Color col = colorAt(y);
    for (int x = x0; x < x1; ++x) {
      const double a = cover(Point{x + 0.5, y + 0.5});
      if (a > 0) c.Blend(x, y, col, a * opacity);
    }
  }
}

void FillRoundRect(Canvas& c, Rect r, double radius, Color color, double opacity = 1);
// A band of the given width inside the rectangle's edge.
void StrokeRoundRect(Canvas& c, Rect r, double radius, double width, Color color);
void FillDisc(Canvas& c, Point centre, double radius, Color color);
// Strokes with round ends through each path's points in turn, all as one shape.
void StrokePaths(Canvas& c, const std::vector<std::vector<Point>>& paths, double width, Color color);

}  // namespace zm::desktop
