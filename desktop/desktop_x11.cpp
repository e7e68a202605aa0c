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
#ifdef PSL_HAVE_XCB_RES
#include <xcb/res.h>
#endif

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/bounded_child.h"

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
    wm_ = *wm;
    return true;
  }
  xcb_connection_t* c() { return connection_.get(); }
  xcb_ewmh_connection_t* e() { return ewmh_.get(); }
  int screen() const { return screen_; }
  xcb_window_t root() const { return root_; }
  xcb_window_t wm() const { return wm_; }

 private:
  Connection connection_;
  Ewmh ewmh_;
  int screen_ = 0;
  xcb_window_t root_ = XCB_NONE;
  xcb_window_t wm_ = XCB_NONE;
};

// The server's time now: a zero-length append to a property of a window of our own makes the
// server send a PropertyNotify stamped with its time, the one clock a window manager compares
// requests by (a 0 tells it nothing, and mutter then takes the request as a buggy client's).
// XCB_CURRENT_TIME when the server gives none.
xcb_timestamp_t ServerTime(xcb_connection_t* c, xcb_window_t root) {
  const xcb_window_t window = xcb_generate_id(c);
  const std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
  xcb_create_window(c, XCB_COPY_FROM_PARENT, window, root, -1, -1, 1, 1, 0,
                    XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &mask);
  xcb_change_property(c, XCB_PROP_MODE_APPEND, window, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8, 0,
                      nullptr);
  xcb_flush(c);
  xcb_timestamp_t time = XCB_CURRENT_TIME;
  // Blocking is bounded by the child this runs in.
  while (xcb_generic_event_t* raw = xcb_wait_for_event(c)) {
    std::unique_ptr<xcb_generic_event_t, FreeDeleter> event(raw);
    if ((event->response_type & 0x7f) != XCB_PROPERTY_NOTIFY) continue;
    const auto* notify = reinterpret_cast<xcb_property_notify_event_t*>(event.get());
    if (notify->window != window) continue;
    time = notify->time;
    break;
  }
  xcb_destroy_window(c, window);
  return time;
}

// How long a look waits between two reads of the active window.
constexpr std::int64_t kLookIntervalNs = 3000000;
// The look stops this long before the child's deadline, so that it can still say why.
constexpr std::int64_t kLookMarginNs = 60000000;

void SleepNs(std::int64_t ns) {
  struct timespec ts {};
  ts.tv_sec = static_cast<time_t>(ns / 1000000000);
  ts.tv_nsec = static_cast<long>(ns % 1000000000);
  while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

// The whole talk with the display, in a child of its own: the request, then the look that it
// took, until `deadline_ns` (less a margin to say why).
int ActivateWindowOfProcess(const std::string& display_name, std::int32_t pid,
                            std::int64_t deadline_ns, std::string* why) {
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
  const xcb_timestamp_t time = ServerTime(c, display.root());

  const std::optional<std::uint32_t> desktop = Cardinal(c, xcb_ewmh_get_wm_desktop(e, target));
  const std::optional<std::uint32_t> current =
      Cardinal(c, xcb_ewmh_get_current_desktop(e, screen));
  // 0xFFFFFFFF: the window shows on every desktop, so there is nowhere to go.
  if (desktop && current && *desktop != *current && *desktop != 0xFFFFFFFFu) {
    xcb_ewmh_request_change_current_desktop(e, screen, *desktop, time);
  }
  const xcb_window_t active = Window(c, xcb_ewmh_get_active_window(e, screen)).value_or(XCB_NONE);
  // Source 2: the request stands for a direct user action, which window managers do not
  // hold back the way they hold back applications that raise themselves.
  xcb_ewmh_request_change_active_window(e, screen, target, XCB_EWMH_CLIENT_SOURCE_TYPE_OTHER,
                                        time, active);
  xcb_flush(c);
  // Done only when the window manager names one of the process's windows active (a dialog of
  // it counts): a manager may mark the window as wanting attention instead.
  const std::string asked = "window " + std::to_string(target) + " of " + std::to_string(pid);
  while (true) {
    const std::optional<xcb_window_t> now = Window(c, xcb_ewmh_get_active_window(e, screen));
    if (xcb_connection_has_error(c) != 0) {
      *why = "the display at " + display_name + " dropped the connection";
      return kRouteUnavailable;
    }
    if (now && std::find(windows.begin(), windows.end(), *now) != windows.end()) {
      *why = "the window manager on " + display_name + " made " + asked + " active";
      return kRouteActed;
    }
    if (SteadyNanoseconds() + kLookIntervalNs >= deadline_ns - kLookMarginNs) break;
    SleepNs(kLookIntervalNs);
  }
  *why = "the window manager on " + display_name + " was asked to activate " + asked +
         " but did not make it active in time";
  return kRouteUnavailable;
}

#ifdef PSL_HAVE_XCB_RES
// The process that made the window manager's check window, as the X server tells (its
// resource extension): the one claim about a window's maker that no client can forge.
std::int32_t WindowManagerProcess(const std::string& display_name, std::string* why) {
  Display display;
  if (!display.Open(display_name, why)) return 0;
  xcb_connection_t* c = display.c();
  xcb_res_client_id_spec_t spec{};
  spec.client = display.wm();
  spec.mask = XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID;
  std::unique_ptr<xcb_res_query_client_ids_reply_t, FreeDeleter> reply(
      xcb_res_query_client_ids_reply(c, xcb_res_query_client_ids(c, 1, &spec), nullptr));
  if (!reply) {
    *why = "the display at " + display_name + " does not tell who its window manager is";
    return 0;
  }
  for (xcb_res_client_id_value_iterator_t it =
           xcb_res_query_client_ids_ids_iterator(reply.get());
       it.rem > 0; xcb_res_client_id_value_next(&it)) {
    if ((it.data->spec.mask & XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID) == 0 ||
        xcb_res_client_id_value_value_length(it.data) < 1) {
      continue;
    }
    return static_cast<std::int32_t>(*xcb_res_client_id_value_value(it.data));
  }
  *why = "the window manager on " + display_name + " is no local process";
  return 0;
}
#endif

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
               const int result =
                   ActivateWindowOfProcess(session.display, pid, deadline_ns, &why);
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

std::int32_t X11WindowManagerPid(const SessionFacts& session, std::int64_t deadline_ns,
                                 std::string* why) {
#ifdef PSL_HAVE_XCB_RES
  std::int32_t pid = 0;
  // The pid comes back through the child's output, after what it says.
  const RouteChildEnd end = RunRouteChild(
      [&](int out) {
        std::string reason;
        const std::int32_t found = WindowManagerProcess(session.display, &reason);
        WriteAll(out, found > 0 ? std::to_string(found) : reason);
        return found > 0 ? kRouteActed : kRouteUnavailable;
      },
      deadline_ns, "the display at " + session.display + " did not answer in time");
  if (end.outcome.acted) {
    pid = static_cast<std::int32_t>(std::strtol(end.outcome.why.c_str(), nullptr, 10));
    *why = "the window manager on " + session.display + " is process " + std::to_string(pid);
  } else {
    *why = end.outcome.why;
  }
  return pid;
#else
  (void)deadline_ns;
  *why = "this build cannot tell which process manages " + session.display;
  return 0;
#endif
}

}  // namespace psl
