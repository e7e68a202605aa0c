// What pushscan-explain finds out about a run of the launcher, and its two renderings: plain
// words and one JSON document.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "instance/process_info.h"
#include "launcher/run_plan.h"
#include "platform/posix_host.h"
#include "desktop/session.h"
#include "pushscan/device_database.h"
#include "pushscan/push_scan_event.h"
#include "tools/wrap/arg_templates.h"

namespace psl {

struct EventReport {
  enum class Outcome { kMissing, kAccepted, kRejected };
  std::string path;
  Outcome outcome = Outcome::kMissing;
  std::optional<EventRejection> why;  // for kRejected
  std::string compared;               // for a device that matched nothing: how the entries did
  // False for a name older than the accepted one: the launcher stops before it, and the tool
  // looked at it only to tell.
  bool reached = false;
};

struct DeviceReport {
  std::string file;
  std::optional<DeviceEntry> entry;  // none: skipped for `skip`
  DeviceSkip skip;
};

// Whether one id of the process-info file names the running instance, and if not, why.
struct PidReport {
  std::int32_t pid = 0;
  ProcessCheck check = ProcessCheck::kNoId;
  bool running() const { return IsInstance(check); }
};

// A place of the user's temporary folder that the host's rule looked at and did not take.
struct RefusedFolderReport {
  RefusedTemporaryFolder folder;
  std::string owner_name;  // its owner in the user database; empty when unknown or not looked at
};

// What is wrong with the place, in a few words: "a folder of user mallory (uid 1001), not yours".
std::string DescribeRefusal(const RefusedFolderReport& refused);
// "$XDG_RUNTIME_DIR", "the session runtime folder" or "the fallback folder".
const char* PlaceName(RefusedTemporaryFolder::Place place);
// For the JSON document: "runtimeDir", "sessionFolder" or "fallback".
const char* PlaceCode(RefusedTemporaryFolder::Place place);
// A short code for the JSON document: "relative", "missing", "link", "notFolder", "otherOwner",
// "openToOthers" or "unreachable".
const char* FaultCode(RefusedTemporaryFolder::Fault fault);

struct Explanation {
  std::string bundle;  // the launcher bundle explained
  // The launcher's own plan of the run, made on a host that changes nothing: the mode and the
  // request, the instance folder and its path, the ids read and the one that counts, the action
  // and, for an end, its reason.
  RunPlan plan;
  // Where the launcher looks for the scanning application's bundle (empty: its own Resources
  // folder has no path).
  std::string child_bundle;
  // For a bundle made by pushscan-wrap: the program it runs and, for a start, the exact argument
  // vector that program is given after the templates.
  std::optional<std::string> wrapped_program;
  std::vector<std::string> wrapped_argv;
  std::string wrapped_version;  // the bundle's version, for a command that wraps it again
  // For a start of a wrapped bundle: the SANE device its arguments give the program.
  std::string wrapped_sane_device;
  // What the program is called in plain words: the wrapped program's file name, else "the
  // scanning application".
  std::string program_name = "the scanning application";
  std::vector<EventReport> events;  // the five names, newest first
  // A press explained with --last: the event file taken, and how far it lies behind the
  // launcher's look-back (0 when it is within it).
  std::string last_event;
  std::int64_t last_event_age_seconds = 0;

  bool database_read_by_launcher = false;
  std::optional<std::string> database_folder;
  std::optional<DatabaseProblem> database_problem;
  std::vector<DeviceReport> devices;  // every file of the folder, in listing order

  // The places of the user's temporary folder looked at before the one the run takes (all of
  // them, when it takes none), in the order of the host's rule.
  std::vector<RefusedFolderReport> temporary_refused;

  std::optional<bool> turn_free;  // whether no other run held the folder's turn
  // Both ids of the process-info file, once read (the instance folder was found); the one of
  // the mode is the plan's own judgement.
  PidReport ui_mode, push_scan;

  std::string route;         // for an activation: "x11", "sway", "kwin", "gnome" or "notification"
  std::string route_reason;  // why that route, and what it sees of the id's windows
  bool route_usable = true;  // false: not even a notification can reach the desktop
  std::string route_fix;     // what would let a window route act that cannot now, or ""
  // What the user is to know though that route acts (an older GNOME Shell extension runs until
  // a new login), or ""
  std::string route_caveat;
  // How that route tells it is done (the window active, the notification taken); false with why
  // it cannot tell where it cannot look (KWin).
  bool route_looks = true;
  std::string route_look;
  // For an activation: whether a notification can reach the desktop (the plan tells whether the
  // instance is open on another scanner than the pressed one).
  bool notification_usable = true;
  std::string notification_why;

  // The one step that would make the press do what its user wants, when something stands in
  // the way; empty otherwise.
  std::string fix;
  // Something worth knowing about the program that is no fix; empty otherwise.
  std::string note;
};

// Makes the launcher's own plan on a host that answers from `real` and changes nothing, then
// looks at what the run itself would not need: the event names older than the one it takes, the
// database when no event file gets as far as reading it, the id of the other mode, and whether
// another run holds the instance folder's turn. `config` is the real host's, for the path of the
// user's temporary folder.
// `session` is the desktop session the launcher would run in (SessionFactsFromEnvironment() for
// the tool's own): it decides the route an activation would take.
// With `at`, the look-back is the one of a run started at that second (a press explained after
// the fact); the rest is looked at as it is now.
Explanation Explain(Host& real, const PosixHostConfig& config, const SessionFacts& session,
                    const std::optional<DateTimeRec>& at = std::nullopt);

// The newest event file of the current user in the event folder (any name the launcher's
// look-back could take), or none.
std::optional<std::string> NewestEventFile(Host& host);

// How the entries of the list compare with a device name and network flag, counted, up to the
// first that matches.
std::string ComparisonTally(const DeviceList& entries, const std::string& device_name,
                            bool network);

// The verdict in one sentence.
std::string Verdict(const Explanation& e);

std::string RenderText(const Explanation& e);
std::string RenderJSON(const Explanation& e);

}  // namespace psl
