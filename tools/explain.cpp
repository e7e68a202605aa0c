// The explanation is the launcher's own plan, made on a DryRunHost, with what the plan leaves
// out looked at through the same checks.
#include "tools/explain.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <sstream>

#include "desktop/desktop.h"
#include "platform/os.h"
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

// The id of one slot with the launcher's own check: the plan's for the slot that counts, the
// same check against the same record of starts for the other.
PidReport SlotReport(Host& host, const RunPlan& plan, Mode slot) {
  PidReport report;
  if (slot == plan.mode()) {
    report.pid = plan.pid;
    report.check = plan.check;
  } else {
    report.pid = GetInstancePid(plan.process_info, slot);
    // The plan reads the record of starts only when its own slot holds an id.
    const ProcessIdentities identities =
        plan.pid != 0 || !plan.instance.exists() ? plan.identities
                                                 : ReadProcessIdentities(host, plan.instance.spec);
    report.check = CheckInstanceProcess(host, report.pid, plan.recorded, identities);
  }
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

// How the wrapped bundle would be made again with the profile of its program: its own
// database is read before the old bundle is replaced.
std::string WrapAgainAdvice(const Explanation& e) {
  std::string bundle = e.child_bundle;
  if (const std::optional<std::string> resolved = os::ResolvedPath(e.child_bundle)) {
    bundle = *resolved;
  }
  const std::string dest = bundle.substr(0, bundle.find_last_of('/'));
  std::string command = "pushscan-wrap --replace";
  if (pswrap::FindProfile(e.program_name) != nullptr) {
    command += " --profile " + e.program_name;
  } else {
    command += " --push-arg '{sane-device}'";
  }
  if (!e.wrapped_version.empty() && e.wrapped_version != "1.0") {
    command += " --version " + ShellQuoted(e.wrapped_version);
  }
  if (e.database_folder) command += " --database " + ShellQuoted(*e.database_folder);
  command += " --exec " + ShellQuoted(*e.wrapped_program) + " " + ShellQuoted(dest);
  return command;
}

// "user mallory (uid 1001)", or the number alone for an owner the user database does not name.
std::string OwnerText(const RefusedFolderReport& refused) {
  const std::string uid = "uid " + std::to_string(refused.folder.owner);
  return refused.owner_name.empty() ? uid : "user " + refused.owner_name + " (" + uid + ")";
}

// What to do when the fallback folder, the last place of the rule, is refused: whoever made it,
// and whether the user can take it away himself.
std::string TemporaryFolderFix(const Explanation& e, const PosixHostConfig& config) {
  using Fault = RefusedTemporaryFolder::Fault;
  const RefusedFolderReport* fallback = nullptr;
  for (const RefusedFolderReport& refused : e.temporary_refused) {
    if (refused.folder.place == RefusedTemporaryFolder::Place::kFallback) fallback = &refused;
  }
  const std::string session =
      config.user_runtime_root + "/" + std::to_string(::geteuid());
  const std::string instead =
      "Until then the launcher starts nothing for you (it never uses a folder that someone else "
      "could have made or can enter); it does without this one when it is started with "
      "XDG_RUNTIME_DIR naming a folder you own with mode 0700, or when " + session +
      " exists (the system makes it for a user who is logged in, where systemd-logind runs).";
  if (fallback == nullptr) {
    return "give the launcher a private folder of yours: set XDG_RUNTIME_DIR to a folder you own "
           "with mode 0700.";
  }
  const RefusedTemporaryFolder& folder = fallback->folder;
  const std::string path = ShellQuoted(folder.path);
  switch (folder.fault) {
    case Fault::kLink:
    case Fault::kNotFolder:
    case Fault::kOtherOwner:
      if (folder.owner != ::geteuid()) {
        // In a sticky folder such as /tmp, nobody else may remove or rename another's entry.
        struct stat parent {};
        const bool sticky = ::stat(config.temp_root.c_str(), &parent) == 0 &&
                            (parent.st_mode & S_ISVTX) != 0;
        return folder.path + " stands in the way: it is " + DescribeRefusal(*fallback) + ". " +
               (sticky ? "Only its owner or an administrator can remove it from " +
                             config.temp_root + ": ask"
                       : std::string("Remove it, or ask")) +
               " an administrator to find out why " + OwnerText(*fallback) +
               " made it, and to remove it (`sudo rm -r " + path + "`). " + instead;
      }
      return folder.path + " stands in the way: it is " + DescribeRefusal(*fallback) +
             ", where the launcher makes its own private folder. Remove it (`rm " + path +
             "`); the next press makes the folder with mode 0700.";
    case Fault::kOpenToOthers:
      return folder.path + " is " + DescribeRefusal(*fallback) + ", so others may have put "
             "things in it: remove it (`rm -r " + path + "`); the next press makes it anew "
             "with mode 0700.";
    case Fault::kUnreachable:
    case Fault::kMissing:
    case Fault::kRelative:
      break;
  }
  return "the launcher can neither look at nor make " + folder.path + " (" +
         DescribeRefusal(*fallback) + "): make sure " + config.temp_root +
         " exists and that you may make a folder in it, or start the launcher with "
         "XDG_RUNTIME_DIR naming a folder you own with mode 0700.";
}

// The one step that would make the press do what its user wants, when something stands in the
// way; empty when nothing does.
std::string FixOf(const Explanation& e, const PosixHostConfig& config) {
  const RunPlan& plan = e.plan;
  const std::string& program = e.program_name;
  if (plan.action == RunPlan::Action::kActivate) {
    std::string text;
    if (plan.OnOtherScanner()) {
      text = program + " is open on " + *plan.open_device + ", not on the pressed " +
             plan.pressed_device + ", and takes no other scanner while it runs: close it, then " +
             "press the button again.";
      if (!e.notification_usable) {
        text += " No notification can tell the user so in this environment (" +
                e.notification_why + "): run the launcher with the session's "
                "DBUS_SESSION_BUS_ADDRESS (the scanbd action script finds it with "
                "pushscan-session).";
      }
    }
    if (!e.route_usable) {
      if (!text.empty()) text += " ";
      text += "Nothing in this environment can show " + program + " (" +
              e.route_reason + "): run the launcher from the desktop session, or give it the "
              "session's DISPLAY or WAYLAND_DISPLAY and DBUS_SESSION_BUS_ADDRESS (the scanbd "
              "action script finds them with pushscan-session).";
    } else if (!e.route_fix.empty()) {
      // A window route that cannot act, e.g. GNOME's without its extension.
      std::string fix = e.route_fix;
      if (!text.empty()) {
        fix[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(fix[0])));
        text += " ";
      }
      text += fix;
    }
    return text;
  }
  if (plan.action == RunPlan::Action::kEnd) {
    if (plan.instance.failure) {
      switch (*plan.instance.failure) {
        case InstanceLookupFailure::kNoBundle:
        case InstanceLookupFailure::kNoBundleURL:
        case InstanceLookupFailure::kBundleNotLocated:
          return "the launcher looked for the scanning application at " +
                 (e.child_bundle.empty() ? std::string("its Resources folder") : e.child_bundle) +
                 " and found none: " + WrapAdvice(e.child_bundle) + ".";
        case InstanceLookupFailure::kNoTemporaryFolder:
          return TemporaryFolderFix(e, config);
        case InstanceLookupFailure::kNoInstanceFolder:
          return "remove whatever stands at " +
                 (plan.instance_path ? *plan.instance_path : std::string("the instance folder")) +
                 " so that the launcher can make its folder there.";
      }
    }
    return "reinstall the launcher bundle at a shorter path that it can find from its own "
           "executable.";
  }
  // A refused event: the press opens UI mode instead.
  if (plan.mode() == Mode::kUI) {
    for (const EventReport& event : e.events) {
      if (!event.reached || event.outcome != EventReport::Outcome::kRejected) continue;
      return "the press at " + event.path + " was refused (" + Describe(*event.why) +
             "), which is why this run opens UI mode: " + EventAdvice(*event.why, e) + ".";
    }
  }
  // A press on a scanner whose device the wrapped program is not given: it opens on whatever
  // device it picks itself.
  if (plan.action == RunPlan::Action::kStart && plan.mode() == Mode::kPushScan &&
      e.wrapped_program && !plan.pressed_device.empty() && e.wrapped_sane_device.empty()) {
    return "the press came from " + plan.pressed_device + ", but " + program +
           " is given no device (the bundle's arguments name none), so it opens without the "
           "pressed scanner: wrap it again with its device argument, e.g. `" + WrapAgainAdvice(e) +
           "`.";
  }
  return {};
}

// A note on a program that hands a new start to a copy of itself that already runs, where a
// stale id makes the press start it: the launcher cannot follow the hand-over.
std::string NoteOf(const Explanation& e) {
  // The id that counts, as the plan judged it.
  if (e.plan.action != RunPlan::Action::kStart || e.plan.check != ProcessCheck::kNoSuchProcess ||
      e.program_name != "simple-scan") {
    return {};
  }
  return "simple-scan hands a new start to a copy of itself that already runs and ends; a copy "
         "started otherwise than through the button is not known to the launcher, which then "
         "finds no running instance on each press.";
}

}  // namespace

const char* PlaceName(RefusedTemporaryFolder::Place place) {
  switch (place) {
    case RefusedTemporaryFolder::Place::kRuntimeDir: return "$XDG_RUNTIME_DIR";
    case RefusedTemporaryFolder::Place::kSessionFolder: return "the session runtime folder";
    case RefusedTemporaryFolder::Place::kFallback: return "the fallback folder";
  }
  return "unknown";
}

const char* PlaceCode(RefusedTemporaryFolder::Place place) {
  switch (place) {
    case RefusedTemporaryFolder::Place::kRuntimeDir: return "runtimeDir";
    case RefusedTemporaryFolder::Place::kSessionFolder: return "sessionFolder";
    case RefusedTemporaryFolder::Place::kFallback: return "fallback";
  }
  return "unknown";
}

const char* FaultCode(RefusedTemporaryFolder::Fault fault) {
  using Fault = RefusedTemporaryFolder::Fault;
  switch (fault) {
    case Fault::kRelative: return "relative";
    case Fault::kMissing: return "missing";
    case Fault::kLink: return "link";
    case Fault::kNotFolder: return "notFolder";
    case Fault::kOtherOwner: return "otherOwner";
    case Fault::kOpenToOthers: return "openToOthers";
    case Fault::kUnreachable: return "unreachable";
  }
  return "unknown";
}

std::string DescribeRefusal(const RefusedFolderReport& refused) {
  using Fault = RefusedTemporaryFolder::Fault;
  const RefusedTemporaryFolder& folder = refused.folder;
  const bool ours = folder.owner == ::geteuid();
  const std::string whose = ours ? "of yours" : "of " + OwnerText(refused);
  char mode[8];
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(folder.mode & 07777));
  switch (folder.fault) {
    case Fault::kRelative: return "not an absolute path";
    case Fault::kMissing: return "missing";
    case Fault::kLink: return "a symbolic link " + whose + ", not a folder";
    case Fault::kNotFolder: {
      const char* kind = S_ISREG(folder.mode)    ? "a file "
                         : S_ISFIFO(folder.mode) ? "a FIFO "
                         : S_ISSOCK(folder.mode) ? "a socket "
                                                 : "a special file ";
      return "not a folder but " + std::string(kind) + whose;
    }
    case Fault::kOtherOwner: return "a folder of " + OwnerText(refused) + ", not yours";
    case Fault::kOpenToOthers:
      return std::string("your folder, but open to its group or others (mode ") + mode + ")";
    case Fault::kUnreachable:
      return std::string("cannot be looked at or made: ") + std::strerror(folder.error);
  }
  return "unknown";
}

std::optional<std::string> NewestEventFile(Host& host) {
  const std::string& folder = host.EventFolder();
  const std::optional<std::vector<std::string>> names = host.scandir(folder);
  if (!names) return std::nullopt;
  // The names sort by their stamp; the newest that the launcher would read (a regular file of
  // the user's or root's) is the user's last press.
  for (auto name = names->rbegin(); name != names->rend(); ++name) {
    DateTimeRec stamp;
    if (!EventFileStamp(*name, &stamp)) continue;
    const std::string path = folder + "/" + *name;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (st.st_uid != ::geteuid() && st.st_uid != 0) continue;
    return path;
  }
  return std::nullopt;
}

std::string ComparisonTally(const DeviceList& entries, const std::string& device_name,
                            bool network) {
  // Compared as the resolution compares them.
  std::vector<DeviceMatch> compared;
  FirstMatchingDevice(entries, device_name, network, &compared);
  int counts[4] = {0, 0, 0, 0};
  for (const DeviceMatch match : compared) ++counts[static_cast<int>(match)];
  const std::size_t total = compared.size();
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

Explanation Explain(Host& real, const PosixHostConfig& config, const SessionFacts& session,
                    const std::optional<DateTimeRec>& at) {
  DryRunHost dry(real);
  if (at) dry.SetTime(*at);
  Explanation e;
  e.plan = PlanRun(dry);
  const RunPlan& plan = e.plan;

  // The look-back: the names the run tries, then the older ones it would not reach, checked the
  // same way against the same device list (read here where the run did not; the plan stays as
  // the run made it).
  const EventSearch& search = plan.events;
  DeviceListCache devices = search.devices;
  e.database_read_by_launcher = search.devices.has_value();
  for (std::size_t i = 0; i < search.candidates.size(); ++i) {
    const bool reached = i < search.outcomes.size();
    const EventOutcome outcome =
        reached ? search.outcomes[i] : CheckPushScanEvent(dry, search.candidates[i], &devices);
    e.events.push_back(ReportOf(search.candidates[i], outcome, reached, devices));
  }
  const DeviceScan scan = devices ? *devices : GetDeviceEntries(dry);
  if (scan.problem) {
    e.database_problem = scan.problem;
  } else {
    e.database_folder = scan.folder;
  }
  e.devices = DeviceReports(scan);

  // The places the host's rule did not take, as the plan's lookup found them.
  TemporaryFolderLookup lookup = LookUpUserTemporaryFolder(config, false);
  for (RefusedTemporaryFolder& folder : lookup.refused) {
    RefusedFolderReport report{std::move(folder), {}};
    if (report.folder.HasOwner()) {
      if (const struct passwd* pw = ::getpwuid(report.folder.owner)) {
        if (pw->pw_name != nullptr) report.owner_name = pw->pw_name;
      }
    }
    e.temporary_refused.push_back(std::move(report));
  }

  const InstanceFolder& instance = plan.instance;
  if (!instance.failure) {
    // A folder that does not exist yet has no other run in it.
    e.turn_free = !instance.exists() || dry.LockFolder(instance.spec, 0).valid();
    e.ui_mode = SlotReport(dry, plan, Mode::kUI);
    e.push_scan = SlotReport(dry, plan, Mode::kPushScan);
  }

  if (std::optional<std::string> resources = ResourcesFolderPath(dry, kBundlePathLimit)) {
    e.child_bundle = *resources + kChildAPPBundleSuffix;
    std::string not_wrapped;  // why the bundle is no wrapped one; nothing to tell
    if (const std::optional<pswrap::WrapSettings> settings =
            pswrap::ReadWrapSettings(dry, Url{e.child_bundle}, &not_wrapped)) {
      e.wrapped_program = settings->program;
      e.program_name = settings->program.substr(settings->program.find_last_of('/') + 1);
      if (plan.action == RunPlan::Action::kStart) {
        const std::vector<std::string> launcher_args(plan.start.argv.begin() + 1,
                                                     plan.start.argv.end());
        pswrap::WrappedStart start = pswrap::StartFor(dry, *settings, launcher_args);
        e.wrapped_argv = std::move(start.argv);
        e.wrapped_sane_device = start.sane_device;
      }
      if (BundleRef child = dry.CFBundleCreate(Url{e.child_bundle})) {
        const plist::Value* version =
            dry.CFBundleGetValueForInfoDictionaryKey(*child, "CFBundleShortVersionString");
        if (version != nullptr && version->AsString() != nullptr) {
          e.wrapped_version = *version->AsString();
        }
      }
    }
  }

  if (plan.action == RunPlan::Action::kActivate) {
    // The desktop's route as the activation would choose it in this session, looked at without
    // bringing anything up.
    const std::vector<PlannedRoute> routes =
        PlanActivation(session, plan.pid, /*look_for_window=*/true,
                       DesktopHelperBeside(config.executable_path));
    const PlannedRoute first = FirstRoute(routes);
    e.route = RouteName(first.route);
    e.route_reason = first.why;
    e.route_usable = first.usable;
    e.route_looks = first.looks;
    e.route_caveat = first.caveat;
    e.route_look = first.look;
    for (const PlannedRoute& step : routes) {
      if (e.route_fix.empty()) e.route_fix = step.fix;
    }
    if (!first.window_why.empty()) e.route_reason += "; " + first.window_why;
    for (const PlannedRoute& route : routes) {
      if (route.route != ActivationRoute::kNotification) continue;
      e.notification_usable = route.usable;
      e.notification_why = route.why;
    }
  }
  e.fix = FixOf(e, config);
  e.note = NoteOf(e);
  return e;
}

}  // namespace psl
