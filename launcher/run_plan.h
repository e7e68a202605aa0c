// The plan of one run: what the launch sequence decides before it acts, and the facts each
// decision rests on. The launcher carries the plan out; pushscan-explain only makes it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "instance/process_info.h"
#include "launcher/child_app.h"
#include "platform/host.h"
#include "pushscan/push_scan_event.h"

namespace psl {

struct RunPlan {
  // The look-back, and the mode and request it fixes; in push-scan mode the device pressed.
  EventSearch events;
  LaunchRequest request;
  std::string scanner;
  std::string pressed_device;  // the SANE device of the press; "" when the event names none

  // The instance folder, and the process-info file in it as read before the decision: its ids
  // (zeros when there is none) and its last change (none: no file).
  InstanceFolder instance;
  // The instance folder's path, where the user's temporary folder is known (also when a run
  // would make it); for telling the user where it is.
  std::optional<std::string> instance_path;
  ProcessInfo process_info;
  std::optional<FileTime> recorded;
  // The starts recorded beside the file for its ids (empty: none recorded).
  ProcessIdentities identities;
  // The id of the slot that counts for the mode, and whether it names the running instance.
  std::int32_t pid = 0;
  ProcessCheck check = ProcessCheck::kNoId;
  // For an instance to bring up: the SANE device it was started with, when it recorded one
  // ("" when it was started without a device).
  std::optional<std::string> open_device;

  // What the run does: end (the instance folder's or the start's failure says why), bring `pid`
  // to the front, or start `start.argv` and wait for it to report.
  enum class Action { kEnd, kActivate, kStart };
  Action action = Action::kEnd;
  ChildAPPStart start;

  Mode mode() const { return request.mode; }
  // For kEnd: why the run ends without a start.
  std::string EndReason() const;
  // The press names a scanner, and the instance to bring up is open on another one.
  bool OnOtherScanner() const {
    return !pressed_device.empty() && open_device && !open_device->empty() &&
           *open_device != pressed_device;
  }
};

// The steps of a plan, in the order of a run. A run acts between them: it makes the instance
// folder's missing parts (create) and takes the folder's turn before it reads the ids.
void PlanRequest(Host& host, RunPlan* plan);
void PlanInstanceFolder(Host& host, RunPlan* plan, bool create);
void PlanAction(Host& host, RunPlan* plan);

// The whole plan, made without a change: nothing is created, locked, started or brought to the
// front. Where the run would make the instance folder, plan.instance says so.
RunPlan PlanRun(Host& host);

}  // namespace psl
