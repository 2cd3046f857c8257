// Colour quantization of rows that the codec did not quantize itself (a CMYK file's, converted
// after the codec): a palette chosen by median cut from the whole picture's histogram, or
// given (-map), and each row mapped to it with Floyd-Steinberg dithering or to the nearest
// colour.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

class RowQuantizer {
 public:
  // components: 1 (grey) or 3 (RGB); map() takes rows of `width` pixels.
  RowQuantizer(int components, size_t width, bool dither);

  // First pass: counts the colours of `pixels` pixels (a row before the picture is turned).
  void count(const uint8_t *row, size_t pixels);
  // Chooses at most max_colors (2 to 256) colours for what was counted; returns how many.
  int choose_palette(int max_colors);
  // Or takes n given colours, palette[c][i] being component c of colour i.
  void set_palette(const uint8_t *const *palette, int n);
  // Component c of colour i of the palette.
  uint8_t color(int c, int i) const { return palette_[static_cast<size_t>(i) * components_ + c]; }

  // Second pass: the row's palette indexes, the rows taken from the top; the dithering error
  // goes on from each row into the next.
  void map(const uint8_t *row, uint8_t *indexes);

 private:
  struct Box;
  size_t cell(const int *value) const;
  int nearest(const int *value) const;
  void shrink(Box *box) const;

  int components_;
  size_t width_;
  bool dither_;
  int bits_[3];                      // histogram bits per component
  std::vector<uint32_t> histogram_;  // counts per cell
  std::vector<uint64_t> sums_;       // per cell and component: the sum of the values counted
  std::vector<uint8_t> palette_;     // components_ bytes per colour
  int colors_ = 0;
  mutable std::vector<int16_t> nearest_;  // per cell: its colour's index, -1 until needed
  std::vector<int> errors_;               // Floyd-Steinberg: errors for the next row, with a margin
};
