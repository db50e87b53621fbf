// A top-level window of our own drawing: it shows a pixel buffer, asks to
// stay above other windows, and reports keys, the pointer and a timer.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/time.hpp"
#include "platform/icon.hpp"

namespace zm::platform {

enum class Key { Tab, Left, Right, Enter, Escape, Space, Other };

struct WindowEvent {
  enum Kind { KeyDown, KeyUp, ButtonDown, ButtonUp, Motion, Leave, Close, Exposed, Tick };
  Kind kind = Tick;
  Key key = Key::Other;
  int x = 0, y = 0;          // the pointer in the window
  int rootX = 0, rootY = 0;  // and on the screen
};

struct WindowSpec {
  std::string title;      // the caption the taskbar and task switcher show
  std::string className;  // names the kind of window to the desktop
  std::vector<Icon> icons;
};

class Window {
 public:
  virtual ~Window() = default;

  // Dots per inch of the screen the window is on (96 when unknown).
  virtual int Dpi() const = 0;
  // Sizes the window, centres it on the screen and shows it; returns once it
  // can be drawn on.
  virtual Result<void> Show(int width, int height) = 0;
  // Copies a top-down buffer of 4 bytes per pixel (blue, green, red, alpha)
  // of the window's size onto it.
  virtual void Put(const uint8_t* bgra) = 0;
  // Waits for the next event; a Tick every period once the timer started.
  virtual WindowEvent Next() = 0;
  virtual void StartTimer(Duration period) = 0;
  // Lets the desktop move the window with the pointer pressed at ev.
  virtual void BeginMove(const WindowEvent& press) = 0;

  // Restores it when minimised, asks again to keep it above others, shows it.
  virtual void KeepOnTop() = 0;
  // Tries to become the window that takes the keyboard; true when it is.
  virtual bool TakeForeground() = 0;
  // Asks the desktop to draw attention to the window until it is in front.
  virtual void Flash() = 0;
  virtual bool IsTopmost() = 0;
  virtual bool IsForeground() = 0;
  // The kind of window in front ("" when none).
  virtual std::string ForegroundClass() = 0;
};

// An error when there is no display to open a window on.
Result<std::unique_ptr<Window>> OpenWindow(const WindowSpec& spec);

}  // namespace zm::platform
