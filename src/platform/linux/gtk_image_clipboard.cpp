#include "platform/linux/gtk_image_clipboard.h"

#include <gtk/gtk.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <future>
#include <optional>
#include <set>

#include "core/owned_ptr.h"

namespace kv::platform::gtk {

namespace {

using PixbufPtr = OwnedPtr<GdkPixbuf, g_object_unref>;

constexpr char kPngTarget[] = "image/png";
constexpr guint kPngInfo = 1, kPixbufInfo = 2;
constexpr auto kMainThreadWait = std::chrono::seconds(10);
// A 4K PNG takes tens of milliseconds; this is for a machine that has stalled.
constexpr auto kEncodeWait = std::chrono::seconds(30);

constexpr char kNoAnswer[] = "clipboard: the main thread did not answer";
constexpr char kNotEncoded[] = "clipboard: the image could not be encoded";
constexpr char kNoLongerWanted[] = "clipboard: the copy is no longer wanted";
constexpr char kNotSupported[] =
    "clipboard: The selected clipboard is not supported with the current system configuration.";
constexpr char kNotTaken[] =
    "clipboard: Unknown error while interacting with the clipboard: Failed to take ownership of the clipboard "
    "selection.";

// GdkPixbuf writes icons of at most 256 pixels a side and JPEG files of at
// most 65,500.
bool writer_takes(std::string_view format, std::uint32_t width, std::uint32_t height) {
  if (format == "ico") return width <= 256 && height <= 256;
  if (format == "jpeg") return width <= 65500 && height <= 65500;
  return true;
}

Status check_image(const RgbaBitmap* image) {
  if (!image || image->width == 0 || image->height == 0) return fail("clipboard: the image is empty");
  if (image->width > INT_MAX / 4 || image->height > INT_MAX) return fail("clipboard: the image is too large");
  if (image->pixels.size() != std::size_t{image->width} * image->height * 4)
    return fail("clipboard: the image's pixels do not match its size");
  return {};
}

}  // namespace

// What the clipboard holds while this process owns it; main thread only once
// offered. Only the PNG: the other types are made from it at a request, so a
// 4K capture's raw pixels are not kept for as long as the clipboard is ours.
struct GtkImageClipboard::Offer {
  std::shared_future<PngBytes> png;  // ready, and holding bytes
};

namespace {

using Offer = GtkImageClipboard::Offer;

void serve_png(Offer& offer, GtkSelectionData* data) {
  const auto& bytes = *offer.png.get();
  gtk_selection_data_set(data, gtk_selection_data_get_target(data), 8, bytes.data(), static_cast<gint>(bytes.size()));
}

PixbufPtr decode_png(const std::vector<unsigned char>& bytes) {
  OwnedPtr<GdkPixbufLoader, g_object_unref> loader(gdk_pixbuf_loader_new_with_type("png", nullptr));
  if (!loader) return nullptr;
  const bool read = gdk_pixbuf_loader_write(loader.get(), bytes.data(), bytes.size(), nullptr);
  if (!gdk_pixbuf_loader_close(loader.get(), nullptr) || !read) return nullptr;
  GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader.get());
  return PixbufPtr(pixbuf ? GDK_PIXBUF(g_object_ref(pixbuf)) : nullptr);
}

void serve_pixbuf(Offer& offer, GtkSelectionData* data) {
  // Made for this request only: clients seldom ask twice for the same type.
  if (PixbufPtr pixbuf = decode_png(*offer.png.get()))
    gtk_selection_data_set_pixbuf(data, pixbuf.get());
  else
    std::fprintf(stderr, "clipboard: the PNG could not be read back\n");
}

// Called by GTK for each request of a client; nothing may be thrown back into it.
void serve(::GtkClipboard*, GtkSelectionData* data, guint info, gpointer user_data) {
  try {
    auto& offer = *static_cast<Offer*>(user_data);
    if (info == kPngInfo)
      serve_png(offer, data);
    else
      serve_pixbuf(offer, data);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "clipboard: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "clipboard: request failed\n");
  }
}

void drop(::GtkClipboard*, gpointer user_data) {
  delete static_cast<Offer*>(user_data);
}

GtkTargetEntry entry(const std::string& target, guint info) {
  return GtkTargetEntry{const_cast<gchar*>(target.c_str()), 0, info};
}

Status offer_on_main(std::unique_ptr<Offer> offer, std::uint32_t width, std::uint32_t height,
                     const std::function<bool()>& still_wanted) {
  if (still_wanted && !still_wanted()) return fail(kNoLongerWanted);
  GdkDisplay* display = gdk_display_get_default();
  ::GtkClipboard* clipboard = display ? gtk_clipboard_get_for_display(display, GDK_SELECTION_CLIPBOARD) : nullptr;
  if (!clipboard) return fail(kNotSupported);

  const std::string png = kPngTarget;
  const std::vector<std::string> others = GtkImageClipboard::other_targets_for(width, height);
  std::vector<GtkTargetEntry> targets{entry(png, kPngInfo)};
  for (const auto& t : others) targets.push_back(entry(t, kPixbufInfo));

  // GTK owns the offer from here and hands it to `drop` when another owner
  // takes the selection; when it refuses, the offer is still ours.
  Offer* raw = offer.release();
  if (!gtk_clipboard_set_with_data(clipboard, targets.data(), static_cast<guint>(targets.size()), serve, drop, raw)) {
    delete raw;
    return fail(kNotTaken);
  }
  gtk_clipboard_set_can_store(clipboard, targets.data(), 1);
  return {};
}

}  // namespace

std::vector<std::string> GtkImageClipboard::other_targets_for(std::uint32_t width, std::uint32_t height) {
  std::vector<std::string> out;
  std::set<std::string> seen{kPngTarget};
  GSList* formats = gdk_pixbuf_get_formats();
  for (GSList* f = formats; f; f = f->next) {
    auto* format = static_cast<GdkPixbufFormat*>(f->data);
    if (!gdk_pixbuf_format_is_writable(format)) continue;
    gchar* name = gdk_pixbuf_format_get_name(format);
    const bool takes = name && writer_takes(name, width, height);
    g_free(name);
    if (!takes) continue;
    gchar** mime_types = gdk_pixbuf_format_get_mime_types(format);
    for (gchar** m = mime_types; m && *m; ++m)
      if (seen.insert(*m).second) out.emplace_back(*m);
    g_strfreev(mime_types);
  }
  g_slist_free(formats);
  return out;
}

namespace {

PngBytes encode_for_clipboard(const PngEncoder& encode, const RgbaBitmap& image) {
  try {
    return encode(image);
  } catch (const std::exception& e) {
    return fail(std::string("clipboard: ") + e.what());
  }
}

// Hands the offer to the main thread; `answer` gets what came of it there, or
// breaks when the post is dropped unrun.
void offer_from_main(const GtkImageClipboard::Post& post, std::shared_ptr<std::promise<Status>> answer,
                     std::unique_ptr<Offer> offer, std::uint32_t width, std::uint32_t height,
                     std::function<bool()> still_wanted) {
  auto held = std::make_shared<std::unique_ptr<Offer>>(std::move(offer));
  post([answer = std::move(answer), held, width, height, wanted = std::move(still_wanted)] {
    answer->set_value(offer_on_main(std::move(*held), width, height, wanted));
  });
}

std::unique_ptr<Offer> offer_of(PngBytes png) {
  std::promise<PngBytes> ready;
  ready.set_value(std::move(png));
  auto offer = std::make_unique<Offer>();
  offer->png = ready.get_future().share();
  return offer;
}

}  // namespace

GtkImageClipboard::GtkImageClipboard(PngEncoder encode_png, Post post, Spawn spawn)
    : encode_png_(std::make_shared<const PngEncoder>(std::move(encode_png))),
      post_(std::move(post)),
      spawn_(std::move(spawn)),
      main_thread_(std::this_thread::get_id()) {
  if (!spawn_) spawn_ = [](std::function<void()> fn) { std::thread(std::move(fn)).detach(); };
}

PreparedImage GtkImageClipboard::prepare(std::shared_ptr<const RgbaBitmap> image) {
  auto promise = std::make_shared<std::promise<PngBytes>>();
  PreparedImage prepared{image, promise->get_future().share()};
  if (auto ok = check_image(image.get()); !ok) {
    promise->set_value(fail(ok.error()));
    return prepared;
  }
  spawn_([promise, image = std::move(image), encode = encode_png_] {
    promise->set_value(encode_for_clipboard(*encode, *image));
  });
  return prepared;
}

Status GtkImageClipboard::copy_prepared(PreparedImage prepared, std::function<bool()> still_wanted) {
  if (auto ok = check_image(prepared.image.get()); !ok) return ok;
  if (!prepared.png.valid()) prepared = prepare(prepared.image);
  // A task dropped unrun breaks its promise, which also makes the future ready.
  if (prepared.png.wait_for(kEncodeWait) != std::future_status::ready) return fail(kNotEncoded);
  try {
    if (const PngBytes& png = prepared.png.get(); !png) return fail("clipboard: " + png.error());
  } catch (const std::future_error&) {
    return fail(kNotEncoded);
  }

  const std::uint32_t width = prepared.image->width, height = prepared.image->height;
  prepared.image.reset();
  auto offer = std::make_unique<Offer>();
  offer->png = std::move(prepared.png);
  if (std::this_thread::get_id() == main_thread_) return offer_on_main(std::move(offer), width, height, still_wanted);

  auto answer = std::make_shared<std::promise<Status>>();
  auto future = answer->get_future();
  offer_from_main(post_, answer, std::move(offer), width, height, std::move(still_wanted));
  // A post that is dropped unrun breaks the promise, which also makes the future ready.
  if (future.wait_for(kMainThreadWait) != std::future_status::ready) return fail(kNoAnswer);
  try {
    return future.get();
  } catch (const std::future_error&) {
    return fail(kNoAnswer);
  }
}

std::shared_future<Status> GtkImageClipboard::copy_when_ready(std::shared_ptr<const RgbaBitmap> image,
                                                              std::function<bool()> still_wanted) {
  auto answer = std::make_shared<std::promise<Status>>();
  std::shared_future<Status> result = answer->get_future().share();
  if (auto ok = check_image(image.get()); !ok) {
    answer->set_value(ok);
    return result;
  }
  // The worker hands the offer to the main thread and is done: no thread
  // waits while the PNG is made or the main thread is busy.
  spawn_([answer, image = std::move(image), encode = encode_png_, post = post_,
          wanted = std::move(still_wanted)]() mutable {
    PngBytes png = encode_for_clipboard(*encode, *image);
    if (!png) return answer->set_value(fail("clipboard: " + png.error()));
    const std::uint32_t width = image->width, height = image->height;
    image.reset();
    offer_from_main(post, answer, offer_of(std::move(png)), width, height, std::move(wanted));
  });
  return result;
}

}  // namespace kv::platform::gtk
