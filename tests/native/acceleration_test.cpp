// Which machines get GPU compositing in the web view.
#include <gtest/gtest.h>

#include "platform/acceleration.hpp"

namespace murva::platform {
namespace {

constexpr const char* kSoftwareDevice = "EGL_MESA_device_software EGL_EXT_device_drm_render_node";
constexpr const char* kDrmDevice = "EGL_EXT_device_drm EGL_EXT_device_drm_render_node";

// The cases expect kOff for no device, for a device whose extension list holds
// EGL_MESA_device_software as a whole word, or for a renderer naming a software rasteriser. They
// expect kOn otherwise, including an unknown or empty renderer.
TEST(Acceleration, OffWhereDrawingIsInSoftware) {
  struct Case {
    const char* what;
    // Facts are the devices' extension strings plus the renderer string, or nullopt when it is not
    // known.
    RendererFacts facts;
    Acceleration want;
  } cases[] = {
      {"no GL device at all", {{}, std::nullopt}, Acceleration::kOff},
      {"only the software device (no GPU)", {{kSoftwareDevice}, std::nullopt}, Acceleration::kOff},
      {"the software name is a word of the list, not a prefix",
       {{"EGL_EXT_device_drm EGL_MESA_device_software"}, std::nullopt},
       Acceleration::kOff},
      {"a name that only starts like it is no software device",
       {{"EGL_MESA_device_software_x"}, std::nullopt},
       Acceleration::kOn},
      {"a GPU whose renderer is a GPU",
       {{kDrmDevice, kSoftwareDevice}, "Mesa Intel(R) UHD Graphics 620 (KBL GT2)"},
       Acceleration::kOn},
      {"a GPU, its renderer not known", {{kDrmDevice}, std::nullopt}, Acceleration::kOn},
      {"a virtual GPU that draws with llvmpipe",
       {{kDrmDevice}, "llvmpipe (LLVM 15.0.6, 256 bits)"},
       Acceleration::kOff},
      {"softpipe", {{kDrmDevice}, "softpipe"}, Acceleration::kOff},
      {"the classic software driver, any case", {{kDrmDevice}, "Mesa SWRast"}, Acceleration::kOff},
      {"a software rasteriser by another name",
       {{kDrmDevice}, "Software Rasterizer"},
       Acceleration::kOff},
      {"SwiftShader", {{kDrmDevice}, "Google SwiftShader"}, Acceleration::kOff},
      {"an empty renderer string", {{kDrmDevice}, ""}, Acceleration::kOn},
  };
  // c.what is streamed into each failure message, so a failing case names itself.
  for (const Case& c : cases) {
    EXPECT_EQ(choose_acceleration(c.facts), c.want) << c.what;
  }
}

}  // namespace
}  // namespace murva::platform
