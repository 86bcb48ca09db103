/*
 * Decodes a BMP into RGBA rows by feeding a gdk-pixbuf loader one chunk at a time. While it is
 * fed, the loader's signals fill a shared Progress record: one handler can refuse the size before
 * pixel memory is taken, the other counts finished rows. After the last chunk the loader is
 * closed, which completes the image, and only then are the pixels checked and copied out.
 */
#include "platform/linux/gdk_pixbuf_bmp_decoder.h"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstring>
#include <string>

#include "core/owned_ptr.h"

namespace kv::platform::gtk {
namespace {

// A loader must be closed exactly once before it goes.
class Loader {
 public:
  explicit Loader(GdkPixbufLoader* loader) : loader_(loader) {}
  Loader(const Loader&) = delete;
  Loader& operator=(const Loader&) = delete;
  ~Loader() {
    if (!loader_) return;
    // Reached when decode returns early; it already has its result by then, so an error from this
    // close is dropped.
    if (!closed_) gdk_pixbuf_loader_close(loader_, nullptr);
    g_object_unref(loader_);
  }
  GdkPixbufLoader* get() const { return loader_; }
  bool close(GError** error) {
    // Set before the call, so the destructor does not close a second time even when this close
    // fails.
    closed_ = true;
    return gdk_pixbuf_loader_close(loader_, error);
  }

 private:
  GdkPixbufLoader* loader_;
  bool closed_ = false;
};

using ErrorHandle = OwnedPtr<GError, g_error_free>;

struct Progress {
  const ImageSizeCheck& check;
  // An empty text means the size was not refused; decode tests it after each write and after the
  // close.
  std::string refusal;
  long rows_done = 0;
};

// Runs once the header is read and before the loader takes pixel memory. A size
// of 0 × 0 makes the loader skip the image instead of allocating it.
void on_size_prepared(GdkPixbufLoader* loader, gint width, gint height, gpointer data) {
  auto* gate = static_cast<Progress*>(data);
  // The check takes unsigned numbers, and a negative size would become a huge one in the cast, so
  // such sizes bypass it.
  Status fits = width > 0 && height > 0
                    ? gate->check(static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height))
                    : Status{};
  if (fits) return;
  gate->refusal = fits.error();
  gdk_pixbuf_loader_set_size(loader, 0, 0);
}

// The loader hands over a partly filled image when the file ends early; the rows
// it reports as done tell.
void on_area_updated(GdkPixbufLoader*, gint, gint, gint, gint height, gpointer data) {
  static_cast<Progress*>(data)->rows_done += height;
}

std::unexpected<std::string> failure(const ChunkReader& file, GError* error) {
  // A read error is the cause and the decoder's complaint at most its consequence, so the read
  // error is the one reported.
  if (file.error()) return fail(*file.error());
  return fail(std::string("BMP decoder: ") + (error && error->message ? error->message : "decoding failed"));
}

}  // namespace

Result<RgbaBitmap> GdkPixbufBmpDecoder::decode(ChunkReader& file, const ImageSizeCheck& check) const {
  GError* raw_error = nullptr;
  Loader loader(gdk_pixbuf_loader_new_with_type("bmp", &raw_error));
  ErrorHandle error(raw_error);
  if (!loader.get()) return failure(file, error.get());

  Progress gate{check, {}};
  g_signal_connect(loader.get(), "size-prepared", G_CALLBACK(on_size_prepared), &gate);
  g_signal_connect(loader.get(), "area-updated", G_CALLBACK(on_area_updated), &gate);
  for (;;) {
    auto chunk = file.next_chunk();
    if (chunk.empty()) break;
    // GLib wants a null error pointer before each call. The previous error belongs to the handle,
    // so clearing this pointer leaks nothing.
    raw_error = nullptr;
    const bool written = gdk_pixbuf_loader_write(loader.get(), chunk.data(), chunk.size(), &raw_error);
    error.reset(raw_error);
    // Tested before the write's own result, so the caller hears why the size was refused and not
    // an error that followed from skipping the image.
    if (!gate.refusal.empty()) return fail(gate.refusal);
    if (!written) return failure(file, error.get());
  }
  // An empty chunk ends the loop after a failed read too, so the end of the data alone does not
  // mean success.
  if (file.error()) return fail(*file.error());
  raw_error = nullptr;
  const bool closed = loader.close(&raw_error);
  error.reset(raw_error);
  if (!gate.refusal.empty()) return fail(gate.refusal);
  GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader.get());
  if (!closed || !pixbuf) return failure(file, error.get());
  // If 60 of 100 rows were reported, the loader may still hand over a pixbuf of height 100, and
  // this comparison refuses it.
  if (gate.rows_done < gdk_pixbuf_get_height(pixbuf)) return fail("BMP decoder: the file ends before the image does");

  const int width = gdk_pixbuf_get_width(pixbuf), height = gdk_pixbuf_get_height(pixbuf);
  const int channels = gdk_pixbuf_get_n_channels(pixbuf);
  if (gdk_pixbuf_get_bits_per_sample(pixbuf) != 8 || (channels != 3 && channels != 4) || width <= 0 || height <= 0)
    return fail("BMP decoder: unexpected pixel layout");
  // Source rows may be padded: 5 pixels of 3 channels fill 15 bytes but can have a stride of 16.
  // Rows are therefore located by stride and copied one by one.
  const auto stride = static_cast<std::size_t>(gdk_pixbuf_get_rowstride(pixbuf));
  const guchar* source = gdk_pixbuf_read_pixels(pixbuf);

  RgbaBitmap image;
  image.width = static_cast<std::uint32_t>(width);
  image.height = static_cast<std::uint32_t>(height);
  image.pixels.resize(image.row_bytes() * image.height);
  for (std::uint32_t y = 0; y < image.height; ++y) {
    const guchar* in = source + y * stride;
    std::uint8_t* out = image.pixels.data() + y * image.row_bytes();
    if (channels == 4) {
      std::memcpy(out, in, image.row_bytes());
      continue;
    }
    // Three-channel pixels carry no alpha, so each becomes opaque.
    for (std::uint32_t x = 0; x < image.width; ++x, in += 3, out += 4)
      out[0] = in[0], out[1] = in[1], out[2] = in[2], out[3] = 255;
  }
  return image;
}

}  // namespace kv::platform::gtk
