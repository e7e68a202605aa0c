// The verdict of the launcher's plan for a press, as a value: what pushscan-explain computes
// (the launcher's own plan, made on a host that changes nothing), for the listener's and the
// root path's log line after the launcher has been started.
#pragma once

#include <optional>
#include <string>

#include "launcher/run_plan.h"
#include "tools/explain.h"

namespace psl::press {

struct PlanVerdict {
  Mode mode = Mode::kUI;
  RunPlan::Action action = RunPlan::Action::kEnd;
  // The press reaches a scanning program with the pressed scanner: the run is in push-scan mode
  // and starts the program or brings it up.
  bool reaches = false;
  std::string text;  // the verdict in one sentence (Verdict() of the explanation)
};

PlanVerdict VerdictOf(const Explanation& explanation);

// The plan of a launcher run started now, as the current user in the current environment (its
// XDG_RUNTIME_DIR, DISPLAY, ...), for the launcher executable `launcher`
// (BUNDLE/Contents/MacOS/NAME). None when `launcher` lies in no bundle folder: no plan can be
// told for it.
std::optional<PlanVerdict> PlanNow(const std::string& launcher);

}  // namespace psl::press
