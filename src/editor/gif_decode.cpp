// GIF through giflib: the first frame only, laid on a transparent canvas of the
// logical screen's size, with its graphic control's transparent colour honoured.
#include <gif_lib.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/owned_ptr.h"
#include "editor/image_codecs.h"

namespace kv::editor {
namespace {

// DGifCloseFile wants somewhere to put an error code. It is dropped: when the handle closes,
// decode_gif already has its result.
void close_gif(GifFileType* gif) {
  int ignored;
  DGifCloseFile(gif, &ignored);
}
using GifHandle = OwnedPtr<GifFileType, close_gif>;

// giflib's read callback. UserData is the reader that decode_gif gave to DGifOpen, and a count
// below `size` tells giflib that the data stopped; decoding_failure then asks the reader why.
int read_from(GifFileType* gif, GifByteType* out, int size) {
  auto* file = static_cast<ChunkReader*>(gif->UserData);
  return size <= 0 ? 0 : static_cast<int>(file->read(out, static_cast<std::size_t>(size)));
}

// GifErrorString gives null for a code it does not know; the number is shown then.
std::string gif_error(int code) {
  const char* text = GifErrorString(code);
  return text ? text : "error " + std::to_string(code);
}

// The image rows in the order an interlaced frame sends them.
std::vector<int> interlaced_rows(int height) {
  std::vector<int> rows;
  rows.reserve(static_cast<std::size_t>(height));
  // For a height of 10 the passes give 0 8, then 4, then 2 6, then 1 3 5 7 9: each row once.
  static constexpr int start[] = {0, 4, 2, 1}, step[] = {8, 8, 4, 2};
  for (int pass = 0; pass < 4; ++pass)
    for (int y = start[pass]; y < height; y += step[pass]) rows.push_back(y);
  return rows;
}

}  // namespace

Result<RgbaBitmap> decode_gif(ChunkReader& file, const ImageSizeCheck& check) {
  int error = 0;
  GifHandle gif(DGifOpen(&file, read_from, &error));
  if (!gif) return decoding_failure(file, "GIF", gif_error(error));
  const auto failed = [&] { return decoding_failure(file, "GIF", gif_error(gif->Error)); };

  // Stays at this value, which no pixel index equals, unless a graphic control before the image
  // names a colour; the last such control counts.
  int transparent = NO_TRANSPARENT_COLOR;
  for (;;) {
    GifRecordType record;
    if (DGifGetRecordType(gif.get(), &record) != GIF_OK) return failed();
    if (record == TERMINATE_RECORD_TYPE) return decoding_failure(file, "GIF", "the file holds no image");
    if (record == IMAGE_DESC_RECORD_TYPE) break;
    if (record != EXTENSION_RECORD_TYPE) continue;
    int code;
    GifByteType* block;
    if (DGifGetExtension(gif.get(), &code, &block) != GIF_OK) return failed();
    // An extension block starts with its own length, so the data begins at block + 1; the control
    // needs four bytes of it. The block is null for an extension without data.
    if (code == GRAPHICS_EXT_FUNC_CODE && block && block[0] >= 4) {
      GraphicsControlBlock control;
      if (DGifExtensionToGCB(block[0], block + 1, &control) == GIF_OK) transparent = control.TransparentColor;
    }
    // The remaining sub-blocks have to be read up to the null that ends them before the next
    // record can be asked for.
    while (block)
      if (DGifGetExtensionNext(gif.get(), &block) != GIF_OK) return failed();
  }
  if (DGifGetImageDesc(gif.get()) != GIF_OK) return failed();

  const GifImageDesc& frame = gif->Image;
  // The frame's own colour table goes before the screen's.
  const ColorMapObject* colours = frame.ColorMap ? frame.ColorMap : gif->SColorMap;
  if (!colours) return decoding_failure(file, "GIF", "the image has no colour table");
  // A screen of no size takes its size from the frame.
  const auto width = static_cast<std::uint32_t>(gif->SWidth > 0 ? gif->SWidth : frame.Left + frame.Width);
  // The offset counts too: a frame of height 10 at top 5 gives 15, so that it fits whole.
  const auto height = static_cast<std::uint32_t>(gif->SHeight > 0 ? gif->SHeight : frame.Top + frame.Height);
  if (width == 0 || height == 0) return decoding_failure(file, "GIF", "the image has no pixels");
  auto canvas = blank_image(check, width, height);
  if (!canvas) return canvas;
  RgbaBitmap& image = *canvas;
  std::vector<GifPixelType> line(static_cast<std::size_t>(std::max(frame.Width, 0)));
  std::vector<int> order;
  if (frame.Interlace) order = interlaced_rows(frame.Height);
  // Rows are decoded one after another from a single compressed stream, so a row that falls
  // outside the canvas is still read and only then skipped.
  for (int i = 0; i < frame.Height; ++i) {
    if (!line.empty() && DGifGetLine(gif.get(), line.data(), frame.Width) != GIF_OK) return failed();
    const long y = long{frame.Top} + (frame.Interlace ? order[static_cast<std::size_t>(i)] : i);
    if (y < 0 || y >= long{height}) continue;
    std::uint8_t* row = image.pixels.data() + static_cast<std::size_t>(y) * image.row_bytes();
    for (int x = 0; x < frame.Width; ++x) {
      const long at = long{frame.Left} + x;
      const int index = line[static_cast<std::size_t>(x)];
      // A skipped pixel keeps the canvas's transparency, also where its index lies beyond the
      // colour table.
      if (at < 0 || at >= long{width} || index == transparent || index >= colours->ColorCount) continue;
      const GifColorType& c = colours->Colors[index];
      std::uint8_t* px = row + static_cast<std::size_t>(at) * 4;
      px[0] = c.Red, px[1] = c.Green, px[2] = c.Blue, px[3] = 255;
    }
  }
  return canvas;
}

}  // namespace kv::editor
