// The explanation is the launcher's own plan, made on a DryRunHost, with what the plan leaves
// out looked at through the same checks.
#include "tools/explain.h"

#include <unistd.h>

#include <sstream>

#include "desktop/desktop.h"
#include "tools/dry_run_host.h"

namespace psl {
namespace {

EventReport ReportOf(const std::string& path, const EventOutcome& outcome, bool reached,
                     const DeviceListCache& devices) {
  EventReport event;
  event.path = path;
  event.reached = reached;
  switch (outcome.kind) {
    case EventOutcome::Kind::kMissing: event.outcome = EventReport::Outcome::kMissing; break;
    case EventOutcome::Kind::kAccepted: event.outcome = EventReport::Outcome::kAccepted; break;
    case EventOutcome::Kind::kRejected: event.outcome = EventReport::Outcome::kRejected; break;
  }
  event.why = outcome.why;
  if (outcome.why && outcome.why->check == EventCheck::kNoMatchingDevice && devices) {
    event.compared = ComparisonTally(devices->entries, outcome.why->device_name,
                                     outcome.why->network);
  }
  return event;
}

std::vector<DeviceReport> DeviceReports(const DeviceScan& scan) {
  std::vector<DeviceReport> reports;
  std::size_t entry = 0;
  for (const DeviceFile& file : scan.files) {
    DeviceReport report;
    report.file = scan.folder + file.name;
    if (file.skip) {
      report.skip = *file.skip;
    } else {
      report.entry = scan.entries[entry++];
    }
    reports.push_back(std::move(report));
  }
  return reports;
}

// The launcher's own check of an id.
PidReport CheckPid(Host& host, std::int32_t pid, std::optional<FileTime> recorded) {
  PidReport report;
  report.pid = pid;
  report.check = CheckInstanceProcess(host, pid, recorded);
  return report;
}

// Quotes a path for a shell command line the user may copy.
std::string ShellQuoted(const std::string& text) {
  std::string out = "'";
  for (const char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

std::string WrapAdvice(const std::string& child_bundle) {
  return "make a bundle around your scanning program, e.g. `pushscan-wrap --profile xsane "
         "--device YOUR-SCANNER --exec /usr/bin/xsane /opt/scan`, then `ln -sfn "
         "/opt/scan/Orlavo.app " +
         ShellQuoted(child_bundle) + "`";
}

// What to change so that an event file like this one is accepted.
std::string EventAdvice(const EventRejection& why, const Explanation& e) {
  const std::string database = e.database_folder ? *e.database_folder : "the device database";
  switch (why.check) {
    case EventCheck::kNoMatchingDevice:
      return "describe the device \"" + why.device_name + "\": wrap the program again with `" +
             (why.network ? "--network-device " : "--device ") + ShellQuoted(why.device_name) +
             "`, or add a device file to " + database + " whose Device dictionary has DeviceName \"" +
             why.device_name + "\"" + (why.network ? " and Network true" : "") +
             " and the driver as PLATEN";
    case EventCheck::kNoDeviceDatabase:
      return "add a device file to " + database + " (`pushscan-wrap --device NAME` writes one)";
    case EventCheck::kDriverNameTooLong:
      return "shorten the PLATEN of device \"" + why.device_name + "\" to at most " +
             std::to_string(kMaxDriverNameLength) + " bytes";
    case EventCheck::kUnreadable:
      return std::string("write event files as regular files of your own or root's, of at most ") +
             std::to_string(kEventFileReadPolicy.max_bytes / 1024) +
             " KiB, as `pushscan-event` does";
    case EventCheck::kPathTooLong:
      return "use an event folder whose path is shorter";
    default:
      return "write the event file with `pushscan-event` (or the button daemon's action script), "
             "which writes what the launcher reads";
  }
}

std::string FixOf(const Explanation& e) {
  if (e.action == Explanation::Action::kActivate && !e.route_usable) {
    return "nothing in this environment can show the running program (" + e.route_reason +
           "): run the launcher from the desktop session, or give it the session's DISPLAY or "
           "WAYLAND_DISPLAY and DBUS_SESSION_BUS_ADDRESS (the scanbd action script finds them "
           "with pushscan-session).";
  }
  if (e.action == Explanation::Action::kActivate && !e.route_fix.empty()) return e.route_fix;
  if (e.action == Explanation::Action::kEnd) {
    if (e.lookup_failure) {
      switch (*e.lookup_failure) {
        case InstanceLookupFailure::kNoBundle:
        case InstanceLookupFailure::kNoBundleURL:
        case InstanceLookupFailure::kBundleNotLocated:
          return "the launcher looked for the scanning application at " +
                 (e.child_bundle.empty() ? std::string("its Resources folder") : e.child_bundle) +
                 " and found none: " + WrapAdvice(e.child_bundle) + ".";
        case InstanceLookupFailure::kNoTemporaryFolder:
          return "give the launcher a private folder of yours: set XDG_RUNTIME_DIR to a folder "
                 "you own with mode 0700, or remove /tmp/runtime-" +
                 std::to_string(::geteuid()) + " if it is a link, not yours or open to others.";
        case InstanceLookupFailure::kNoInstanceFolder:
          return "remove whatever stands at " +
                 (e.instance_folder ? *e.instance_folder : std::string("the instance folder")) +
                 " so that the launcher can make its folder there.";
      }
    }
    return "reinstall the launcher bundle at a shorter path that it can find from its own "
           "executable.";
  }
  // A refused event: the press opens UI mode instead.
  if (e.mode == Mode::kUI) {
    for (const EventReport& event : e.events) {
      if (!event.reached || event.outcome != EventReport::Outcome::kRejected) continue;
      return "the press at " + event.path + " was refused (" + Describe(*event.why) +
             "), which is why this run opens UI mode: " + EventAdvice(*event.why, e) + ".";
    }
  }
  const PidReport& counted = e.mode == Mode::kPushScan ? e.push_scan : e.ui_mode;
  if (e.action == Explanation::Action::kStart && e.process_info &&
      counted.check != ProcessCheck::kNoId) {
    std::string text = "nothing to change: the recorded id " + std::to_string(counted.pid) +
                       " is stale (" + Describe(counted.check) +
                       "), so this press starts the program.";
    if (counted.check == ProcessCheck::kNoSuchProcess) {
      text += " The program it names has ended; if it ended right after its start, it may have "
              "handed the start to a copy of itself that was already running (simple-scan "
              "does), which the launcher cannot track: close the other copy, or start the "
              "program only through the button.";
    }
    return text;
  }
  return {};
}

}  // namespace

std::string ComparisonTally(const DeviceList& entries, const std::string& device_name,
                            bool network) {
  int counts[4] = {0, 0, 0, 0};
  int total = 0;
  for (const DeviceEntry& entry : entries) {
    const DeviceMatch match = CompareDevice(entry, device_name, network);
    ++counts[static_cast<int>(match)];
    ++total;
    if (match == DeviceMatch::kMatches) break;  // as the resolution stops there
  }
  std::ostringstream out;
  out << total << (total == 1 ? " entry" : " entries") << " compared";
  if (total == 0) return out.str();
  out << ": " << counts[static_cast<int>(DeviceMatch::kOtherNetworkFlag)]
      << " with the other network flag, "
      << counts[static_cast<int>(DeviceMatch::kOtherDeviceName)] << " with another DeviceName, "
      << counts[static_cast<int>(DeviceMatch::kNotFallbackName)]
      << " without DeviceName whose PLATEN is not the fallback name";
  return out.str();
}

Explanation Explain(Host& real, const PosixHostConfig& config, const SessionFacts& session) {
  DryRunHost dry(real);
  RunPlan plan = PlanRun(dry);
  Explanation e;
  e.mode = plan.mode();
  if (plan.mode() == Mode::kPushScan) e.request = plan.request.info;

  // The look-back: the names the run tries, then the older ones it would not reach, checked the
  // same way against the same device list.
  EventSearch& search = plan.events;
  e.database_read_by_launcher = search.devices.has_value();
  for (std::size_t i = 0; i < search.candidates.size(); ++i) {
    const bool reached = i < search.outcomes.size();
    const EventOutcome outcome = reached
                                     ? search.outcomes[i]
                                     : CheckPushScanEvent(dry, search.candidates[i], &search.devices);
    e.events.push_back(ReportOf(search.candidates[i], outcome, reached, search.devices));
  }
  const DeviceScan scan = search.devices ? *search.devices : ScanDeviceDatabase(dry);
  if (scan.problem) {
    e.database_problem = scan.problem;
  } else {
    e.database_folder = scan.folder;
  }
  e.devices = DeviceReports(scan);

  const InstanceFolder& instance = plan.instance;
  e.instance_folder_name = instance.name;
  e.lookup_failure = instance.failure;
  e.temporary_folder_would_be_created = instance.temporary_folder_missing;
  e.instance_folder_exists = instance.name && instance.exists();
  if (instance.name) {
    const TemporaryFolderLookup temporary = LookUpUserTemporaryFolder(config, false);
    if (!temporary.path.empty()) e.instance_folder = temporary.path + "/" + *instance.name;
  }
  if (!instance.failure) {
    // A folder that does not exist yet has no other run in it.
    e.turn_free = !instance.exists() || dry.LockFolder(instance.spec, 0).valid();
    e.process_info = plan.process_info;
    e.recorded = plan.recorded;
    e.ui_mode = CheckPid(dry, plan.process_info.uiModePid, plan.recorded);
    e.push_scan = CheckPid(dry, plan.process_info.pushScanPid, plan.recorded);
  }

  if (std::optional<std::string> resources = ResourcesFolderPath(dry, kBundlePathLimit)) {
    e.child_bundle = *resources + kChildAPPBundleSuffix;
    std::string not_wrapped;  // why the bundle is no wrapped one; nothing to tell
    if (const std::optional<pswrap::WrapSettings> settings =
            pswrap::ReadWrapSettings(dry, Url{e.child_bundle}, &not_wrapped)) {
      e.wrapped_program = settings->program;
      if (plan.action == RunPlan::Action::kStart) {
        const std::vector<std::string> launcher_args(plan.start.argv.begin() + 1,
                                                     plan.start.argv.end());
        e.wrapped_argv = pswrap::StartFor(dry, *settings, launcher_args).argv;
      }
    }
  }

  switch (plan.action) {
    case RunPlan::Action::kActivate: {
      e.action = Explanation::Action::kActivate;
      e.pid = plan.pid;
      // The desktop's route as the activation would choose it in this session, looked at
      // without bringing anything up.
      const std::vector<PlannedRoute> routes =
          PlanActivation(session, plan.pid, /*look_for_window=*/true,
                         DesktopHelperBeside(config.executable_path));
      const PlannedRoute first = FirstRoute(routes);
      e.route = RouteName(first.route);
      e.route_reason = first.why;
      e.route_usable = first.usable;
      for (const PlannedRoute& step : routes) {
        if (e.route_fix.empty()) e.route_fix = step.fix;
      }
      if (!first.window_why.empty()) e.route_reason += "; " + first.window_why;
      break;
    }
    case RunPlan::Action::kStart:
      e.action = Explanation::Action::kStart;
      e.argv = plan.start.argv;
      break;
    case RunPlan::Action::kEnd:
      e.action = Explanation::Action::kEnd;
      e.end_reason = instance.failure         ? Describe(*instance.failure)
                     : plan.start.failure     ? Describe(*plan.start.failure)
                                              : "the run ended before a start";
      break;
  }
  e.fix = FixOf(e);
  return e;
}

}  // namespace psl
