// The X11 route: bringing a process's window to the front through an EWMH window manager.
//
// X11 has no notion of "the application of process N": the window manager only knows windows.
// A window names its process through _NET_WM_PID and its machine through WM_CLIENT_MACHINE;
// both are needed, because a process id means nothing on a display shared with other hosts.
// The window manager does the raising and focusing; we only ask it to, as a pager would.
#include "desktop/desktop_routes.h"

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>
#include <xcb/xcb_ewmh.h>
#include <xcb/xcb_icccm.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace psl {
namespace {

// xcb hands out replies and errors allocated with malloc.
struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};
using PropertyReply = std::unique_ptr<xcb_get_property_reply_t, FreeDeleter>;
using ErrorReply = std::unique_ptr<xcb_generic_error_t, FreeDeleter>;

struct ConnectionDeleter {
  void operator()(xcb_connection_t* c) const { xcb_disconnect(c); }
};
using Connection = std::unique_ptr<xcb_connection_t, ConnectionDeleter>;

// The EWMH atoms of one connection; they own memory that only the library may release.
class Ewmh {
 public:
  Ewmh() = default;
  ~Ewmh() {
    if (ready_) xcb_ewmh_connection_wipe(&ewmh_);
  }
  Ewmh(const Ewmh&) = delete;
  Ewmh& operator=(const Ewmh&) = delete;

  bool Init(xcb_connection_t* c) {
    xcb_intern_atom_cookie_t* cookies = xcb_ewmh_init_atoms(c, &ewmh_);
    if (cookies == nullptr) return false;
    // Frees the cookies whatever the outcome.
    ready_ = xcb_ewmh_init_atoms_replies(&ewmh_, cookies, nullptr) != 0;
    return ready_;
  }
  xcb_ewmh_connection_t* get() { return &ewmh_; }

 private:
  xcb_ewmh_connection_t ewmh_{};
  bool ready_ = false;
};

// WM_CLIENT_MACHINE as the icccm helper decodes it; it owns its reply.
class TextProperty {
 public:
  TextProperty() = default;
  ~TextProperty() {
    if (valid_) xcb_icccm_get_text_property_reply_wipe(&prop_);
  }
  TextProperty(const TextProperty&) = delete;
  TextProperty& operator=(const TextProperty&) = delete;

  bool ReadClientMachine(xcb_connection_t* c, xcb_get_property_cookie_t cookie) {
    valid_ = xcb_icccm_get_wm_client_machine_reply(c, cookie, &prop_, nullptr) != 0;
    return valid_;
  }
  std::string text() const {
    return valid_ ? std::string(prop_.name, prop_.name_len) : std::string();
  }

 private:
  xcb_icccm_get_text_property_reply_t prop_{};
  bool valid_ = false;
};

PropertyReply WaitForProperty(xcb_connection_t* c, xcb_get_property_cookie_t cookie) {
  xcb_generic_error_t* error = nullptr;
  PropertyReply reply(xcb_get_property_reply(c, cookie, &error));
  ErrorReply discard(error);  // a window that went away meanwhile is simply not a match
  return reply;
}

std::optional<std::uint32_t> Cardinal(xcb_connection_t* c, xcb_get_property_cookie_t cookie) {
  PropertyReply reply = WaitForProperty(c, cookie);
  std::uint32_t value = 0;
  if (!reply || xcb_ewmh_get_cardinal_from_reply(&value, reply.get()) == 0) return std::nullopt;
  return value;
}

std::optional<xcb_window_t> Window(xcb_connection_t* c, xcb_get_property_cookie_t cookie) {
  PropertyReply reply = WaitForProperty(c, cookie);
  xcb_window_t value = XCB_NONE;
  if (!reply || xcb_ewmh_get_window_from_reply(&value, reply.get()) == 0) return std::nullopt;
  return value;
}

// The windows of a list property, in the order the window manager keeps them.
std::vector<xcb_window_t> Windows(xcb_connection_t* c, xcb_get_property_cookie_t cookie) {
  PropertyReply reply = WaitForProperty(c, cookie);
  xcb_ewmh_get_windows_reply_t list{};
  // The list only points into the reply, which stays ours to free.
  if (!reply || xcb_ewmh_get_windows_from_reply(&list, reply.get()) == 0) return {};
  return std::vector<xcb_window_t>(list.windows, list.windows + list.windows_len);
}

std::string HostName() {
  char name[HOST_NAME_MAX + 1] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

// The process's client windows, bottom to top when the stacking order is known.
std::vector<xcb_window_t> WindowsOfProcess(xcb_connection_t* c, xcb_ewmh_connection_t* ewmh,
                                           int screen, std::uint32_t pid,
                                           const std::string& host) {
  std::vector<xcb_window_t> clients = Windows(c, xcb_ewmh_get_client_list(ewmh, screen));
  // Stacking order puts the window the user had on top last; without it the mapping order
  // is the best guess.
  std::vector<xcb_window_t> stacking =
      Windows(c, xcb_ewmh_get_client_list_stacking(ewmh, screen));
  if (stacking.size() == clients.size()) clients = std::move(stacking);

  // All requests first, then all replies: one round trip instead of one per window.
  std::vector<xcb_get_property_cookie_t> pids, machines;
  pids.reserve(clients.size());
  machines.reserve(clients.size());
  for (xcb_window_t w : clients) {
    pids.push_back(xcb_ewmh_get_wm_pid(ewmh, w));
    machines.push_back(xcb_icccm_get_wm_client_machine(c, w));
  }
  std::vector<xcb_window_t> found;
  for (std::size_t i = 0; i < clients.size(); ++i) {
    const std::optional<std::uint32_t> window_pid = Cardinal(c, pids[i]);
    TextProperty machine;
    machine.ReadClientMachine(c, machines[i]);
    if (window_pid == pid && machine.text() == host) found.push_back(clients[i]);
  }
  return found;
}

// A connection to the display with an EWMH window manager on it, and the screen's root.
class Display {
 public:
  // *why tells what was missing when this gives false.
  bool Open(const std::string& name, std::string* why) {
    connection_.reset(xcb_connect(name.c_str(), &screen_));
    if (xcb_connection_has_error(connection_.get()) != 0) {
      *why = "no X display at " + name + " (or not allowed on it)";
      return false;
    }
    if (!ewmh_.Init(connection_.get()) || screen_ < 0 || screen_ >= ewmh_.get()->nb_screens) {
      *why = "the display at " + name + " gives no EWMH atoms";
      return false;
    }
    root_ = ewmh_.get()->screens[screen_]->root;
    // Without an EWMH window manager nobody would act on the requests.
    const std::optional<xcb_window_t> wm =
        Window(connection_.get(), xcb_ewmh_get_supporting_wm_check(ewmh_.get(), root_));
    if (!wm || *wm == XCB_NONE) {
      *why = "no EWMH window manager on " + name;
      return false;
    }
    return true;
  }
  xcb_connection_t* c() { return connection_.get(); }
  xcb_ewmh_connection_t* e() { return ewmh_.get(); }
  int screen() const { return screen_; }

 private:
  Connection connection_;
  Ewmh ewmh_;
  int screen_ = 0;
  xcb_window_t root_ = XCB_NONE;
};

// The whole talk with the display, in a child of its own.
int ActivateWindowOfProcess(const std::string& display_name, std::int32_t pid, std::string* why) {
  const std::string host = HostName();
  if (host.empty()) return kRouteUnavailable;
  Display display;
  if (!display.Open(display_name, why)) return kRouteUnavailable;
  xcb_connection_t* c = display.c();
  xcb_ewmh_connection_t* e = display.e();
  const int screen = display.screen();

  const std::vector<xcb_window_t> windows =
      WindowsOfProcess(c, e, screen, static_cast<std::uint32_t>(pid), host);
  if (windows.empty()) {
    *why = "no window of " + std::to_string(pid) + " in _NET_CLIENT_LIST on " + display_name;
    return kRouteNoWindow;
  }
  const xcb_window_t target = windows.back();

  const std::optional<std::uint32_t> desktop = Cardinal(c, xcb_ewmh_get_wm_desktop(e, target));
  const std::optional<std::uint32_t> current =
      Cardinal(c, xcb_ewmh_get_current_desktop(e, screen));
  // 0xFFFFFFFF: the window shows on every desktop, so there is nowhere to go.
  if (desktop && current && *desktop != *current && *desktop != 0xFFFFFFFFu) {
    xcb_ewmh_request_change_current_desktop(e, screen, *desktop, XCB_CURRENT_TIME);
  }
  const xcb_window_t active = Window(c, xcb_ewmh_get_active_window(e, screen)).value_or(XCB_NONE);
  // Source 2: the request stands for a direct user action, which window managers do not
  // hold back the way they hold back applications that raise themselves.
  xcb_ewmh_request_change_active_window(e, screen, target, XCB_EWMH_CLIENT_SOURCE_TYPE_OTHER,
                                        XCB_CURRENT_TIME, active);
  // A round trip, so that the server has taken the requests in before the connection closes.
  std::unique_ptr<xcb_get_input_focus_reply_t, FreeDeleter> sync(
      xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
  if (sync == nullptr || xcb_connection_has_error(c) != 0) {
    *why = "the display at " + display_name + " dropped the connection";
    return kRouteUnavailable;
  }
  *why = "the window manager on " + display_name + " was asked to activate window " +
         std::to_string(target) + " of " + std::to_string(pid);
  return kRouteActed;
}

int LookForWindowOfProcess(const std::string& display_name, std::int32_t pid, std::string* why) {
  const std::string host = HostName();
  if (host.empty()) return kRouteUnavailable;
  Display display;
  if (!display.Open(display_name, why)) return kRouteUnavailable;
  const std::vector<xcb_window_t> windows = WindowsOfProcess(
      display.c(), display.e(), display.screen(), static_cast<std::uint32_t>(pid), host);
  *why = (windows.empty() ? "no window of " : "a window of ") + std::to_string(pid) +
         " in _NET_CLIENT_LIST on " + display_name;
  return windows.empty() ? kRouteNoWindow : kRouteActed;
}

}  // namespace

bool X11RouteBuilt() { return true; }

// xcb has no time-outs: a display that accepts the connection and never answers would hold the
// launcher forever. So the talk runs in a bounded child.
RouteOutcome ActivateThroughX11(const SessionFacts& session, std::int32_t pid,
                                std::int64_t deadline_ns) {
  return RunRouteChild(
             [&](int out) {
               std::string why;
               const int result = ActivateWindowOfProcess(session.display, pid, &why);
               WriteAll(out, why);
               return result;
             },
             deadline_ns, "the display at " + session.display + " did not answer in time")
      .outcome;
}

PlannedRoute::Window X11SeesWindow(const SessionFacts& session, std::int32_t pid,
                                   std::int64_t deadline_ns, std::string* why) {
  RouteChildEnd end = RunRouteChild(
      [&](int out) {
        std::string reason;
        const int result = LookForWindowOfProcess(session.display, pid, &reason);
        WriteAll(out, reason);
        return result;
      },
      deadline_ns, "the display at " + session.display + " did not answer in time");
  *why = std::move(end.outcome.why);
  return end.window;
}

}  // namespace psl
