// A small window for the stand-in, so that the desktop has something of its process to bring to
// the front. Where no display can be reached there is simply no window.
#pragma once

#include <memory>
#include <string>

namespace orlavo {

class DemoWindow {
 public:
  // A mapped 320x200 window with that title, or null when no display could be reached.
  static std::unique_ptr<DemoWindow> Open(const std::string& title);
  ~DemoWindow();
  DemoWindow(const DemoWindow&) = delete;
  DemoWindow& operator=(const DemoWindow&) = delete;

  // Handles whatever the display sent meanwhile; never waits.
  void Pump();

  struct Impl;

 private:
  explicit DemoWindow(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace orlavo
