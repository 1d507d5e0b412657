#include "platform/capture/synthetic_picture.h"

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <vector>

namespace platform {
namespace {

// Colour bars at 75% in full-range BT.601: white, yellow, cyan, green,
// magenta, red, blue, black.
struct Yuv {
  uint8_t y, u, v;
};
constexpr Yuv kBars[8] = {{191, 128, 128}, {169, 44, 139}, {134, 150, 44},
                          {112, 66, 55},   {79, 189, 200}, {57, 111, 211},
                          {22, 212, 117},  {0, 128, 128}};
constexpr Yuv kBox = {180, 60, 200};
constexpr uint8_t kInk = 235;
constexpr uint8_t kPaper = 16;
constexpr uint8_t kNeutral = 128;
constexpr uint8_t kFlash = 255;
constexpr int kCodeBits = 32;
// The stamp's bar code: 32 bits of time and a 16-bit check word, cells
// spread over the whole width so a reader of a scaled picture finds them
// by proportion.
constexpr int kStampBits = 48;

uint16_t StampCheck(uint32_t stamp) {
  return static_cast<uint16_t>(((stamp ^ 0x5A5A5A5Au) * 0x9E3779B1u) >> 16);
}

// 5 x 7 glyphs, one byte per row, bit 4 the leftmost pixel.
struct Glyph {
  char c;
  uint8_t rows[7];
};
constexpr Glyph kFont[] = {
    {'0', {0x0E, 0x11, 0x13, 0x15, 0x19, 0x11, 0x0E}},
    {'1', {0x04, 0x0C, 0x04, 0x04, 0x04, 0x04, 0x0E}},
    {'2', {0x0E, 0x11, 0x01, 0x02, 0x04, 0x08, 0x1F}},
    {'3', {0x1F, 0x02, 0x04, 0x02, 0x01, 0x11, 0x0E}},
    {'4', {0x02, 0x06, 0x0A, 0x12, 0x1F, 0x02, 0x02}},
    {'5', {0x1F, 0x10, 0x1E, 0x01, 0x01, 0x11, 0x0E}},
    {'6', {0x06, 0x08, 0x10, 0x1E, 0x11, 0x11, 0x0E}},
    {'7', {0x1F, 0x01, 0x02, 0x04, 0x08, 0x08, 0x08}},
    {'8', {0x0E, 0x11, 0x11, 0x0E, 0x11, 0x11, 0x0E}},
    {'9', {0x0E, 0x11, 0x11, 0x0F, 0x01, 0x02, 0x0C}},
    {'#', {0x0A, 0x0A, 0x1F, 0x0A, 0x1F, 0x0A, 0x0A}},
    {':', {0x00, 0x0C, 0x0C, 0x00, 0x0C, 0x0C, 0x00}},
    {'.', {0x00, 0x00, 0x00, 0x00, 0x00, 0x0C, 0x0C}},
};

const Glyph* FindGlyph(char c) {
  for (const Glyph& g : kFont) {
    if (g.c == c)
      return &g;
  }
  return nullptr;
}

struct Picture {
  int width;
  int height;
  uint8_t* y;
  int stride_y;
  uint8_t* uv;
  int stride_uv;

  // Luma rectangle [x0, x1) x [y0, y1), clipped.
  void FillLuma(int x0, int y0, int x1, int y1, uint8_t value) const {
    x0 = std::max(x0, 0);
    y0 = std::max(y0, 0);
    x1 = std::min(x1, width);
    y1 = std::min(y1, height);
    for (int r = y0; r < y1; ++r) {
      if (x1 > x0)
        memset(y + static_cast<ptrdiff_t>(r) * stride_y + x0, value, x1 - x0);
    }
  }

  // The chroma samples covering luma rectangle [x0, x1) x [y0, y1).
  void FillChroma(int x0, int y0, int x1, int y1, uint8_t u, uint8_t v) const {
    const int cw = (width + 1) / 2;
    const int ch = (height + 1) / 2;
    const int cx0 = std::max(x0, 0) / 2;
    const int cy0 = std::max(y0, 0) / 2;
    const int cx1 = std::min((x1 + 1) / 2, cw);
    const int cy1 = std::min((y1 + 1) / 2, ch);
    for (int r = cy0; r < cy1; ++r) {
      uint8_t* row = uv + static_cast<ptrdiff_t>(r) * stride_uv;
      for (int c = cx0; c < cx1; ++c) {
        row[2 * c] = u;
        row[2 * c + 1] = v;
      }
    }
  }
};

void DrawText(const Picture& p, int x, int y, int scale, const char* text) {
  for (const char* c = text; *c; ++c, x += 6 * scale) {
    const Glyph* g = FindGlyph(*c);
    if (!g)
      continue;
    for (int row = 0; row < 7; ++row) {
      for (int col = 0; col < 5; ++col) {
        if (g->rows[row] & (0x10 >> col)) {
          p.FillLuma(x + col * scale, y + row * scale, x + (col + 1) * scale,
                     y + (row + 1) * scale, kInk);
        }
      }
    }
  }
}

int CodeRows(int height) {
  return std::max(2, height / 45);
}

// The text's pixel size: a 120th of the height, but no wider than the
// picture holds (a portrait picture would cut the stream time off).
int TextScale(int width, int height, int chars) {
  const int fit = width / std::max(1, chars * 6 + 2);
  return std::max(1, std::min(height / 120, fit));
}

// The orientation marker: 3 x 3 cells in the top-left of the picture,
// under the text. The white cells form an L in the marker's top-left corner,
// the grey cell ends its top arm; no turn or mirror of the picture maps the
// pattern onto itself, so where it is found tells how the picture was
// turned.
constexpr uint8_t kMarker[3][3] = {{kInk, kInk, kNeutral},
                                   {kInk, kPaper, kPaper},
                                   {kPaper, kPaper, kPaper}};

// Where the marker lies in a `width` x `height` picture as drawn: top-left
// corner and cell size, in pixels. Its place is a fixed fraction of the
// picture (3/16 of the width in, a fifth of the height down, below the
// text), so a reader of a scaled picture finds it by proportion; and far
// enough in that cropping a 3:4 picture to fill 9:16 (or 4:3 to 16:9)
// leaves it whole.
struct MarkerPlace {
  int x, y, cell;
};
MarkerPlace PlaceMarker(int width, int height) {
  const int cell = std::max(1, std::min(width, height) / 15);
  return {width * 3 / 16, height / 5, cell};
}

// Pictures under this size in either direction carry no marker (it would
// cover the bar code).
constexpr int kMarkerMinSize = 15;

void DrawOrientationMarker(const Picture& p) {
  if (p.width < kMarkerMinSize || p.height < kMarkerMinSize)
    return;
  const MarkerPlace m = PlaceMarker(p.width, p.height);
  for (int row = 0; row < 3; ++row) {
    for (int col = 0; col < 3; ++col) {
      const int x0 = m.x + col * m.cell;
      const int y0 = m.y + row * m.cell;
      p.FillLuma(x0, y0, x0 + m.cell, y0 + m.cell, kMarker[row][col]);
    }
  }
  p.FillChroma(m.x, m.y, m.x + 3 * m.cell, m.y + 3 * m.cell, kNeutral,
               kNeutral);
}

// Where the point at fractions (u, v) of a drawn picture's width and height
// lies in a `width` x `height` picture made from it by turning it clockwise
// by `turns` quarters (0 to 3), then mirroring it when `mirrored`, then
// scaling it.
struct Point {
  int x, y;
};
Point SeenPoint(double u,
                double v,
                int turns,
                bool mirrored,
                int width,
                int height) {
  double x = u, y = v;
  switch (turns) {
    case 1:
      x = 1.0 - v;
      y = u;
      break;
    case 2:
      x = 1.0 - u;
      y = 1.0 - v;
      break;
    case 3:
      x = v;
      y = 1.0 - u;
      break;
  }
  if (mirrored)
    x = 1.0 - x;
  return {std::clamp(static_cast<int>(x * width), 0, width - 1),
          std::clamp(static_cast<int>(y * height), 0, height - 1)};
}

}  // namespace

void RenderSyntheticPictureNV12(uint32_t index,
                                int fps,
                                int width,
                                int height,
                                uint8_t* y,
                                int stride_y,
                                uint8_t* uv,
                                int stride_uv,
                                std::optional<uint32_t> stamp_ms) {
  if (width <= 0 || height <= 0 || !y || !uv)
    return;
  const Picture p{width, height, y, stride_y, uv, stride_uv};
  const int cw = (width + 1) / 2;
  const int ch = (height + 1) / 2;

  // Bars move left by 4 pixels a frame; every row of a plane is the same.
  const int shift =
      static_cast<int>((static_cast<uint64_t>(index) * 4) % width);
  std::vector<uint8_t> luma_row(width);
  for (int x = 0; x < width; ++x) {
    const int bar = static_cast<int>(
        (static_cast<int64_t>((x + shift) % width) * 8) / width);
    luma_row[x] = kBars[bar].y;
  }
  std::vector<uint8_t> chroma_row(2 * cw);
  for (int c = 0; c < cw; ++c) {
    const int x = std::min(2 * c, width - 1);
    const int bar = static_cast<int>(
        (static_cast<int64_t>((x + shift) % width) * 8) / width);
    chroma_row[2 * c] = kBars[bar].u;
    chroma_row[2 * c + 1] = kBars[bar].v;
  }
  for (int r = 0; r < height; ++r)
    memcpy(y + static_cast<ptrdiff_t>(r) * stride_y, luma_row.data(), width);
  for (int r = 0; r < ch; ++r) {
    memcpy(uv + static_cast<ptrdiff_t>(r) * stride_uv, chroma_row.data(),
           2 * cw);
  }

  // A box bouncing across the picture.
  const int box = std::max(2, std::min(width, height) / 8);
  const int bx = static_cast<int>((static_cast<uint64_t>(index) * 7) %
                                  std::max(1, width - box));
  const int by = static_cast<int>((static_cast<uint64_t>(index) * 3) %
                                  std::max(1, height - box));
  p.FillLuma(bx, by, bx + box, by + box, kBox.y);
  p.FillChroma(bx, by, bx + box, by + box, kBox.u, kBox.v);

  // The frame number as a bar code: 32 cells, most significant bit first,
  // spread over the whole width. Cells of a whole number of pixels would
  // leave a margin on the right whenever the width is no multiple of 32,
  // and a reader of the picture scaled to another width would drift into
  // the neighbouring cells towards the low bits.
  const int code_rows = CodeRows(height);
  int text_top = 0;
  if (width >= kCodeBits) {
    for (int bit = 0; bit < kCodeBits; ++bit) {
      const bool one = (index >> (kCodeBits - 1 - bit)) & 1;
      p.FillLuma(bit * width / kCodeBits, 0, (bit + 1) * width / kCodeBits,
                 code_rows, one ? kInk : kPaper);
    }
    p.FillChroma(0, 0, width, code_rows, kNeutral, kNeutral);
    text_top = code_rows;
  }
  if (stamp_ms && width >= kStampBits) {
    const uint64_t word =
        (static_cast<uint64_t>(*stamp_ms) << 16) | StampCheck(*stamp_ms);
    for (int bit = 0; bit < kStampBits; ++bit) {
      const bool one = (word >> (kStampBits - 1 - bit)) & 1;
      p.FillLuma(bit * width / kStampBits, text_top,
                 (bit + 1) * width / kStampBits, text_top + code_rows,
                 one ? kInk : kPaper);
    }
    p.FillChroma(0, text_top, width, text_top + code_rows, kNeutral, kNeutral);
    text_top += code_rows;
  }

  // The visible counter and stream time, "#00000123 00:04.100".
  const uint64_t ms =
      fps > 0 ? static_cast<uint64_t>(index) * 1000 / static_cast<uint64_t>(fps)
              : 0;
  char text[48];
  snprintf(text, sizeof(text), "#%08u %02u:%02u.%03u", index,
           static_cast<unsigned>(ms / 60000 % 100),
           static_cast<unsigned>(ms / 1000 % 60),
           static_cast<unsigned>(ms % 1000));
  const int len = static_cast<int>(strlen(text));
  const int scale = TextScale(width, height, len);
  const int x0 = scale;
  const int y0 = text_top + scale;
  const int x1 = x0 + len * 6 * scale + scale;
  const int y1 = y0 + 9 * scale;
  p.FillLuma(x0, y0, x1, y1, kPaper);
  p.FillChroma(x0, y0, x1, y1, kNeutral, kNeutral);
  DrawText(p, x0 + scale, y0 + scale, scale, text);

  DrawOrientationMarker(p);
}

void DrawSyntheticFlashNV12(int width,
                            int height,
                            uint8_t* y,
                            int stride_y,
                            uint8_t* uv,
                            int stride_uv) {
  if (width <= 0 || height <= 0 || !y || !uv)
    return;
  const Picture p{width, height, y, stride_y, uv, stride_uv};
  // Even edges, so that the square covers whole chroma samples.
  const int side = std::max(2, std::min(width, height) / 5) & ~1;
  const int x0 = ((width - side) / 2) & ~1;
  const int y0 = ((height - side) / 2) & ~1;
  p.FillLuma(x0, y0, x0 + side, y0 + side, kFlash);
  p.FillChroma(x0, y0, x0 + side, y0 + side, kNeutral, kNeutral);
}

int64_t ReadSyntheticPictureIndex(const uint8_t* y,
                                  int stride_y,
                                  int width,
                                  int height) {
  if (!y || width < kCodeBits || height < 2)
    return -1;
  const uint8_t* row =
      y + static_cast<ptrdiff_t>(CodeRows(height) / 2) * stride_y;
  uint32_t index = 0;
  for (int bit = 0; bit < kCodeBits; ++bit) {
    // The cell's middle by proportion, wherever the picture was scaled.
    const uint8_t v = row[(2 * bit + 1) * width / (2 * kCodeBits)];
    index = (index << 1) | (v >= kNeutral ? 1u : 0u);
  }
  return index;
}

int64_t ReadSyntheticPictureStamp(const uint8_t* y,
                                  int stride_y,
                                  int width,
                                  int height,
                                  int quarter_turns,
                                  bool mirrored) {
  if (!y || width < kStampBits || height < kStampBits)
    return -1;
  const int turns = ((quarter_turns % 4) + 4) % 4;
  // The band's middle row, as a fraction of the drawn picture's height
  // (1.5 bands of 1/45 each; pictures under 90 rows round differently and
  // are too small to read back anyway).
  constexpr double kBandMiddle = 1.5 / 45.0;
  uint64_t word = 0;
  for (int bit = 0; bit < kStampBits; ++bit) {
    // (u, v): where the cell's middle lies in the drawn picture, as
    // fractions of its width and height.
    const Point at = SeenPoint((bit + 0.5) / kStampBits, kBandMiddle, turns,
                               mirrored, width, height);
    const uint8_t value = y[static_cast<ptrdiff_t>(at.y) * stride_y + at.x];
    word = (word << 1) | (value >= kNeutral ? 1u : 0u);
  }
  const uint32_t stamp = static_cast<uint32_t>(word >> 16);
  if (StampCheck(stamp) != static_cast<uint16_t>(word & 0xffff))
    return -1;
  return stamp;
}

bool ReadSyntheticPictureOrientation(const uint8_t* y,
                                     int stride_y,
                                     int width,
                                     int height,
                                     int* quarter_turns,
                                     bool* mirrored) {
  if (!y || width < kMarkerMinSize || height < kMarkerMinSize)
    return false;
  // A pipeline that scales to fill another shape crops one axis: the
  // marker is looked for with no crop, and with up to 12% cut off each
  // side of either axis, in steps that keep the cells' middles inside the
  // cells.
  constexpr double kCrops[] = {0.04, 0.08, 0.12};
  struct Crop {
    double x, y;
  };
  std::vector<Crop> crops = {{0, 0}};
  for (double c : kCrops) {
    crops.push_back({c, 0});
    crops.push_back({0, c});
  }
  for (int turns = 0; turns < 4; ++turns) {
    for (bool mirror : {false, true}) {
      for (const Crop& crop : crops) {
        // The turned picture before the crop, in the seen picture's pixels,
        // and the drawn picture's shape from it.
        const double tw = width / (1.0 - 2 * crop.x);
        const double th = height / (1.0 - 2 * crop.y);
        const int dw = static_cast<int>(turns % 2 ? th : tw);
        const int dh = static_cast<int>(turns % 2 ? tw : th);
        const MarkerPlace m = PlaceMarker(dw, dh);
        // Each cell is read as the mean of a patch around its middle, a
        // third of the cell across, to ride over coding noise.
        const int r = m.cell / 6;
        bool match = true;
        for (int cell = 0; cell < 9 && match; ++cell) {
          const int row = cell / 3, col = cell % 3;
          const Point turned =
              SeenPoint((m.x + (col + 0.5) * m.cell) / dw,
                        (m.y + (row + 0.5) * m.cell) / dh, turns, mirror,
                        static_cast<int>(tw), static_cast<int>(th));
          const int cx = turned.x - static_cast<int>(crop.x * tw);
          const int cy = turned.y - static_cast<int>(crop.y * th);
          if (cx < 0 || cx >= width || cy < 0 || cy >= height) {
            match = false;
            break;
          }
          int sum = 0, n = 0;
          for (int py = std::max(0, cy - r); py <= std::min(height - 1, cy + r);
               ++py) {
            for (int px = std::max(0, cx - r);
                 px <= std::min(width - 1, cx + r); ++px) {
              sum += y[static_cast<ptrdiff_t>(py) * stride_y + px];
              ++n;
            }
          }
          const int mean = sum / n;
          // Full-range levels 235, 128 and 16 as drawn; limited-range
          // coding and scaling move them by a few tens at most.
          switch (kMarker[row][col]) {
            case kInk:
              match = mean >= 175;
              break;
            case kNeutral:
              match = mean >= 85 && mean <= 170;
              break;
            default:
              match = mean <= 70;
              break;
          }
        }
        if (match) {
          if (quarter_turns)
            *quarter_turns = turns;
          if (mirrored)
            *mirrored = mirror;
          return true;
        }
      }
    }
  }
  return false;
}

}  // namespace platform
