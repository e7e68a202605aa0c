// The plan's verdict, from the explanation's plan itself rather than from any text of it.
#include "press/verdict.h"

#include <sys/stat.h>

#include "desktop/session.h"
#include "platform/posix_host.h"

namespace psl::press {

PlanVerdict VerdictOf(const Explanation& explanation) {
  PlanVerdict verdict;
  verdict.mode = explanation.plan.mode();
  verdict.action = explanation.plan.action;
  // Both are needed: a push-scan run whose plan just ends brings up no program.
  verdict.reaches = verdict.mode == Mode::kPushScan && verdict.action != RunPlan::Action::kEnd;
  verdict.text = Verdict(explanation);
  return verdict;
}

std::optional<PlanVerdict> PlanNow(const std::string& launcher) {
  // "/a/X.app/Contents/MacOS/X" gives the bundle "/a/X.app". A match at 0 would leave an empty
  // bundle path, so it counts as none.
  const std::size_t macos = launcher.rfind("/Contents/MacOS/");
  struct stat st {};
  if (macos == std::string::npos || macos == 0 ||
      ::stat(launcher.substr(0, macos).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return std::nullopt;
  }
  PosixHostConfig config = DefaultHostConfig();
  // The plan has to be the launcher's, not that of the process asking for it.
  config.executable_path = launcher;
  PosixHost host(config);
  Explanation explanation = Explain(host, config, SessionFactsFromEnvironment());
  // Set before VerdictOf, which passes the whole explanation on to Verdict() for its text.
  explanation.bundle = launcher.substr(0, macos);
  return VerdictOf(explanation);
}

}  // namespace psl::press
