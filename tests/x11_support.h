// A private X server for tests: Xvfb with openbox as its window manager, a client of the test's
// own that watches what the window manager reports, and programs that end with the test.
#pragma once

#if defined(PSL_TEST_X11)

#include <sys/types.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <xcb/xcb.h>
#include <xcb/xcb_ewmh.h>
#include <xcb/xcb_icccm.h>

namespace psl::test {

std::string HostName();

std::optional<std::string> FindProgram(const std::string& name);

// A program started by the test and ended with it, whatever path the test takes.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::vector<std::string>& env,
        const std::string& log);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  bool Running();
  void Stop();

 private:
  pid_t pid_ = -1;
};

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};
using PropertyReply = std::unique_ptr<xcb_get_property_reply_t, FreeDeleter>;

// The test's own client on the display: it watches what the window manager reports and acts
// as a user would through a pager.
class XClient {
 public:
  explicit XClient(const std::string& display);
  ~XClient();
  XClient(const XClient&) = delete;
  XClient& operator=(const XClient&) = delete;

  bool ok() const { return ewmh_ready_ && xcb_connection_has_error(connection_) == 0; }
  xcb_window_t root() const { return root_; }

  // True once a window manager has announced itself the EWMH way.
  bool HasWindowManager();
  // True once the window manager has answered a request of ours from its event loop; from
  // then on it handles map requests too.
  bool WindowManagerAnswers();
  std::vector<xcb_window_t> ClientList();
  std::vector<xcb_window_t> Stacking();
  xcb_window_t Active();
  std::optional<std::uint32_t> CurrentDesktop();
  std::optional<std::uint32_t> DesktopOf(xcb_window_t w);
  std::optional<std::uint32_t> PidOf(xcb_window_t w);
  // The window's title as the window manager shows it (_NET_WM_NAME), empty when it has none.
  std::string Title(xcb_window_t w);
  // The titles of every managed window of a process.
  std::vector<std::string> TitlesOfProcess(pid_t pid);
  std::optional<xcb_window_t> WindowOfProcess(pid_t pid);

  // A top-level window at a place of our choosing, which the window manager respects.
  xcb_window_t CreateWindow(const std::string& title, std::int16_t x, std::int16_t y,
                            std::uint16_t width, std::uint16_t height, std::uint32_t pixel);
  // Claims the window for a process on a machine, as a client of that process would.
  void Label(xcb_window_t w, pid_t pid, const std::string& machine);
  void RequestActive(xcb_window_t w);
  void RequestDesktopOf(xcb_window_t w, std::uint32_t desktop);
  void RequestCurrentDesktop(std::uint32_t desktop);
  // A client list on the root as if a window manager kept one, without one announced.
  void FakeClientList(const std::vector<xcb_window_t>& windows);

 private:
  // Returns once the server has handled everything sent so far, so that another client that
  // looks next sees its effect.
  void Flush();
  PropertyReply Get(xcb_get_property_cookie_t cookie);
  std::optional<std::uint32_t> Cardinal(xcb_get_property_cookie_t cookie);
  std::vector<xcb_window_t> Windows(xcb_get_property_cookie_t cookie);

  xcb_connection_t* connection_ = nullptr;
  xcb_ewmh_connection_t ewmh_{};
  bool ewmh_ready_ = false;
  xcb_window_t root_ = XCB_NONE;
  xcb_window_t probe_ = XCB_NONE;
};

// A private X server, optionally with openbox managing it.
class XServer {
 public:
  // Empty when Xvfb cannot run here at all; `why` says what went wrong.
  static std::unique_ptr<XServer> Start(const std::string& scratch, std::string* why);
  ~XServer();

  // Starts openbox with a small fixed configuration of two desktops; false when it did not
  // come up within a few seconds.
  ::testing::AssertionResult StartWindowManager();

  const std::string& display() const { return display_; }
  pid_t pid() const { return xvfb_->pid(); }
  XClient& client() { return *client_; }

  // The whole screen as a PNG file.
  ::testing::AssertionResult Screenshot(const std::string& path);

 private:
  XServer(std::string display, std::string scratch);

  std::string display_, scratch_;
  std::unique_ptr<Child> xvfb_, wm_;
  std::unique_ptr<XClient> client_;
};

// True when an event file the launcher would take as a button press could be in /tmp.
bool RecentEventFileExists();

std::string Canonical(const std::string& path);

// Puts a window of the test's own in front of everything and makes it the active one.
::testing::AssertionResult ActivateOtherWindow(XClient& x, xcb_window_t* blocker);

}  // namespace psl::test

#endif  // PSL_TEST_X11
