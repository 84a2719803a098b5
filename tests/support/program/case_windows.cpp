// vq_case_windows: looks at the top-level windows on $DISPLAY as a desktop would. The program fixture runs it
// inside a case's namespaces, where the case's display is reachable.
//
//   vq_case_windows                prints the title of every top-level window shown (viewable), one a line
//   vq_case_windows --close TITLE  asks the window manager to close every shown window of that title
//                                  (_NET_CLOSE_WINDOW, what a click on its close button does); 3 when none is shown
//   vq_case_windows --managed      exit code 0 once a window manager runs on the display, 3 before
//
// Exit code 1 when the display cannot be opened.

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct Shown {
  Window window;
  std::string title;
};

bool title_of(Display* x, Window w, std::string& title) {
  char* name = nullptr;
  if (XFetchName(x, w, &name) == 0 || name == nullptr) return false;
  title = name;
  XFree(name);
  return true;
}

std::vector<Window> children_of(Display* x, Window w) {
  Window root = 0;
  Window parent = 0;
  Window* children = nullptr;
  unsigned count = 0;
  std::vector<Window> out;
  if (XQueryTree(x, w, &root, &parent, &children, &count) != 0) {
    out.assign(children, children + count);
    if (children != nullptr) XFree(children);
  }
  return out;
}

bool viewable(Display* x, Window w) {
  XWindowAttributes attributes{};
  return XGetWindowAttributes(x, w, &attributes) != 0 && attributes.map_state == IsViewable;
}

// The root's shown children; a window manager's frame has no title of its own, its client (one level down) has.
std::vector<Shown> shown_windows(Display* x) {
  std::vector<Shown> found;
  for (Window top : children_of(x, DefaultRootWindow(x))) {
    if (!viewable(x, top)) continue;
    std::string title;
    if (title_of(x, top, title)) {
      found.push_back({top, title});
      continue;
    }
    for (Window client : children_of(x, top)) {
      if (viewable(x, client) && title_of(x, client, title)) found.push_back({client, title});
    }
  }
  return found;
}

int close_windows(Display* x, const char* title) {
  const Atom close = XInternAtom(x, "_NET_CLOSE_WINDOW", False);
  int closed = 0;
  for (const Shown& shown : shown_windows(x)) {
    if (shown.title != title) continue;
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = shown.window;
    event.xclient.message_type = close;
    event.xclient.format = 32;
    event.xclient.data.l[0] = CurrentTime;
    event.xclient.data.l[1] = 2;  // the source: a pager or a like tool acting for the user
    XSendEvent(x, DefaultRootWindow(x), False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
    ++closed;
  }
  XSync(x, False);
  return closed > 0 ? 0 : 3;
}

int managed(Display* x) {
  const Atom check = XInternAtom(x, "_NET_SUPPORTING_WM_CHECK", False);
  Atom type = 0;
  int format = 0;
  unsigned long items = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  const int read = XGetWindowProperty(x, DefaultRootWindow(x), check, 0, 1, False, XA_WINDOW, &type, &format, &items,
                                      &after, &data);
  const bool up = read == Success && items == 1;
  if (data != nullptr) XFree(data);
  return up ? 0 : 3;
}

}  // namespace

int main(int argc, char** argv) {
  Display* x = XOpenDisplay(nullptr);
  if (x == nullptr) return 1;
  // A window may go between the listing and the question about it; that error is no fault of the listing.
  XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  int code = 0;
  if (argc == 3 && std::strcmp(argv[1], "--close") == 0) {
    code = close_windows(x, argv[2]);
  } else if (argc == 2 && std::strcmp(argv[1], "--managed") == 0) {
    code = managed(x);
  } else {
    for (const Shown& shown : shown_windows(x)) std::printf("%s\n", shown.title.c_str());
  }
  XCloseDisplay(x);
  return code;
}
