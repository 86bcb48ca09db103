#pragma once
// Korvendal assembled from the GTK window shell and the Linux services.

namespace kv::desktop {

// Runs the program; returns its exit status.
int run_korvendal(int argc, char** argv);

}  // namespace kv::desktop
