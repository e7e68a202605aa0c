// The launch sequence. Failures are quiet: the run goes on with what it has, or ends with 0.
#include "launcher/launch_sequence.h"

#include "instance/process_info.h"
#include "launcher/child_app.h"
#include "pushscan/push_scan_event.h"

namespace psl {
namespace {

// Polls the slot of the mode about once a second until it is filled or the bound has passed.
// Each poll waits first, then reads, then tests the slot, and only then looks at the clock.
// The bound is counted on a steady clock, so no change of the wall clock moves it.
void WaitForNewInstance(Host& host, const FSSpec& spec, Mode mode) {
  const std::int64_t start = host.GetSteadySeconds();
  for (;;) {
    host.WaitNextEvent(highLevelEventMask, kPollSleepTicks);
    const ProcessInfo info = ReadProcessInfo(host, spec);
    if (GetInstancePid(info, mode) != 0) return;
    if (host.GetSteadySeconds() - start >= kPostStartWaitSeconds) return;
  }
}

}  // namespace

int RunLaunchSequence(Host& host, RunObserver* observer) {
  LaunchRequest request;
  request.mode = FindPushScanEvent(host, &request.info, observer) ? Mode::kPushScan : Mode::kUI;

  FSSpec spec;
  if (!GetProcessInfoSpec(host, &spec, observer)) return 0;

  const ProcessInfo info = ReadProcessInfo(host, spec);
  if (observer) observer->ProcessInfoRead(info);
  if (ActivateInstance(host, GetInstancePid(info, request.mode))) return 0;

  // Watch before the start, so that an instance that reports at once still wakes the wait.
  host.WatchFolderForEvents(spec);
  if (!LaunchChildAPP(host, request, observer)) return 0;
  WaitForNewInstance(host, spec, request.mode);
  return 0;
}

}  // namespace psl
