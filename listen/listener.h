// The listener's bus side: waits on the system bus for scanbd's `trigger` and
// pushscan-scannerd's `Pressed`, takes each only from its own daemon, and turns each new press into an event file and a launcher start. One sd-event loop
// carries the bus, the reconnection after the bus went away and the launchers' ends; nothing
// polls.
#pragma once

#include <sys/types.h>
#include <systemd/sd-bus.h>
#include <systemd/sd-event.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "listen/press_gate.h"
#include "platform/bounded_child.h"
#include "platform/host.h"
#include "press/settings.h"
#include "pushscan/push_scan_event.h"

namespace psl::listen {

// Whether one of the user's graphical sessions is the active one of its seat.
struct SessionFront {
  bool acts = false;
  std::string why;  // when it does not: what logind says
};
// Asks logind through sd-login; where logind does not run (`seats_folder` missing), it acts.
SessionFront AskSessionFront(uid_t uid, const std::string& seats_folder);

struct ListenerOptions {
  uid_t scanbd_uid = 0;
  uid_t scannerd_uid = 0;
  uid_t uid = 0;  // whose sessions count
  EventFileOwner owner;  // whose event files are written: the listener's own user
  std::int64_t hold_window_ns = 0;
  std::string seats_folder = "/run/systemd/seats";
  // The longest a reconnection waits between tries after the bus went away.
  std::int64_t max_retry_ns = 1000000000;
  std::function<void(const std::string&)> log;
};

class Listener {
 public:
  // The settings and the host (its clock and event folder for the event file) stay the caller's
  // and must outlive the listener.
  Listener(sd_event* event, const press::Settings& settings, Host& host,
           ListenerOptions options);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Connects now, or schedules the next try when the bus is not there.
  void Start();

 private:
  static int OnTrigger(sd_bus_message* m, void* self, sd_bus_error* error);
  static int OnPressed(sd_bus_message* m, void* self, sd_bus_error* error);
  static int OnOwnerChanged(sd_bus_message* m, void* self, sd_bus_error* error);
  static int OnMessage(sd_bus_message* m, void* self, sd_bus_error* error);
  static int OnRetry(sd_event_source* s, std::uint64_t usec, void* self);
  static int OnChildEnd(sd_event_source* s, const siginfo_t* info, void* self);
  static int OnVerdictText(sd_event_source* s, int fd, std::uint32_t revents, void* self);
  static int OnVerdictDeadline(sd_event_source* s, std::uint64_t usec, void* self);

  bool Connect();
  void Disconnected();
  void ScheduleRetry();
  bool AddMatches(sd_bus* bus, const Announcer& from, sd_bus_message_handler_t on_signal);
  bool AskOwner(sd_bus* bus, const Announcer& from, std::string* owner);
  void NewOwner(SenderGate& gate, const std::string& owner);
  // The message's sender checked against the gate; false (logged) when it is not taken.
  bool Admitted(SenderGate& gate, sd_bus_message* m);
  void Trigger(sd_bus_message* m);
  void Pressed(sd_bus_message* m);
  void Press(const TriggerFields& fields);
  pid_t StartLauncher();
  void MakeStandby();
  void Watch(pid_t pid);
  void StartVerdict();
  void EndVerdict(const std::string& line);

  sd_event* event_;
  const press::Settings& settings_;
  Host& host_;
  ListenerOptions options_;
  SenderGate gate_;           // scanbd's
  SenderGate scannerd_gate_;  // pushscan-scannerd's
  HeldPressFilter held_;
  sd_bus* bus_ = nullptr;
  sd_event_source* retry_ = nullptr;
  std::int64_t retry_delay_ns_ = 0;
  bool connected_once_ = false;
  std::map<pid_t, sd_event_source*> children_;
  // The next launcher, forked ahead in the launcher's state and waiting: on a machine whose
  // cores are all taken a woken sleeper runs at once, a new fork waits behind the running tasks.
  StandbyChild standby_;
  // The verdict of the last press, computed in a child of its own (the plan reads the bundle,
  // the instance folder and the desktop, any of which may stall) and handed back through a pipe.
  struct Verdict {
    pid_t pid = -1;
    int fd = -1;
    std::string text;
    sd_event_source* io = nullptr;
    sd_event_source* deadline = nullptr;
  };
  Verdict verdict_;
};

}  // namespace psl::listen
