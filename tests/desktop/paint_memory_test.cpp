// What painting a large window leaves behind: once the window has gone, a
// trim gives cairo's shared-memory pools back to the system.
#include "shell/gtk/paint_memory.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>

namespace kv::shell::gtk {
namespace {

// The bytes of System V shared memory this process has mapped now.
std::uint64_t shared_segment_bytes() {
  std::ifstream maps("/proc/self/maps");
  std::uint64_t total = 0;
  for (std::string line; std::getline(maps, line);) {
    if (line.find("/SYSV") == std::string::npos) continue;
    std::istringstream in(line);
    std::string range;
    in >> range;
    const auto dash = range.find('-');
    total += std::stoull(range.substr(dash + 1), nullptr, 16) - std::stoull(range.substr(0, dash), nullptr, 16);
  }
  return total;
}

struct Painting {
  cairo_surface_t* picture = nullptr;
  bool painted = false;
};

gboolean paint_picture(GtkWidget*, cairo_t* cr, gpointer p) {
  auto* painting = static_cast<Painting*>(p);
  cairo_set_source_surface(cr, painting->picture, 0, 0);
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  cairo_paint(cr);
  painting->painted = true;
  return TRUE;
}

void run_loop_until(const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!done() && std::chrono::steady_clock::now() < until) g_main_context_iteration(nullptr, FALSE);
}

TEST(PaintMemory, ATrimGivesBackWhatAGoneWindowWasPaintedThrough) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  const int width = 2560, height = 1600;
  cairo_surface_t* picture = cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height);
  const std::uint64_t before = shared_segment_bytes();

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWidget* area = gtk_drawing_area_new();
  gtk_container_add(GTK_CONTAINER(window), area);
  gtk_window_set_default_size(GTK_WINDOW(window), width, height);
  Painting painting{picture};
  g_signal_connect(area, "draw", G_CALLBACK(paint_picture), &painting);
  gtk_widget_show_all(window);
  run_loop_until([&] { return painting.painted; });
  ASSERT_TRUE(painting.painted);
  gdk_display_sync(gdk_display_get_default());
  const std::uint64_t painted = shared_segment_bytes();
  // The picture went to the X server through shared memory; without that
  // there is nothing to give back and nothing to see here.
  ASSERT_GE(painted, before + std::uint64_t{width} * height * 4) << before << " -> " << painted;

  gtk_widget_destroy(window);
  run_loop_until([] { return !g_main_context_pending(nullptr); });
  gdk_display_sync(gdk_display_get_default());
  trim_paint_memory();
  EXPECT_LE(shared_segment_bytes(), before) << "painted " << painted;
  cairo_surface_destroy(picture);
}

}  // namespace
}  // namespace kv::shell::gtk
