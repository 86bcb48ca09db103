/*
 * Grabs key combinations on the X root window and reports their presses and releases to one
 * handler. Registering turns an accelerator into a keycode and modifier mask, grabs it once per
 * lock-key variant and records it in a list; a GDK filter on the root window then matches incoming
 * key events against that list. The list changes on the main thread only, and its mutex exists so
 * that other threads can ask whether a shortcut is registered.
 */
#include "platform/linux/x11_global_shortcuts.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#undef Status  // Xlib's macro would hide kv::Status

#include <algorithm>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/x11_key_symbols.h"

namespace kv::platform::x11 {

namespace {

// The lock modifiers that must not keep a shortcut from firing: none, Caps
// Lock, Num Lock and both.
constexpr unsigned kLockVariants[] = {0, LockMask, Mod2Mask, LockMask | Mod2Mask};
// Event state also carries lock keys and mouse buttons; masking with this leaves just the
// modifiers a shortcut can name.
constexpr unsigned kShortcutMask = ShiftMask | ControlMask | Mod1Mask | Mod4Mask;

unsigned x_modifiers(const Accelerator& a) {
  unsigned m = 0;
  if (a.has(modifier::control)) m |= ControlMask;
  if (a.has(modifier::shift)) m |= ShiftMask;
  if (a.has(modifier::alt)) m |= Mod1Mask;
  if (a.has(modifier::super)) m |= Mod4Mask;
  return m;
}

// The keycode and mask are stored as they were grabbed, so that the ungrab names the same key even
// if the keyboard mapping has changed since.
struct Grab {
  Accelerator shortcut;
  KeyCode keycode = 0;
  unsigned modifiers = 0;
  bool held = false;  // between its press and its release; repeats are dropped
};

}  // namespace

// The root window's filter keeps a raw pointer to this object, so it must stay at one address
// until the filter is removed.
struct X11GlobalShortcuts::Impl {
  GdkDisplay* display = nullptr;
  Display* xdisplay = nullptr;
  GdkWindow* root = nullptr;
  Window xroot = 0;
  std::thread::id main_thread = std::this_thread::get_id();
  Handler handler;
  mutable std::mutex mutex;  // grabs, for is_registered from other threads
  std::vector<Grab> grabs;

  bool on_main_thread() const { return std::this_thread::get_id() == main_thread; }

  // Also used after a grab that succeeded in part: ungrabbing a variant that was never granted
  // does no harm.
  void ungrab(KeyCode keycode, unsigned modifiers) {
    gdk_x11_display_error_trap_push(display);
    for (unsigned lock : kLockVariants) XUngrabKey(xdisplay, keycode, modifiers | lock, xroot);
    // Synchronous, so the keys are free for other clients once this returns.
    if (gdk_x11_display_error_trap_pop(display) != 0) return;
  }

  // The caller must hold `mutex`, and keep holding it while it uses the iterator.
  auto find(const Accelerator& a) {
    return std::find_if(grabs.begin(), grabs.end(), [&](const Grab& g) { return g.shortcut == a; });
  }

  // A key event of one of our grabs becomes at most one handler call.
  GdkFilterReturn on_key(const XKeyEvent& e, bool press) {
    std::optional<Accelerator> fire;
    {
      std::lock_guard lock(mutex);
      // A press must match the modifiers exactly, but a release goes by `held` alone: for
      // Ctrl+Shift+A the user may let go of Ctrl first, and the release of A then arrives with
      // only Shift in its state.
      auto it = std::find_if(grabs.begin(), grabs.end(), [&](const Grab& g) {
        return g.keycode == e.keycode && (press ? g.modifiers == (e.state & kShortcutMask) : g.held);
      });
      if (it == grabs.end()) return GDK_FILTER_CONTINUE;
      // First press: `held` is false, so it fires. A repeat finds `held` true and fires nothing,
      // yet is still removed below. The release finds it true and fires once.
      if (press != it->held) fire = it->shortcut;
      it->held = press;
    }
    // Copied out first: the handler may register or unregister shortcuts.
    if (fire && handler) {
      // Calling a copy keeps the running function alive if the handler replaces itself through
      // set_handler. The mutex is already released here, as it is not recursive and the
      // registration methods take it.
      Handler h = handler;
      h(*fire, press ? ShortcutState::Pressed : ShortcutState::Released);
    }
    return GDK_FILTER_REMOVE;
  }

  // Sees every native event GDK receives for the root window; whatever is not a key event of ours
  // continues to GDK untouched.
  static GdkFilterReturn filter(GdkXEvent* native, GdkEvent*, gpointer data) {
    const auto* e = static_cast<const XEvent*>(native);
    if (e->type != KeyPress && e->type != KeyRelease) return GDK_FILTER_CONTINUE;
    return static_cast<Impl*>(data)->on_key(e->xkey, e->type == KeyPress);
  }
};

namespace {
constexpr const char* kOffMainThread = "global shortcuts are handled on the main thread only";
}

Result<std::unique_ptr<X11GlobalShortcuts>> X11GlobalShortcuts::create() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display || !GDK_IS_X11_DISPLAY(display)) return fail("global shortcuts need an X11 display");
  auto impl = std::make_unique<Impl>();
  impl->display = display;
  impl->xdisplay = gdk_x11_display_get_xdisplay(display);
  impl->root = gdk_screen_get_root_window(gdk_display_get_default_screen(display));
  impl->xroot = GDK_WINDOW_XID(impl->root);
  // With detectable repeat a held key sends presses only, no release between.
  XkbSetDetectableAutoRepeat(impl->xdisplay, True, nullptr);
  // The pointer stays valid when `impl` is moved below, since moving a unique_ptr does not move
  // the object.
  gdk_window_add_filter(impl->root, &Impl::filter, impl.get());
  return std::unique_ptr<X11GlobalShortcuts>(new X11GlobalShortcuts(std::move(impl)));
}

X11GlobalShortcuts::X11GlobalShortcuts(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// The filter is removed in the body, before the members are destroyed, so no event can reach a
// freed Impl.
X11GlobalShortcuts::~X11GlobalShortcuts() {
  (void)unregister_all();
  gdk_window_remove_filter(impl_->root, &Impl::filter, impl_.get());
}

// All four lock variants are grabbed or none is kept, and the shortcut is recorded only after the
// server has accepted them. Registering the same shortcut again succeeds without a second grab.
Status X11GlobalShortcuts::register_shortcut(const Accelerator& shortcut) {
  if (!impl_->on_main_thread()) return fail(kOffMainThread);
  if (is_registered(shortcut)) return {};
  const std::string name = to_text(shortcut);
  // A grab works on physical keys, so the symbol is looked up in the current keyboard mapping; 0
  // means no key produces it.
  const KeyCode keycode = XKeysymToKeycode(impl_->xdisplay, key_symbol(shortcut.key));
  if (keycode == 0)
    return fail("the key " + key_code_name(shortcut.key) + " of the shortcut " + name + " is not on this keyboard");
  const unsigned modifiers = x_modifiers(shortcut);

  gdk_x11_display_error_trap_push(impl_->display);
  for (unsigned lock : kLockVariants)
    XGrabKey(impl_->xdisplay, keycode, modifiers | lock, impl_->xroot, False, GrabModeAsync, GrabModeAsync);
  const int error = gdk_x11_display_error_trap_pop(impl_->display);  // waits for the server's answer
  // BadAccess is the server's answer when another client already holds the same key and modifiers.
  if (error != 0) {
    impl_->ungrab(keycode, modifiers);  // the variants that did succeed
    if (error == BadAccess) return fail("the shortcut " + name + " is already taken by another program");
    return fail("the shortcut " + name + " could not be registered (X error " + std::to_string(error) + ")");
  }
  // Locked only now, because is_registered above takes the same mutex. The earlier check still
  // holds, as only this thread changes the list.
  std::lock_guard lock(impl_->mutex);
  impl_->grabs.push_back({shortcut, keycode, modifiers, false});
  return {};
}

// An unknown shortcut counts as success. If the key is down at this moment, its entry goes with it
// and no Released call follows.
Status X11GlobalShortcuts::unregister(const Accelerator& shortcut) {
  if (!impl_->on_main_thread()) return fail(kOffMainThread);
  std::lock_guard lock(impl_->mutex);
  auto it = impl_->find(shortcut);
  if (it == impl_->grabs.end()) return {};
  impl_->ungrab(it->keycode, it->modifiers);
  impl_->grabs.erase(it);
  return {};
}

Status X11GlobalShortcuts::unregister_all() {
  if (!impl_->on_main_thread()) return fail(kOffMainThread);
  std::lock_guard lock(impl_->mutex);
  for (const Grab& g : impl_->grabs) impl_->ungrab(g.keycode, g.modifiers);
  impl_->grabs.clear();
  return {};
}

bool X11GlobalShortcuts::is_registered(const Accelerator& shortcut) const {
  std::lock_guard lock(impl_->mutex);
  return impl_->find(shortcut) != impl_->grabs.end();
}

// The handler is not covered by the mutex, so it must be set on the thread that runs the event
// filter.
void X11GlobalShortcuts::set_handler(Handler handler) {
  impl_->handler = std::move(handler);
}

}  // namespace kv::platform::x11
