// The explanation in plain words and as one JSON document.
#include <cstdio>
#include <sstream>

#include "launcher/launch_sequence.h"
#include "desktop/desktop.h"
#include "tools/explain.h"

namespace psl {

// ---- Plain words ----

namespace {

// Control characters, and every byte above ASCII of a text that is no UTF-8, are shown as \xNN,
// so that a hostile name can neither drive the terminal nor garble the line.
std::string Shown(const std::string& bytes) {
  // Validity is judged once, for the whole text: with one stray byte anywhere in it, a correct "é"
  // elsewhere is shown as \xc3\xa9 too, while in valid UTF-8 it passes through unchanged.
  const bool utf8 = plist::DecodeUTF8Text(bytes).has_value();
  std::string out;
  for (const char ch : bytes) {
    // Where char is signed, a byte such as 0xE9 is negative: it would count as below 0x20 even in
    // valid UTF-8, and would print as ffffffe9 after sign extension.
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7F || (c >= 0x80 && !utf8)) {
      // An escape takes four characters and the terminating zero, so it fits. A backslash in the
      // input is copied as it is, which makes the result a text to read, not one to decode back.
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else {
      out += ch;
    }
  }
  return out;
}

// The spelling for the JSON document; the plain-words output writes "push-scan" and "UI" instead.
const char* ModeName(Mode mode) { return mode == Mode::kPushScan ? "pushscan" : "uimode"; }

// Empty for an event without a rejection. The result is raw, since the compared part can hold a
// device name: RenderText passes it through Shown(), RenderJSON through JSONString().
std::string EventReason(const EventReport& event) {
  if (!event.why) return {};
  std::string reason = Describe(*event.why);
  if (!event.compared.empty()) reason += " (" + event.compared + ")";
  return reason;
}

// These codes are values of the JSON document, so a reader may depend on their exact spelling.
// With no default in the outer switch, a compiler that checks enum switches can point out a check
// that has no code yet.
const char* CheckCode(const EventRejection& why) {
  switch (why.check) {
    case EventCheck::kPathTooLong: return "pathTooLong";
    // The read failure is looked at for this check alone. Four causes have a code of their own;
    // the others share "unreadable", and the reason text beside the code carries what Describe()
    // says.
    case EventCheck::kUnreadable:
      switch (why.read) {
        case FileReadFailure::kNotRegular: return "notRegularFile";
        case FileReadFailure::kNotOurs: return "notOurs";
        case FileReadFailure::kTooLarge: return "tooLarge";
        case FileReadFailure::kNotUTF8: return "notUTF8";
        default: return "unreadable";
      }
    case EventCheck::kNoDeviceDatabase: return "noDeviceDatabase";
    case EventCheck::kNotPropertyList: return "notPropertyList";
    case EventCheck::kRootNotDictionary: return "rootNotDictionary";
    case EventCheck::kFileID: return "FileID";
    case EventCheck::kDeviceName: return "DeviceName";
    case EventCheck::kNoMatchingDevice: return "noMatchingDevice";
    case EventCheck::kDriverNameTooLong: return "driverNameTooLong";
    case EventCheck::kEventData: return "EventData";
  }
  return "unknown";
}

// The three checks that mean "running" each get a sentence naming the rule that decided, because
// the rules rest on different evidence. For id 4242 the line starts with "uiModePid 4242: ".
std::string PidText(const char* slot, const PidReport& pid) {
  std::string text = std::string(slot) + " " + std::to_string(pid.pid) + ": ";
  // Which rule decided: the process's start against the file's time, or the program it runs.
  if (pid.check == ProcessCheck::kRunning) {
    return text + "names the running instance (it started before the file was last written)";
  }
  if (pid.check == ProcessCheck::kRecordedStart) {
    return text + "names the running instance (its start, in clock ticks since boot, and the "
                  "boot are the ones recorded beside the id; no clock is compared)";
  }
  // A negative check handled apart from the others, so that the line can say that the id now
  // belongs to a different process.
  if (pid.check == ProcessCheck::kNotRecordedStart) {
    return text + "names no running instance: the process that has the id did not start when "
                  "the one recorded beside the id did (the id was reused)";
  }
  if (pid.check == ProcessCheck::kRunsTheProgram) {
    return text + "names the running instance (it runs the scanning application's program, so "
                  "its start is not compared with the file's time)";
  }
  // Whatever was not handled above is told as not running. A new ProcessCheck that counts as an
  // instance needs its own branch before this line, or the text would contradict
  // PidReport::running().
  return text + "names no running instance: " + Describe(pid.check);
}

const char* CheckCode(ProcessCheck check) {
  switch (check) {
    case ProcessCheck::kRunning: return "running";
    case ProcessCheck::kRunsTheProgram: return "runsTheProgram";
    case ProcessCheck::kNoId: return "noId";
    case ProcessCheck::kNoSuchProcess: return "noSuchProcess";
    case ProcessCheck::kThread: return "thread";
    case ProcessCheck::kZombie: return "zombie";
    case ProcessCheck::kOtherUser: return "otherUser";
    case ProcessCheck::kStartedAfterWrite: return "startedAfterWrite";
    case ProcessCheck::kRecordedStart: return "recordedStart";
    case ProcessCheck::kNotRecordedStart: return "notRecordedStart";
  }
  return "unknown";
}

// Gives both the stored value and how it reads as a boolean, so that a value of another type can
// be followed. A missing key is told apart from one that reads as false.
std::string NetworkText(const DeviceEntry& entry) {
  if (!entry.Network) return "no Network";
  return "Network " + plist::ToJSON(*entry.Network) + " (" +
         (plist::BoolValue(*entry.Network) ? "true" : "false") + ")";
}

}  // namespace

// Both renderings use this sentence, so they cannot disagree on the outcome. It is built from the
// plan's action, with the route, turn and refusal details of the explanation added where they
// change what the user would see.
std::string Verdict(const Explanation& e) {
  const RunPlan& plan = e.plan;
  const std::string mode = plan.mode() == Mode::kPushScan ? "push-scan" : "UI";
  switch (plan.action) {
    case RunPlan::Action::kActivate: {
      const std::string instance =
          "the running " + mode + " instance (process " + std::to_string(plan.pid) + ")";
      // Empty unless the instance is open on another scanner than the pressed one; the branches
      // below test it for that. Reading open_device here relies on OnOtherScanner() being true
      // only when a device was recorded.
      const std::string other = plan.OnOtherScanner() ? "open on " + Shown(*plan.open_device) +
                                                            ", not on the pressed " +
                                                            Shown(plan.pressed_device)
                                                      : std::string();
      // Has to come before the choice of route: with no usable route, the sentences below would
      // promise a window or a notification that does not appear.
      if (!e.route_usable) {
        return "The launcher would find " + instance + (other.empty() ? "" : ", " + other + ",") +
               " but could neither bring it to the front nor show a notification here, and "
               "would start nothing: the press shows nothing.";
      }
      std::string text;
      // The route is kept as text, so it is compared with the name RouteName() gives. Here the
      // notification is the whole effect, and its message is either "already running" or the other
      // scanner's name.
      if (e.route == RouteName(ActivationRoute::kNotification)) {
        text = "The launcher would find " + instance + ", which no route can bring to the front " +
               "here, and show a notification that it is " +
               (other.empty() ? std::string("already running") : other);
      } else {
        text = "The launcher would bring " + instance + " to the front";
        if (!e.route_caveat.empty()) text += " (" + Shown(e.route_caveat) + ")";
        // On a window route the notification comes on top of raising the window, so the verdict
        // still holds without it; only the ending changes with notification_usable.
        if (!other.empty()) {
          text += "; it is " + other +
                  (e.notification_usable ? ", and a notification would say so"
                                         : ", and no notification can say so here");
        }
      }
      return text + "; it would start nothing.";
    }
    case RunPlan::Action::kStart: {
      std::string text = "The launcher would start a new " + mode + " instance";
      // Tested first because this wording covers both folders; the next branch speaks of the
      // instance folder alone.
      if (plan.instance.temporary_folder_missing) {
        text += ", after creating the user's temporary folder and the instance folder";
      } else if (!plan.instance.exists()) {
        text += ", after creating the instance folder";
      }
      // Integer division gives whole seconds: a wait of 1500000000 ns would be shown as 1 s.
      text += ", and wait up to " + std::to_string(kPostStartWaitNanoseconds / 1000000000) +
              " s for it to report";
      // An empty turn_free means that the turn was not determined, and then nothing is said about
      // another run. Only a known "held" adds the warning.
      if (e.turn_free && !*e.turn_free) {
        text += " (another run holds the instance folder's turn now; should that run's instance "
                "report first, the launcher would bring it to the front instead)";
      }
      return text + ".";
    }
    case RunPlan::Action::kEnd: {
      std::string text = "The launcher would end without starting anything: " + plan.EndReason();
      // What stands in the way of the temporary folder, in the one line a log keeps.
      if (plan.instance.failure == InstanceLookupFailure::kNoTemporaryFolder) {
        for (const RefusedFolderReport& refused : e.temporary_refused) {
          // Just the fallback folder goes into the sentence, to keep it to one line; RenderText
          // lists the other refused places under the instance folder.
          if (refused.folder.place != RefusedTemporaryFolder::Place::kFallback) continue;
          text += " (" + refused.folder.path + " is " + DescribeRefusal(refused) + ")";
        }
      }
      return text + ".";
    }
  }
  return {};
}

std::string RenderText(const Explanation& e) {
  const RunPlan& plan = e.plan;
  std::ostringstream out;
  out << "Launcher bundle: " << Shown(e.bundle) << "\n";
  if (!e.last_event.empty()) {
    out << "Last press: " << Shown(e.last_event);
    // The value is printed as the age of the press, and an age equal to the look-back already
    // counts as past it.
    if (e.last_event_age_seconds >= kLookBackSeconds) {
      out << " (" << e.last_event_age_seconds << " s ago, past the launcher's "
          << kLookBackSeconds << "-second look-back: a launcher started now would not take it; "
          << "explained as the run it started saw it, with the instances as they are now)";
    }
    out << "\n";
  }
  out << "\n";
  out << "Event files, newest first:\n";
  for (const EventReport& event : e.events) {
    out << "  " << Shown(event.path) << ": ";
    switch (event.outcome) {
      case EventReport::Outcome::kMissing: out << "missing"; break;
      case EventReport::Outcome::kAccepted: out << "accepted"; break;
      case EventReport::Outcome::kRejected: out << "rejected: " << Shown(EventReason(event)); break;
    }
    if (!event.reached) out << " (not reached: the launcher takes the newer file)";
    out << "\n";
  }
  out << "\nMode: " << (plan.mode() == Mode::kPushScan ? "push-scan" : "UI") << "\n";
  // The request is shown for a push-scan run only; a UI run has no event behind it, and the JSON
  // document writes null there.
  if (plan.mode() == Mode::kPushScan) {
    const PushScanInfo& request = plan.request.info;
    out << "Request: driver \"" << Shown(request.driverName) << "\", scan type "
        << request.scanType << ", event type " << request.eventType << ", ADF type "
        << request.adfType << ", event file " << Shown(request.eventFilePath) << "\n";
  }

  out << "\nDevice database: ";
  // A folder takes precedence: the problem is printed only when there is no folder to name.
  if (e.database_folder) {
    out << Shown(*e.database_folder);
  } else if (e.database_problem) {
    out << "none: " << Describe(*e.database_problem);
  }
  out << (e.database_read_by_launcher ? "\n"
                                      : " (not read by the launcher in this run: no event "
                                        "file got that far)\n");
  for (const DeviceReport& device : e.devices) {
    // The folder is on the line above; each file by its name.
    const std::size_t slash = device.file.find_last_of('/');
    // The +1 drops the slash itself: "/db/a.plist" is shown as "a.plist", and a name without a
    // slash is shown whole. The JSON document keeps the full path.
    out << "  " << Shown(device.file.substr(slash == std::string::npos ? 0 : slash + 1)) << ": ";
    if (device.entry) {
      out << "entry: PLATEN \"" << Shown(device.entry->TwainDSName) << "\"";
      if (device.entry->DeviceName) out << ", DeviceName \"" << Shown(*device.entry->DeviceName) << "\"";
      out << ", " << Shown(NetworkText(*device.entry)) << "\n";
    } else {
      out << "skipped: " << Describe(device.skip) << "\n";
    }
  }
  // Tells an empty database folder from one that was not found, for which the line above has
  // already given the problem.
  if (e.database_folder && e.devices.empty()) out << "  (no files)\n";

  const InstanceFolder& instance = plan.instance;
  out << "\nInstance folder: ";
  // Falls back in steps: the full path, then the bare folder name when there is no temporary
  // folder to put it in, then "unknown".
  if (plan.instance_path) {
    out << Shown(*plan.instance_path);
  } else if (instance.name) {
    out << Shown(*instance.name) << " (no user temporary folder)";
  } else {
    out << "unknown";
  }
  if (instance.name) {
    // After a failed lookup neither remark is printed: whether the folder exists is not known
    // then, and the failure has its own line below.
    if (instance.exists()) {
      out << " (exists)";
    } else if (!instance.failure) {
      out << " (missing: the launcher would create it"
          << (instance.temporary_folder_missing ? ", and the user's temporary folder" : "")
          << ")";
    }
  }
  out << "\n";
  if (instance.failure) out << "  lookup fails: " << Describe(*instance.failure) << "\n";
  for (const RefusedFolderReport& refused : e.temporary_refused) {
    out << "  not taken as the user's temporary folder: " << PlaceName(refused.folder.place)
        << " " << Shown(refused.folder.path) << ": " << Shown(DescribeRefusal(refused)) << "\n";
  }
  // Without an instance folder the ids were not read, and both reports still hold their initial
  // values. Printing them would make id 0 look like something found in the file.
  if (!instance.failure) {
    out << "  process info: " << (plan.recorded ? "present" : "missing (both ids count as 0)")
        << "\n";
    out << "  " << PidText("uiModePid", e.ui_mode) << "\n";
    out << "  " << PidText("pushScanPid", e.push_scan) << "\n";
  }
  if (e.turn_free && !*e.turn_free) {
    // Dividing by 1000.0 keeps the fraction: 2500 ms would be shown as 2.5 s.
    out << "  another run of the launcher holds this folder's turn now: a run started now waits\n"
           "  for it (at most "
        << kTurnWaitMilliseconds / 1000.0
        << " s), and then finds whatever that run's instance recorded\n";
  }

  out << "\nAction: ";
  switch (plan.action) {
    case RunPlan::Action::kActivate:
      out << "activate process " << plan.pid << " through " << e.route << " ("
          << Shown(e.route_reason) << ")\n";
      // The meaning of route_look depends on route_looks: either the sign that the route has
      // worked, after which no other is tried, or why that sign cannot be had.
      if (!e.route_look.empty()) {
        out << (e.route_looks ? "  done when " : "  it cannot look whether it is done: ")
            << Shown(e.route_look) << (e.route_looks ? "; else the next route\n" : "\n");
      }
      if (!plan.pressed_device.empty()) {
        out << "  pressed: " << Shown(plan.pressed_device) << "; the instance was started ";
        // Three cases are kept apart: no device recorded, started without one, and started on a
        // named one. The first test must stay first, as the others read the optional's value.
        if (!plan.open_device) {
          out << "without recording its device\n";
        } else if (plan.open_device->empty()) {
          out << "without a device\n";
        } else {
          out << "on " << Shown(*plan.open_device) << "\n";
        }
      }
      break;
    case RunPlan::Action::kStart:
      out << "start";
      // The arguments are joined by spaces without quotes, so "a b" looks like two arguments here.
      // The argv list of the JSON document keeps them separate.
      for (const std::string& arg : plan.start.argv) out << " " << Shown(arg);
      out << "\n";
      if (!e.wrapped_argv.empty()) {
        out << "  the bundle's wrapper then runs";
        for (const std::string& arg : e.wrapped_argv) out << " " << Shown(arg);
        out << "\n";
      }
      break;
    case RunPlan::Action::kEnd: out << "end: " << plan.EndReason() << "\n"; break;
  }
  if (e.wrapped_program) {
    out << "Scanning program: " << Shown(*e.wrapped_program) << " (wrapped by pushscan-wrap)\n";
  }
  out << "Verdict: " << Verdict(e) << "\n";
  if (!e.fix.empty()) out << "To fix: " << Shown(e.fix) << "\n";
  if (!e.note.empty()) out << "Note: " << Shown(e.note) << "\n";
  return out.str();
}

// ---- JSON ----

std::string RenderJSON(const Explanation& e) {
  using plist::JSONString;
  const RunPlan& plan = e.plan;
  // Paths and names go to JSONString() directly and not through Shown(), whose escapes are meant
  // for a terminal and would change the value that a program reads.
  std::ostringstream out;
  out << "{\n  \"bundle\": " << JSONString(e.bundle) << ",\n";
  out << "  \"mode\": \"" << ModeName(plan.mode()) << "\",\n";
  out << "  \"events\": [";
  for (std::size_t i = 0; i < e.events.size(); ++i) {
    const EventReport& event = e.events[i];
    // The quote opened after "outcome" is left open on purpose: each case below writes its word
    // and closes it. A new case has to do the same, or the document is broken.
    out << (i ? "," : "") << "\n    {\"path\": " << JSONString(event.path) << ", \"outcome\": \"";
    switch (event.outcome) {
      case EventReport::Outcome::kMissing: out << "missing\""; break;
      case EventReport::Outcome::kAccepted: out << "accepted\""; break;
      case EventReport::Outcome::kRejected:
        // Reading the rejection without a test relies on kRejected events having `why` set;
        // whoever fills the report must keep to that.
        out << "rejected\", \"check\": \"" << CheckCode(*event.why)
            << "\", \"reason\": " << JSONString(EventReason(event));
        break;
    }
    out << ", \"reached\": " << (event.reached ? "true" : "false") << "}";
  }
  out << "\n  ],\n  \"lastEvent\": " << (e.last_event.empty() ? "null" : JSONString(e.last_event))
      << ",\n  \"pressedDevice\": "
      << (plan.pressed_device.empty() ? "null" : JSONString(plan.pressed_device))
      << ",\n  \"request\": ";
  if (plan.mode() == Mode::kPushScan) {
    const PushScanInfo& request = plan.request.info;
    out << "{\"driver\": " << JSONString(request.driverName)
        << ", \"scanType\": " << request.scanType << ", \"eventType\": " << request.eventType
        << ", \"adfType\": " << request.adfType
        << ", \"eventFile\": " << JSONString(request.eventFilePath) << "}";
  } else {
    out << "null";
  }
  out << ",\n  \"database\": {\"folder\": "
      << (e.database_folder ? JSONString(*e.database_folder) : "null")
      << ", \"problem\": "
      << (e.database_problem ? JSONString(Describe(*e.database_problem)) : "null")
      << ", \"readByLauncher\": " << (e.database_read_by_launcher ? "true" : "false") << "},\n";
  out << "  \"devices\": [";
  for (std::size_t i = 0; i < e.devices.size(); ++i) {
    const DeviceReport& device = e.devices[i];
    out << (i ? "," : "") << "\n    {\"file\": " << JSONString(device.file);
    if (device.entry) {
      // Two keys differ only in case: "Network" is the stored value, or null when the key is
      // absent, and "network" is its boolean reading, false when absent. A reader must compare
      // keys case-sensitively.
      out << ", \"outcome\": \"entry\", \"driver\": " << JSONString(device.entry->TwainDSName)
          << ", \"DeviceName\": "
          << (device.entry->DeviceName ? JSONString(*device.entry->DeviceName) : "null")
          << ", \"Network\": " << (device.entry->Network ? plist::ToJSON(*device.entry->Network) : "null")
          << ", \"network\": "
          << (device.entry->Network && plist::BoolValue(*device.entry->Network) ? "true" : "false");
    } else {
      out << ", \"outcome\": \"skipped\", \"reason\": " << JSONString(Describe(device.skip));
    }
    out << "}";
  }
  const InstanceFolder& instance = plan.instance;
  // "folder" can be a bare name instead of a path, when the name is known but there is no
  // temporary folder.
  out << "\n  ],\n  \"instance\": {\"folder\": "
      << (plan.instance_path ? JSONString(*plan.instance_path)
                             : instance.name ? JSONString(*instance.name) : "null")
      << ", \"exists\": " << (instance.exists() ? "true" : "false")
      << ", \"lookupFailure\": "
      << (instance.failure ? JSONString(Describe(*instance.failure)) : "null");
  out << ", \"temporaryFolderRefused\": [";
  for (std::size_t i = 0; i < e.temporary_refused.size(); ++i) {
    const RefusedFolderReport& refused = e.temporary_refused[i];
    const RefusedTemporaryFolder& folder = refused.folder;
    out << (i ? ", " : "") << "{\"place\": \"" << PlaceCode(folder.place) << "\""
        << ", \"path\": " << JSONString(folder.path) << ", \"fault\": \""
        << FaultCode(folder.fault) << "\", \"reason\": " << JSONString(DescribeRefusal(refused));
    // Without owner data these three keys are left out, not set to null; a null ownerName means
    // that the id is known but no name was found for it.
    if (folder.HasOwner()) {
      char mode[8];
      // The mask drops the file type bits: 040755 becomes "0755". At most four octal digits
      // remain, so the buffer suffices. It is written as a string because a JSON number may not
      // start with a zero.
      std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(folder.mode & 07777));
      out << ", \"owner\": " << folder.owner << ", \"ownerName\": "
          << (refused.owner_name.empty() ? "null" : JSONString(refused.owner_name))
          << ", \"mode\": \"" << mode << "\"";
    }
    out << "}";
  }
  out << "]";
  // Derives several keys from one: "uiModePid" also gives "uiModePidRunning" and "uiModePidCheck",
  // and "uiModePidReason" when it is not running. Each starts with a comma, so something must
  // precede them in the object.
  const auto pid = [&](const char* key, const PidReport& report) {
    out << ", \"" << key << "\": " << report.pid << ", \"" << key
        << "Running\": " << (report.running() ? "true" : "false") << ", \"" << key
        << "Check\": \"" << CheckCode(report.check) << "\"";
    if (!report.running()) {
      out << ", \"" << key << "Reason\": " << JSONString(Describe(report.check));
    }
  };
  // Three values: null says that the turn was not determined, which is not the same as false, held
  // by another run.
  out << ", \"turnFree\": "
      << (e.turn_free ? (*e.turn_free ? "true" : "false") : "null");
  if (!instance.failure) {
    pid("uiModePid", e.ui_mode);
    pid("pushScanPid", e.push_scan);
  } else {
    // After a failed lookup both ids are null and their derived keys are absent, so a reader
    // cannot take the initial 0 for a recorded id.
    out << ", \"uiModePid\": null, \"pushScanPid\": null";
  }
  out << "},\n  \"action\": ";
  switch (plan.action) {
    case RunPlan::Action::kActivate:
      // "openDevice" keeps the cases apart: null when no device was recorded, an empty string when
      // the instance was started without one.
      out << "{\"kind\": \"activate\", \"pid\": " << plan.pid
          << ", \"route\": " << JSONString(e.route)
          << ", \"routeReason\": " << JSONString(e.route_reason)
          << ", \"routeUsable\": " << (e.route_usable ? "true" : "false")
          << ", \"routeLooks\": " << (e.route_looks ? "true" : "false")
          << ", \"routeLook\": " << JSONString(e.route_look)
          << ", \"openDevice\": " << (plan.open_device ? JSONString(*plan.open_device) : "null")
          << ", \"otherScanner\": " << (plan.OnOtherScanner() ? "true" : "false")
          << ", \"notificationUsable\": " << (e.notification_usable ? "true" : "false") << "}";
      break;
    case RunPlan::Action::kStart:
      out << "{\"kind\": \"start\", \"argv\": [";
      for (std::size_t i = 0; i < plan.start.argv.size(); ++i) {
        out << (i ? ", " : "") << JSONString(plan.start.argv[i]);
      }
      out << "], \"wrapped\": ";
      if (e.wrapped_argv.empty()) {
        out << "null";
      } else {
        // Reading wrapped_program relies on it being set whenever wrapped_argv has entries, which
        // Explain() has to ensure.
        out << "{\"program\": " << JSONString(*e.wrapped_program) << ", \"argv\": [";
        for (std::size_t i = 0; i < e.wrapped_argv.size(); ++i) {
          out << (i ? ", " : "") << JSONString(e.wrapped_argv[i]);
        }
        out << "]}";
      }
      out << "}";
      break;
    case RunPlan::Action::kEnd:
      out << "{\"kind\": \"end\", \"reason\": " << JSONString(plan.EndReason()) << "}";
      break;
  }
  // The sentence RenderText prints, with the device names in it already escaped by Shown(); the
  // raw names are under "pressedDevice" and "openDevice".
  out << ",\n  \"verdict\": " << JSONString(Verdict(e))
      << ",\n  \"fix\": " << (e.fix.empty() ? "null" : JSONString(e.fix))
      << ",\n  \"note\": " << (e.note.empty() ? "null" : JSONString(e.note)) << "\n}\n";
  return out.str();
}

}  // namespace psl
