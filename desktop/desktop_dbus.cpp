// The session-bus routes: KWin through a script, and the notification; and the running of the
// desktop helper for them and for GNOME's route. Their D-Bus talk lives in the bundle's desktop
// helper, so that the launcher itself loads no D-Bus library; the helper runs as the bounded
// child, with the time it may take on its command line.
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/bounded_child.h"
#include "desktop/desktop_routes.h"
#include "plist/xml_text.h"

namespace psl {
namespace {

// The helper stops its own talk this long before the child's deadline, so that it can still
// unload its script and remove its file before it would be killed.
constexpr std::int64_t kHelperMarginNs = 150000000;

}  // namespace

BoundedChildRun RunDesktopHelper(const std::string& helper_path, const std::string& command,
                                 std::vector<std::string> args, std::int64_t deadline_ns) {
  const std::int64_t helper_ns = deadline_ns - SteadyNanoseconds() - kHelperMarginNs;
  if (helper_ns <= 0) {
    BoundedChildRun none;
    none.output = "no time was left for it";
    return none;
  }
  std::vector<std::string> argv{helper_path, command,
                                std::to_string(helper_ns / 1000000)};
  argv.insert(argv.end(), args.begin(), args.end());
  ChildSetup setup;
  setup.output = ChildSetup::Output::kStandardOutput;
  setup.dies_with_parent = true;
  BoundedChildRun run = RunProgram(argv, std::nullopt, setup, deadline_ns);
  if (run.end == BoundedChildRun::End::kExited && run.status == 127 && run.output.empty()) {
    run.output = "the desktop helper could not be started";
  }
  return run;
}

namespace {

// Runs the helper with `args` after its path and the time it has; exit status 0 means it acted.
RouteOutcome RunHelper(const std::string& helper_path, const std::string& command,
                       std::vector<std::string> args, std::int64_t deadline_ns,
                       const std::string& late) {
  return RouteChildEndOf(RunDesktopHelper(helper_path, command, std::move(args), deadline_ns),
                         late).outcome;
}

}  // namespace

RouteOutcome ActivateThroughKWin(const std::string& helper_path, const SessionFacts& session,
                                 std::int32_t pid, std::int64_t deadline_ns) {
  return RunHelper(helper_path, "kwin", {session.session_bus, session.runtime_dir,
                                         std::to_string(pid)},
                   deadline_ns, "KWin did not answer in time");
}

RouteOutcome NotifyAlreadyRunning(const std::string& helper_path, const SessionFacts& session,
                                  const ActivationRequest& request, std::int64_t deadline_ns) {
  const std::string program =
      request.program_name.empty() ? std::string("The scanning application") : request.program_name;
  std::string summary = program + " is already running";
  std::string body;  // notification servers may read it as simple markup
  if (request.OnOtherScanner()) {
    // The program cannot be handed the pressed device: say which it has, and the way to the
    // pressed one.
    const std::string pressed = request.scanner_name.empty()
                                    ? request.pressed_device
                                    : request.scanner_name + " (" + request.pressed_device + ")";
    summary = program + " is open on another scanner";
    body = "The scan button of " + plist::XMLEscape(pressed) + " was pressed, but " +
           plist::XMLEscape(program) + " is open on " + plist::XMLEscape(request.open_device) +
           " and cannot change scanners while it runs. To scan from " +
           plist::XMLEscape(request.pressed_device) + ", close " + plist::XMLEscape(program) +
           ", then press the button again.";
  } else if (!request.scanner_name.empty()) {
    body = "The scan button of " + plist::XMLEscape(request.scanner_name) +
           " was pressed. Switch to " + plist::XMLEscape(program) + " to scan.";
  } else {
    body = "Switch to its window to go on.";
  }
  return RunHelper(helper_path, "notify",
                   {session.session_bus, program, summary, body, request.icon_path}, deadline_ns,
                   "the notification service did not answer in time");
}

}  // namespace psl
