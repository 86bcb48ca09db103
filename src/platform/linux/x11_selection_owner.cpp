/*
 * Serves the clipboard selection from an event loop on one thread, with a second thread for bytes
 * that must be made first. Other threads reach the loop through post(), which queues a function
 * and wakes it over an eventfd, so the loop's own state needs no lock. An offer given to take()
 * becomes the held one once the server has supplied a timestamp and confirmed the ownership.
 * Requests are answered from the held offer: at once, in parts paced by the client's property
 * deletions, or when the maker's result is posted back. Shutdown hands over to the clipboard
 * manager, then ends the loop, then the maker.
 */
#include "platform/linux/x11_selection_owner.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <future>
#include <list>
#include <map>
#include <mutex>
#include <thread>

#include "core/owned_ptr.h"

namespace kv::platform::x11 {

namespace {

using Clock = std::chrono::steady_clock;

// Larger answers go in parts of this size, each sent once the client has
// taken the last (INCR): a part is a short write for the X server.
constexpr std::size_t kPartBytes = 256 * 1024;
// A client that stops taking parts (it died, or its window went) is given up.
constexpr auto kStalledTransfer = std::chrono::seconds(30);
// Bounds how long take() blocks its caller, which covers the wait for the owner's thread, for the
// server's timestamp and for the ownership check.
constexpr auto kTakeWait = std::chrono::seconds(5);

// One text for every way a take can fail: refused by the server, timed out, or the owner's thread
// gone.
constexpr char kNotTaken[] =
    "clipboard: Unknown error while interacting with the clipboard: Failed to take ownership of the clipboard "
    "selection.";

// X time wraps around every 49 days.
bool earlier(xcb_timestamp_t a, xcb_timestamp_t b) {
  // The unsigned difference read as signed gives the order across the wrap, for times less than
  // 2^31 ms apart. With a = 0xFFFFFFF0 and b = 5 the difference is -21, so a is earlier although
  // its number is larger. Equal times are not earlier.
  return static_cast<std::int32_t>(a - b) < 0;
}

// XCB hands out replies and events as malloc'd memory that the receiver must free.
template <typename T>
using Reply = OwnedPtr<T, std::free>;

}  // namespace

// Both threads work on this through a raw pointer, so it has to outlive them; the owner's
// destructor joins both before letting go of it. The connection, window and atoms are set up
// before the threads start.
struct X11SelectionOwner::Impl {
  xcb_connection_t* c = nullptr;
  xcb_window_t window = 0;
  int wake_fd = -1;
  std::size_t part_bytes = kPartBytes;
  xcb_atom_t clipboard = 0, targets = 0, timestamp = 0, save_targets = 0, incr = 0, manager = 0, null_type = 0,
             time_property = 0, save_property = 0;

  // Work handed to the owner's thread.
  std::mutex mutex;
  std::deque<std::function<void()>> commands;
  bool stopped = false;  // the owner's thread has ended: no command runs any more
  std::thread thread;

  // Types being made, one at a time, on the maker's thread.
  std::mutex make_mutex;
  std::condition_variable make_cv;
  // Guarded by make_mutex, as is make_stop. The owner's thread fills it and the maker empties it
  // from the front.
  std::deque<std::function<void()>> makes;
  bool make_stop = false;
  std::thread maker;

  // The owner's thread alone from here.
  struct Held {
    std::shared_ptr<const SelectionOffer> offer;
    std::vector<std::pair<xcb_atom_t, std::string>> atoms;  // offered, in order
    std::map<xcb_atom_t, SelectionBytes> ready;
    std::map<xcb_atom_t, std::weak_ptr<const std::vector<unsigned char>>> made;  // while any client still reads it
    xcb_timestamp_t time = 0;
  };
  // Replaced as a whole when a take succeeds or the selection is lost, so offer, atoms and time
  // always belong together.
  Held held;  // no offer: the selection is not ours
  struct PendingTake {
    Held held;
    std::shared_ptr<std::promise<Status>> answer;
  };
  // Each entry has one property change under way on our window, and the events come back in the
  // same order, so the front entry belongs to the next event.
  std::deque<PendingTake> takes;  // waiting for the server's time, in order
  struct Request {
    xcb_window_t requestor;
    xcb_atom_t property, target;
    xcb_timestamp_t time;
  };
  // The offer is part of the key so that requests made under an older offer do not mix with those
  // under a new one. The job being made holds the offer, so its address cannot be reused while the
  // entry waits for it.
  std::map<std::pair<const SelectionOffer*, xcb_atom_t>, std::vector<Request>> waiting;  // for a type being made
  struct Transfer {
    xcb_window_t requestor;
    xcb_atom_t property, type;
    SelectionBytes bytes;
    std::size_t sent = 0;
    Clock::time_point last;
  };
  std::list<Transfer> transfers;
  // Set only while the clipboard manager is being waited for; run() does not stop before it is
  // cleared.
  std::shared_ptr<std::promise<void>> handing_over;
  Clock::time_point hand_over_deadline;
  bool stopping = false;
  std::map<std::string, xcb_atom_t> atom_cache;

  ~Impl() {
    // A connection that failed to open is still an object to be released, so this also serves the
    // early returns of open().
    if (c) xcb_disconnect(c);
    if (wake_fd >= 0) close(wake_fd);
  }

  xcb_atom_t atom(const std::string& name) {
    // An uncached name costs a blocking round trip to the server. Failures are not cached, so a
    // later call asks again.
    if (auto it = atom_cache.find(name); it != atom_cache.end()) return it->second;
    Reply<xcb_intern_atom_reply_t> r(xcb_intern_atom_reply(
        c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(name.size()), name.c_str()), nullptr));
    const xcb_atom_t a = r ? r->atom : xcb_atom_t{XCB_ATOM_NONE};
    if (a != XCB_ATOM_NONE) atom_cache[name] = a;
    return a;
  }

  xcb_window_t owner_of(xcb_atom_t selection) {
    Reply<xcb_get_selection_owner_reply_t> r(
        xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, selection), nullptr));
    return r ? r->owner : xcb_window_t{XCB_WINDOW_NONE};
  }

  // Runs `fn` on the owner's thread; false when that thread has ended.
  bool post(std::function<void()> fn) {
    {
      // `stopped` is read under the lock that run() sets it under, so a command is either accepted
      // before the final sweep of the queue or refused here.
      std::lock_guard lock(mutex);
      if (stopped) return false;
      commands.push_back(std::move(fn));
    }
    // Written after the push, so the woken thread finds the command. Several writes may merge into
    // one wake-up, which is enough because run() takes the whole queue each time.
    const std::uint64_t one = 1;
    (void)!write(wake_fd, &one, sizeof one);
    return true;
  }

  void make_on_worker(std::function<void()> fn) {
    {
      std::lock_guard lock(make_mutex);
      makes.push_back(std::move(fn));
    }
    make_cv.notify_one();
  }

  void run_maker() {
    for (;;) {
      std::function<void()> fn;
      {
        std::unique_lock lock(make_mutex);
        make_cv.wait(lock, [this] { return make_stop || !makes.empty(); });
        // Stopping wins over queued work: jobs not yet begun are dropped, while one already
        // running is finished first.
        if (make_stop) return;
        fn = std::move(makes.front());
        makes.pop_front();
      }
      // Run without the lock, so the owner's thread can queue more work without waiting for this
      // job.
      fn();
    }
  }

  // Answers to clients.

  void notify(const Request& r, xcb_atom_t property) {
    xcb_selection_notify_event_t e{};
    e.response_type = XCB_SELECTION_NOTIFY;
    e.time = r.time;
    e.requestor = r.requestor;
    e.selection = clipboard;
    e.target = r.target;
    e.property = property;
    // The request carries a whole 32-byte event; the struct is shorter.
    char event[32] = {};
    std::memcpy(event, &e, sizeof e);
    xcb_send_event(c, 0, r.requestor, XCB_EVENT_MASK_NO_EVENT, event);
  }

  // A notification that names no property tells the client that the conversion failed.
  void refuse(const Request& r) { notify(r, XCB_ATOM_NONE); }

  void send_values(const Request& r, xcb_atom_t type, const std::vector<std::uint32_t>& values) {
    // The property is written before the notification, since the client reads it as soon as it is
    // notified. An empty list still leaves a property, of zero length.
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, r.requestor, r.property, type, 32,
                        static_cast<std::uint32_t>(values.size()), values.data());
    notify(r, r.property);
  }

  void watch_window(xcb_window_t w, bool on) {
    const std::uint32_t mask = on ? XCB_EVENT_MASK_PROPERTY_CHANGE : 0;
    xcb_change_window_attributes(c, w, XCB_CW_EVENT_MASK, &mask);
  }

  void send_bytes(const Request& r, const SelectionBytes& bytes) {
    // Null bytes mean that the type could not be made. The upper limit comes from the 32-bit size
    // announced for a transfer in parts.
    if (!bytes || bytes->size() > UINT32_MAX) return refuse(r);
    // With parts of 262144 bytes, data of exactly that size goes in one piece; one byte more
    // starts a transfer of two parts and an empty one.
    if (bytes->size() <= part_bytes) {
      xcb_change_property(c, XCB_PROP_MODE_REPLACE, r.requestor, r.property, r.target, 8,
                          static_cast<std::uint32_t>(bytes->size()), bytes->data());
      return notify(r, r.property);
    }
    // Watched before the client hears of it, so that no deletion is missed.
    watch_window(r.requestor, true);
    const auto size = static_cast<std::uint32_t>(bytes->size());
    // Announces the size instead of the data. The client deletes this property to ask for the
    // first part, which handle() sees as a property deletion.
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, r.requestor, r.property, incr, 32, 1, &size);
    notify(r, r.property);
    transfers.push_back(Transfer{r.requestor, r.property, r.target, bytes, 0, Clock::now()});
  }

  // The client took the last part (or the INCR announcement): the next one,
  // and after the last an empty one.
  void send_next_part(std::list<Transfer>::iterator t) {
    // Becomes 0 once everything is sent, and the empty part then written is what tells the client
    // that the data is complete. 600000 bytes in parts of 262144 go as 262144, 262144, 75712 and
    // 0.
    const std::size_t n = std::min(part_bytes, t->bytes->size() - t->sent);
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, t->requestor, t->property, t->type, 8, static_cast<std::uint32_t>(n),
                        t->bytes->data() + t->sent);
    t->last = Clock::now();
    if (n > 0) {
      t->sent += n;
      return;
    }
    end_transfer(t);
  }

  void end_transfer(std::list<Transfer>::iterator t) {
    // Copied first because erasing invalidates the iterator. One window may have several transfers
    // on different properties, so it stays watched until its last one ends.
    const xcb_window_t w = t->requestor;
    transfers.erase(t);
    if (std::none_of(transfers.begin(), transfers.end(), [w](const Transfer& o) { return o.requestor == w; }))
      watch_window(w, false);
  }

  void answer_request(const xcb_selection_request_event_t& e) {
    // Old clients may name no property; by convention the answer then goes into a property named
    // after the target.
    Request r{e.requestor, e.property != XCB_ATOM_NONE ? e.property : e.target, e.target, e.time};
    // A request dated before we took the selection was meant for the previous owner.
    // XCB_CURRENT_TIME carries no date to compare, so it passes.
    if (e.selection != clipboard || !held.offer || (e.time != XCB_CURRENT_TIME && earlier(e.time, held.time)))
      return refuse(r);
    if (e.target == targets) {
      std::vector<std::uint32_t> list{targets, timestamp, save_targets};
      for (const auto& [a, name] : held.atoms) list.push_back(a);
      return send_values(r, XCB_ATOM_ATOM, list);
    }
    if (e.target == timestamp) return send_values(r, XCB_ATOM_INTEGER, {held.time});
    // A clipboard manager that asks for it learns that it will be asked to
    // keep the selection when the program ends.
    if (e.target == save_targets) return send_values(r, null_type, {});
    if (auto it = held.ready.find(e.target); it != held.ready.end()) return send_bytes(r, it->second);
    const bool offered =
        std::any_of(held.atoms.begin(), held.atoms.end(), [&](const auto& a) { return a.first == e.target; });
    if (!offered || !held.offer->make) return refuse(r);
    // Made bytes are held weakly, so they are found here only while something such as an
    // unfinished transfer keeps them alive; otherwise they are made again.
    if (auto made = held.made[e.target].lock()) return send_bytes(r, made);

    // Made on the maker's thread; every client asking meanwhile waits for the same bytes.
    const std::pair<const SelectionOffer*, xcb_atom_t> key{held.offer.get(), e.target};
    auto& queue = waiting[key];
    queue.push_back(r);
    // Only the first request starts the work. If a second client asks for the same type meanwhile,
    // the queue grows to 2 and this returns; the posted result then answers both.
    if (queue.size() > 1) return;
    const std::string name =
        std::find_if(held.atoms.begin(), held.atoms.end(), [&](const auto& a) { return a.first == e.target; })->second;
    make_on_worker([this, offer = held.offer, key, name] {
      SelectionBytes bytes;
      // An exception leaving this function would end the program, as it runs on a bare thread.
      // Once caught, `bytes` stays null and the waiting clients are refused.
      try {
        bytes = offer->make(name);
      } catch (const std::exception& ex) {
        std::fprintf(stderr, "clipboard: %s\n", ex.what());
      }
      post([this, offer, key, bytes = std::move(bytes)] {
        // Remembered only if the same offer is still held. Clients that asked under an earlier
        // offer still get the bytes they asked for.
        if (held.offer == offer && bytes) held.made[key.second] = bytes;
        auto queue = std::move(waiting[key]);
        waiting.erase(key);
        for (const Request& r : queue) send_bytes(r, bytes);
      });
    });
  }

  // Taking the selection: the time to take it at is the server's own, read
  // from a change to a property of our window.

  void begin_take(std::shared_ptr<const SelectionOffer> offer, std::shared_ptr<std::promise<Status>> answer) {
    Held next;
    next.offer = std::move(offer);
    // Names are turned into atoms now, so that answering a request compares numbers without a
    // round trip. A name the server gives no atom for is left out of the offer.
    for (const auto& name : next.offer->targets)
      if (xcb_atom_t a = atom(name); a != XCB_ATOM_NONE) next.atoms.emplace_back(a, name);
    for (const auto& [name, bytes] : next.offer->ready)
      if (xcb_atom_t a = atom(name); a != XCB_ATOM_NONE) next.ready[a] = bytes;
    takes.push_back(PendingTake{std::move(next), std::move(answer)});
    // Appending nothing leaves the property as it is but still produces a change event with the
    // server's time, which leads to finish_take().
    xcb_change_property(c, XCB_PROP_MODE_APPEND, window, time_property, XCB_ATOM_STRING, 8, 0, nullptr);
  }

  void finish_take(xcb_timestamp_t time) {
    if (takes.empty()) return;
    PendingTake take = std::move(takes.front());
    takes.pop_front();
    xcb_set_selection_owner(c, window, clipboard, time);
    // Setting the owner has no reply, and the server ignores it when its time is out of date, so
    // the owner is read back. Until that succeeds, `held` keeps its former content.
    if (owner_of(clipboard) != window) return take.answer->set_value(fail(kNotTaken));
    take.held.time = time;
    held = std::move(take.held);
    take.answer->set_value(Status{});
  }

  void lose_selection(xcb_timestamp_t time) {
    // A notice older than our latest take concerns an ownership already replaced. With the
    // selection taken at 1000, a clear at 900 is ignored and one at 1000 or later drops the offer.
    if (held.offer && !earlier(time, held.time)) held = Held{};
  }

  // At the end: asking the clipboard manager to keep what the offer names.

  void begin_hand_over(std::shared_ptr<std::promise<void>> done) {
    std::vector<std::uint32_t> keep;
    if (held.offer)
      for (const auto& name : held.offer->keep)
        if (xcb_atom_t a = atom(name); a != XCB_ATOM_NONE) keep.push_back(a);
    // Without types to keep, ownership or a running manager there is nothing to wait for, so the
    // waiting destructor is released at once.
    if (keep.empty() || owner_of(clipboard) != window || owner_of(manager) == XCB_WINDOW_NONE) return done->set_value();
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, save_property, XCB_ATOM_ATOM, 32,
                        static_cast<std::uint32_t>(keep.size()), keep.data());
    // The property written above lists the types to save. The manager fetches them through
    // ordinary requests to answer_request(), so the loop must keep running until its notification
    // arrives.
    xcb_convert_selection(c, window, manager, save_targets, save_property, held.time);
    handing_over = std::move(done);
    hand_over_deadline = Clock::now() + kManagerWait;
  }

  void end_hand_over() {
    if (handing_over) handing_over->set_value();
    handing_over.reset();
  }

  void handle(xcb_generic_event_t* e) {
    // The top bit only marks events sent by another client, as the manager's notification may be,
    // so it is masked off before the type is compared.
    switch (e->response_type & 0x7f) {
      case XCB_SELECTION_REQUEST:
        answer_request(*reinterpret_cast<xcb_selection_request_event_t*>(e));
        break;
      case XCB_SELECTION_CLEAR: {
        auto* clear = reinterpret_cast<xcb_selection_clear_event_t*>(e);
        if (clear->selection == clipboard) lose_selection(clear->time);
        break;
      }
      case XCB_SELECTION_NOTIFY:
        // Ends the wait whether the manager saved the types or refused.
        if (reinterpret_cast<xcb_selection_notify_event_t*>(e)->selection == manager) end_hand_over();
        break;
      case XCB_PROPERTY_NOTIFY: {
        auto* p = reinterpret_cast<xcb_property_notify_event_t*>(e);
        // Only a new value on our own window marks the time for a take. Deletions on client
        // windows drive the transfers instead.
        if (p->window == window && p->atom == time_property && p->state == XCB_PROPERTY_NEW_VALUE) {
          finish_take(p->time);
        } else if (p->state == XCB_PROPERTY_DELETE) {
          auto t = std::find_if(transfers.begin(), transfers.end(),
                                [p](const Transfer& t) { return t.requestor == p->window && t.property == p->atom; });
          if (t != transfers.end()) send_next_part(t);
        }
        break;
      }
      default:  // errors (a client's window gone while it was being answered) and the rest
        break;
    }
  }

  void run() {
    for (;;) {
      std::deque<std::function<void()>> now;
      {
        std::lock_guard lock(mutex);
        // Swapped out so that commands run without the lock and other threads can post meanwhile.
        now.swap(commands);
      }
      for (auto& fn : now) fn();
      while (Reply<xcb_generic_event_t> e{xcb_poll_for_event(c)}) handle(e.get());
      const auto at = Clock::now();
      for (auto t = transfers.begin(); t != transfers.end();) {
        // Taken before end_transfer() may erase the current element.
        auto next = std::next(t);
        if (at - t->last > kStalledTransfer) end_transfer(t);
        t = next;
      }
      if (handing_over && at > hand_over_deadline) end_hand_over();
      // Requests are buffered on our side; unless sent before the poll below, answers could sit
      // there while the client waits.
      xcb_flush(c);
      if (xcb_connection_has_error(c) || (stopping && !handing_over)) break;
      // Reading a reply or flushing may have moved events from the socket into XCB's queue, where
      // poll() cannot see them. Sleeping now would leave them unhandled, so the loop goes round
      // again.
      if (Reply<xcb_generic_event_t> e{xcb_poll_for_queued_event(c)}) {
        handle(e.get());
        continue;
      }
      pollfd fds[2] = {{xcb_get_file_descriptor(c), POLLIN, 0}, {wake_fd, POLLIN, 0}};
      // Deadlines need checking even when nothing arrives, hence a wake-up every 500 ms while a
      // transfer or the hand-over is open. Otherwise the sleep has no limit.
      const bool timed = handing_over || !transfers.empty();
      poll(fds, 2, timed ? 500 : -1);
      if (fds[1].revents & POLLIN) {
        std::uint64_t n = 0;
        (void)!read(wake_fd, &n, sizeof n);
      }
    }
    std::deque<std::function<void()>> left;
    {
      std::lock_guard lock(mutex);
      // Set in the same locked step that empties the queue, so no command can slip in afterwards
      // and be left behind.
      stopped = true;
      left.swap(commands);
    }
    // Whoever still waits hears that nothing came of it: the promises break.
    left.clear();
    takes.clear();
    // Releases a destructor still waiting on the manager when the loop ended because the
    // connection broke.
    end_hand_over();
  }
};

X11SelectionOwner::X11SelectionOwner(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

Result<std::unique_ptr<X11SelectionOwner>> X11SelectionOwner::open(const char* display_name) {
  auto impl = std::make_shared<Impl>();
  impl->c = xcb_connect(display_name, nullptr);
  if (xcb_connection_has_error(impl->c))
    return fail("clipboard: The selected clipboard is not supported with the current system configuration.");
  impl->wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (impl->wake_fd < 0) return fail(std::string("clipboard: ") + std::strerror(errno));
  // The limit is counted in 4-byte units. 65535 units are 262140 bytes, which gives parts of
  // 261116; the 1024 held back leave room for the request's header. The check below also keeps the
  // subtraction from wrapping.
  const std::size_t max_request = std::size_t{xcb_get_maximum_request_length(impl->c)} * 4;
  if (max_request > 4096) impl->part_bytes = std::min(kPartBytes, max_request - 1024);

  const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(impl->c)).data;
  impl->window = xcb_generate_id(impl->c);
  const std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
  // A window that is not mapped, there to own the selection and receive events. Without the
  // property mask no time event would arrive and every take would time out.
  xcb_create_window(impl->c, XCB_COPY_FROM_PARENT, impl->window, screen->root, -1, -1, 1, 1, 0,
                    XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &mask);
  impl->clipboard = impl->atom("CLIPBOARD");
  impl->targets = impl->atom("TARGETS");
  impl->timestamp = impl->atom("TIMESTAMP");
  impl->save_targets = impl->atom("SAVE_TARGETS");
  impl->incr = impl->atom("INCR");
  impl->manager = impl->atom("CLIPBOARD_MANAGER");
  impl->null_type = impl->atom("NULL");
  impl->time_property = impl->atom("KORVENDAL_TIME");
  impl->save_property = impl->atom("KORVENDAL_SAVE");
  if (xcb_connection_has_error(impl->c) || !impl->clipboard)
    return fail("clipboard: The selected clipboard is not supported with the current system configuration.");

  impl->maker = std::thread([raw = impl.get()] { raw->run_maker(); });
  impl->thread = std::thread([raw = impl.get()] { raw->run(); });
  return std::unique_ptr<X11SelectionOwner>(new X11SelectionOwner(std::move(impl)));
}

X11SelectionOwner::~X11SelectionOwner() {
  auto done = std::make_shared<std::promise<void>>();
  auto handed = done->get_future();
  // Waits a second longer than the manager's own deadline, because the loop checks that deadline
  // only about twice a second and should be the one to end the wait.
  if (impl_->post([impl = impl_.get(), done] { impl->begin_hand_over(done); }))
    handed.wait_for(kManagerWait + std::chrono::seconds(1));
  // Commands run in order, so this comes after the hand-over has begun, and the loop still
  // finishes that before it stops.
  impl_->post([impl = impl_.get()] { impl->stopping = true; });
  impl_->thread.join();
  {
    // The maker is stopped last because the manager may ask for a type that has to be made. A job
    // in progress delays the join until it returns; its post() is then simply refused.
    std::lock_guard lock(impl_->make_mutex);
    impl_->make_stop = true;
  }
  impl_->make_cv.notify_one();
  impl_->maker.join();
}

Status X11SelectionOwner::take(std::shared_ptr<const SelectionOffer> offer) {
  // Shared, because the caller may give up waiting while the owner's thread still holds the
  // promise and fulfils it later.
  auto answer = std::make_shared<std::promise<Status>>();
  auto future = answer->get_future();
  if (!impl_->post([impl = impl_.get(), offer = std::move(offer), answer]() mutable {
        impl->begin_take(std::move(offer), std::move(answer));
      }))
    return fail(kNotTaken);
  if (future.wait_for(kTakeWait) != std::future_status::ready) return fail(kNotTaken);
  try {
    return future.get();
  } catch (const std::future_error&) {
    return fail(kNotTaken);
  }
}

}  // namespace kv::platform::x11
