// The desktop app's entry: start-up, single instance, the shell and its event loop.
#pragma once

namespace vq::app::desktop {

// The program's main. Returns 0 when a running instance took over this start, 1 when
// the shell could not be built, else the code the app ended with.
int run_desktop_app(int argc, char** argv);

}  // namespace vq::app::desktop
