// Making the plan of a run, step by step.
#include "launcher/run_plan.h"

namespace psl {

void PlanRequest(Host& host, RunPlan* plan) {
  plan->events = FindPushScanEvent(host);
  if (const PushScanInfo* accepted = plan->events.Accepted()) {
    plan->request.mode = Mode::kPushScan;
    plan->request.info = *accepted;
    // Relies on the accepted event being the last outcome; both reads stay in this branch, where
    // one is known to exist.
    plan->scanner = plan->events.outcomes.back().deviceName;
    plan->pressed_device = plan->events.outcomes.back().saneDevice;
  } else {
    plan->request.mode = Mode::kUI;
  }
}

void PlanInstanceFolder(Host& host, RunPlan* plan, bool create) {
  plan->instance = GetProcessInfoSpec(host, create);
  if (plan->instance.name) {
    // This path is only informative: the reads in PlanAction go through instance.spec, so an empty
    // temporary folder leaves it unset without ending the run.
    const std::string temporary = host.FindFolderPath(kUserDomain, kTemporaryFolderType);
    if (!temporary.empty()) plan->instance_path = temporary + "/" + *plan->instance.name;
  }
  if (plan->instance.failure) plan->action = RunPlan::Action::kEnd;
}

void PlanAction(Host& host, RunPlan* plan) {
  // PlanRun comes here even after a failed folder lookup, whereas RunLaunchSequence has already
  // returned by then.
  if (plan->instance.failure) {
    plan->action = RunPlan::Action::kEnd;
    return;
  }
  // Nothing is inside a folder that does not exist yet.
  if (plan->instance.exists()) {
    plan->process_info = ReadProcessInfo(host, plan->instance.spec, &plan->recorded);
  }
  // Without a folder the ids are still zeros, so pid is 0 and no identities are read.
  plan->pid = GetInstancePid(plan->process_info, plan->mode());
  if (plan->pid != 0) plan->identities = ReadProcessIdentities(host, plan->instance.spec);
  plan->check = CheckInstanceProcess(host, plan->pid, plan->recorded, plan->identities);
  if (IsInstance(plan->check)) {
    plan->action = RunPlan::Action::kActivate;
    // Only a press that names a scanner is compared with the open copy's.
    if (!plan->pressed_device.empty()) {
      plan->open_device = ReadStartedDevice(host, plan->instance.spec, plan->pid);
    }
    // start stays empty here; if the activation then fails, RunLaunchSequence builds it from
    // request.
    return;
  }
  plan->start = MakeChildAPPStart(host, plan->request);
  plan->action = plan->start.failure ? RunPlan::Action::kEnd : RunPlan::Action::kStart;
}

std::string RunPlan::EndReason() const {
  // An instance failure stops PlanAction before it makes a start, so at most one of the two is
  // set.
  if (instance.failure) return Describe(*instance.failure);
  if (start.failure) return Describe(*start.failure);
  return "the run ended before a start";
}

RunPlan PlanRun(Host& host) {
  RunPlan plan;
  PlanRequest(host, &plan);
  PlanInstanceFolder(host, &plan, /*create=*/false);
  PlanAction(host, &plan);
  return plan;
}

}  // namespace psl
