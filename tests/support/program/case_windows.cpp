// vq_case_windows: looks at the top-level windows on $DISPLAY as a desktop would. The program fixture runs it
// inside a case's namespaces, where the case's display is reachable.
//
//   vq_case_windows                prints the title of every top-level window shown (viewable), one a line
//   vq_case_windows --close TITLE  asks the window manager to close every shown window of that title
//                                  (_NET_CLOSE_WINDOW, what a click on its close button does); 3 when none is shown
//   vq_case_windows --managed      exit code 0 once a window manager runs on the display, 3 before
//   vq_case_windows --icon TITLE DIR
//                                  writes each image of the shown window's icon (_NET_WM_ICON, what a window
//                                  manager or a task bar draws) as DIR/<width>x<height>.png and prints
//                                  "<width>x<height>" for each; 3 when no shown window of that title has an icon
//   vq_case_windows --class TITLE  prints the shown window's WM_CLASS, its instance and class on a line each; 3 when
//                                  none is shown
//
// Exit code 1 when the display cannot be opened.

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <gdk-pixbuf/gdk-pixbuf.h>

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

// The first shown window of that title; 0 when none is shown.
Window shown_titled(Display* x, const char* title) {
  for (const Shown& shown : shown_windows(x)) {
    if (shown.title == title) return shown.window;
  }
  return 0;
}

int write_icons(Display* x, const char* title, const std::string& dir) {
  const Window w = shown_titled(x, title);
  if (w == 0) return 3;
  const Atom icon = XInternAtom(x, "_NET_WM_ICON", False);
  Atom type = 0;
  int format = 0;
  unsigned long items = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(x, w, icon, 0, 1L << 24, False, XA_CARDINAL, &type, &format, &items, &after, &data) !=
          Success ||
      data == nullptr || format != 32) {
    if (data != nullptr) XFree(data);
    return 3;
  }
  // Xlib hands 32-bit items as longs: width, height, then width * height ARGB pixels, image after image.
  const auto* values = reinterpret_cast<const unsigned long*>(data);
  int written = 0;
  for (unsigned long at = 0; at + 2 <= items;) {
    const unsigned long width = values[at];
    const unsigned long height = values[at + 1];
    at += 2;
    if (width == 0 || height == 0 || width > 1024 || height > 1024 || at + width * height > items) break;
    std::vector<guchar> rgba(width * height * 4);
    for (unsigned long i = 0; i < width * height; ++i) {
      const unsigned long argb = values[at + i];
      rgba[i * 4] = static_cast<guchar>(argb >> 16);
      rgba[i * 4 + 1] = static_cast<guchar>(argb >> 8);
      rgba[i * 4 + 2] = static_cast<guchar>(argb);
      rgba[i * 4 + 3] = static_cast<guchar>(argb >> 24);
    }
    at += width * height;
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(width),
                                                 static_cast<int>(height), static_cast<int>(width * 4), nullptr,
                                                 nullptr);
    const std::string size = std::to_string(width) + "x" + std::to_string(height);
    const bool saved = gdk_pixbuf_save(pixbuf, (dir + "/" + size + ".png").c_str(), "png", nullptr, nullptr);
    g_object_unref(pixbuf);
    if (!saved) break;
    std::printf("%s\n", size.c_str());
    ++written;
  }
  XFree(data);
  return written > 0 ? 0 : 3;
}

int print_class(Display* x, const char* title) {
  const Window w = shown_titled(x, title);
  XClassHint hint{};
  if (w == 0 || XGetClassHint(x, w, &hint) == 0) return 3;
  std::printf("%s\n%s\n", hint.res_name ? hint.res_name : "", hint.res_class ? hint.res_class : "");
  if (hint.res_name) XFree(hint.res_name);
  if (hint.res_class) XFree(hint.res_class);
  return 0;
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
  } else if (argc == 4 && std::strcmp(argv[1], "--icon") == 0) {
    code = write_icons(x, argv[2], argv[3]);
  } else if (argc == 3 && std::strcmp(argv[1], "--class") == 0) {
    code = print_class(x, argv[2]);
  } else {
    for (const Shown& shown : shown_windows(x)) std::printf("%s\n", shown.title.c_str());
  }
  XCloseDisplay(x);
  return code;
}
