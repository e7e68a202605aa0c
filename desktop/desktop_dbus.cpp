// The session-bus routes: KWin through a script, and the notification; and the running of the
// desktop helper for them and for GNOME's route. Their D-Bus talk lives in the bundle's desktop
// helper, so that the launcher itself loads no D-Bus library; the helper runs as the bounded
// child, with the time it may take on its command line.
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/bounded_child.h"
#include "desktop/desktop_routes.h"

namespace psl {
namespace {

// The helper stops its own talk this long before the child's deadline, so that it can still
// unload its script and remove its file before it would be killed.
constexpr std::int64_t kHelperMarginNs = 150000000;

bool IsExecutableFile(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
         ::access(path.c_str(), X_OK) == 0;
}

// The route's outcome of a helper run: exit status 0 means it acted.
RouteOutcome RunHelper(const std::string& helper_path, const std::string& command,
                       std::vector<std::string> args, std::int64_t deadline_ns,
                       const char* late) {
  HelperRun run = RunDesktopHelper(helper_path, command, std::move(args), deadline_ns, late);
  return RouteOutcome{run.status == 0, std::move(run.why)};
}

// Notification servers may read the body as simple markup.
std::string EscapedForMarkup(const std::string& text) {
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace

HelperRun RunDesktopHelper(const std::string& helper_path, const std::string& command,
                           std::vector<std::string> args, std::int64_t deadline_ns,
                           const char* late) {
  HelperRun outcome;
  if (!IsExecutableFile(helper_path)) {
    outcome.why = "the desktop helper is missing from the bundle";
    return outcome;
  }
  const std::int64_t helper_ns = deadline_ns - SteadyNanoseconds() - kHelperMarginNs;
  if (helper_ns <= 0) {
    outcome.why = "no time was left for it";
    return outcome;
  }
  std::vector<std::string> argv{helper_path, command,
                                std::to_string(helper_ns / 1000000)};
  argv.insert(argv.end(), args.begin(), args.end());
  // Made before the fork: the child only execs.
  std::vector<char*> pointers;
  for (std::string& arg : argv) pointers.push_back(&arg[0]);
  pointers.push_back(nullptr);
  const BoundedChildRun run = RunBoundedChild(
      [&](int out) {
        ::dup2(out, STDOUT_FILENO);
        ::execv(pointers[0], pointers.data());
        WriteAll(out, "the desktop helper could not be started");
        return 1;
      },
      deadline_ns);
  if (run.end == BoundedChildRun::End::kExited) outcome.status = run.status;
  outcome.why = run.end == BoundedChildRun::End::kDeadline ? late : run.output;
  while (!outcome.why.empty() && outcome.why.back() == '\n') outcome.why.pop_back();
  return outcome;
}

RouteOutcome ActivateThroughKWin(const std::string& helper_path, const SessionFacts& session,
                                 std::int32_t pid, std::int64_t deadline_ns) {
  if (session.session_bus.empty()) return RouteOutcome{false, "no session bus"};
  if (session.runtime_dir.empty()) return RouteOutcome{false, "no runtime folder for the script"};
  return RunHelper(helper_path, "kwin", {session.session_bus, session.runtime_dir,
                                         std::to_string(pid)},
                   deadline_ns, "KWin did not answer in time");
}

RouteOutcome NotifyAlreadyRunning(const std::string& helper_path, const SessionFacts& session,
                                  const ActivationRequest& request, std::int64_t deadline_ns) {
  if (session.session_bus.empty()) return RouteOutcome{false, "no session bus"};
  const std::string program =
      request.program_name.empty() ? std::string("The scanning application") : request.program_name;
  std::string summary = program + " is already running";
  std::string body;
  if (request.OnOtherScanner()) {
    // The program cannot be handed the pressed device: say which it has, and the way to the
    // pressed one.
    const std::string pressed = request.scanner_name.empty()
                                    ? request.pressed_device
                                    : request.scanner_name + " (" + request.pressed_device + ")";
    summary = program + " is open on another scanner";
    body = "The scan button of " + EscapedForMarkup(pressed) + " was pressed, but " +
           EscapedForMarkup(program) + " is open on " + EscapedForMarkup(request.open_device) +
           " and cannot change scanners while it runs. To scan from " +
           EscapedForMarkup(request.pressed_device) + ", close " + EscapedForMarkup(program) +
           ", then press the button again.";
  } else if (!request.scanner_name.empty()) {
    body = "The scan button of " + EscapedForMarkup(request.scanner_name) +
           " was pressed. Switch to " + EscapedForMarkup(program) + " to scan.";
  } else {
    body = "Switch to its window to go on.";
  }
  return RunHelper(helper_path, "notify",
                   {session.session_bus, program, summary, body, request.icon_path}, deadline_ns,
                   "the notification service did not answer in time");
}

}  // namespace psl
