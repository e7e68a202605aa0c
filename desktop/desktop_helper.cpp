// The bundle's desktop helper: the activation's D-Bus talk, in a program of its own so that the
// launcher loads no D-Bus library. The launcher's activation child runs it; it holds no
// descriptor of the launcher and dies with it.
//
//   pushscan-desktop kwin TIME_MS BUS RUNTIME_DIR PID
//       KWin activates the window of PID through a script; prints why.
//   pushscan-desktop gnome TIME_MS BUS SHELL_PID PID
//       GNOME Shell's extension brings the topmost window of PID to the front, once its bus
//       name is seen to be held by SHELL_PID (the Wayland socket's peer) for our user; prints why.
//   pushscan-desktop gnome-look TIME_MS BUS SHELL_PID [PID]
//       only tells whether that name is held so (and, with PID, whether the shell has a window
//       of PID and of which kind); brings nothing up.
//   pushscan-desktop notify TIME_MS BUS APP SUMMARY BODY ICON
//       shows a desktop notification; prints why.
//
// Exit status 0: it acted and, where it can look, saw the window active or the notification
// taken (gnome-look: the name is held by the shell, and it has a window of PID); 2: KWin or GNOME
// Shell has no window of PID; 3: nobody holds the extension's name; 4: another process does; 5:
// GNOME Shell's screen is locked; 6: the extension cannot be asked for a window (an older one
// runs); 7 (gnome-look without PID): the name is held so, but by an older extension than the
// installed one; 8 (gnome, and gnome-look with PID): as 0, through such an older extension; 1:
// it could not (no KWin, no service, no time, not seen active). It stops on its own by TIME_MS, cleaning up first.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <systemd/sd-bus.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "desktop/helper_status.h"

namespace {

// The statuses the launcher's routes read (desktop/helper_status.h), by shorter names.
constexpr int kActed = psl::kRouteActed;
constexpr int kUnavailable = psl::kRouteUnavailable;
constexpr int kNoWindow = psl::kRouteNoWindow;
constexpr int kNoOwner = psl::kHelperNoOwner;
constexpr int kForeignOwner = psl::kHelperForeignOwner;
constexpr int kLocked = psl::kHelperLocked;
constexpr int kUnknownWindow = psl::kHelperUnknownWindow;
constexpr int kOlderRuns = psl::kHelperOlderRuns;
constexpr int kActedOlderRuns = psl::kHelperActedOlderRuns;
constexpr int kOlderRunsUnlooked = psl::kHelperOlderRunsUnlooked;
// The version of the extension this helper was built with (contrib/gnome-shell).
constexpr std::uint32_t kInstalledVersion = PSL_GNOME_EXTENSION_VERSION;

// Where KWin's script reports back to us, and the script file's prefix in the runtime folder.
constexpr char kReplyPath[] = "/org/pushscan/Activation";
constexpr char kReplyInterface[] = "org.pushscan.Activation";
constexpr char kScriptPrefix[] = "pushscan-kwin-";

std::uint64_t NowUs() {
  struct timespec ts {};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000000u +
         static_cast<std::uint64_t>(ts.tv_nsec) / 1000u;
}

int Say(int status, const std::string& why) {
  std::fputs(why.c_str(), stdout);
  std::fflush(stdout);
  return status;
}

struct BusDeleter {
  void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};
struct MessageDeleter {
  void operator()(sd_bus_message* m) const { sd_bus_message_unref(m); }
};
struct SlotDeleter {
  void operator()(sd_bus_slot* s) const { sd_bus_slot_unref(s); }
};
using Bus = std::unique_ptr<sd_bus, BusDeleter>;
using Message = std::unique_ptr<sd_bus_message, MessageDeleter>;
using Slot = std::unique_ptr<sd_bus_slot, SlotDeleter>;

class Error {
 public:
  ~Error() { sd_bus_error_free(&error_); }
  sd_bus_error* get() { return &error_; }
  std::string text() const {
    return error_.message != nullptr ? error_.message
                                     : (error_.name != nullptr ? error_.name : "failed");
  }

 private:
  sd_bus_error error_ = SD_BUS_ERROR_NULL;
};

// A connected socket to the bus at a unix:path= or unix:abstract= address (a ",guid=" may
// follow) whose server is this user, checked before a byte is sent: the handshake and every
// call, the check of who owns a name included, would otherwise go to whoever bound the address.
// -1 with `why` otherwise.
int ConnectToOwnBus(const std::string& address, std::string* why) {
  std::string name;
  bool abstract = false;
  for (const char* prefix : {"unix:path=", "unix:abstract="}) {
    if (address.rfind(prefix, 0) != 0) continue;
    name = address.substr(std::strlen(prefix));
    abstract = prefix[5] == 'a';
  }
  const std::size_t comma = name.find(',');
  if (comma != std::string::npos) {
    if (name.compare(comma, 6, ",guid=") != 0 || name.find_first_of(",;", comma + 1) != std::string::npos) {
      name.clear();
    }
    name.resize(std::min(comma, name.size()));
  }
  struct sockaddr_un to {};
  to.sun_family = AF_UNIX;
  const std::size_t offset = abstract ? 1 : 0;
  if (name.empty() || name.find('%') != std::string::npos ||
      name.size() + offset >= sizeof to.sun_path) {
    *why = "the session bus address is no single unix:path= or unix:abstract= address";
    return -1;
  }
  name.copy(to.sun_path + offset, name.size());
  const socklen_t length =
      static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + offset + name.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  struct ucred peer {};
  socklen_t size = sizeof peer;
  if (fd < 0 || ::connect(fd, reinterpret_cast<const struct sockaddr*>(&to), length) != 0 ||
      ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) {
    if (fd >= 0) ::close(fd);
    *why = "the session bus at " + address + " does not answer";
    return -1;
  }
  if (peer.uid != ::geteuid()) {
    ::close(fd);
    *why = "the session bus at " + address + " is another user's";
    return -1;
  }
  return fd;
}

// A client connection to the bus at `address`, with every method call bounded by the time left.
Bus Connect(const std::string& address, std::uint64_t deadline_us, std::string* why) {
  const int fd = ConnectToOwnBus(address, why);
  if (fd < 0) return nullptr;
  sd_bus* raw = nullptr;
  if (sd_bus_new(&raw) < 0) {
    ::close(fd);
    return nullptr;
  }
  Bus bus(raw);
  if (sd_bus_set_fd(raw, fd, fd) < 0) {
    ::close(fd);
    *why = "the session bus at " + address + " does not answer";
    return nullptr;
  }
  if (sd_bus_set_bus_client(raw, 1) < 0 || sd_bus_start(raw) < 0) {
    *why = "the session bus at " + address + " does not answer";
    return nullptr;
  }
  const std::uint64_t now = NowUs();
  sd_bus_set_method_call_timeout(raw, deadline_us > now ? deadline_us - now : 1);
  return bus;
}

// The user the bus says owns `name`: only a service of ours is given a script or a message.
bool OwnedByUs(sd_bus* bus, const char* name, std::string* why) {
  Error error;
  sd_bus_message* raw = nullptr;
  if (sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                         "org.freedesktop.DBus", "GetConnectionUnixUser", error.get(), &raw, "s",
                         name) < 0) {
    *why = std::string("nobody owns ") + name + " on the session bus";
    return false;
  }
  Message reply(raw);
  std::uint32_t uid = 0;
  if (sd_bus_message_read(raw, "u", &uid) < 0 || uid != ::geteuid()) {
    *why = std::string(name) + " belongs to another user";
    return false;
  }
  return true;
}

// ---- KWin ----

struct ScriptReply {
  bool arrived = false;
  std::string answer;
};

int OnScriptDone(sd_bus_message* m, void* userdata, sd_bus_error* /*error*/) {
  auto* reply = static_cast<ScriptReply*>(userdata);
  const char* answer = nullptr;
  if (sd_bus_message_read(m, "s", &answer) >= 0 && answer != nullptr) {
    reply->arrived = true;
    reply->answer = answer;
  }
  return sd_bus_reply_method_return(m, "");
}

const sd_bus_vtable kReplyVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("Done", "s", "", OnScriptDone, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END};

// The bus gives unique names as ":N.M"; nothing else goes into a script.
bool IsUniqueName(const char* name) {
  if (name == nullptr || name[0] != ':') return false;
  bool dot = false;
  for (const char* p = name + 1; *p != '\0'; ++p) {
    if (*p == '.') {
      if (dot || p == name + 1) return false;
      dot = true;
    } else if (*p < '0' || *p > '9') {
      return false;
    }
  }
  return dot;
}

// The script: the id's normal windows and dialogs (a program's first window can be a dialog);
// the last one mapped is un-minimised and activated, which takes KWin to its desktop. Plasma 6
// renamed clientList and activeClient; both spellings are served.
std::string ScriptText(std::int32_t pid, const char* reply_to) {
  return "(function () {\n"
         "  var pid = " + std::to_string(pid) + ";\n"
         "  var list = workspace.windowList ? workspace.windowList() : workspace.clientList();\n"
         "  var found = null;\n"
         "  for (var i = 0; i < list.length; ++i) {\n"
         "    var w = list[i];\n"
         "    if (w.pid === pid && (w.normalWindow || w.dialog)) found = w;\n"
         "  }\n"
         "  if (found !== null) {\n"
         "    found.minimized = false;\n"
         "    if (workspace.windowList) workspace.activeWindow = found;\n"
         "    else workspace.activeClient = found;\n"
         "  }\n"
         "  callDBus(\"" + std::string(reply_to) + "\", \"" + kReplyPath + "\", \"" +
         kReplyInterface + "\", \"Done\", found !== null ? \"activated\" : \"notfound\");\n"
         "})();\n";
}

// Script files of helpers that were killed (their launcher was) before they could clean up.
void RemoveStaleScripts(const std::string& runtime_dir) {
  // Left for a later press: the name carries the helper's id, and a file whose helper is gone
  // is removed. A plain prefix scan, no globbing through a shell.
  const std::string prefix = kScriptPrefix;
  DIR* dir = ::opendir(runtime_dir.c_str());
  if (dir == nullptr) return;
  while (const struct dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name.compare(0, prefix.size(), prefix) != 0) continue;
    const long owner = std::strtol(name.c_str() + prefix.size(), nullptr, 10);
    if (owner > 0 && ::kill(static_cast<pid_t>(owner), 0) != 0 && errno == ESRCH) {
      ::unlinkat(::dirfd(dir), name.c_str(), 0);
    }
  }
  ::closedir(dir);
}

// The file KWin reads the script from: created anew (never an existing file or link), ours
// alone, and removed when this goes, whatever happened meanwhile.
class ScriptFile {
 public:
  bool Create(const std::string& runtime_dir, const std::string& text) {
    // Only a folder of ours that nobody else may enter holds it.
    struct stat st {};
    if (::lstat(runtime_dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) ||
        st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
      return false;
    }
    path_ = runtime_dir + "/" + kScriptPrefix + std::to_string(::getpid()) + ".js";
    const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      path_.clear();
      return false;
    }
    const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    return written;
  }
  ~ScriptFile() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

int ActivateThroughKWin(const std::string& address, const std::string& runtime_dir,
                        std::int32_t pid, std::uint64_t deadline_us) {
  std::string why;
  Bus bus = Connect(address, deadline_us, &why);
  if (!bus) return Say(kUnavailable, why);
  if (!OwnedByUs(bus.get(), "org.kde.KWin", &why)) return Say(kUnavailable, why);
  const char* unique = nullptr;
  if (sd_bus_get_unique_name(bus.get(), &unique) < 0 || !IsUniqueName(unique)) {
    return Say(kUnavailable, "the session bus gave no usable name");
  }
  ScriptReply reply;
  sd_bus_slot* raw_slot = nullptr;
  if (sd_bus_add_object_vtable(bus.get(), &raw_slot, kReplyPath, kReplyInterface, kReplyVtable,
                               &reply) < 0) {
    return Say(kUnavailable, "could not take KWin's answer");
  }
  Slot slot(raw_slot);

  ScriptFile file;
  if (!file.Create(runtime_dir, ScriptText(pid, unique))) {
    return Say(kUnavailable, "could not write the script in " + runtime_dir +
                                 " (it must be a private folder of ours)");
  }
  RemoveStaleScripts(runtime_dir);
  const std::string name = kScriptPrefix + std::to_string(::getpid());
  Error error;
  sd_bus_message* raw = nullptr;
  if (sd_bus_call_method(bus.get(), "org.kde.KWin", "/Scripting", "org.kde.kwin.Scripting",
                         "loadScript", error.get(), &raw, "ss", file.path().c_str(),
                         name.c_str()) < 0) {
    return Say(kUnavailable, "KWin did not load the script: " + error.text());
  }
  Message loaded(raw);
  std::int32_t id = -1;
  if (sd_bus_message_read(raw, "i", &id) < 0 || id < 0) {
    return Say(kUnavailable, "KWin refused the script");
  }
  // Plasma 5 puts the script at /ID, Plasma 6 at /Scripting/ScriptID.
  bool started = false;
  for (const std::string& path : {"/" + std::to_string(id), "/Scripting/Script" + std::to_string(id)}) {
    Error run_error;
    if (sd_bus_call_method(bus.get(), "org.kde.KWin", path.c_str(), "org.kde.kwin.Script", "run",
                           run_error.get(), nullptr, "") >= 0) {
      started = true;
      break;
    }
  }
  // run returns before the script has run: its answer is awaited, within the time.
  while (started && !reply.arrived) {
    const int processed = sd_bus_process(bus.get(), nullptr);
    if (processed < 0) break;
    if (processed > 0) continue;
    const std::uint64_t now = NowUs();
    if (now >= deadline_us) break;
    sd_bus_wait(bus.get(), deadline_us - now);
  }
  // Unloaded whatever happened; the call has a bound of its own, past the deadline if need be.
  sd_bus_set_method_call_timeout(bus.get(), 100000);
  Error unload_error;
  sd_bus_call_method(bus.get(), "org.kde.KWin", "/Scripting", "org.kde.kwin.Scripting",
                     "unloadScript", unload_error.get(), nullptr, "s", name.c_str());
  if (!started) return Say(kUnavailable, "KWin did not run the script");
  if (!reply.arrived) return Say(kUnavailable, "KWin's script did not answer in time");
  if (reply.answer == "activated") {
    return Say(kActed, "KWin activated the window of " + std::to_string(pid));
  }
  return Say(kNoWindow, "KWin has no window of " + std::to_string(pid));
}

// ---- GNOME Shell ----

// The name, object and method of the package's GNOME Shell extension (contrib/gnome-shell).
constexpr char kRaiserName[] = "org.pushscan.WindowRaiser";
constexpr char kRaiserPath[] = "/org/pushscan/WindowRaiser";
constexpr char kRaiserInterface[] = "org.pushscan.WindowRaiser";

// One unsigned number the bus daemon tells about a connection (its uid or pid).
bool AskBusAbout(sd_bus* bus, const char* method, const char* connection, std::uint32_t* value) {
  Error error;
  sd_bus_message* raw = nullptr;
  if (sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                         "org.freedesktop.DBus", method, error.get(), &raw, "s", connection) < 0) {
    return false;
  }
  Message reply(raw);
  return sd_bus_message_read(raw, "u", value) >= 0;
}

// The unique name of the connection that holds the extension's name, when that connection is
// GNOME Shell's: its process is `shell_pid`, the one behind the Wayland socket, and it is of our
// user. The call then goes to that unique name, so that a name changing hands meanwhile cannot
// redirect it. Gives kActed or why not.
int FindRaiser(sd_bus* bus, std::int32_t shell_pid, std::string* unique, std::string* why) {
  Error error;
  sd_bus_message* raw = nullptr;
  if (sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                         "org.freedesktop.DBus", "GetNameOwner", error.get(), &raw, "s",
                         kRaiserName) < 0) {
    *why = std::string("nobody owns ") + kRaiserName +
           " on the session bus: the extension is not enabled in this session";
    return kNoOwner;
  }
  Message reply(raw);
  const char* owner = nullptr;
  if (sd_bus_message_read(raw, "s", &owner) < 0 || !IsUniqueName(owner)) {
    *why = "the session bus named no owner";
    return kUnavailable;
  }
  std::uint32_t uid = 0;
  std::uint32_t pid = 0;
  if (!AskBusAbout(bus, "GetConnectionUnixUser", owner, &uid) ||
      !AskBusAbout(bus, "GetConnectionUnixProcessID", owner, &pid)) {
    *why = std::string("the session bus does not tell who holds ") + kRaiserName;
    return kUnavailable;
  }
  if (uid != ::geteuid() || pid != static_cast<std::uint32_t>(shell_pid)) {
    *why = std::string(kRaiserName) + " is held by process " + std::to_string(pid) +
           (uid != ::geteuid() ? " of another user" : "") + ", not by GNOME Shell (pid " +
           std::to_string(shell_pid) + ")";
    return kForeignOwner;
  }
  *unique = owner;
  *why = std::string(kRaiserName) + " is held by GNOME Shell (pid " + std::to_string(shell_pid) +
         ")";
  return kActed;
}

// The screen is locked, as GNOME Shell's own screen shield tells: its object
// /org/gnome/ScreenSaver (interface org.gnome.ScreenSaver) on the connection that holds
// org.gnome.Shell.ScreenShield, or org.gnome.ScreenSaver where the shell holds that itself (43
// leaves that name to a proxy of its own that anyone could stand in for), the holder checked
// to be the shell, for our user. While it is locked, no window can come up and the extension
// is off.
bool ShellScreenLocked(sd_bus* bus, std::int32_t shell_pid) {
  for (const char* name : {"org.gnome.Shell.ScreenShield", "org.gnome.ScreenSaver"}) {
    Error error;
    sd_bus_message* raw = nullptr;
    if (sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                           "org.freedesktop.DBus", "GetNameOwner", error.get(), &raw, "s",
                           name) < 0) {
      continue;
    }
    Message owner_reply(raw);
    const char* owner = nullptr;
    std::uint32_t uid = 0;
    std::uint32_t pid = 0;
    if (sd_bus_message_read(raw, "s", &owner) < 0 || !IsUniqueName(owner) ||
        !AskBusAbout(bus, "GetConnectionUnixUser", owner, &uid) ||
        !AskBusAbout(bus, "GetConnectionUnixProcessID", owner, &pid) || uid != ::geteuid() ||
        pid != static_cast<std::uint32_t>(shell_pid)) {
      continue;
    }
    const std::string unique = owner;
    Error call_error;
    sd_bus_message* active_raw = nullptr;
    if (sd_bus_call_method(bus, unique.c_str(), "/org/gnome/ScreenSaver",
                           "org.gnome.ScreenSaver", "GetActive", call_error.get(), &active_raw,
                           "") < 0) {
      continue;
    }
    Message active_reply(active_raw);
    int active = 0;
    return sd_bus_message_read(active_raw, "b", &active) >= 0 && active != 0;
  }
  return false;
}

// The version the running extension reports; 1 for the first one, which reported none.
std::uint32_t RunningVersion(sd_bus* bus, const std::string& unique) {
  Error error;
  std::uint32_t version = 0;
  if (sd_bus_get_property_trivial(bus, unique.c_str(), kRaiserPath, kRaiserInterface, "Version",
                                  error.get(), 'u', &version) < 0) {
    return 1;
  }
  return version;
}

std::string OlderNote(std::uint32_t running) {
  return "; the extension running is version " + std::to_string(running) +
         ", older than the installed version " + std::to_string(kInstalledVersion) +
         ", and it stays until a new login";
}

// gnome: brings the window up and counts it done on the extension's answer that it shows
// active. gnome-look: tells, read-only, whether the name is held so and the shell has a window
// of PID (pid 0: the name alone).
int ActivateThroughGnome(const std::string& address, std::int32_t shell_pid, std::int32_t pid,
                         bool call, std::uint64_t deadline_us) {
  std::string why;
  Bus bus = Connect(address, deadline_us, &why);
  if (!bus) return Say(kUnavailable, why);
  // First: while the screen is locked the extension is off, and its silence says nothing.
  if (ShellScreenLocked(bus.get(), shell_pid)) {
    return Say(kLocked, "the screen is locked (GNOME Shell, pid " + std::to_string(shell_pid) +
                            ", says so)");
  }
  std::string unique;
  const int found = FindRaiser(bus.get(), shell_pid, &unique, &why);
  if (found != kActed) return Say(found, why);
  const std::uint32_t running = RunningVersion(bus.get(), unique);
  const std::string older = running < kInstalledVersion ? OlderNote(running) : std::string();
  const std::string id = std::to_string(pid);
  if (!call) {
    if (pid <= 0) {
      // The first version can only be asked to raise a window, not tell whether it came up.
      return Say(older.empty() ? kActed : running < 2 ? kOlderRunsUnlooked : kOlderRuns,
                 why + "; its extension, version " + std::to_string(running) + ", runs" + older);
    }
    Error error;
    sd_bus_message* raw = nullptr;
    if (running < 2) {
      return Say(kUnknownWindow, why + older + "; it cannot be asked for a window");
    }
    if (sd_bus_call_method(bus.get(), unique.c_str(), kRaiserPath, kRaiserInterface,
                           "LookUpProcessWindow", error.get(), &raw, "u",
                           static_cast<std::uint32_t>(pid)) < 0) {
      return Say(kUnavailable, "GNOME Shell's extension did not answer: " + error.text());
    }
    Message reply(raw);
    int seen = 0;
    const char* client = nullptr;
    if (sd_bus_message_read(raw, "bs", &seen, &client) < 0) {
      return Say(kUnavailable, "GNOME Shell's extension gave no answer");
    }
    if (seen == 0) return Say(kNoWindow, "GNOME Shell has no window of " + id + older);
    return Say(older.empty() ? kActed : kActedOlderRuns, "GNOME Shell has " +
                           std::string(std::strcmp(client, "x11") == 0 ? "an Xwayland (X11)"
                                                                        : "a Wayland") +
                           " window of " + id + older);
  }
  Error error;
  sd_bus_message* raw = nullptr;
  if (running < 2) {
    // The first version could only be asked to raise, not tell whether the window came up.
    if (sd_bus_call_method(bus.get(), unique.c_str(), kRaiserPath, kRaiserInterface,
                           "RaiseProcessWindow", error.get(), &raw, "u",
                           static_cast<std::uint32_t>(pid)) < 0) {
      return Say(kUnavailable, "GNOME Shell's extension did not answer: " + error.text() + older);
    }
    Message reply(raw);
    int raised = 0;
    if (sd_bus_message_read(raw, "b", &raised) < 0) {
      return Say(kUnavailable, "GNOME Shell's extension gave no answer" + older);
    }
    if (raised == 0) return Say(kNoWindow, "GNOME Shell has no window of " + id + older);
    return Say(kActedOlderRuns, "GNOME Shell was asked to bring the window of " + id +
                           " to the front, unchecked" + older);
  }
  // The extension holds its answer until the window shows active or this time is up; the call's
  // own bound leaves a little beyond it for the answer to arrive.
  const std::uint64_t now = NowUs();
  const std::uint64_t left_us = deadline_us > now ? deadline_us - now : 0;
  const std::uint64_t wait_ms = left_us > 60000 ? (left_us - 50000) / 1000 : 0;
  if (sd_bus_call_method(bus.get(), unique.c_str(), kRaiserPath, kRaiserInterface,
                         "ActivateProcessWindow", error.get(), &raw, "uu",
                         static_cast<std::uint32_t>(pid), static_cast<std::uint32_t>(wait_ms)) < 0) {
    return Say(kUnavailable, "GNOME Shell's extension did not answer: " + error.text());
  }
  Message reply(raw);
  int has = 0;
  int active = 0;
  const char* state = nullptr;
  if (sd_bus_message_read(raw, "bbs", &has, &active, &state) < 0) {
    return Say(kUnavailable, "GNOME Shell's extension gave no answer");
  }
  if (has == 0) return Say(kNoWindow, "GNOME Shell has no window of " + id);
  if (active == 0) {
    return Say(kUnavailable, "GNOME Shell did not show the window of " + id + " active in " +
                                 std::to_string(wait_ms) + " ms (" + state + ")");
  }
  return Say(older.empty() ? kActed : kActedOlderRuns,
             "GNOME Shell brought the window of " + id + " to the front" + older);
}

// ---- The notification ----

int Notify(const std::string& address, const std::string& app, const std::string& summary,
           const std::string& body, const std::string& icon, std::uint64_t deadline_us) {
  std::string why;
  Bus bus = Connect(address, deadline_us, &why);
  if (!bus) return Say(kUnavailable, why);
  if (!OwnedByUs(bus.get(), "org.freedesktop.Notifications", &why)) {
    return Say(kUnavailable, why);
  }
  Error error;
  sd_bus_message* raw = nullptr;
  // No actions, no hints; -1: the server's own time-out.
  if (sd_bus_call_method(bus.get(), "org.freedesktop.Notifications",
                         "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
                         "Notify", error.get(), &raw, "susssasa{sv}i", app.c_str(), 0u,
                         icon.c_str(), summary.c_str(), body.c_str(), 0, 0, -1) < 0) {
    return Say(kUnavailable, "the notification was not taken: " + error.text());
  }
  Message reply(raw);
  std::uint32_t id = 0;
  // Shown only when the server answers with the id it gave it.
  if (sd_bus_message_read(raw, "u", &id) < 0 || id == 0) {
    return Say(kUnavailable, "the notification server answered with no id");
  }
  return Say(kActed, "a notification was shown (id " + std::to_string(id) + ")");
}

bool ParseNumber(const char* text, long long* value) {
  char* end = nullptr;
  errno = 0;
  *value = std::strtoll(text, &end, 10);
  return errno == 0 && end != text && *end == '\0';
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return Say(kUnavailable, "usage: pushscan-desktop kwin|gnome|gnome-look|notify TIME_MS ...");
  const std::string command = argv[1];
  long long time_ms = 0;
  if (!ParseNumber(argv[2], &time_ms) || time_ms <= 0) return Say(kUnavailable, "no time");
  const std::uint64_t deadline_us = NowUs() + static_cast<std::uint64_t>(time_ms) * 1000u;
  if (command == "kwin" && argc == 6) {
    long long pid = 0;
    if (!ParseNumber(argv[5], &pid) || pid <= 0 || pid > INT32_MAX) return Say(kUnavailable, "bad id");
    return ActivateThroughKWin(argv[3], argv[4], static_cast<std::int32_t>(pid), deadline_us);
  }
  if ((command == "gnome" && argc == 6) || (command == "gnome-look" && (argc == 5 || argc == 6))) {
    long long shell = 0;
    long long pid = 0;
    if (!ParseNumber(argv[4], &shell) || shell <= 0 || shell > INT32_MAX ||
        (argc == 6 && (!ParseNumber(argv[5], &pid) || pid <= 0 || pid > INT32_MAX))) {
      return Say(kUnavailable, "bad id");
    }
    return ActivateThroughGnome(argv[3], static_cast<std::int32_t>(shell),
                                static_cast<std::int32_t>(pid), command == "gnome", deadline_us);
  }
  if (command == "notify" && argc == 8) {
    return Notify(argv[3], argv[4], argv[5], argv[6], argv[7], deadline_us);
  }
  return Say(kUnavailable, "usage: pushscan-desktop kwin|gnome|gnome-look|notify TIME_MS ...");
}
