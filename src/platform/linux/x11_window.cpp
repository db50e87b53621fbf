// The window on X11 through Xlib, without a toolkit. The desktop's own
// rules (EWMH) stand in for the calls other systems have: stay above,
// activation, attention, no frame.
#include "platform/window.hpp"

#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <unistd.h>

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xresource.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

namespace zm::platform {
namespace {

using Clock = std::chrono::steady_clock;

// These values index both atomNames and atoms_, so a new atom must take the same position in the
// enum and in the name table: WmDeleteWindow is 1 and "WM_DELETE_WINDOW" is the second string.
// AtomCount stays last because it sizes both arrays.
enum AtomIndex {
  WmProtocols, WmDeleteWindow, WmState, NetWmName, Utf8String, NetWmState, NetWmStateAbove,
  NetWmStateDemandsAttention, NetWmStateHidden, NetActiveWindow, NetWmWindowType, NetWmWindowTypeNormal,
  NetWmIcon, NetWmPid, NetWorkarea, NetCurrentDesktop, NetWmMoveresize, MotifWmHints, AtomCount
};

constexpr const char* atomNames[AtomCount] = {
    "WM_PROTOCOLS", "WM_DELETE_WINDOW", "WM_STATE", "_NET_WM_NAME", "UTF8_STRING", "_NET_WM_STATE",
    "_NET_WM_STATE_ABOVE", "_NET_WM_STATE_DEMANDS_ATTENTION", "_NET_WM_STATE_HIDDEN", "_NET_ACTIVE_WINDOW",
    "_NET_WM_WINDOW_TYPE", "_NET_WM_WINDOW_TYPE_NORMAL", "_NET_WM_ICON", "_NET_WM_PID", "_NET_WORKAREA",
    "_NET_CURRENT_DESKTOP", "_NET_WM_MOVERESIZE", "_MOTIF_WM_HINTS"};

// Xlib's default handlers end the process: a window that vanished or a
// request the server refused must not take the whole program down.
int ignoreError(Display*, XErrorEvent*) { return 0; }
// Returning does not by itself keep the process alive: Xlib then calls the connection's exit
// handler, which ends the process by default. The X11Window constructor puts onIOErrorExit in its
// place.
int quietIOError(Display*) { return 0; }

// Error handlers belong to the whole process, not to one connection, so they are set once however
// many windows are opened.
void installHandlers() {
  static std::once_flag once;
  std::call_once(once, [] {
    XSetErrorHandler(ignoreError);
    XSetIOErrorHandler(quietIOError);
  });
}

// A property's items (format 32 arrives as longs); empty when absent.
std::vector<unsigned long> cardinals(Display* d, ::Window w, Atom prop, Atom type) {
  Atom actual = 0;
  int format = 0;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  std::vector<unsigned long> out;
  // The length limit counts 32-bit items: 1024 of them hold the work areas of 256 desktops, at
  // four numbers each. A property of another type yields no items, so the result is empty then
  // too.
  if (XGetWindowProperty(d, w, prop, 0, 1024, False, type, &actual, &format, &n, &after, &data) == Success && data &&
      format == 32)
    out.assign(reinterpret_cast<unsigned long*>(data), reinterpret_cast<unsigned long*>(data) + n);
  if (data) XFree(data);
  return out;
}

// Xft.dpi from the resource database the desktop publishes, else 96.
int resourceDpi(Display* d) {
  // The string belongs to Xlib and is not freed here.
  const char* rms = XResourceManagerString(d);
  if (!rms) return 96;
  XrmInitialize();
  XrmDatabase db = XrmGetStringDatabase(rms);
  char* type = nullptr;
  XrmValue value{};
  double dpi = 0;
  // value.addr points into the database, so the number has to be parsed before the database is
  // destroyed.
  if (db && XrmGetResource(db, "Xft.dpi", "Xft.Dpi", &type, &value) && value.addr) dpi = std::atof(value.addr);
  if (db) XrmDestroyDatabase(db);
  // A value out of range is replaced, not clamped: 143.6 gives 144, while 20, or text that atof
  // reads as 0, gives 96.
  return dpi >= 48 && dpi <= 480 ? static_cast<int>(std::lround(dpi)) : 96;
}

// Keypad variants are folded into the main keys, so callers see one Enter or one Left; a key not
// listed still arrives, as Other.
Key keyOf(KeySym s) {
  switch (s) {
    case XK_Tab:
    case XK_ISO_Left_Tab: return Key::Tab;
    case XK_Left:
    case XK_KP_Left: return Key::Left;
    case XK_Right:
    case XK_KP_Right: return Key::Right;
    case XK_Return:
    case XK_KP_Enter: return Key::Enter;
    case XK_Escape: return Key::Escape;
    case XK_space:
    case XK_KP_Space: return Key::Space;
    default: return Key::Other;
  }
}

// An 8-bit channel value placed in the bits of a visual's mask; nothing
// for a visual without masks (not true colour).
unsigned long channelBits(unsigned long mask, uint8_t v) {
  // Counting the trailing zeros of 0 is undefined, so this test must come first.
  if (mask == 0) return 0;
  const int shift = __builtin_ctzl(mask), width = __builtin_popcountl(mask);
  // Fits 8 bits to the channel's width. For mask 0xF800 the shift is 11 and the width 5, so 255
  // becomes 31 and lands as 0xF800; a 10-bit channel turns 255 into 1020.
  const unsigned long scaled = width >= 8 ? static_cast<unsigned long>(v) << (width - 8) : v >> (8 - width);
  return (scaled << shift) & mask;
}

// The source bytes run blue, green, red; the fourth byte is not used.
unsigned long serverPixel(const XImage* im, const uint8_t* bgra) {
  return channelBits(im->red_mask, bgra[2]) | channelBits(im->green_mask, bgra[1]) | channelBits(im->blue_mask, bgra[0]);
}

struct Area {
  int x, y, w, h;
};

// One window on a connection of its own. The constructor creates it unmapped, Show sizes, maps and
// prepares the image, and from then on Put draws while Next delivers input, ticks and closing. Put
// does nothing until Show has made the image. Any Xlib call may find the connection lost and set
// broken_, which is why the methods and their loops keep testing it.
class X11Window final : public Window {
 public:
  X11Window(Display* d, const WindowSpec& spec);
  ~X11Window() override;

  int Dpi() const override { return dpi_; }
  Result<void> Show(int width, int height) override;
  void Put(const uint8_t* bgra) override;
  WindowEvent Next() override;
  void StartTimer(Duration period) override;
  void BeginMove(const WindowEvent& press) override;
  void KeepOnTop() override;
  bool TakeForeground() override;
  void Flash() override;
  bool IsTopmost() override;
  bool IsForeground() override;
  std::string ForegroundClass() override;

  // The connection is gone: every later call does nothing, Next closes.
  void MarkBroken() { broken_ = true; }

 private:
  void setProperties(const WindowSpec& spec);
  void setIcons(const std::vector<Icon>& icons);
  void setFixedSize(int x, int y, int width, int height);
  Area workArea();
  bool waitMapped(Clock::time_point deadline);
  bool waitReadable(int timeoutMs);
  std::optional<WindowEvent> translate(XEvent& ev);
  void sendState(Atom state);
  void sendToRoot(Atom type, long a, long b, long c, long d, long e);
  bool hasState(Atom state);

  // Owned: the destructor closes it.
  Display* d_;
  ::Window root_ = 0, win_ = 0;
  Atom atoms_[AtomCount] = {};
  int dpi_ = 96;
  // Set by Show; Put reads exactly width_ * height_ * 4 bytes from its caller.
  int width_ = 0, height_ = 0;
  GC gc_ = nullptr;
  // Describes the server's pixel layout; its data pointer is set just for the duration of a Put.
  XImage* image_ = nullptr;
  std::vector<uint8_t> converted_;  // the buffer in the server's pixel format, when it is not ours
  bool direct_ = false;
  // Events translated while Show waited for the mapping; Next hands them out before reading newer
  // ones.
  std::deque<WindowEvent> pending_;
  // Empty until StartTimer, and Next then waits without a time limit.
  std::optional<Clock::time_point> nextTick_;
  Duration period_{0};
  bool broken_ = false;
};

// Xlib calls this from inside whichever call noticed the loss. Because it returns, that call
// returns too and the process goes on.
void onIOErrorExit(Display*, void* self) { static_cast<X11Window*>(self)->MarkBroken(); }

X11Window::X11Window(Display* d, const WindowSpec& spec) : d_(d) {
  // Comes before the first request, so that a connection lost during the rest of the constructor
  // is already reported to this object.
  XSetIOErrorExitHandler(d_, onIOErrorExit, this);
  XInternAtoms(d_, const_cast<char**>(atomNames), AtomCount, False, atoms_);
  root_ = DefaultRootWindow(d_);
  dpi_ = resourceDpi(d_);
  XSetWindowAttributes a{};
  a.background_pixmap = None;  // we paint every pixel ourselves
  // StructureNotifyMask brings the MapNotify that waitMapped looks for; without it Show would run
  // into its deadline.
  a.event_mask = KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask | PointerMotionMask |
                 LeaveWindowMask | ExposureMask | StructureNotifyMask;
  // X refuses a zero size, so the window starts as 1 by 1 and gets its real size in Show.
  win_ = XCreateWindow(d_, root_, 0, 0, 1, 1, 0, CopyFromParent, InputOutput, CopyFromParent,
                       CWBackPixmap | CWEventMask, &a);
  gc_ = XCreateGC(d_, win_, 0, nullptr);
  XkbSetDetectableAutoRepeat(d_, True, nullptr);  // a held key repeats presses, not releases
  setProperties(spec);
}

X11Window::~X11Window() {
  if (image_) {
    // XDestroyImage frees whatever data points to, so the pointer has to be cleared first.
    image_->data = nullptr;  // the pixels belong to the caller or to converted_
    XDestroyImage(image_);
  }
  if (gc_) XFreeGC(d_, gc_);
  if (win_) XDestroyWindow(d_, win_);
  // Closed last, since the calls above still need the connection.
  XCloseDisplay(d_);
}

void X11Window::setProperties(const WindowSpec& spec) {
  const auto* title = reinterpret_cast<const unsigned char*>(spec.title.data());
  const int titleLen = static_cast<int>(spec.title.size());
  // The title is stored under both the EWMH name and the older WM_NAME, for window managers and
  // tools that read just one of them. The length is in bytes.
  XChangeProperty(d_, win_, atoms_[NetWmName], atoms_[Utf8String], 8, PropModeReplace, title, titleLen);
  XChangeProperty(d_, win_, XA_WM_NAME, atoms_[Utf8String], 8, PropModeReplace, title, titleLen);
  XClassHint cls{const_cast<char*>("zenvir-mostin"), const_cast<char*>(spec.className.c_str())};
  XSetClassHint(d_, win_, &cls);
  XWMHints hints{};
  hints.flags = InputHint | StateHint;
  hints.input = True;
  hints.initial_state = NormalState;
  XSetWMHints(d_, win_, &hints);
  // With this protocol announced, the close command arrives as a ClientMessage that translate
  // turns into Close; otherwise the window manager may cut the connection instead.
  XSetWMProtocols(d_, win_, &atoms_[WmDeleteWindow], 1);
  const long type = static_cast<long>(atoms_[NetWmWindowTypeNormal]);
  XChangeProperty(d_, win_, atoms_[NetWmWindowType], XA_ATOM, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&type), 1);
  // Before mapping, the state is ours to set: above the others from the start.
  const long above = static_cast<long>(atoms_[NetWmStateAbove]);
  XChangeProperty(d_, win_, atoms_[NetWmState], XA_ATOM, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&above), 1);
  // The first number is a set of flags: 2 says that the third number, the decorations, is to be
  // read, and 0 there asks for no frame.
  const long motif[5] = {2 /* decorations given */, 0, 0 /* none */, 0, 0};
  XChangeProperty(d_, win_, atoms_[MotifWmHints], atoms_[MotifWmHints], 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(motif), 5);
  const long pid = static_cast<long>(::getpid());
  XChangeProperty(d_, win_, atoms_[NetWmPid], XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&pid), 1);
  setIcons(spec.icons);
}

// Format 32 properties travel as longs, whatever their width.
void X11Window::setIcons(const std::vector<Icon>& icons) {
  // Icons are laid end to end, each as width, height and then its pixels, so one of side 16 takes
  // 2 + 256 = 258 items. argb must hold side * side pixels, or the reader would take the next
  // icon's start from the wrong place.
  std::vector<long> data;
  for (const Icon& icon : icons) {
    data.push_back(icon.side);
    data.push_back(icon.side);
    data.insert(data.end(), icon.argb.begin(), icon.argb.end());
  }
  if (data.empty()) return;
  XChangeProperty(d_, win_, atoms_[NetWmIcon], XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
}

// The desktop's work area (without panels) on the current desktop, else
// the whole screen.
Area X11Window::workArea() {
  const auto areas = cardinals(d_, root_, atoms_[NetWorkarea], XA_CARDINAL);
  const auto current = cardinals(d_, root_, atoms_[NetCurrentDesktop], XA_CARDINAL);
  // The list holds x, y, width and height per desktop: desktop 2 starts at item 8 and needs at
  // least 12 items. A shorter list or an empty area falls through to the screen size.
  const size_t i = current.empty() ? 0 : current[0] * 4;
  if (i + 4 <= areas.size() && areas[i + 2] > 0 && areas[i + 3] > 0)
    return {int(areas[i]), int(areas[i + 1]), int(areas[i + 2]), int(areas[i + 3])};
  const int screen = DefaultScreen(d_);
  return {0, 0, DisplayWidth(d_, screen), DisplayHeight(d_, screen)};
}

void X11Window::setFixedSize(int x, int y, int width, int height) {
  XSizeHints* h = XAllocSizeHints();
  if (!h) return;
  // Equal minimum and maximum sizes tell the window manager that the window cannot be resized. The
  // position is marked as the user's as well as the program's, since some window managers place a
  // window themselves when just the program asked.
  h->flags = USPosition | PPosition | PMinSize | PMaxSize;
  h->x = x, h->y = y;
  h->min_width = h->max_width = width;
  h->min_height = h->max_height = height;
  XSetWMNormalHints(d_, win_, h);
  XFree(h);
}

// Watches the socket alone. Events Xlib has already read into its own queue do not wake it, so
// callers must drain XPending first. A timeout of -1 waits without limit.
bool X11Window::waitReadable(int timeoutMs) {
  pollfd p{ConnectionNumber(d_), POLLIN, 0};
  return ::poll(&p, 1, timeoutMs) > 0;
}

// Holds back the events that come before the window is mapped.
bool X11Window::waitMapped(Clock::time_point deadline) {
  XEvent ev;
  while (!broken_) {
    // XPending also sends the requests still buffered, so the mapping request reaches the server
    // before the wait below.
    while (!broken_ && XPending(d_)) {
      XNextEvent(d_, &ev);
      if (ev.type == MapNotify && ev.xmap.window == win_) return true;
      if (auto e = translate(ev)) pending_.push_back(*e);
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    // The result is not needed: after a wake-up or a timeout the loop looks at the queue and the
    // deadline again.
    waitReadable(static_cast<int>(left));
  }
  return false;
}

Result<void> X11Window::Show(int width, int height) {
  const Area area = workArea();
  // Centres the window: 600 by 400 in an area of 1920 by 1040 at the origin goes to 660, 320. If
  // the window is taller than the area, y would fall above it, so max keeps the top edge visible.
  const int x = area.x + (area.w - width) / 2, y = std::max(area.y, area.y + (area.h - height) / 2);
  width_ = width, height_ = height;
  // Set before mapping, because the window manager reads the size hints when it first handles the
  // window.
  setFixedSize(x, y, width, height);
  XMoveResizeWindow(d_, win_, x, y, width, height);
  XMapRaised(d_, win_);
  // Also fails at once when the connection is lost during the wait.
  if (!waitMapped(Clock::now() + std::chrono::seconds(5))) return Fail("окно подтверждения не появилось на экране");
  Visual* visual = DefaultVisual(d_, DefaultScreen(d_));
  // Created without pixels: Xlib works out the row length and format, and Put supplies the data.
  image_ = XCreateImage(d_, visual, DefaultDepth(d_, DefaultScreen(d_)), ZPixmap, 0, nullptr, width, height, 32, 0);
  if (!image_) return Fail("окно подтверждения: нет буфера изображения");
  // Little-endian 32-bit pixels with red in the third byte are our buffer as it is.
  direct_ = image_->bits_per_pixel == 32 && image_->byte_order == LSBFirst && image_->red_mask == 0xFF0000 &&
            image_->green_mask == 0xFF00 && image_->blue_mask == 0xFF;
  // Sized by the image's own row length, which may include padding.
  if (!direct_) converted_.resize(static_cast<size_t>(image_->bytes_per_line) * height);
  return Ok();
}

void X11Window::Put(const uint8_t* bgra) {
  if (!image_ || broken_) return;
  if (direct_) {
    // No copy is made: XPutImage just reads the pixels, so casting away const is harmless to the
    // caller's buffer.
    image_->data = reinterpret_cast<char*>(const_cast<uint8_t*>(bgra));
  } else {
    image_->data = reinterpret_cast<char*>(converted_.data());
    // XPutPixel writes in the image's depth and byte order, so this slower path handles the
    // layouts that direct_ rules out.
    for (int y = 0; y < height_; ++y)
      for (int x = 0; x < width_; ++x) XPutPixel(image_, x, y, serverPixel(image_, bgra + (size_t(y) * width_ + x) * 4));
  }
  XPutImage(d_, win_, gc_, image_, 0, 0, 0, 0, width_, height_);
  // The buffer may be the caller's, so no pointer to it is kept after the call.
  image_->data = nullptr;
  XFlush(d_);
}

std::optional<WindowEvent> X11Window::translate(XEvent& ev) {
  WindowEvent out;
  switch (ev.type) {
    case KeyPress:
    case KeyRelease:
      out.kind = ev.type == KeyPress ? WindowEvent::KeyDown : WindowEvent::KeyUp;
      // Index 0 is the unshifted symbol, so Shift+Tab is reported as Tab.
      out.key = keyOf(XLookupKeysym(&ev.xkey, 0));
      return out;
    case ButtonPress:
    case ButtonRelease:
      // The wheel and the other buttons come as button events too, and are dropped here.
      if (ev.xbutton.button != Button1) return std::nullopt;
      out.kind = ev.type == ButtonPress ? WindowEvent::ButtonDown : WindowEvent::ButtonUp;
      // The root coordinates are kept because BeginMove must give the desktop the press position
      // on the screen.
      out.x = ev.xbutton.x, out.y = ev.xbutton.y, out.rootX = ev.xbutton.x_root, out.rootY = ev.xbutton.y_root;
      return out;
    case MotionNotify:
      out.kind = WindowEvent::Motion;
      out.x = ev.xmotion.x, out.y = ev.xmotion.y;
      return out;
    case LeaveNotify:
      // Other modes come from a pointer grab starting or ending, not from the pointer really
      // leaving.
      if (ev.xcrossing.mode != NotifyNormal) return std::nullopt;
      out.kind = WindowEvent::Leave;
      return out;
    case Expose:
      // A nonzero count means more exposed rectangles follow; answering the last one gives a
      // single full repaint.
      if (ev.xexpose.count != 0) return std::nullopt;
      out.kind = WindowEvent::Exposed;
      return out;
    case ClientMessage:
      if (ev.xclient.message_type != atoms_[WmProtocols] ||
          static_cast<Atom>(ev.xclient.data.l[0]) != atoms_[WmDeleteWindow])
        return std::nullopt;
      out.kind = WindowEvent::Close;
      return out;
    // The window was destroyed while the connection lives on; the caller sees the same Close as
    // for the close command.
    case DestroyNotify:
      out.kind = WindowEvent::Close;
      return out;
    default: return std::nullopt;
  }
}

// Blocks until there is something to report. Held-back events go first, then those from the
// server, and a tick is given when neither is left. Once the connection is lost, each call returns
// Close at once.
WindowEvent X11Window::Next() {
  XEvent ev;
  for (;;) {
    if (broken_) return {WindowEvent::Close};
    if (!pending_.empty()) {
      const WindowEvent e = pending_.front();
      pending_.pop_front();
      return e;
    }
    while (!broken_ && XPending(d_)) {
      XNextEvent(d_, &ev);
      if (auto e = translate(ev)) return *e;
    }
    const auto now = Clock::now();
    if (nextTick_ && now >= *nextTick_) {
      // A late tick is not made up for: the next comes a period from now.
      nextTick_ = std::max(*nextTick_ + period_, now);
      return {WindowEvent::Tick};
    }
    int timeout = -1;
    // Rounded up: with 0.3 ms left, rounding down would give a timeout of 0 and the loop would
    // spin until the tick is due.
    if (nextTick_) timeout = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(*nextTick_ - now).count());
    if (!broken_) waitReadable(timeout);
  }
}

// The first tick comes one full period from now; another call restarts the count with the new
// period.
void X11Window::StartTimer(Duration period) {
  period_ = std::chrono::duration_cast<Clock::duration>(period);
  nextTick_ = Clock::now() + period_;
}

// The desktop moves the window while the pointer is held, as it does with a frame.
void X11Window::BeginMove(const WindowEvent& press) {
  // The button press gave this client an automatic pointer grab; until it is released the window
  // manager cannot take the pointer to do the move.
  XUngrabPointer(d_, CurrentTime);
  sendToRoot(atoms_[NetWmMoveresize], press.rootX, press.rootY, 8 /* move */, Button1, 1);
  XFlush(d_);
}

void X11Window::sendToRoot(Atom type, long a, long b, long c, long d, long e) {
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = win_;
  ev.xclient.message_type = type;
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = a, ev.xclient.data.l[1] = b, ev.xclient.data.l[2] = c, ev.xclient.data.l[3] = d,
  ev.xclient.data.l[4] = e;
  // The message names win_ but goes to the root window with these two masks, which is how a window
  // manager receives clients' requests.
  XSendEvent(d_, root_, False, SubstructureRedirectMask | SubstructureNotifyMask, &ev);
}

// Adds a state through the desktop, and to the property for when there is
// no window manager to keep it.
void X11Window::sendState(Atom state) {
  sendToRoot(atoms_[NetWmState], 1 /* add */, static_cast<long>(state), 0, 1, 0);
  // Checked first so that repeated calls do not append the same state again and again.
  if (!hasState(state)) {
    const long v = static_cast<long>(state);
    XChangeProperty(d_, win_, atoms_[NetWmState], XA_ATOM, 32, PropModeAppend,
                    reinterpret_cast<const unsigned char*>(&v), 1);
  }
}

// Asks the server each time instead of remembering, so a state the desktop has removed is noticed.
bool X11Window::hasState(Atom state) {
  const auto states = cardinals(d_, win_, atoms_[NetWmState], XA_ATOM);
  return std::find(states.begin(), states.end(), state) != states.end();
}

void X11Window::KeepOnTop() {
  if (broken_) return;
  // WM_STATE is both the name and the type of this property; its first item is the state. The EWMH
  // hidden state is checked as well, for desktops that report a minimised window that way.
  const auto wmState = cardinals(d_, win_, atoms_[WmState], atoms_[WmState]);
  const bool iconic = (!wmState.empty() && wmState[0] == IconicState) || hasState(atoms_[NetWmStateHidden]);
  if (iconic) XMapRaised(d_, win_);
  sendState(atoms_[NetWmStateAbove]);
  XRaiseWindow(d_, win_);
  XMapWindow(d_, win_);
  XFlush(d_);
}

bool X11Window::TakeForeground() {
  if (broken_) return false;
  if (IsForeground()) return true;
  // Desktops often refuse activation that an application asks for itself; source 2 marks it as a
  // direct user action, as from a pager.
  sendToRoot(atoms_[NetActiveWindow], 2 /* on the user's behalf */, CurrentTime, 0, 0, 0);
  XRaiseWindow(d_, win_);
  // The server refuses this if the window is not viewable; ignoreError swallows that, and the
  // final check reports the outcome.
  XSetInputFocus(d_, win_, RevertToParent, CurrentTime);
  // Waits until the server has handled the requests above, so the answer below reflects them.
  // False keeps the queued events for Next.
  XSync(d_, False);
  return IsForeground();
}

void X11Window::Flash() {
  if (broken_) return;
  sendState(atoms_[NetWmStateDemandsAttention]);
  // Changes the stored hints instead of writing new ones, so the input and initial state set by
  // setProperties survive.
  if (XWMHints* h = XGetWMHints(d_, win_)) {
    h->flags |= XUrgencyHint;
    XSetWMHints(d_, win_, h);
    XFree(h);
  }
  XFlush(d_);
}

bool X11Window::IsTopmost() { return !broken_ && hasState(atoms_[NetWmStateAbove]); }

bool X11Window::IsForeground() {
  if (broken_) return false;
  ::Window focus = 0;
  int revert = 0;
  XGetInputFocus(d_, &focus, &revert);
  // Exact match: focus on another window, on none or following the pointer counts as not in the
  // foreground.
  return focus == win_;
}

// The class of the window holding the keyboard, or of its nearest ancestor
// that names one.
std::string X11Window::ForegroundClass() {
  if (broken_) return "";
  ::Window w = 0;
  int revert = 0;
  XGetInputFocus(d_, &w, &revert);
  // The focus is often on an inner window without a class, so the search climbs towards the root.
  // It gives up after 16 levels, and focus on none or following the pointer yields an empty name.
  for (int depth = 0; w != None && w != PointerRoot && w != root_ && depth < 16; ++depth) {
    XClassHint cls{};
    if (XGetClassHint(d_, w, &cls)) {
      std::string name = cls.res_class ? cls.res_class : "";
      // Xlib allocates the two strings separately, and both are the caller's to free, hence the
      // copy into name beforehand.
      if (cls.res_name) XFree(cls.res_name);
      if (cls.res_class) XFree(cls.res_class);
      return name;
    }
    ::Window parent = 0, rootOut = 0, *children = nullptr;
    unsigned int n = 0;
    // Fails when the window has vanished in the meantime; the result is then empty.
    if (!XQueryTree(d_, w, &rootOut, &parent, &children, &n)) break;
    if (children) XFree(children);
    w = parent;
  }
  return "";
}

}  // namespace

// The handlers go in before the connection is opened. The display is the one the DISPLAY variable
// names. The returned window owns the connection and stays off the screen until Show.
Result<std::unique_ptr<Window>> OpenWindow(const WindowSpec& spec) {
  installHandlers();
  Display* d = XOpenDisplay(nullptr);
  if (!d) return Fail("нет дисплея: окно подтверждения не открыть");
  return std::unique_ptr<Window>(new X11Window(d, spec));
}

}  // namespace zm::platform
