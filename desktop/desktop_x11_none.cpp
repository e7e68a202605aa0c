// The X11 route where this build has no xcb: it never applies.
#include "desktop/desktop_routes.h"

namespace psl {

bool X11RouteBuilt() { return false; }

RouteOutcome ActivateThroughX11(const SessionFacts& /*session*/, std::int32_t /*pid*/,
                                std::int64_t /*deadline_ns*/) {
  return RouteOutcome{false, "this build has no X11 route"};
}

PlannedRoute::Window X11SeesWindow(const SessionFacts& /*session*/, std::int32_t /*pid*/,
                                   std::int64_t /*deadline_ns*/, std::string* why) {
  *why = "this build has no X11 route";
  return PlannedRoute::Window::kUnknown;
}

std::int32_t X11WindowManagerPid(const SessionFacts& /*session*/, std::int64_t /*deadline_ns*/,
                                 std::string* why) {
  *why = "this build has no X11 route";
  return 0;
}

}  // namespace psl
