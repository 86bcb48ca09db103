#include "platform/linux/gtk_image_clipboard.h"

#include <gtk/gtk.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <future>
#include <optional>

#include "shell/gtk/gobject_ptr.h"

namespace kv::platform::gtk {

using shell::gtk::GObjectPtr;

namespace {

constexpr char kPngTarget[] = "image/png";
constexpr guint kPngInfo = 1, kPixbufInfo = 2;
constexpr auto kMainThreadWait = std::chrono::seconds(10);

constexpr char kNoAnswer[] = "clipboard: the main thread did not answer";
constexpr char kNotSupported[] =
    "clipboard: The selected clipboard is not supported with the current system configuration.";
constexpr char kNotTaken[] =
    "clipboard: Unknown error while interacting with the clipboard: Failed to take ownership of the clipboard "
    "selection.";

}  // namespace

// What the clipboard holds while this process owns it; main thread only once offered.
struct GtkImageClipboard::Offer {
  std::shared_ptr<const RgbaBitmap> image;
  std::shared_ptr<const PngEncoder> encode_png;
  std::optional<Result<std::vector<unsigned char>>> png;
  GObjectPtr<GdkPixbuf> pixbuf;
};

namespace {

using Offer = GtkImageClipboard::Offer;

void serve_png(Offer& offer, GtkSelectionData* data) {
  if (!offer.png) offer.png = (*offer.encode_png)(*offer.image);
  if (!*offer.png) {
    std::fprintf(stderr, "clipboard: %s\n", offer.png->error().c_str());
    return;
  }
  const auto& bytes = **offer.png;
  gtk_selection_data_set(data, gtk_selection_data_get_target(data), 8, bytes.data(), static_cast<gint>(bytes.size()));
}

void serve_pixbuf(Offer& offer, GtkSelectionData* data) {
  if (!offer.pixbuf) {
    const int width = static_cast<int>(offer.image->width), height = static_cast<int>(offer.image->height);
    // Borrows the offer's pixels, which outlive it.
    offer.pixbuf.reset(gdk_pixbuf_new_from_data(offer.image->pixels.data(), GDK_COLORSPACE_RGB, TRUE, 8, width, height,
                                                width * 4, nullptr, nullptr));
  }
  if (offer.pixbuf) gtk_selection_data_set_pixbuf(data, offer.pixbuf.get());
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

Status offer_on_main(std::unique_ptr<Offer> offer, const std::vector<std::string>& other_targets) {
  GdkDisplay* display = gdk_display_get_default();
  ::GtkClipboard* clipboard = display ? gtk_clipboard_get_for_display(display, GDK_SELECTION_CLIPBOARD) : nullptr;
  if (!clipboard) return fail(kNotSupported);

  const std::string png = kPngTarget;
  std::vector<GtkTargetEntry> targets{entry(png, kPngInfo)};
  for (const auto& t : other_targets) targets.push_back(entry(t, kPixbufInfo));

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

GtkImageClipboard::GtkImageClipboard(PngEncoder encode_png, Post post)
    : encode_png_(std::make_shared<const PngEncoder>(std::move(encode_png))),
      post_(std::move(post)),
      main_thread_(std::this_thread::get_id()) {
  GtkTargetList* list = gtk_target_list_new(nullptr, 0);
  gtk_target_list_add_image_targets(list, kPixbufInfo, TRUE);
  gint n = 0;
  GtkTargetEntry* table = gtk_target_table_new_from_list(list, &n);
  std::vector<std::string> others;
  for (gint i = 0; i < n; ++i)
    if (std::string_view(table[i].target) != kPngTarget) others.emplace_back(table[i].target);
  gtk_target_table_free(table, n);
  gtk_target_list_unref(list);
  other_targets_ = std::make_shared<const std::vector<std::string>>(std::move(others));
}

Status GtkImageClipboard::copy_image(std::shared_ptr<const RgbaBitmap> shared) {
  if (!shared) return fail("clipboard: the image is empty");
  const RgbaBitmap& image = *shared;
  if (image.width == 0 || image.height == 0) return fail("clipboard: the image is empty");
  if (image.width > INT_MAX / 4 || image.height > INT_MAX) return fail("clipboard: the image is too large");
  if (image.pixels.size() != std::size_t{image.width} * image.height * 4)
    return fail("clipboard: the image's pixels do not match its size");

  auto offer = std::make_unique<Offer>();
  offer->image = std::move(shared);
  offer->encode_png = encode_png_;
  if (std::this_thread::get_id() == main_thread_) return offer_on_main(std::move(offer), *other_targets_);

  auto answer = std::make_shared<std::promise<Status>>();
  auto future = answer->get_future();
  auto held = std::make_shared<std::unique_ptr<Offer>>(std::move(offer));
  post_([answer, held, targets = other_targets_] { answer->set_value(offer_on_main(std::move(*held), *targets)); });
  // A post that is dropped unrun breaks the promise, which also makes the future ready.
  if (future.wait_for(kMainThreadWait) != std::future_status::ready) return fail(kNoAnswer);
  try {
    return future.get();
  } catch (const std::future_error&) {
    return fail(kNoAnswer);
  }
}

}  // namespace kv::platform::gtk
