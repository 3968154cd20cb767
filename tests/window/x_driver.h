// Drives windows on a virtual X server the way a user and a window manager
// would: a private Xvfb for the test process, finding windows by title,
// their size hints, screenshots, the close button (WM_DELETE_WINDOW), keys
// through XTest, the clipboard, and dragging files in over XDND.
#pragma once

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
// Xlib's own macro for int; the project has a Status of its own.
#undef Status
#include <fcntl.h>
#include <poll.h>
#include <png.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace xtest {

using namespace std::chrono_literals;

// Polls `cond` until it holds or `timeout` passes.
inline bool WaitUntil(const std::function<bool()>& cond, std::chrono::milliseconds timeout = 20s) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (true) {
    if (cond()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(20ms);
  }
}

inline bool OnPath(const char* prog) {
  const char* path = std::getenv("PATH");
  std::string p = path != nullptr ? path : "/usr/bin:/bin";
  size_t start = 0;
  while (start <= p.size()) {
    size_t end = p.find(':', start);
    if (end == std::string::npos) end = p.size();
    std::string full = p.substr(start, end - start) + "/" + prog;
    if (::access(full.c_str(), X_OK) == 0) return true;
    start = end + 1;
  }
  return false;
}

// A private X server; it picks a free display number itself.
class Xvfb {
 public:
  Xvfb() = default;
  ~Xvfb() { Stop(); }
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  // Empty text on success, else why not.
  std::string Start() {
    if (!OnPath("Xvfb")) return "Xvfb is not installed";
    int fds[2];
    if (::pipe(fds) != 0) return "pipe failed";
    pid_ = ::fork();
    if (pid_ < 0) return "fork failed";
    if (pid_ == 0) {
      ::close(fds[0]);
      int devnull = ::open("/dev/null", O_RDWR);
      ::dup2(devnull, 0);
      ::dup2(devnull, 1);
      ::dup2(devnull, 2);
      std::string fd = std::to_string(fds[1]);
      ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1280x1024x24", "-nolisten", "tcp",
               "-noreset", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fds[1]);
    std::string number;
    auto end = std::chrono::steady_clock::now() + 20s;
    while (number.empty() || number.back() != '\n') {
      int left = static_cast<int>(
          std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count());
      pollfd p{fds[0], POLLIN, 0};
      if (left <= 0 || ::poll(&p, 1, left) <= 0) break;
      char buf[16];
      ssize_t n = ::read(fds[0], buf, sizeof buf);
      if (n <= 0) break;
      number.append(buf, static_cast<size_t>(n));
    }
    ::close(fds[0]);
    if (number.empty() || number.back() != '\n') {
      Stop();
      return "Xvfb did not report its display";
    }
    number.pop_back();
    display_ = ":" + number;
    return {};
  }

  void Stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
  }

  const std::string& Display() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

struct Pixel {
  int r = 0, g = 0, b = 0;
  bool operator==(const Pixel&) const = default;
  bool Near(const Pixel& o, int tol = 6) const {
    return std::abs(r - o.r) <= tol && std::abs(g - o.g) <= tol && std::abs(b - o.b) <= tol;
  }
};

inline std::string ToString(const Pixel& p) {
  return "rgb(" + std::to_string(p.r) + ", " + std::to_string(p.g) + ", " + std::to_string(p.b) + ")";
}

// A window's picture, as the screen shows it.
struct Shot {
  int width = 0, height = 0;
  std::vector<Pixel> pixels;
  Pixel At(int x, int y) const { return pixels[static_cast<size_t>(y) * width + x]; }

  bool SavePNG(const std::string& path) const {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return false;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    if (setjmp(png_jmpbuf(png))) {
      png_destroy_write_struct(&png, &info);
      std::fclose(f);
      return false;
    }
    png_init_io(png, f);
    png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    std::vector<unsigned char> row(static_cast<size_t>(width) * 3);
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        Pixel p = At(x, y);
        row[x * 3] = static_cast<unsigned char>(p.r);
        row[x * 3 + 1] = static_cast<unsigned char>(p.g);
        row[x * 3 + 2] = static_cast<unsigned char>(p.b);
      }
      png_write_row(png, row.data());
    }
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return std::fclose(f) == 0;
  }
};

// Windows come and go while a test walks them: a dialog can close between
// listing the windows and reading its title. On a driver's own connection
// such an error only means the window is gone, so it is ignored rather than
// ending the process as Xlib's default handler does. Errors on any other
// connection (GTK's, in the same process) go to the handler that was there.
class XErrors {
 public:
  static void Ignore(::Display* dpy) {
    std::lock_guard lk(mu());
    ours().push_back(dpy);
    XErrorHandler prev = XSetErrorHandler(&onError);
    if (prev != &onError) previous() = prev;
  }
  // One entry only: a connection opened meanwhile may have been given the
  // same address.
  static void Forget(::Display* dpy) {
    std::lock_guard lk(mu());
    if (auto it = std::ranges::find(ours(), dpy); it != ours().end()) ours().erase(it);
  }

 private:
  static std::mutex& mu() {
    static std::mutex m;
    return m;
  }
  static std::vector<::Display*>& ours() {
    static std::vector<::Display*> v;
    return v;
  }
  static XErrorHandler& previous() {
    static XErrorHandler h = nullptr;
    return h;
  }
  static int onError(::Display* dpy, XErrorEvent* ev) {
    XErrorHandler prev;
    {
      std::lock_guard lk(mu());
      if (std::ranges::find(ours(), dpy) != ours().end()) return 0;
      prev = previous();
    }
    return prev != nullptr ? prev(dpy, ev) : 0;
  }
};

// One connection to the X server, used from one thread.
class X {
 public:
  explicit X(const std::string& display) {
    dpy_ = XOpenDisplay(display.c_str());
    if (dpy_ != nullptr) XErrors::Ignore(dpy_);
  }
  ~X() {
    if (dpy_ == nullptr) return;
    XCloseDisplay(dpy_);
    XErrors::Forget(dpy_);
  }
  X(const X&) = delete;
  X& operator=(const X&) = delete;

  bool ok() const { return dpy_ != nullptr; }
  ::Display* dpy() const { return dpy_; }
  Atom A(const char* name) { return XInternAtom(dpy_, name, False); }

  std::string Title(Window w) {
    std::string title;
    Atom type;
    int format;
    unsigned long n, after;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(dpy_, w, A("_NET_WM_NAME"), 0, 1024, False, A("UTF8_STRING"), &type, &format, &n, &after,
                           &data) == Success &&
        data != nullptr) {
      title.assign(reinterpret_cast<char*>(data), n);
      XFree(data);
      return title;
    }
    char* name = nullptr;
    if (XFetchName(dpy_, w, &name) && name != nullptr) {
      title = name;
      XFree(name);
    }
    return title;
  }

  bool Viewable(Window w) {
    XWindowAttributes a{};
    return XGetWindowAttributes(dpy_, w, &a) && a.map_state == IsViewable;
  }

  // The shown top-level window with this title.
  std::optional<Window> Find(const std::string& title) {
    Window root = DefaultRootWindow(dpy_), parent, *kids = nullptr;
    unsigned n = 0;
    std::optional<Window> found;
    if (XQueryTree(dpy_, root, &root, &parent, &kids, &n)) {
      for (unsigned i = 0; i < n && !found; ++i) {
        if (Title(kids[i]) == title && Viewable(kids[i])) found = kids[i];
      }
      if (kids != nullptr) XFree(kids);
    }
    return found;
  }

  std::optional<Window> WaitFind(const std::string& title, std::chrono::milliseconds timeout = 20s) {
    std::optional<Window> w;
    WaitUntil([&] { return (w = Find(title)).has_value(); }, timeout);
    return w;
  }

  bool Gone(const std::string& title) { return !Find(title).has_value(); }

  struct Size {
    int w = 0, h = 0;
  };
  Size SizeOf(Window w) {
    XWindowAttributes a{};
    XGetWindowAttributes(dpy_, w, &a);
    return {a.width, a.height};
  }
  // The smallest size the window asks for (0 x 0 when it names none).
  Size MinSize(Window w) {
    XSizeHints hints{};
    long supplied = 0;
    if (!XGetWMNormalHints(dpy_, w, &hints, &supplied) || !(hints.flags & PMinSize)) return {};
    return {hints.min_width, hints.min_height};
  }
  bool Resizable(Window w) {
    XSizeHints hints{};
    long supplied = 0;
    if (!XGetWMNormalHints(dpy_, w, &hints, &supplied)) return true;
    if (!(hints.flags & PMaxSize)) return true;
    return hints.max_width > hints.min_width || hints.max_height > hints.min_height;
  }

  Shot Screenshot(Window w) {
    Shot s;
    Size sz = SizeOf(w);
    XImage* img = XGetImage(dpy_, w, 0, 0, sz.w, sz.h, AllPlanes, ZPixmap);
    if (img == nullptr) return s;
    s.width = sz.w;
    s.height = sz.h;
    s.pixels.resize(static_cast<size_t>(sz.w) * sz.h);
    for (int y = 0; y < sz.h; ++y) {
      for (int x = 0; x < sz.w; ++x) {
        unsigned long p = XGetPixel(img, x, y);
        s.pixels[static_cast<size_t>(y) * sz.w + x] = Pixel{static_cast<int>((p & img->red_mask) >> 16),
                                                            static_cast<int>((p & img->green_mask) >> 8),
                                                            static_cast<int>(p & img->blue_mask)};
      }
    }
    XDestroyImage(img);
    return s;
  }

  Pixel PixelAt(Window w, int x, int y) {
    XImage* img = XGetImage(dpy_, w, x, y, 1, 1, AllPlanes, ZPixmap);
    if (img == nullptr) return {};
    unsigned long p = XGetPixel(img, 0, 0);
    Pixel px{static_cast<int>((p & img->red_mask) >> 16), static_cast<int>((p & img->green_mask) >> 8),
             static_cast<int>(p & img->blue_mask)};
    XDestroyImage(img);
    return px;
  }

  // The close button, as a window manager sends it.
  void Close(Window w) {
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = w;
    ev.xclient.message_type = A("WM_PROTOCOLS");
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = static_cast<long>(A("WM_DELETE_WINDOW"));
    ev.xclient.data.l[1] = CurrentTime;
    XSendEvent(dpy_, w, False, NoEventMask, &ev);
    XFlush(dpy_);
  }

  // One key, with Control held when `ctrl`.
  void Key(KeySym sym, bool ctrl = false) {
    KeyCode control = XKeysymToKeycode(dpy_, XK_Control_L);
    KeyCode code = XKeysymToKeycode(dpy_, sym);
    if (ctrl) XTestFakeKeyEvent(dpy_, control, True, CurrentTime);
    XTestFakeKeyEvent(dpy_, code, True, CurrentTime);
    XTestFakeKeyEvent(dpy_, code, False, CurrentTime);
    if (ctrl) XTestFakeKeyEvent(dpy_, control, False, CurrentTime);
    XSync(dpy_, False);
  }
  // A left click at (x, y) of the window, as the mouse gives one.
  void Click(Window w, int x, int y) {
    int rx = 0, ry = 0;
    Window child;
    XTranslateCoordinates(dpy_, w, DefaultRootWindow(dpy_), x, y, &rx, &ry, &child);
    XTestFakeMotionEvent(dpy_, -1, rx, ry, CurrentTime);
    XTestFakeButtonEvent(dpy_, 1, True, CurrentTime);
    XTestFakeButtonEvent(dpy_, 1, False, CurrentTime);
    XSync(dpy_, False);
  }
  void Focus(Window w) {
    XSetInputFocus(dpy_, w, RevertToParent, CurrentTime);
    XSync(dpy_, False);
  }

  // The centre of a window in root coordinates.
  std::pair<int, int> Centre(Window w) {
    Size sz = SizeOf(w);
    int x = 0, y = 0;
    Window child;
    XTranslateCoordinates(dpy_, w, DefaultRootWindow(dpy_), sz.w / 2, sz.h / 2, &x, &y, &child);
    return {x, y};
  }

 private:
  ::Display* dpy_ = nullptr;
};

// Owns an X selection (the clipboard, or a drag's data) and hands its text
// to whoever asks, in any of the given types. Events are handled in Serve,
// which also passes every client message on to `onMessage`.
class SelectionOwner {
 public:
  SelectionOwner(X& x, const char* selection, std::string text, std::vector<std::string> types)
      : x_(x), text_(std::move(text)) {
    for (const auto& t : types) types_.push_back(x_.A(t.c_str()));
    Display* d = x_.dpy();
    XSetWindowAttributes attrs{};
    attrs.event_mask = PropertyChangeMask;
    window_ = XCreateWindow(d, DefaultRootWindow(d), -10, -10, 1, 1, 0, CopyFromParent, InputOnly, CopyFromParent,
                            CWEventMask, &attrs);
    // A real server time for the selection and the messages.
    XChangeProperty(d, window_, x_.A("TM_TIME"), XA_STRING, 8, PropModeAppend, nullptr, 0);
    XEvent ev;
    XWindowEvent(d, window_, PropertyChangeMask, &ev);
    time_ = ev.xproperty.time;
    XSetSelectionOwner(d, x_.A(selection), window_, time_);
    XSync(d, False);
  }
  ~SelectionOwner() { XDestroyWindow(x_.dpy(), window_); }
  SelectionOwner(const SelectionOwner&) = delete;
  SelectionOwner& operator=(const SelectionOwner&) = delete;

  Window window() const { return window_; }
  Time time() const { return time_; }
  int Served() const { return served_; }

  void Serve(const std::function<void(const XClientMessageEvent&)>& onMessage = {}) {
    Display* d = x_.dpy();
    while (XPending(d) > 0) {
      XEvent ev;
      XNextEvent(d, &ev);
      if (ev.type == SelectionRequest) {
        Answer(ev.xselectionrequest);
      } else if (ev.type == ClientMessage && onMessage) {
        onMessage(ev.xclient);
      }
    }
  }

 private:
  void Answer(const XSelectionRequestEvent& r) {
    Display* d = x_.dpy();
    XEvent reply{};
    reply.xselection.type = SelectionNotify;
    reply.xselection.requestor = r.requestor;
    reply.xselection.selection = r.selection;
    reply.xselection.target = r.target;
    reply.xselection.time = r.time;
    reply.xselection.property = None;
    Atom prop = r.property != None ? r.property : r.target;
    if (r.target == x_.A("TARGETS")) {
      std::vector<Atom> list = types_;
      list.push_back(x_.A("TARGETS"));
      XChangeProperty(d, r.requestor, prop, XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(list.data()), static_cast<int>(list.size()));
      reply.xselection.property = prop;
    } else if (std::find(types_.begin(), types_.end(), r.target) != types_.end()) {
      XChangeProperty(d, r.requestor, prop, r.target, 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(text_.data()), static_cast<int>(text_.size()));
      reply.xselection.property = prop;
      ++served_;
    }
    XSendEvent(d, r.requestor, False, NoEventMask, &reply);
    XFlush(d);
  }

  X& x_;
  std::string text_;
  std::vector<Atom> types_;
  Window window_ = 0;
  Time time_ = CurrentTime;
  int served_ = 0;
};

// Puts text on the clipboard, for as long as it lives and Serve is called.
class Clipboard : public SelectionOwner {
 public:
  Clipboard(X& x, std::string text)
      : SelectionOwner(x, "CLIPBOARD", std::move(text), {"UTF8_STRING", "STRING", "text/plain;charset=utf-8"}) {}
  // Serves requests until the text was taken or time runs out.
  bool ServeUntilTaken(std::chrono::milliseconds timeout = 10s) {
    return WaitUntil(
        [&] {
          Serve();
          return Served() > 0;
        },
        timeout);
  }
};

// A file manager dragging local files onto a window (XDND version 5). The
// drag offers the files as a text/uri-list and answers the target's
// requests for it until the target says it has finished.
class FileDrag {
 public:
  FileDrag(X& x, Window target, const std::vector<std::string>& uris)
      : x_(x), target_(target), owner_(x, "XdndSelection", UriList(uris), {"text/uri-list"}) {
    source_ = owner_.window();
    time_ = owner_.time();
  }

  // Enters the window and moves over its centre.
  void Enter() {
    Send("XdndEnter", {static_cast<long>(source_), 5L << 24, static_cast<long>(x_.A("text/uri-list")), 0, 0});
    Move();
  }
  void Move() {
    auto [x, y] = x_.Centre(target_);
    y += moves_++ % 2;  // a real pointer never stands quite still
    Send("XdndPosition", {static_cast<long>(source_), 0, (static_cast<long>(x) << 16) | y, static_cast<long>(time_),
                          static_cast<long>(x_.A("XdndActionCopy"))});
  }
  void Leave() { Send("XdndLeave", {static_cast<long>(source_), 0, 0, 0, 0}); }
  void Drop() { Send("XdndDrop", {static_cast<long>(source_), 0, static_cast<long>(time_), 0, 0}); }

  // Serves the target's data requests until `done` holds or time runs out.
  bool Pump(const std::function<bool()>& done, std::chrono::milliseconds timeout = 10s) {
    return WaitUntil(
        [&] {
          Serve();
          return done();
        },
        timeout);
  }
  bool Accepted() const { return accepted_; }
  bool Finished() const { return finished_; }
  int Requests() const { return owner_.Served(); }

 private:
  void Send(const char* type, std::initializer_list<long> data) {
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = target_;
    ev.xclient.message_type = x_.A(type);
    ev.xclient.format = 32;
    int i = 0;
    for (long v : data) ev.xclient.data.l[i++] = v;
    XSendEvent(x_.dpy(), target_, False, NoEventMask, &ev);
    XFlush(x_.dpy());
  }

  void Serve() {
    owner_.Serve([&](const XClientMessageEvent& m) {
      if (m.message_type == x_.A("XdndStatus")) accepted_ = (m.data.l[1] & 1) != 0;
      if (m.message_type == x_.A("XdndFinished")) finished_ = true;
    });
  }

  static std::string UriList(const std::vector<std::string>& uris) {
    std::string list;
    for (const auto& u : uris) list += u + "\r\n";
    return list;
  }

  X& x_;
  Window target_;
  SelectionOwner owner_;
  Window source_ = 0;
  Time time_ = CurrentTime;
  int moves_ = 0;
  bool accepted_ = false;
  bool finished_ = false;
};

// Percent-escapes a path into a file URI.
inline std::string FileURI(const std::string& path) {
  static const char* hex = "0123456789ABCDEF";
  std::string out = "file://";
  for (unsigned char c : path) {
    if (std::isalnum(c) || std::strchr("/-._~", c) != nullptr) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

}  // namespace xtest
