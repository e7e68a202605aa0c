// The launch sequence. Failures are quiet: the run goes on with what it has, or ends with 0.
#include "launcher/launch_sequence.h"

#include "launcher/run_plan.h"

namespace psl {
namespace {

// Polls the slot of the mode about once a second until it names the new instance or the bound
// has passed. Each poll waits first, then reads, then tests the slot, and only then looks at the
// clock. The wait wakes early only when the process-info file itself changes. A stale id left in
// the slot does not end it: the next run, which waits for this one, would take it for the
// instance and start another.
void WaitForNewInstance(Host& host, const FSSpec& spec, Mode mode, FileWatch* watch) {
  const std::int64_t start = host.GetSteadyNanoseconds();
  for (;;) {
    host.WaitNextEvent(highLevelEventMask, kPollSleepTicks, watch);
    std::optional<FileTime> recorded;
    const ProcessInfo info = ReadProcessInfo(host, spec, &recorded);
    const std::int32_t pid = GetInstancePid(info, mode);
    if (pid != 0 && IsInstance(CheckInstanceProcess(host, pid, recorded,
                                                    ReadProcessIdentities(host, spec)))) {
      return;
    }
    if (host.GetSteadyNanoseconds() - start >= kPostStartWaitNanoseconds) return;
  }
}

}  // namespace

int RunLaunchSequence(Host& host, ActivationInterface& activation) {
  RunPlan plan;
  PlanRequest(host, &plan);
  PlanInstanceFolder(host, &plan, /*create=*/true);
  if (plan.instance.failure) return 0;
  const FSSpec& spec = plan.instance.spec;

  // Overlapping runs for one instance folder take turns, so that a run reads the process-info
  // file only after an earlier run's instance has reported there. Without the turn (the wait
  // ran out) the run goes on all the same.
  const FileRef turn = host.LockFolder(spec, kTurnWaitMilliseconds);

  PlanAction(host, &plan);
  if (plan.action == RunPlan::Action::kActivate) {
    ActivationNotice notice;
    // Where no desktop lets a window come up, the notice names the scanner that was pressed.
    notice.scanner_name = plan.scanner;
    // The program takes no other device while it runs: it comes up, and the desktop says why it
    // is not the pressed scanner's.
    if (plan.OnOtherScanner()) {
      notice.open_device = *plan.open_device;
      notice.pressed_device = plan.pressed_device;
    }
    if (ActivateInstance(host, activation, plan.pid, notice)) return 0;
    // Gone since it was checked: a new one is started instead.
    plan.start = MakeChildAPPStart(host, plan.request);
    if (plan.start.failure) return 0;
  } else if (plan.action == RunPlan::Action::kEnd) {
    return 0;
  }

  // Watch before the start, so that an instance that reports at once still wakes the wait.
  const std::unique_ptr<FileWatch> watch = host.WatchFile(spec);
  LaunchChildAPP(host, plan.start);  // a start that fails is not looked at
  WaitForNewInstance(host, spec, plan.mode(), watch.get());
  return 0;
}

}  // namespace psl
