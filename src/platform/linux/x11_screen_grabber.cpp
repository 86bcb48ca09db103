#include "platform/linux/x11_screen_grabber.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#undef Status  // Xlib's macro would shadow kv::Status

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "core/owned_ptr.h"
#include "platform/pixel_layout.h"

namespace kv::platform::x11 {

namespace {

using DisplayPtr = OwnedPtr<Display, XCloseDisplay>;
// Xlib gives XDestroyImage as a macro only.
void destroy_image(XImage* image) {
  XDestroyImage(image);
}
using ImagePtr = OwnedPtr<XImage, destroy_image>;

// Xlib's error handler is one per process, and its default ends the process.
// Errors on our own connections (a refused segment, a failed read) are
// answered through return values instead; every other error goes on to the
// handler that was there before (GDK's, when GTK came first).
struct ErrorRouting {
  std::mutex mutex;
  std::vector<Display*> ours;
  XErrorHandler previous = nullptr;
  bool installed = false;
};

ErrorRouting& routing() {
  static auto* r = new ErrorRouting;  // never destroyed: frames may outlive everything else
  return *r;
}

int on_x_error(Display* display, XErrorEvent* event) {
  XErrorHandler previous = nullptr;
  {
    std::lock_guard lock(routing().mutex);
    auto& ours = routing().ours;
    if (std::find(ours.begin(), ours.end(), display) != ours.end()) return 0;
    previous = routing().previous;
  }
  return previous ? previous(display, event) : 0;
}

void route_errors_of(Display* display) {
  std::lock_guard lock(routing().mutex);
  routing().ours.push_back(display);
  if (!routing().installed) {
    routing().previous = XSetErrorHandler(on_x_error);
    routing().installed = true;
  }
}

void stop_routing(Display* display) {
  std::lock_guard lock(routing().mutex);
  std::erase(routing().ours, display);
}

PixelLayout layout_of(const XImage& image) {
  PixelLayout l;
  l.bits_per_pixel = static_cast<std::uint32_t>(image.bits_per_pixel);
  l.byte_order = image.byte_order == MSBFirst ? ByteOrder::MsbFirst : ByteOrder::LsbFirst;
  l.red_mask = static_cast<std::uint32_t>(image.red_mask);
  l.green_mask = static_cast<std::uint32_t>(image.green_mask);
  l.blue_mask = static_cast<std::uint32_t>(image.blue_mask);
  return l;
}

// The grabber's connection: frames whose pixels live in one of its segments
// keep it open until they let go.
struct Connection {
  std::mutex mutex;
  DisplayPtr display;
  ~Connection() {
    if (display) stop_routing(display.get());
  }
};

// Makes a segment of `bytes` that the server has attached; false when it
// refused or the system had none to give.
bool attach_segment(Display* display, std::size_t bytes, XShmSegmentInfo& segment) {
  int id = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
  if (id < 0) return false;
  void* address = shmat(id, nullptr, 0);
  if (address == reinterpret_cast<void*>(-1)) {
    shmctl(id, IPC_RMID, nullptr);
    return false;
  }
  segment.shmid = id;
  segment.shmaddr = static_cast<char*>(address);
  segment.readOnly = False;
  bool sent = XShmAttach(display, &segment);
  XSync(display, False);
  // Marked for removal at once: the system frees it when both sides let go,
  // also when this process dies.
  shmctl(id, IPC_RMID, nullptr);
  if (!sent) shmdt(address);
  return sent;
}

void detach_segment(Display* display, XShmSegmentInfo& segment) {
  XShmDetach(display, &segment);
  XSync(display, False);
  shmdt(segment.shmaddr);
}

// A frame's pixels in a segment the server writes the screen into: the grab
// is then the server's copy alone, and the frame needs no buffer besides.
class SegmentStore final : public PixelStore {
 public:
  SegmentStore(std::shared_ptr<Connection> connection, XShmSegmentInfo segment, std::size_t bytes)
      : connection_(std::move(connection)), segment_(segment) {
    hold(reinterpret_cast<unsigned char*>(segment_.shmaddr), bytes);
  }
  ~SegmentStore() override {
    std::lock_guard lock(connection_->mutex);
    detach_segment(connection_->display.get(), segment_);
  }
  const Connection* connection() const { return connection_.get(); }
  XShmSegmentInfo* segment() { return &segment_; }
  std::optional<unsigned long> shared_segment() const override { return segment_.shmseg; }

 private:
  std::shared_ptr<Connection> connection_;
  XShmSegmentInfo segment_;
};

// Whether an image's rows hold the frame's own layout: blue, green, red and
// an unused byte per pixel, with no gap between rows.
bool is_frame_layout(const XImage& image, std::uint32_t width) {
  return image.bits_per_pixel == 32 && image.byte_order == LSBFirst && image.red_mask == 0xff0000 &&
         image.green_mask == 0xff00 && image.blue_mask == 0xff &&
         std::size_t(image.bytes_per_line) == std::size_t{width} * 4;
}

}  // namespace

struct X11ScreenGrabber::Impl {
  std::shared_ptr<Connection> connection = std::make_shared<Connection>();
  std::mutex& mutex = connection->mutex;
  DisplayPtr& display = connection->display;
  Window root = 0;
  Visual* visual = nullptr;
  int depth = 0;
  bool use_shm = false;

  XShmSegmentInfo segment{};
  bool attached = false;
  std::size_t capacity = 0;
  std::size_t segments = 0;

  ~Impl() { release_segment(); }

  void release_segment() {
    if (!attached) return;
    detach_segment(display.get(), segment);
    attached = false;
    capacity = 0;
  }

  bool make_segment(std::size_t bytes) {
    release_segment();
    if (!attach_segment(display.get(), bytes, segment)) return false;
    attached = true;
    capacity = bytes;
    ++segments;
    return true;
  }

  // Reads the whole of `area`, all of it on the screen, straight into a
  // segment of the frame's own: the one it has when that is ours and large
  // enough (rewritten in place, as resize_frame does), or a new one. False
  // when the pixels need converting or shared memory did not work out.
  bool grab_into_segment(PixelRect area, Frame& frame, bool& read) {
    ImagePtr image(XShmCreateImage(display.get(), visual, static_cast<unsigned>(depth), ZPixmap, nullptr, nullptr,
                                   area.width, area.height));
    if (!image || !is_frame_layout(*image, area.width)) return false;
    const std::size_t needed = std::size_t(image->bytes_per_line) * area.height;
    auto* store = dynamic_cast<SegmentStore*>(frame.pixels.get());
    const bool fresh_segment = !store || store->connection() != connection.get() || store->size() < needed;
    if (fresh_segment) {
      XShmSegmentInfo fresh{};
      if (!attach_segment(display.get(), needed, fresh)) return false;
      ++segments;
      auto made = std::make_shared<SegmentStore>(connection, fresh, needed);
      store = made.get();
      frame.pixels = std::move(made);
    }
    image->data = reinterpret_cast<char*>(store->data());
    image->obdata = reinterpret_cast<char*>(store->segment());
    read = XShmGetImage(display.get(), root, image.get(), area.x, area.y, AllPlanes);
    image->data = nullptr;  // the segment is not the image's to free
    // The server wrote the pages; they come into this process's own page
    // tables at its first read of each. Read once now, with the new segment,
    // not by the first paint of the overlay.
    if (read && fresh_segment) {
      volatile unsigned char sink = 0;
      for (std::size_t at = 0; at < needed; at += 4096) sink = sink + store->data()[at];
    }
    frame.width = area.width;
    frame.height = area.height;
    frame.stride = static_cast<std::uint32_t>(image->bytes_per_line);
    return true;
  }

  // Reads `source` into `frame` at (x, y). False when shared memory did not
  // work out; the caller reads another way.
  bool grab_shm(PixelRect source, Frame& frame, std::uint32_t x, std::uint32_t y, Status& result) {
    ImagePtr image(XShmCreateImage(display.get(), visual, static_cast<unsigned>(depth), ZPixmap, nullptr, &segment,
                                   source.width, source.height));
    if (!image) return false;
    std::size_t needed = std::size_t(image->bytes_per_line) * source.height;
    if (needed > capacity && !make_segment(needed)) return false;
    image->data = segment.shmaddr;
    bool read = XShmGetImage(display.get(), root, image.get(), source.x, source.y, AllPlanes);
    if (read)
      result = store_into_frame(reinterpret_cast<const unsigned char*>(image->data), std::size_t(image->bytes_per_line),
                                layout_of(*image), source.width, source.height, frame, x, y);
    image->data = nullptr;  // the segment is not the image's to free
    return read;
  }

  Status grab_plain(PixelRect source, Frame& frame, std::uint32_t x, std::uint32_t y) {
    ImagePtr image(XGetImage(display.get(), root, source.x, source.y, source.width, source.height, AllPlanes, ZPixmap));
    if (!image || !image->data) return fail("the X server did not hand over the screen's pixels");
    return store_into_frame(reinterpret_cast<const unsigned char*>(image->data), std::size_t(image->bytes_per_line),
                            layout_of(*image), source.width, source.height, frame, x, y);
  }
};

Result<std::unique_ptr<X11ScreenGrabber>> X11ScreenGrabber::create(const GrabberOptions& options) {
  auto impl = std::make_unique<Impl>();
  impl->display.reset(XOpenDisplay(options.display_name.empty() ? nullptr : options.display_name.c_str()));
  if (!impl->display) return fail("cannot open the X display");
  Display* dpy = impl->display.get();
  route_errors_of(dpy);
  impl->root = DefaultRootWindow(dpy);
  impl->visual = DefaultVisual(dpy, DefaultScreen(dpy));
  impl->depth = DefaultDepth(dpy, DefaultScreen(dpy));
  impl->use_shm = options.use_shm && XShmQueryExtension(dpy);
  return std::unique_ptr<X11ScreenGrabber>(new X11ScreenGrabber(std::move(impl)));
}

X11ScreenGrabber::X11ScreenGrabber(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
X11ScreenGrabber::~X11ScreenGrabber() = default;

Status X11ScreenGrabber::grab(PixelRect area, Frame& frame) {
  // A segment the frame lets go of here detaches under the lock below, so it
  // is let go after that.
  const std::shared_ptr<PixelStore> kept = frame.pixels;
  std::lock_guard lock(impl_->mutex);
  Display* dpy = impl_->display.get();
  Window root_back = 0;
  int rx = 0, ry = 0;
  unsigned width = 0, height = 0, border = 0, depth = 0;
  if (!XGetGeometry(dpy, impl_->root, &root_back, &rx, &ry, &width, &height, &border, &depth))
    return fail("the X server did not tell the screen's size");
  if (area.width == 0 || area.height == 0) return fail("the area is empty");
  // A monitor may reach past the screen's edges (RandR allows any origin):
  // only the part on the screen has pixels to read; the rest stays black.
  const std::int64_t left = std::max<std::int64_t>(area.x, 0), top = std::max<std::int64_t>(area.y, 0);
  const std::int64_t right = std::min<std::int64_t>(std::int64_t{area.x} + area.width, width);
  const std::int64_t bottom = std::min<std::int64_t>(std::int64_t{area.y} + area.height, height);
  if (right <= left || bottom <= top)
    return fail("the area " + std::to_string(area.width) + "x" + std::to_string(area.height) + " at " +
                std::to_string(area.x) + "," + std::to_string(area.y) + " lies wholly outside the " +
                std::to_string(width) + "x" + std::to_string(height) + " screen");
  const PixelRect source{static_cast<std::int32_t>(left), static_cast<std::int32_t>(top),
                         static_cast<std::uint32_t>(right - left), static_cast<std::uint32_t>(bottom - top)};
  const auto x = static_cast<std::uint32_t>(left - area.x), y = static_cast<std::uint32_t>(top - area.y);
  if (impl_->use_shm && source == area) {
    bool read = false;
    if (impl_->grab_into_segment(area, frame, read)) {
      if (read) return {};
      impl_->use_shm = false;  // see below
    }
  }
  resize_frame(frame, area.width, area.height);
  if (source != area) std::fill_n(frame.pixels->data(), std::size_t{frame.stride} * frame.height, 0);

  if (impl_->use_shm) {
    Status result;
    if (impl_->grab_shm(source, frame, x, y, result)) return result;
    // A server that cannot reach our memory (another host, another IPC
    // namespace) refuses every segment: stop trying.
    impl_->release_segment();
    impl_->use_shm = false;
  }
  return impl_->grab_plain(source, frame, x, y);
}

std::size_t X11ScreenGrabber::segments_created() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->segments;
}

bool X11ScreenGrabber::shm_active() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->use_shm;
}

}  // namespace kv::platform::x11
