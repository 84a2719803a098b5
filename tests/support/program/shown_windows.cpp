#include "tests/support/program/shown_windows.hpp"

#include <X11/Xlib.h>

namespace vq_test {

std::vector<std::string> shown_windows(const std::string& display) {
  std::vector<std::string> titles;
  Display* x = XOpenDisplay(display.c_str());
  if (x == nullptr) return titles;
  // A window may go between the listing and the question about it; that error is no fault of the test.
  auto previous = XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  Window root = 0;
  Window parent = 0;
  Window* children = nullptr;
  unsigned count = 0;
  if (XQueryTree(x, DefaultRootWindow(x), &root, &parent, &children, &count) != 0) {
    for (unsigned i = 0; i < count; ++i) {
      XWindowAttributes attributes{};
      if (XGetWindowAttributes(x, children[i], &attributes) == 0 || attributes.map_state != IsViewable) continue;
      char* name = nullptr;
      if (XFetchName(x, children[i], &name) != 0 && name != nullptr) {
        titles.emplace_back(name);
        XFree(name);
      }
    }
    if (children != nullptr) XFree(children);
  }
  XSync(x, False);
  XSetErrorHandler(previous);
  XCloseDisplay(x);
  return titles;
}

}  // namespace vq_test
