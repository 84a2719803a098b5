// vq_shown_windows: prints the title of every top-level window shown (viewable) on $DISPLAY, one a line. The
// program fixture runs it inside a case's namespaces, where the case's display is reachable; exit code 1 when the
// display cannot be opened.

#include <X11/Xlib.h>

#include <cstdio>

int main() {
  Display* x = XOpenDisplay(nullptr);
  if (x == nullptr) return 1;
  // A window may go between the listing and the question about it; that error is no fault of the listing.
  XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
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
        std::printf("%s\n", name);
        XFree(name);
      }
    }
    if (children != nullptr) XFree(children);
  }
  XCloseDisplay(x);
  return 0;
}
