#include "listen/listener.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <systemd/sd-login.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/bounded_child.h"
#include "platform/io.h"
#include "press/press.h"
#include "press/verdict.h"

namespace psl::listen {
namespace {

constexpr std::uint64_t kCallTimeoutUsec = 2000000;  // any one call to the bus driver
constexpr std::int64_t kFirstRetryNs = 100000000;
constexpr std::uint64_t kVerdictUsec = 5000000;  // the longest the plan of a press may take
constexpr std::size_t kMaxVerdictBytes = 2000;

// The state the launcher starts in.
ChildSetup LauncherSetup() {
  ChildSetup setup;
  // A session of its own: the scanning program it starts outlives a stop of this listener.
  setup.grouping = ChildSetup::Grouping::kOwnSession;
  setup.input_from_null = true;
  return setup;
}

struct FreeString {
  void operator()(char* p) const { std::free(p); }
};
using OwnedString = std::unique_ptr<char, FreeString>;

struct FreeStrv {
  void operator()(char** v) const {
    if (v == nullptr) return;
    for (char** p = v; *p != nullptr; ++p) std::free(*p);
    std::free(v);
  }
};
using OwnedStrv = std::unique_ptr<char*, FreeStrv>;

bool IsGraphical(const char* session) {
  char* type = nullptr;
  if (sd_session_get_type(session, &type) < 0) return false;
  OwnedString owned(type);
  return std::strcmp(type, "x11") == 0 || std::strcmp(type, "wayland") == 0 ||
         std::strcmp(type, "mir") == 0;
}

// Active, and the one its seat shows (a session without a seat is never in front of anyone).
bool InFront(const char* session) {
  if (sd_session_is_active(session) <= 0) return false;
  char* seat = nullptr;
  if (sd_session_get_seat(session, &seat) < 0) return false;
  OwnedString owned_seat(seat);
  char* active = nullptr;
  if (sd_seat_get_active(seat, &active, nullptr) < 0) return false;
  OwnedString owned_active(active);
  return std::strcmp(active, session) == 0;
}

}  // namespace

SessionFront AskSessionFront(uid_t uid, const std::string& seats_folder) {
  // Without logind nothing tells which session is in front: the user who runs a listener is
  // then the one at the machine. A folder that is there but cannot be looked at is logind's
  // all the same: sd-login then answers, and the press is not taken.
  if (::access(seats_folder.c_str(), F_OK) != 0 && errno == ENOENT) return {true, {}};
  char* display = nullptr;
  if (sd_uid_get_display(uid, &display) >= 0) {
    OwnedString owned(display);
    if (IsGraphical(display) && InFront(display)) return {true, {}};
  }
  char** sessions = nullptr;
  const int count = sd_uid_get_sessions(uid, /*require_active=*/1, &sessions);
  OwnedStrv owned(sessions);
  for (int i = 0; i < count && sessions != nullptr && sessions[i] != nullptr; ++i) {
    if (IsGraphical(sessions[i]) && InFront(sessions[i])) return {true, {}};
  }
  return {false, "no graphical session of uid " + std::to_string(uid) +
                     " is the active one of its seat"};
}

Listener::Listener(sd_event* event, const press::Settings& settings, Host& host,
                   ListenerOptions options)
    : event_(sd_event_ref(event)),
      settings_(settings),
      host_(host),
      options_(std::move(options)),
      gate_(options_.scanbd_uid, kScanbd),
      scannerd_gate_(options_.scannerd_uid, kScannerd),
      held_(options_.hold_window_ns) {}

Listener::~Listener() {
  EndVerdict("");
  for (auto& [pid, source] : children_) sd_event_source_unref(source);
  // Let go of, it ends; it is ended and reaped here, as no source watches it any more.
  if (const pid_t standby = standby_.pid(); standby > 0) {
    standby_.Release();
    ::kill(standby, SIGKILL);
    while (::waitpid(standby, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  sd_event_source_unref(retry_);
  if (bus_ != nullptr) sd_bus_flush_close_unref(bus_);
  sd_event_unref(event_);
}

void Listener::Start() {
  MakeStandby();
  if (!Connect()) ScheduleRetry();
}

bool Listener::Connect() {
  sd_bus* bus = nullptr;
  int r = sd_bus_open_system(&bus);
  if (r < 0) return false;
  std::unique_ptr<sd_bus, decltype(&sd_bus_flush_close_unref)> owned(bus,
                                                                      &sd_bus_flush_close_unref);
  sd_bus_set_method_call_timeout(bus, kCallTimeoutUsec);
  // The filter sees the Disconnected message sd-bus makes when the bus goes away.
  if (sd_bus_add_filter(bus, nullptr, OnMessage, this) < 0) return false;
  std::string owner, scannerd_owner;
  if (!AddMatches(bus, kScanbd, OnTrigger) || !AddMatches(bus, kScannerd, OnPressed) ||
      !AskOwner(bus, kScanbd, &owner) || !AskOwner(bus, kScannerd, &scannerd_owner)) {
    return false;
  }
  if (sd_bus_attach_event(bus, event_, SD_EVENT_PRIORITY_NORMAL) < 0) return false;
  bus_ = owned.release();
  retry_delay_ns_ = 0;
  options_.log(std::string(connected_once_ ? "connected to the system bus again" :
                                             "listening on the system bus") +
               (owner.empty() ? std::string("; scanbd is not on it") :
                                "; scanbd is " + Shown(owner, 64)) +
               (scannerd_owner.empty() ? std::string("; pushscan-scannerd is not on it") :
                                         "; pushscan-scannerd is " + Shown(scannerd_owner, 64)));
  connected_once_ = true;
  NewOwner(gate_, owner);
  NewOwner(scannerd_gate_, scannerd_owner);
  return true;
}

bool Listener::AddMatches(sd_bus* bus, const Announcer& from,
                          sd_bus_message_handler_t on_signal) {
  // Every change of the name's owner, in order with the signals, so that the current owner is
  // known without asking the bus for each message.
  const std::string owner_rule =
      std::string("type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/DBus',"
                  "interface='org.freedesktop.DBus',member='NameOwnerChanged',arg0='") +
      from.name + "'";
  if (sd_bus_add_match(bus, nullptr, owner_rule.c_str(), OnOwnerChanged, this) < 0) return false;
  // No sender in the rule: a forged broadcast is to reach us too, to be dropped with a word.
  const std::string signal_rule = std::string("type='signal',path='") + from.path +
                                  "',interface='" + from.interface + "',member='" +
                                  from.member + "'";
  return sd_bus_add_match(bus, nullptr, signal_rule.c_str(), on_signal, this) >= 0;
}

bool Listener::AskOwner(sd_bus* bus, const Announcer& from, std::string* owner) {
  // Asked after the match is in place, so that no change between the two goes unseen.
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  const int r = sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                   "org.freedesktop.DBus", "GetNameOwner", &error, &reply, "s",
                                   from.name);
  bool ok = true;
  owner->clear();
  if (r >= 0) {
    const char* name = nullptr;
    if (sd_bus_message_read(reply, "s", &name) >= 0 && name != nullptr) *owner = name;
  } else if (!sd_bus_error_has_name(&error, "org.freedesktop.DBus.Error.NameHasNoOwner")) {
    ok = false;
  }
  sd_bus_message_unref(reply);
  sd_bus_error_free(&error);
  return ok;
}

void Listener::NewOwner(SenderGate& gate, const std::string& owner) {
  // A new scanbd repeats nothing of the one before.
  if (&gate == &gate_ && owner != gate.owner()) held_.Forget();
  gate.OwnerChanged(owner);
  if (owner.empty() || bus_ == nullptr) return;
  // The uid of each new owner, asked once: unique names are never reused on one bus.
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  std::optional<uid_t> uid;
  if (sd_bus_call_method(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                         "org.freedesktop.DBus", "GetConnectionUnixUser", &error, &reply, "s",
                         owner.c_str()) >= 0) {
    std::uint32_t value = 0;
    if (sd_bus_message_read(reply, "u", &value) >= 0) uid = static_cast<uid_t>(value);
  }
  sd_bus_message_unref(reply);
  sd_bus_error_free(&error);
  gate.OwnerUid(owner, uid);
  const uid_t expected = &gate == &gate_ ? options_.scanbd_uid : options_.scannerd_uid;
  if (uid && *uid != expected) {
    options_.log(gate.from().name + std::string(" is owned by ") + Shown(owner, 64) +
                 " of uid " + std::to_string(*uid) + ", not by " + gate.from().who +
                 "'s user: its presses are dropped");
  }
}

int Listener::OnOwnerChanged(sd_bus_message* m, void* self, sd_bus_error*) {
  auto* listener = static_cast<Listener*>(self);
  // Only the bus driver speaks for the bus; a forged change sent straight to us is not its.
  const char* sender = sd_bus_message_get_sender(m);
  if (sender == nullptr || std::strcmp(sender, "org.freedesktop.DBus") != 0) return 0;
  const char *name = nullptr, *old_owner = nullptr, *new_owner = nullptr;
  if (sd_bus_message_read(m, "sss", &name, &old_owner, &new_owner) < 0) return 0;
  if (name == nullptr) return 0;
  const std::string owner = new_owner != nullptr ? new_owner : "";
  if (std::strcmp(name, kScanbdName) == 0) listener->NewOwner(listener->gate_, owner);
  if (std::strcmp(name, kScannerdName) == 0) listener->NewOwner(listener->scannerd_gate_, owner);
  return 0;
}

int Listener::OnMessage(sd_bus_message* m, void* self, sd_bus_error*) {
  if (sd_bus_message_is_signal(m, "org.freedesktop.DBus.Local", "Disconnected")) {
    static_cast<Listener*>(self)->Disconnected();
  }
  return 0;
}

void Listener::Disconnected() {
  options_.log("the system bus went away; connecting again");
  gate_.OwnerChanged("");
  scannerd_gate_.OwnerChanged("");
  // The bus is let go of in the next turn of the loop, outside its own dispatch.
  retry_delay_ns_ = 0;
  ScheduleRetry();
}

void Listener::ScheduleRetry() {
  std::uint64_t now = 0;
  sd_event_now(event_, CLOCK_MONOTONIC, &now);
  const std::uint64_t at = now + static_cast<std::uint64_t>(retry_delay_ns_ / 1000);
  if (retry_ == nullptr) {
    sd_event_add_time(event_, &retry_, CLOCK_MONOTONIC, at, 0, OnRetry, this);
  } else {
    sd_event_source_set_time(retry_, at);
    sd_event_source_set_enabled(retry_, SD_EVENT_ONESHOT);
  }
  // The next wait doubles, up to a bound: no busy loop while the bus is away, and a bus that is
  // back is found within that bound.
  retry_delay_ns_ = std::min(options_.max_retry_ns,
                             retry_delay_ns_ == 0 ? kFirstRetryNs : retry_delay_ns_ * 2);
}

int Listener::OnRetry(sd_event_source*, std::uint64_t, void* self) {
  auto* listener = static_cast<Listener*>(self);
  if (listener->bus_ != nullptr) {
    sd_bus_flush_close_unref(listener->bus_);
    listener->bus_ = nullptr;
  }
  if (!listener->Connect()) listener->ScheduleRetry();
  return 0;
}

int Listener::OnTrigger(sd_bus_message* m, void* self, sd_bus_error*) {
  static_cast<Listener*>(self)->Trigger(m);
  return 0;
}

int Listener::OnPressed(sd_bus_message* m, void* self, sd_bus_error*) {
  static_cast<Listener*>(self)->Pressed(m);
  return 0;
}

bool Listener::Admitted(SenderGate& gate, sd_bus_message* m) {
  const char* sender = sd_bus_message_get_sender(m);
  const char* destination = sd_bus_message_get_destination(m);
  const std::string from = sender != nullptr ? sender : "";
  const SenderGate::Verdict verdict = gate.Check(from, destination != nullptr ? destination : "");
  if (verdict == SenderGate::Verdict::kAccepted) return true;
  options_.log(gate.Describe(verdict, from));
  return false;
}

void Listener::Pressed(sd_bus_message* m) {
  if (!Admitted(scannerd_gate_, m)) return;
  const char *device = nullptr, *button = nullptr, *value = nullptr;
  if (sd_bus_message_read(m, "sss", &device, &button, &value) < 0 || device == nullptr ||
      button == nullptr || *device == '\0' || *button == '\0') {
    options_.log("dropped a Pressed of pushscan-scannerd's without a device and a button");
    return;
  }
  // The service sends one signal a press, on the press: nothing to fold.
  Press({device, button});
}

void Listener::Trigger(sd_bus_message* m) {
  if (!Admitted(gate_, m)) return;
  char** strv = nullptr;
  if (sd_bus_message_read_strv(m, &strv) < 0) {
    options_.log("dropped a trigger of scanbd's whose argument is not a list of strings");
    return;
  }
  OwnedStrv owned(strv);
  std::vector<std::string> entries;
  for (char** p = strv; p != nullptr && *p != nullptr; ++p) entries.emplace_back(*p);
  const std::optional<TriggerFields> fields = ReadTriggerFields(entries);
  if (!fields) {
    options_.log("dropped a trigger of scanbd's without SCANBD_DEVICE and SCANBD_ACTION");
    return;
  }
  std::uint64_t now_usec = 0;
  sd_event_now(event_, CLOCK_MONOTONIC, &now_usec);
  // sd_event_now is the time this turn of the loop woke up: when the trigger came.
  if (!held_.IsNewPress(fields->device, fields->action,
                        static_cast<std::int64_t>(now_usec) * 1000)) {
    return;
  }
  Press(*fields);
}

void Listener::Press(const TriggerFields& fields) {
  const press::PressMatch match = press::MatchPressOrMiss(settings_, fields.device, fields.action);
  if (!match.press) {
    options_.log("nothing started: " + press::DescribeMiss(match.miss, fields.device, fields.action));
    return;
  }
  const press::Press& press = *match.press;
  const SessionFront front = AskSessionFront(options_.uid, options_.seats_folder);
  if (!front.acts) {
    options_.log("nothing started for " + press::DescribePress(press) + ": " + front.why);
    return;
  }
  const EventFileWrite event = press::WriteEventFile(host_, press, options_.owner);
  if (!event.path) {
    // Every name of the look-back held by someone else is what the user must hear of, by whom.
    options_.log("nothing started for " + press::DescribePress(press) + ": no event file: " +
                 press::LogText(event.error));
    return;
  }
  const pid_t pid = StartLauncher();
  std::string line = "press: " + press::DescribePress(press) + ", " + press::LogText(*event.path);
  for (const std::string& skipped : event.skipped) line += "; passed over " + press::LogText(skipped);
  if (pid <= 0) {
    options_.log(line + "; the launcher could not be started");
    return;
  }
  options_.log(line + "; launcher " + std::to_string(pid));
  // Only now, with the launcher on its way: what its plan makes of the press, and the next
  // standby.
  StartVerdict();
  MakeStandby();
}

void Listener::StartVerdict() {
  // A press within the previous one's verdict: that one is no longer wanted.
  if (verdict_.io != nullptr) EndVerdict("plan: not told, another press came first");
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return;
  ChildSetup setup;
  setup.grouping = ChildSetup::Grouping::kOwnGroup;  // a deadline ends whatever it started
  setup.output = ChildSetup::Output::kDescriptor3;
  setup.input_from_null = true;
  setup.dies_with_parent = true;
  const std::string launcher = settings_.launcher;
  const pid_t pid = StartChildUnawaited(setup, ends[1], [&](int out) {
    // Behind the launcher it was started with, never ahead of it, on a busy machine.
    ::setpriority(PRIO_PROCESS, 0, 10);
    const std::optional<press::PlanVerdict> verdict = press::PlanNow(launcher);
    const std::string line =
        !verdict          ? "plan: not told, the launcher lies in no bundle folder"
        : verdict->reaches ? "plan: " + press::LogText(verdict->text)
                           : "plan: the press reaches no scanning program with the pressed "
                             "scanner: " + press::LogText(verdict->text);
    return WriteAll(out, line.substr(0, kMaxVerdictBytes)) ? 0 : 1;
  });
  ::close(ends[1]);
  if (pid <= 0) {
    ::close(ends[0]);
    return;
  }
  verdict_.pid = pid;
  verdict_.fd = ends[0];
  Watch(pid);
  std::uint64_t now = 0;
  sd_event_now(event_, CLOCK_MONOTONIC, &now);
  if (sd_event_add_io(event_, &verdict_.io, ends[0], EPOLLIN, OnVerdictText, this) < 0 ||
      sd_event_add_time(event_, &verdict_.deadline, CLOCK_MONOTONIC, now + kVerdictUsec, 0,
                        OnVerdictDeadline, this) < 0) {
    EndVerdict("plan: not told, the listener could not watch it");
  }
}

int Listener::OnVerdictText(sd_event_source*, int fd, std::uint32_t, void* self) {
  auto* listener = static_cast<Listener*>(self);
  char buffer[1024];
  const ssize_t n = ::read(fd, buffer, sizeof buffer);
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return 0;
  if (n > 0) {
    listener->verdict_.text.append(buffer, static_cast<std::size_t>(n));
    if (listener->verdict_.text.size() <= kMaxVerdictBytes) return 0;
  }
  // Its end: what it wrote is the line.
  const std::string text = listener->verdict_.text.substr(0, kMaxVerdictBytes);
  listener->EndVerdict(text.empty() ? "plan: not told, the plan could not be made" : text);
  return 0;
}

int Listener::OnVerdictDeadline(sd_event_source*, std::uint64_t, void* self) {
  static_cast<Listener*>(self)->EndVerdict("plan: not told, the plan took longer than 5 s");
  return 0;
}

void Listener::EndVerdict(const std::string& line) {
  // Its group ends with it; its child source reaps it.
  if (verdict_.pid > 0) ::kill(-verdict_.pid, SIGKILL);
  verdict_.io = sd_event_source_disable_unref(verdict_.io);
  verdict_.deadline = sd_event_source_disable_unref(verdict_.deadline);
  if (verdict_.fd >= 0) ::close(verdict_.fd);
  verdict_ = Verdict{};
  if (!line.empty()) options_.log(line);
}

pid_t Listener::StartLauncher() {
  // The settings' launcher now, and this process's environment now: both are told to the
  // standby, which has been watched since it was made.
  const pid_t ready = standby_.Run({settings_.launcher});
  if (ready > 0) return ready;
  const pid_t pid = StartProgramUnawaited({settings_.launcher}, LauncherSetup());
  if (pid > 0) Watch(pid);
  return pid;
}

void Listener::MakeStandby() {
  if (standby_.ready()) return;
  standby_ = StandbyChild(LauncherSetup());
  if (standby_.ready()) Watch(standby_.pid());
}

void Listener::Watch(pid_t pid) {
  sd_event_source* source = nullptr;
  if (sd_event_add_child(event_, &source, pid, WEXITED, OnChildEnd, this) >= 0) {
    children_[pid] = source;
  }
}

int Listener::OnChildEnd(sd_event_source* s, const siginfo_t* info, void* self) {
  auto* listener = static_cast<Listener*>(self);
  // The source reaps the child once this returns; then it is let go of. A verdict's id is no
  // longer its own to signal then; what it wrote may still be on its way.
  if (info->si_pid == listener->verdict_.pid) listener->verdict_.pid = -1;
  // A standby that ended unused (someone ended it): the next press forks, then makes another.
  if (info->si_pid == listener->standby_.pid()) listener->standby_.Release();
  listener->children_.erase(info->si_pid);
  sd_event_source_unref(s);
  return 0;
}

}  // namespace psl::listen
