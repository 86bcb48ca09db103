#pragma once
// Memory that painting leaves behind in this process.

namespace kv::shell::gtk {

// Cairo sends pictures to the X server through shared-memory pools that it
// frees only when it next makes such a picture: after a 4K window has been
// painted, a 256 MB segment with the frame's pages in it stays for as long as
// the program then idles. Making and dropping a small one lets cairo free
// every pool nothing uses any more. Main thread, GTK initialised on X11.
void trim_paint_memory();

// The same a few seconds from now, once the windows just hidden or destroyed
// have let their pictures go; calls until then share one trim. Windows that
// are not overlays ask for it as they go.
void trim_paint_memory_soon();

}  // namespace kv::shell::gtk
