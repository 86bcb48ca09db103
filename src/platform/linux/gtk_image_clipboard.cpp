#include "platform/linux/gtk_image_clipboard.h"

#include <gtk/gtk.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <future>
#include <map>
#include <optional>
#include <set>

#include "core/handed_call.h"
#include "platform/linux/gobject_ptr.h"
#include "platform/linux/x11_selection_owner.h"

namespace kv::platform::gtk {

namespace {

using PixbufPtr = glib::GObjectPtr<GdkPixbuf>;

constexpr char kPngTarget[] = "image/png";
constexpr auto kMainThreadWait = std::chrono::seconds(10);
// A 4K PNG takes tens of milliseconds; this is for a machine that has stalled.
constexpr auto kEncodeWait = std::chrono::seconds(30);

constexpr char kNoAnswer[] = "clipboard: the main thread did not answer";
constexpr char kNotEncoded[] = "clipboard: the image could not be encoded";
constexpr char kNoLongerWanted[] = "clipboard: the copy is no longer wanted";
constexpr char kNotSupported[] =
    "clipboard: The selected clipboard is not supported with the current system configuration.";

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

// What the clipboard holds while this process owns it. Only the PNG: the
// other types are made from it at a client's request, so a 4K capture's raw
// pixels are not kept for as long as the clipboard is ours.
struct GtkImageClipboard::Offer {
  std::shared_future<PngBytes> png;  // ready, and holding bytes
};

namespace {

using Offer = GtkImageClipboard::Offer;

PixbufPtr decode_png(const std::vector<unsigned char>& bytes) {
  glib::GObjectPtr<GdkPixbufLoader> loader(gdk_pixbuf_loader_new_with_type("png", nullptr));
  if (!loader) return nullptr;
  const bool read = gdk_pixbuf_loader_write(loader.get(), bytes.data(), bytes.size(), nullptr);
  if (!gdk_pixbuf_loader_close(loader.get(), nullptr) || !read) return nullptr;
  return glib::adopt_ref(gdk_pixbuf_loader_get_pixbuf(loader.get()));
}

// The image in another type, made from the PNG for one client's request (or
// for the clients that asked at the same time): clients seldom ask twice for
// the same type. Runs on the selection owner's worker.
x11::SelectionBytes write_as(const std::vector<unsigned char>& png, const std::string& format) {
  PixbufPtr pixbuf = decode_png(png);
  if (!pixbuf) {
    std::fprintf(stderr, "clipboard: the PNG could not be read back\n");
    return nullptr;
  }
  gchar* written = nullptr;
  gsize size = 0;
  GError* error = nullptr;
  const bool saved = gdk_pixbuf_save_to_buffer(pixbuf.get(), &written, &size, format.c_str(), &error, nullptr);
  glib::GCharPtr buffer(written);
  glib::GErrorPtr failed(error);
  if (!saved) {
    std::fprintf(stderr, "clipboard: %s\n", failed ? failed->message : "the image could not be written");
    return nullptr;
  }
  return std::make_shared<std::vector<unsigned char>>(buffer.get(), buffer.get() + size);
}

}  // namespace

namespace {

// Each image type GdkPixbuf writes for an image of this size but PNG, and the
// name of its writer.
std::vector<std::pair<std::string, std::string>> other_formats_for(std::uint32_t width, std::uint32_t height) {
  std::vector<std::pair<std::string, std::string>> out;
  std::set<std::string> seen{kPngTarget};
  glib::GSListPtr formats(gdk_pixbuf_get_formats());
  for (GSList* f = formats.get(); f; f = f->next) {
    auto* format = static_cast<GdkPixbufFormat*>(f->data);
    if (!gdk_pixbuf_format_is_writable(format)) continue;
    glib::GCharPtr name(gdk_pixbuf_format_get_name(format));
    if (name && writer_takes(name.get(), width, height)) {
      glib::GStrvPtr mime_types(gdk_pixbuf_format_get_mime_types(format));
      for (gchar** m = mime_types.get(); m && *m; ++m)
        if (seen.insert(*m).second) out.emplace_back(*m, name.get());
    }
  }
  return out;
}

}  // namespace

std::vector<std::string> GtkImageClipboard::other_targets_for(std::uint32_t width, std::uint32_t height) {
  std::vector<std::string> out;
  for (auto& [mime, format] : other_formats_for(width, height)) out.push_back(std::move(mime));
  return out;
}

// The selection owner, opened at the first copy; main thread only.
struct GtkImageClipboard::Owner {
  std::string display_name;
  bool has_display = false;
  std::unique_ptr<x11::X11SelectionOwner> owner;
};

namespace {

Status offer_on_main(GtkImageClipboard::Owner& slot, std::unique_ptr<Offer> offer, std::uint32_t width,
                     std::uint32_t height, const std::function<bool()>& still_wanted) {
  if (still_wanted && !still_wanted()) return fail(kNoLongerWanted);
  if (!slot.has_display) return fail(kNotSupported);
  if (!slot.owner) {
    auto opened = x11::X11SelectionOwner::open(slot.display_name.c_str());
    if (!opened) return fail(opened.error());
    slot.owner = std::move(*opened);
  }

  // The PNG's bytes, shared with the offer rather than copied.
  auto png_holder = std::make_shared<std::shared_future<PngBytes>>(std::move(offer->png));
  x11::SelectionBytes png(png_holder, &*png_holder->get());
  auto selection = std::make_shared<x11::SelectionOffer>();
  selection->targets.push_back(kPngTarget);
  auto formats = std::make_shared<std::map<std::string, std::string>>();
  for (auto& [mime, format] : other_formats_for(width, height)) {
    selection->targets.push_back(mime);
    formats->emplace(std::move(mime), std::move(format));
  }
  selection->ready.emplace_back(kPngTarget, png);
  selection->make = [png, formats](const std::string& target) -> x11::SelectionBytes {
    auto it = formats->find(target);
    return it == formats->end() ? nullptr : write_as(*png, it->second);
  };
  // As before the owner went: a clipboard manager keeps the PNG alone.
  selection->keep = {kPngTarget};
  return slot.owner->take(std::move(selection));
}

PngBytes encode_for_clipboard(const PngEncoder& encode, const RgbaBitmap& image) {
  try {
    return encode(image);
  } catch (const std::exception& e) {
    return fail(std::string("clipboard: ") + e.what());
  }
}

// The offer as the main thread makes it, for a closure that must be copyable.
std::function<Status()> offer_there(std::weak_ptr<GtkImageClipboard::Owner> owner, std::unique_ptr<Offer> offer,
                                    std::uint32_t width, std::uint32_t height, std::function<bool()> still_wanted) {
  auto held = std::make_shared<std::unique_ptr<Offer>>(std::move(offer));
  return [owner = std::move(owner), held, width, height, wanted = std::move(still_wanted)]() -> Status {
    auto slot = owner.lock();
    return slot ? offer_on_main(*slot, std::move(*held), width, height, wanted) : fail(kNotSupported);
  };
}

// Hands the offer to the main thread; `answer` gets what came of it there, or
// breaks when the post is dropped unrun.
void offer_from_main(const GtkImageClipboard::Post& post, std::weak_ptr<GtkImageClipboard::Owner> owner,
                     std::shared_ptr<std::promise<Status>> answer, std::unique_ptr<Offer> offer, std::uint32_t width,
                     std::uint32_t height, std::function<bool()> still_wanted) {
  post([answer = std::move(answer), there = offer_there(std::move(owner), std::move(offer), width, height,
                                                        std::move(still_wanted))] { answer->set_value(there()); });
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
      main_thread_(std::this_thread::get_id()),
      owner_(std::make_shared<Owner>()) {
  if (!spawn_) spawn_ = [](std::function<void()> fn) { std::thread(std::move(fn)).detach(); };
  // Not through gdkx.h, whose Xlib macros clash with the program's names.
  GdkDisplay* display = gdk_display_get_default();
  if (display && std::string_view(G_OBJECT_TYPE_NAME(display)) == "GdkX11Display") {
    owner_->display_name = gdk_display_get_name(display);
    owner_->has_display = true;
  }
}

// Destroying the owner hands the clipboard to a clipboard manager, where one runs.
GtkImageClipboard::~GtkImageClipboard() = default;

PreparedImage GtkImageClipboard::prepare(std::shared_ptr<const RgbaBitmap> image) {
  auto promise = std::make_shared<std::promise<PngBytes>>();
  PreparedImage prepared{image, promise->get_future().share()};
  if (auto ok = check_image(image.get()); !ok) {
    promise->set_value(fail(ok.error()));
    return prepared;
  }
  spawn_([promise, image = std::move(image), encode = encode_png_]() mutable {
    PngBytes png = encode_for_clipboard(*encode, *image);
    // Let go before the PNG is ready: whoever waits for it may count on the
    // pixels being free by then.
    image.reset();
    promise->set_value(std::move(png));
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
  if (std::this_thread::get_id() == main_thread_)
    return offer_on_main(*owner_, std::move(offer), width, height, still_wanted);

  return hand_and_wait<Status>(post_, offer_there(owner_, std::move(offer), width, height, std::move(still_wanted)),
                               fail(kNoAnswer), kMainThreadWait);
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
  spawn_([answer, image = std::move(image), encode = encode_png_, post = post_, owner = std::weak_ptr(owner_),
          wanted = std::move(still_wanted)]() mutable {
    PngBytes png = encode_for_clipboard(*encode, *image);
    if (!png) return answer->set_value(fail("clipboard: " + png.error()));
    const std::uint32_t width = image->width, height = image->height;
    image.reset();
    offer_from_main(post, owner, answer, offer_of(std::move(png)), width, height, std::move(wanted));
  });
  return result;
}

}  // namespace kv::platform::gtk
