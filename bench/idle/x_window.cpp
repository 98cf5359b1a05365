// Does to a program's window on the X display what another application or a window manager
// would, for the idle benchmark (the virtual display has no window manager):
//   bench_x_window find PID   prints the id of the program's largest mapped top-level window
//   bench_x_window unfocus    gives the keyboard focus to no window: no program then has it
//   bench_x_window focus      gives it back to the window under the pointer (the X default)
//   bench_x_window hide ID    unmaps the window (the page becomes hidden); show ID maps it again
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// The process id the window's client set (_NET_WM_PID), or -1.
long window_pid(Display* display, Window window) {
  Atom property = XInternAtom(display, "_NET_WM_PID", True);
  if (property == None) return -1;
  Atom type = None;
  int format = 0;
  unsigned long count = 0;
  unsigned long left = 0;
  unsigned char* data = nullptr;
  long pid = -1;
  if (XGetWindowProperty(display, window, property, 0, 1, False, XA_CARDINAL, &type, &format,
                         &count, &left, &data) == Success &&
      data != nullptr) {
    if (type == XA_CARDINAL && format == 32 && count == 1) {
      pid = static_cast<long>(*reinterpret_cast<unsigned long*>(data));
    }
    XFree(data);
  }
  return pid;
}

int find(Display* display, long pid) {
  Window root = DefaultRootWindow(display);
  Window parent = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  if (XQueryTree(display, root, &root, &parent, &children, &count) == 0) return 1;
  Window best = 0;
  long best_area = 0;
  for (unsigned int i = 0; i < count; ++i) {
    XWindowAttributes attributes;
    if (XGetWindowAttributes(display, children[i], &attributes) == 0) continue;
    if (attributes.map_state != IsViewable || window_pid(display, children[i]) != pid) continue;
    long area = static_cast<long>(attributes.width) * attributes.height;
    if (area > best_area) {
      best = children[i];
      best_area = area;
    }
  }
  if (children != nullptr) XFree(children);
  if (best == 0) return 1;
  std::printf("%lu\n", static_cast<unsigned long>(best));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string command = argc > 1 ? argv[1] : "";
  const bool with_arg = command == "find" || command == "hide" || command == "show";
  if ((with_arg && argc != 3) ||
      (!with_arg && (argc != 2 || (command != "focus" && command != "unfocus")))) {
    std::fprintf(stderr, "usage: bench_x_window find PID | unfocus | focus | hide ID | show ID\n");
    return 2;
  }
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) {
    std::fprintf(stderr, "bench_x_window: no display\n");
    return 1;
  }
  int status = 0;
  const unsigned long arg = with_arg ? std::strtoul(argv[2], nullptr, 10) : 0;
  if (command == "find") {
    status = find(display, static_cast<long>(arg));
  } else if (command == "unfocus") {
    XSetInputFocus(display, None, RevertToNone, CurrentTime);
  } else if (command == "focus") {
    XSetInputFocus(display, PointerRoot, RevertToPointerRoot, CurrentTime);
  } else if (command == "hide") {
    XUnmapWindow(display, static_cast<Window>(arg));
  } else {
    XMapWindow(display, static_cast<Window>(arg));
  }
  XSync(display, False);
  XCloseDisplay(display);
  return status;
}
