// What the machine's GL is, asked of EGL (the interface WebKit itself draws through).
#pragma once

#include "platform/acceleration.hpp"

namespace murva::platform {

// Lists the GL devices (a cheap query: no driver is loaded) and, only when one of them is
// hardware, asks that device for its renderer string (which loads its driver and makes a
// context). Nothing of it stays behind: the display is terminated again before WebKit makes
// its own.
RendererFacts probe_renderer();

}  // namespace murva::platform
