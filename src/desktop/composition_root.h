#pragma once
// Korvendal assembled from the GTK window shell and the Linux services.

namespace kv::desktop {

// Runs the program; returns its exit status.
int run_korvendal(int argc, char** argv);

// The elevated step of an update (korvendal --install-update ...): no display,
// no settings, nothing else. Returns its exit status.
int run_install_step(int argc, char** argv);

}  // namespace kv::desktop
