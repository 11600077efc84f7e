// Writes the window icon, drawn at a given size, as a PNG file: the package's
// hicolor icons come from the same drawing as the window's.
//
//   tavrin_icon_png <size> <file.png>
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "config/app_configuration.hpp"

namespace {

// Emits the bytes from the highest down, the order PNG uses for its integers: 0x01020304 goes out
// as 01 02 03 04.
void put_u32(std::vector<std::uint8_t>& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
}

// The CRC covers the type and data but not the length, so `start` is taken after the length is
// written. The array type counts the literal's closing NUL, which is not copied.
void put_chunk(std::vector<std::uint8_t>& out, const char (&type)[5], const std::vector<std::uint8_t>& data) {
  put_u32(out, static_cast<std::uint32_t>(data.size()));
  const std::size_t start = out.size();
  out.insert(out.end(), type, type + 4);
  out.insert(out.end(), data.begin(), data.end());
  put_u32(out, static_cast<std::uint32_t>(::crc32(0, out.data() + start, static_cast<uInt>(out.size() - start))));
}

// Needs `icon.rgba` to hold at least width * height * 4 bytes. An empty result means that zlib
// failed.
std::vector<std::uint8_t> encode_png(const tavrin::WindowIcon& icon) {
  // Every row with filter type 0 (none), then deflated as one stream.
  const std::size_t row = std::size_t(icon.width) * 4;
  std::vector<std::uint8_t> raw;
  // One extra byte per row for its filter type: a 48 by 48 icon has rows of 192 bytes and takes
  // 193 * 48 = 9264 in all.
  raw.reserve((row + 1) * icon.height);
  for (int y = 0; y < icon.height; ++y) {
    raw.push_back(0);
    raw.insert(raw.end(), icon.rgba.begin() + y * row, icon.rgba.begin() + (y + 1) * row);
  }
  // Starts as the worst-case size; compress2 overwrites it with the real one, to which `packed` is
  // then cut.
  uLongf packed_size = ::compressBound(static_cast<uLong>(raw.size()));
  std::vector<std::uint8_t> packed(packed_size);
  if (::compress2(packed.data(), &packed_size, raw.data(), static_cast<uLong>(raw.size()), Z_BEST_COMPRESSION) != Z_OK)
    return {};
  packed.resize(packed_size);

  std::vector<std::uint8_t> header;
  put_u32(header, static_cast<std::uint32_t>(icon.width));
  put_u32(header, static_cast<std::uint32_t>(icon.height));
  header.insert(header.end(), {8, 6, 0, 0, 0});  // 8 bits per sample, RGBA, deflate, no interlace

  std::vector<std::uint8_t> png{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  put_chunk(png, "IHDR", header);
  put_chunk(png, "IDAT", packed);
  put_chunk(png, "IEND", {});
  return png;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <size> <file.png>\n", argv[0]);
    return 2;
  }
  const int size = std::atoi(argv[1]);
  // atoi gives 0 for text that does not start with a number, so the lower bound turns that away
  // too.
  if (size < 1 || size > 1024) {
    std::fprintf(stderr, "icon size must be 1 to 1024 pixels: %s\n", argv[1]);
    return 2;
  }
  const std::vector<std::uint8_t> png = encode_png(tavrin::window_icon_at(size));
  std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(png.size()));
  // Flushing here brings out errors of the buffered write, which the stream's destructor would
  // swallow.
  if (png.empty() || !out.flush()) {
    std::fprintf(stderr, "cannot write %s\n", argv[2]);
    return 1;
  }
  return 0;
}
