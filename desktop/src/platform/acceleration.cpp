#include "platform/acceleration.hpp"

#include <algorithm>
#include <array>
#include <sstream>
#include <string_view>

#include "common/text.hpp"

namespace murva::platform {

namespace {

// Mesa's software rasterisers (and its older names), and what other stacks call theirs
// ("Software Rasterizer", "SwiftShader Device").
bool names_software_renderer(const std::string& renderer) {
  constexpr std::array<std::string_view, 5> kSoftware = {"llvmpipe", "softpipe", "swrast",
                                                         "software", "swiftshader"};
  const std::string name = text::ascii_lower(renderer);
  return std::any_of(kSoftware.begin(), kSoftware.end(),
                     [&](std::string_view s) { return name.find(s) != std::string::npos; });
}

}  // namespace

bool is_software_device(std::string_view extensions) {
  std::istringstream words{std::string(extensions)};
  std::string word;
  while (words >> word) {
    if (word == "EGL_MESA_device_software") return true;
  }
  return false;
}

Acceleration choose_acceleration(const RendererFacts& facts) {
  if (std::all_of(facts.devices.begin(), facts.devices.end(),
                  [](const std::string& d) { return is_software_device(d); })) {
    return Acceleration::kOff;  // no device, or only the software one
  }
  // A hardware device whose driver still draws in software (a virtual GPU without 3D).
  if (facts.renderer && names_software_renderer(*facts.renderer)) return Acceleration::kOff;
  return Acceleration::kOn;
}

}  // namespace murva::platform
