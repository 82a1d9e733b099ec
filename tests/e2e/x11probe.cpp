// Looks at the real windows on the test's X display: lists top-level windows with their
// title, size and size hints, sends a window (by title or by id) the close request a window
// manager sends, and asks a running window manager to maximise one.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

std::string window_title(Display* d, Window w) {
  Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
  Atom net_name = XInternAtom(d, "_NET_WM_NAME", False);
  Atom type;
  int format;
  unsigned long n, after;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(d, w, net_name, 0, 1024, False, utf8, &type, &format, &n, &after, &data) ==
          Success &&
      data) {
    std::string s(reinterpret_cast<char*>(data), n);
    XFree(data);
    return s;
  }
  char* name = nullptr;
  if (XFetchName(d, w, &name) && name) {
    std::string s(name);
    XFree(name);
    return s;
  }
  return "";
}

// The process that owns the window, as its toolkit names it (_NET_WM_PID); 0 when unknown.
long window_pid(Display* d, Window w) {
  Atom net_pid = XInternAtom(d, "_NET_WM_PID", False);
  Atom type;
  int format;
  unsigned long n, after;
  unsigned char* data = nullptr;
  long pid = 0;
  if (XGetWindowProperty(d, w, net_pid, 0, 1, False, XA_CARDINAL, &type, &format, &n, &after,
                         &data) == Success &&
      data) {
    if (n == 1 && format == 32) pid = *reinterpret_cast<long*>(data);
    XFree(data);
  }
  return pid;
}

void collect(Display* d, Window w, std::vector<Window>& out) {
  Window root, parent, *children = nullptr;
  unsigned int n = 0;
  if (!XQueryTree(d, w, &root, &parent, &children, &n)) return;
  for (unsigned int i = 0; i < n; ++i) {
    if (!window_title(d, children[i]).empty()) out.push_back(children[i]);
    collect(d, children[i], out);
  }
  if (children) XFree(children);
}

// Windows come and go while the tree is walked (a dialog closing, a tray icon being made): a
// request about one that has just gone fails, and that window is left out, instead of Xlib's
// default handler ending the probe.
int skip_vanished_window(Display*, XErrorEvent*) {
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Display* d = XOpenDisplay(nullptr);
  if (!d) {
    std::fprintf(stderr, "cannot open display\n");
    return 2;
  }
  XSetErrorHandler(skip_vanished_window);
  std::vector<Window> windows;
  collect(d, DefaultRootWindow(d), windows);
  std::string mode = argc > 1 ? argv[1] : "list";
  if (mode == "list") {
    // One line per mapped titled window: id, title, width, height, min width, min height,
    // owning process (0 when unknown).
    for (Window w : windows) {
      XWindowAttributes a;
      if (!XGetWindowAttributes(d, w, &a) || a.map_state != IsViewable) continue;
      XSizeHints hints;
      long supplied = 0;
      int min_w = -1, min_h = -1;
      if (XGetWMNormalHints(d, w, &hints, &supplied) && (hints.flags & PMinSize)) {
        min_w = hints.min_width;
        min_h = hints.min_height;
      }
      std::printf("%lu\t%s\t%d\t%d\t%d\t%d\t%ld\n", w, window_title(d, w).c_str(), a.width,
                  a.height, min_w, min_h, window_pid(d, w));
    }
  } else if ((mode == "close" || mode == "close-id") && argc > 2) {
    // close: the windows of that title; close-id: the one window of that id (a dialog may
    // bear its parent's title).
    std::string title = argv[2];
    const Window id = mode == "close-id" ? std::strtoul(argv[2], nullptr, 10) : 0;
    // Only that process's windows when a PID is given: other programs may share the display.
    const long pid = argc > 3 ? std::atol(argv[3]) : 0;
    Atom protocols = XInternAtom(d, "WM_PROTOCOLS", False);
    Atom del = XInternAtom(d, "WM_DELETE_WINDOW", False);
    int sent = 0;
    for (Window w : windows) {
      if (id != 0 ? w != id : window_title(d, w) != title) continue;
      if (pid != 0 && window_pid(d, w) != pid) continue;
      XEvent e{};
      e.xclient.type = ClientMessage;
      e.xclient.window = w;
      e.xclient.message_type = protocols;
      e.xclient.format = 32;
      e.xclient.data.l[0] = static_cast<long>(del);
      e.xclient.data.l[1] = CurrentTime;
      XSendEvent(d, w, False, NoEventMask, &e);
      ++sent;
    }
    XFlush(d);
    std::printf("%d\n", sent);
  } else if (mode == "icon" && argc > 2) {
    // The window's _NET_WM_ICON: per image a line "width height" and then one line of
    // ARGB values in hex, one per pixel.
    std::string title = argv[2];
    Atom icon = XInternAtom(d, "_NET_WM_ICON", False);
    for (Window w : windows) {
      if (window_title(d, w) != title) continue;
      Atom type;
      int format;
      unsigned long n = 0, after = 0;
      unsigned char* data = nullptr;
      if (XGetWindowProperty(d, w, icon, 0, 1 << 20, False, XA_CARDINAL, &type, &format, &n, &after,
                             &data) != Success ||
          !data)
        continue;
      // Format 32 comes as longs, whatever their size.
      const unsigned long* v = reinterpret_cast<const unsigned long*>(data);
      for (unsigned long i = 0; i + 2 <= n;) {
        unsigned long width = v[i], height = v[i + 1];
        i += 2;
        std::printf("%lu %lu\n", width, height);
        for (unsigned long k = 0; k < width * height && i < n; ++k, ++i)
          std::printf("%s%08lx", k ? " " : "", v[i] & 0xffffffffUL);
        std::printf("\n");
      }
      XFree(data);
      break;
    }
  } else if ((mode == "maximize" || mode == "unmaximize") && argc > 3) {
    // Asks the window manager to (un)maximise the windows of that title and process, as a
    // title bar's button does (_NET_WM_STATE to the root window).
    std::string title = argv[2];
    const long pid = std::atol(argv[3]);
    Atom state = XInternAtom(d, "_NET_WM_STATE", False);
    int sent = 0;
    for (Window w : windows) {
      if (window_title(d, w) != title || window_pid(d, w) != pid) continue;
      XEvent e{};
      e.xclient.type = ClientMessage;
      e.xclient.window = w;
      e.xclient.message_type = state;
      e.xclient.format = 32;
      e.xclient.data.l[0] = mode == "maximize" ? 1 : 0;  // _NET_WM_STATE_ADD / _REMOVE
      e.xclient.data.l[1] =
          static_cast<long>(XInternAtom(d, "_NET_WM_STATE_MAXIMIZED_VERT", False));
      e.xclient.data.l[2] =
          static_cast<long>(XInternAtom(d, "_NET_WM_STATE_MAXIMIZED_HORZ", False));
      e.xclient.data.l[3] = 1;  // from a normal application
      XSendEvent(d, DefaultRootWindow(d), False, SubstructureRedirectMask | SubstructureNotifyMask,
                 &e);
      ++sent;
    }
    XFlush(d);
    std::printf("%d\n", sent);
  } else if (mode == "states" && argc > 3) {
    // The _NET_WM_STATE atoms of the windows of that title and process, one line per window.
    std::string title = argv[2];
    const long pid = std::atol(argv[3]);
    Atom state = XInternAtom(d, "_NET_WM_STATE", False);
    for (Window w : windows) {
      if (window_title(d, w) != title || window_pid(d, w) != pid) continue;
      Atom type;
      int format;
      unsigned long n = 0, after = 0;
      unsigned char* data = nullptr;
      std::string line;
      if (XGetWindowProperty(d, w, state, 0, 64, False, XA_ATOM, &type, &format, &n, &after,
                             &data) == Success &&
          data) {
        const Atom* atoms = reinterpret_cast<const Atom*>(data);
        for (unsigned long i = 0; i < n; ++i) {
          char* name = XGetAtomName(d, atoms[i]);
          if (name) {
            line += (line.empty() ? "" : " ") + std::string(name);
            XFree(name);
          }
        }
        XFree(data);
      }
      std::printf("%s\n", line.c_str());
    }
  } else {
    std::fprintf(stderr,
                 "usage: x11probe list | close TITLE [PID] | icon TITLE | maximize TITLE PID |"
                 " unmaximize TITLE PID | states TITLE PID\n");
    return 2;
  }
  XCloseDisplay(d);
  return 0;
}
