// Whether the web view composites with the GPU: chosen once at start from what the machine's GL
// is. Compositing on a software rasteriser (no GPU: virtual machines, remote desktops, old
// office PCs) costs each new view's first frame seconds and every click a hundred milliseconds
// or more; drawing without compositing is then the faster path.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace murva::platform {

enum class Acceleration { kOn, kOff };

// What the backend found out about the machine's GL.
struct RendererFacts {
  // One entry per GL device: its extension list, space separated (a software rasteriser's
  // device names itself "EGL_MESA_device_software").
  std::vector<std::string> devices;
  // The renderer string of the device that would draw, when one was asked ("llvmpipe (LLVM
  // 15.0.6, 256 bits)", "Mesa Intel(R) UHD Graphics 620"); none when no hardware device was
  // there to ask, or asking failed.
  std::optional<std::string> renderer;
};

// Whether a device's extension list marks it as the software rasteriser's.
bool is_software_device(std::string_view extensions);

// Off where drawing would be done in software (or there is no GL at all), on otherwise.
Acceleration choose_acceleration(const RendererFacts& facts);

}  // namespace murva::platform
