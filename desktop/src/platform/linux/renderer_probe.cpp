/*
 * Finds the machine's GL renderer through EGL's device extensions, looked up at run time with
 * eglGetProcAddress. probe_renderer lists up to kMaxDevices devices and keeps each one's extension
 * string in facts.devices. It then hands the first device that is_software_device does not flag to
 * renderer_of. renderer_of opens a display on that device, makes a surfaceless OpenGL ES 2
 * context, reads GL_RENDERER, and then destroys the context, terminates the display and releases
 * the thread's EGL state. When an entry point is missing or a step fails, the facts stay partly or
 * wholly empty.
 */
#include "platform/linux/renderer_probe.hpp"

#include <EGL/egl.h>
#include <EGL/eglext.h>

#include <array>
#include <string>

namespace murva::platform {

namespace {

// Devices past this count are never listed; count reports how many of the array's slots were
// filled.
constexpr EGLint kMaxDevices = 16;
constexpr unsigned kGlRenderer = 0x1F01;  // GL_RENDERER, the same in every GL flavour

using GetString = const unsigned char* (*)(unsigned);

template <typename Fn>
Fn egl_function(const char* name) {
  // A bare cast; each caller checks the pointer for null before calling it.
  return reinterpret_cast<Fn>(eglGetProcAddress(name));
}

std::optional<std::string> renderer_of(EGLDeviceEXT device) {
  auto get_display = egl_function<PFNEGLGETPLATFORMDISPLAYEXTPROC>("eglGetPlatformDisplayEXT");
  if (get_display == nullptr) return std::nullopt;
  EGLDisplay display = get_display(EGL_PLATFORM_DEVICE_EXT, device, nullptr);
  // A display that fails to initialize returns here, before anything that would need terminating
  // has been made.
  if (display == EGL_NO_DISPLAY || !eglInitialize(display, nullptr, nullptr)) return std::nullopt;
  std::optional<std::string> renderer;
  constexpr std::array<EGLint, 3> kEs2 = {EGL_CONTEXT_CLIENT_VERSION, 2, EGL_NONE};
  EGLContext context = EGL_NO_CONTEXT;
  // A context without a surface or a configuration (EGL_KHR_surfaceless_context and
  // EGL_KHR_no_config_context, which every Mesa driver has): nothing is drawn.
  if (eglBindAPI(EGL_OPENGL_ES_API)) {
    // EGL_NO_CONFIG_KHR together with the later EGL_NO_SURFACE binding is why no configuration or
    // surface has to be chosen.
    context = eglCreateContext(display, EGL_NO_CONFIG_KHR, EGL_NO_CONTEXT, kEs2.data());
  }
  if (context != EGL_NO_CONTEXT) {
    auto get_string = egl_function<GetString>("glGetString");
    if (get_string != nullptr && eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, context)) {
      if (const unsigned char* name = get_string(kGlRenderer)) {
        // Copied into the string while the context is still current; the driver's pointer is not
        // kept past this.
        renderer = reinterpret_cast<const char*>(name);
      }
      // Unbound before eglDestroyContext, so the destroy is not left waiting on a context that is
      // still current on this thread.
      eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
    }
    eglDestroyContext(display, context);
  }
  eglTerminate(display);
  eglReleaseThread();
  return renderer;
}

}  // namespace

RendererFacts probe_renderer() {
  RendererFacts facts;
  auto query_devices = egl_function<PFNEGLQUERYDEVICESEXTPROC>("eglQueryDevicesEXT");
  auto query_string = egl_function<PFNEGLQUERYDEVICESTRINGEXTPROC>("eglQueryDeviceStringEXT");
  if (query_devices == nullptr || query_string == nullptr) return facts;
  std::array<EGLDeviceEXT, kMaxDevices> devices{};
  EGLint count = 0;
  if (!query_devices(kMaxDevices, devices.data(), &count)) return facts;
  EGLDeviceEXT hardware = nullptr;
  for (EGLint i = 0; i < count; ++i) {
    const char* extensions = query_string(devices[i], EGL_EXTENSIONS);
    // A null extension string is stored as empty, so facts.devices keeps one entry per listed
    // device, in order.
    facts.devices.emplace_back(extensions != nullptr ? extensions : "");
    // Only the first hardware device is probed; any devices after it are still listed.
    if (hardware == nullptr && !is_software_device(facts.devices.back())) {
      hardware = devices[i];
    }
  }
  if (hardware != nullptr) facts.renderer = renderer_of(hardware);
  return facts;
}

}  // namespace murva::platform
