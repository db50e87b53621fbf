/*
 * Draws antialiased shapes into a pixel buffer. Each shape is a signed distance, negative inside
 * and positive outside; Coverage turns it into an opacity, and the fill and stroke functions pass
 * Paint a bounding rectangle, that coverage and a colour.
 */
#include "desktop/canvas.hpp"

#include <algorithm>
#include <cmath>

namespace zm::desktop {
namespace {

// Clamping before the cast keeps an overshoot from wrapping: 300 becomes 255, not 44.
uint8_t channel(double v) { return static_cast<uint8_t>(std::clamp(std::lround(v), 0L, 255L)); }

}  // namespace

Color Mix(Color a, Color b, double t) {
  return {channel(a.r + (b.r - a.r) * t), channel(a.g + (b.g - a.g) * t), channel(a.b + (b.b - a.b) * t)};
}

Color Scale(Color c, double k) { return {channel(c.r * k), channel(c.g * k), channel(c.b * k)}; }

// Negative sizes become zero, and the buffer starts as opaque white.
Canvas::Canvas(int width, int height)
    : width_(std::max(width, 0)), height_(std::max(height, 0)), pix_(static_cast<size_t>(width_) * height_ * 4, 255) {}

Color Canvas::At(int x, int y) const {
  // Bytes lie as blue, green, red, alpha. The caller must pass x and y inside the canvas.
  const uint8_t* p = pix_.data() + (static_cast<size_t>(y) * width_ + x) * 4;
  return {p[2], p[1], p[0]};
}

void Canvas::Fill(Color c) {
  for (size_t i = 0; i < pix_.size(); i += 4) {
    pix_[i] = c.b;
    pix_[i + 1] = c.g;
    pix_[i + 2] = c.r;
    pix_[i + 3] = 255;
  }
}

void Canvas::Blend(int x, int y, Color c, double alpha) {
  // Pixels outside the canvas are dropped, so a shape may reach past its edges.
  if (x < 0 || y < 0 || x >= width_ || y >= height_ || alpha <= 0) return;
  uint8_t* p = pix_.data() + (static_cast<size_t>(y) * width_ + x) * 4;
  const double a = std::min(alpha, 1.0);
  p[0] = channel(p[0] + (c.b - p[0]) * a);
  p[1] = channel(p[1] + (c.g - p[1]) * a);
  p[2] = channel(p[2] + (c.r - p[2]) * a);
}

double RoundRectDistance(Rect r, double radius, Point p) {
  // The radius is held to half the shorter side. In a 10 by 10 square at the origin with radius 2,
  // point (5, 0) gives qx -3, qy 2 and distance 0; the centre gives -5.
  radius = std::clamp(radius, 0.0, std::min(r.w, r.h) / 2);
  const double qx = std::abs(p.x - (r.x + r.w / 2)) - r.w / 2 + radius;
  const double qy = std::abs(p.y - (r.y + r.h / 2)) - r.h / 2 + radius;
  return std::hypot(std::max(qx, 0.0), std::max(qy, 0.0)) + std::min(std::max(qx, qy), 0.0) - radius;
}

double DiscDistance(Point c, double radius, Point p) { return std::hypot(p.x - c.x, p.y - c.y) - radius; }

double SegmentDistance(Point a, Point b, double halfWidth, Point p) {
  const double dx = b.x - a.x, dy = b.y - a.y, len2 = dx * dx + dy * dy;
  // Clamping t to the segment gives strokes round ends. Equal ends leave t at 0, which yields a
  // disc and avoids dividing by zero.
  const double t = len2 > 0 ? std::clamp(((p.x - a.x) * dx + (p.y - a.y) * dy) / len2, 0.0, 1.0) : 0;
  return std::hypot(p.x - (a.x + t * dx), p.y - (a.y + t * dy)) - halfWidth;
}

// Full from half a pixel inside the edge, 0.5 on it, nothing from half a pixel outside.
double Coverage(double d) { return std::clamp(0.5 - d, 0.0, 1.0); }

void FillRoundRect(Canvas& c, Rect r, double radius, Color color, double opacity) {
  Paint(c, r, opacity, [&](Point p) { return Coverage(RoundRectDistance(r, radius, p)); }, [&](int) { return color; });
}

void StrokeRoundRect(Canvas& c, Rect r, double radius, double width, Color color) {
  Paint(c, r, 1, [&](Point p) {
    const double d = RoundRectDistance(r, radius, p);
    // The band lies inside the edge: with width 2, a distance of -1 gives 1 - 0 and one of -3
    // gives 1 - 1.
    return Coverage(d) - Coverage(d + width);
  }, [&](int) { return color; });
}

void FillDisc(Canvas& c, Point centre, double radius, Color color) {
  const Rect bounds{centre.x - radius, centre.y - radius, 2 * radius, 2 * radius};
  Paint(c, bounds, 1, [&](Point p) { return Coverage(DiscDistance(centre, radius, p)); }, [&](int) { return color; });
}

namespace {

Rect pathBounds(const std::vector<std::vector<Point>>& paths, double width) {
  double x0 = 1e9, y0 = 1e9, x1 = -1e9, y1 = -1e9;
  for (const auto& path : paths)
    for (const Point& p : path) {
      x0 = std::min(x0, p.x), y0 = std::min(y0, p.y), x1 = std::max(x1, p.x), y1 = std::max(y1, p.y);
    }
  return {x0 - width / 2, y0 - width / 2, x1 - x0 + width, y1 - y0 + width};
}

// Distance to the nearest segment of any path: where strokes meet, no pixel
// is painted twice.
double pathsDistance(const std::vector<std::vector<Point>>& paths, double halfWidth, Point p) {
  // Each path's first step measures from its first point to itself, so a path of one point paints
  // as a dot.
  double d = 1e9;
  for (const auto& path : paths)
    for (size_t i = 0; i < path.size(); ++i)
      d = std::min(d, SegmentDistance(path[i > 0 ? i - 1 : 0], path[i], halfWidth, p));
  return d;
}

}  // namespace

void StrokePaths(Canvas& c, const std::vector<std::vector<Point>>& paths, double width, Color color) {
  // Without points the bounds would keep their inverted start values.
  if (paths.empty()) return;
  Paint(c, pathBounds(paths, width), 1, [&](Point p) { return Coverage(pathsDistance(paths, width / 2, p)); },
        [&](int) { return color; });
}

}  // namespace zm::desktop
