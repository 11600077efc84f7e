// The default window icon: the product's "T" mark, dark on a white square,
// drawn in code so that no image file has to be decoded at start-up.
#include <array>
#include <cstdint>

#include "config/app_configuration.hpp"

namespace tavrin {
namespace {

constexpr int kSize = 32;
constexpr int kSamples = 8;  // per pixel side: anti-aliased edges

// The mark in pixel units: a bar whose ends are cut on a slant, and a stem.
bool inside_mark(double x, double y) {
  const bool in_bar = y >= 6.0 && y < 12.0 && x >= 4.0 + (y - 6.0) * 0.5 && x < 28.0 - (y - 6.0) * 0.5;
  const bool in_stem = x >= 13.0 && x < 19.0 && y >= 6.0 && y < 27.0;
  return in_bar || in_stem;
}

// The mark is laid out on a grid of kSize units; other sizes scale it.
WindowIcon draw_icon(int size) {
  constexpr std::array<double, 3> kInk{15, 23, 42};
  constexpr std::array<double, 3> kPaper{255, 255, 255};
  const double unit = double(kSize) / size;
  WindowIcon icon{.width = size, .height = size, .rgba = std::vector<std::uint8_t>(std::size_t(size) * size * 4)};
  for (int py = 0; py < size; ++py) {
    for (int px = 0; px < size; ++px) {
      int covered = 0;
      for (int sy = 0; sy < kSamples; ++sy) {
        for (int sx = 0; sx < kSamples; ++sx) {
          if (inside_mark((px + (sx + 0.5) / kSamples) * unit, (py + (sy + 0.5) / kSamples) * unit)) ++covered;
        }
      }
      const double coverage = double(covered) / (kSamples * kSamples);
      std::uint8_t* pixel = &icon.rgba[(std::size_t(py) * size + px) * 4];
      for (int c = 0; c < 3; ++c) {
        pixel[c] = static_cast<std::uint8_t>(kPaper[c] + (kInk[c] - kPaper[c]) * coverage + 0.5);
      }
      pixel[3] = 255;
    }
  }
  return icon;
}

}  // namespace

const WindowIcon& default_window_icon() {
  static const WindowIcon icon = draw_icon(kSize);
  return icon;
}

WindowIcon window_icon_at(int size) { return draw_icon(size > 0 ? size : kSize); }

}  // namespace tavrin
