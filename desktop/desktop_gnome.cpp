// GNOME Shell's route: GNOME lets no other program raise a window, so the package ships a GNOME
// Shell extension (contrib/gnome-shell) that owns a name on the user's session bus and exports
// one object for it. The desktop helper makes the calls, and only to a name that GNOME Shell
// itself (the Wayland socket's peer, or on X11 the display's window manager) holds for our user.
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "desktop/desktop_routes.h"
#include "platform/io.h"
#include "platform/os.h"
#include "plist/xml_text.h"

namespace psl {
namespace {

// A small file read whole with plain system calls: the C++ streams would bring their locale
// into the launcher, whose start-up then costs more than a run's own work. "" when unreadable.
std::string SmallFile(const std::string& path) {
  constexpr std::size_t kMaxBytes = 1 << 20;
  const FileRef file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  std::string bytes;
  if (!file.valid() || !ReadAll(file.get(), kMaxBytes, &bytes)) return {};
  return bytes;
}

// The variables of the shell's own environment that say where it loads extensions from; the
// launcher's may differ (a scanbd script is given only a few).
std::string ShellVariable(std::int32_t shell_pid, const std::string& name) {
  const std::string environment = SmallFile("/proc/" + std::to_string(shell_pid) + "/environ");
  for (std::size_t at = 0; at < environment.size();) {
    const std::size_t end = std::min(environment.find('\0', at), environment.size());
    if (environment.compare(at, name.size() + 1, name + "=") == 0) {
      return environment.substr(at + name.size() + 1, end - at - name.size() - 1);
    }
    at = end + 1;
  }
  return {};
}

// The folder GNOME Shell loads the extension from: the user's data folder first, then the
// system's, as the shell looks; "" when none holds it.
std::string InstalledExtension(std::int32_t shell_pid) {
  std::vector<std::string> roots;
  std::string data_home = ShellVariable(shell_pid, "XDG_DATA_HOME");
  if (data_home.empty()) {
    const std::string home = ShellVariable(shell_pid, "HOME");
    if (!home.empty()) data_home = home + "/.local/share";
  }
  if (!data_home.empty()) roots.push_back(data_home);
  std::string dirs = ShellVariable(shell_pid, "XDG_DATA_DIRS");
  if (dirs.empty()) dirs = "/usr/local/share:/usr/share";
  for (std::size_t at = 0; at < dirs.size();) {
    const std::size_t end = std::min(dirs.find(':', at), dirs.size());
    if (end > at) roots.push_back(dirs.substr(at, end - at));
    at = end + 1;
  }
  for (const std::string& root : roots) {
    const std::string folder =
        root + "/gnome-shell/extensions/" + std::string(PSL_GNOME_EXTENSION_UUID);
    struct stat st {};
    if (::stat((folder + "/metadata.json").c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      return folder;
    }
  }
  return {};
}

// The "version" of an extension's metadata.json (a whole number); 0 when it has none.
std::uint32_t MetadataVersion(const std::string& folder) {
  const std::string json = SmallFile(folder + "/metadata.json");
  // The member's name as a whole string, then its colon and digits.
  const std::string key = "\"version\"";
  for (std::size_t at = json.find(key); at != std::string::npos; at = json.find(key, at + 1)) {
    std::size_t i = at + key.size();
    while (i < json.size() && (json[i] == ' ' || json[i] == '\t' || json[i] == '\n')) ++i;
    if (i >= json.size() || json[i] != ':') continue;
    ++i;
    while (i < json.size() && (json[i] == ' ' || json[i] == '\t' || json[i] == '\n')) ++i;
    std::uint32_t version = 0;
    bool digits = false;
    for (; i < json.size() && json[i] >= '0' && json[i] <= '9' && version < 100000000u; ++i) {
      version = version * 10 + static_cast<std::uint32_t>(json[i] - '0');
      digits = true;
    }
    if (digits) return version;
  }
  return 0;
}

// Whether the running shell started before the extension's files were last written (installed
// or upgraded): then it has not loaded them, and only a new login does. False when unknown.
bool ShellOlderThanExtension(std::int32_t shell_pid, const std::string& folder) {
  const std::optional<ProcessStart> start = os::GetProcessStart(shell_pid);
  const long hz = ::sysconf(_SC_CLK_TCK);
  struct timespec boot_now {};
  struct timespec wall_now {};
  if (!start || hz <= 0 || ::clock_gettime(CLOCK_BOOTTIME, &boot_now) != 0 ||
      ::clock_gettime(CLOCK_REALTIME, &wall_now) != 0) {
    return false;
  }
  // The shell's start on the wall clock: now, less the time since it started.
  const double since_start = static_cast<double>(boot_now.tv_sec) + boot_now.tv_nsec / 1e9 -
                             static_cast<double>(start->ticks) / static_cast<double>(hz);
  const double started =
      static_cast<double>(wall_now.tv_sec) + wall_now.tv_nsec / 1e9 - since_start;
  double newest = 0;
  for (const char* name : {"metadata.json", "extension.js"}) {
    struct stat st {};
    if (::stat((folder + "/" + name).c_str(), &st) != 0) continue;
    newest = std::max(newest, static_cast<double>(st.st_mtim.tv_sec) + st.st_mtim.tv_nsec / 1e9);
  }
  // The start is known to a tick (a hundredth of a second): a file written within one counts
  // as newer.
  return newest > 0 && newest + 0.01 >= started;
}

// What a user does so that the route can act: the extension is off until enabled; a shell that
// started before it was installed (or upgraded) loads it only at the next login.
std::string EnableAdvice(std::int32_t shell_pid) {
  const std::string folder = InstalledExtension(shell_pid);
  const std::string enable = std::string("`gnome-extensions enable ") + PSL_GNOME_EXTENSION_UUID +
                             "` (or switch it on in the Extensions app, Debian's package "
                             "gnome-shell-extension-prefs)";
  if (folder.empty()) {
    return std::string("install the launcher's GNOME Shell extension (") +
           PSL_GNOME_EXTENSION_UUID +
           ") where GNOME Shell looks for extensions, then enable it: " + enable + ".";
  }
  if (ShellOlderThanExtension(shell_pid, folder)) {
    return "enable GNOME Shell's extension for the launcher: " + enable +
           ", then log out and in again: the running GNOME Shell started before the extension "
           "in " + folder + " was installed or upgraded, and loads it only at login.";
  }
  return "enable GNOME Shell's extension for the launcher: " + enable + ".";
}

// Where an older extension than the launcher's runs: a new login loads the one where the shell
// looks when that is newer (the package was upgraded during the session); an older copy there
// (the user's own, which comes first) stays whatever the login. The one rule for what explain
// says and what the notification says.
struct OlderExtension {
  std::string caveat;  // what runs, and until when
  std::string fix;     // the step that brings the launcher's version
};

OlderExtension DescribeOlderExtension(std::int32_t shell_pid) {
  const std::string folder = InstalledExtension(shell_pid);
  const std::uint32_t installed = folder.empty() ? 0 : MetadataVersion(folder);
  const std::string ours = std::to_string(PSL_GNOME_EXTENSION_VERSION);
  if (installed >= static_cast<std::uint32_t>(PSL_GNOME_EXTENSION_VERSION)) {
    return {"GNOME Shell runs an older version of the launcher's extension until a new login",
            "log out and in again: GNOME Shell still runs the extension's older version, and "
            "loads the installed one (version " + std::to_string(installed) + ") only at login."};
  }
  return {"GNOME Shell runs an older copy of the launcher's extension (version " +
              std::to_string(installed) + ", in " + folder + "), which a new login does not replace",
          "replace the extension's older copy in " + folder + " (version " +
              std::to_string(installed) + ") with the launcher's (version " + ours +
              "), or remove it if the package's is installed, then log out and in again."};
}

// The runtime folder's record of the shell that was told: "PID TICKS BOOT". Only a private
// folder of ours holds it.
constexpr char kToldFileName[] = "pushscan-gnome-extension-told";

bool PrivateFolderOfOurs(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
         st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

std::string ToldRecord(std::int32_t shell_pid, const ProcessStart& start) {
  return std::to_string(shell_pid) + " " + std::to_string(start.ticks) + " " + start.boot_id +
         "\n";
}

// Whether the record names this very shell: the id it claims is checked against the running
// process's start, so that a shell that has since ended, and a new one that got its id, are
// told again.
bool AlreadyTold(const std::string& folder, std::int32_t shell_pid, const ProcessStart& start) {
  const std::string path = folder + "/" + kToldFileName;
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat st {};
  char buffer[256];
  ssize_t n = -1;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid()) {
    n = ::read(fd, buffer, sizeof buffer);
  }
  ::close(fd);
  return n > 0 && std::string(buffer, static_cast<std::size_t>(n)) == ToldRecord(shell_pid, start);
}

// Replaces the record whole (a file of our own, renamed into place), so that a reader never
// sees half of one.
void RememberTold(const std::string& folder, std::int32_t shell_pid, const ProcessStart& start) {
  const std::string path = folder + "/" + kToldFileName;
  const std::string temporary = path + "." + std::to_string(::getpid());
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                        0600);
  if (fd < 0) return;
  const std::string record = ToldRecord(shell_pid, start);
  const bool written = ::write(fd, record.data(), record.size()) ==
                       static_cast<ssize_t>(record.size());
  if (::close(fd) != 0 || !written || ::rename(temporary.c_str(), path.c_str()) != 0) {
    ::unlink(temporary.c_str());
  }
}

}  // namespace

RouteOutcome NoteOlderExtensionOnce(const std::string& helper_path, const SessionFacts& session,
                                    std::int32_t shell_pid, std::int64_t deadline_ns) {
  RouteOutcome outcome;
  const std::optional<ProcessStart> start = os::GetProcessStart(shell_pid);
  // Without a private folder to remember it in, the user is told at every press rather than
  // never.
  const bool remembers = start.has_value() && PrivateFolderOfOurs(session.runtime_dir);
  if (remembers && AlreadyTold(session.runtime_dir, shell_pid, *start)) {
    outcome.why = "the older extension was told of already for this GNOME Shell (pid " +
                  std::to_string(shell_pid) + ")";
    return outcome;
  }
  const OlderExtension older = DescribeOlderExtension(shell_pid);
  std::string body = older.fix;
  body[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(body[0])));
  const BoundedChildRun run = RunDesktopHelper(
      helper_path, "notify",
      {session.session_bus, "Scan button",
       "The scan button's GNOME Shell extension is out of date", plist::XMLEscape(body), ""},
      deadline_ns);
  outcome = RouteChildEndOf(run, "the notification service did not answer in time").outcome;
  if (outcome.acted && remembers) RememberTold(session.runtime_dir, shell_pid, *start);
  outcome.why = older.caveat + "; " + outcome.why;
  return outcome;
}

RouteOutcome ActivateThroughGnome(const std::string& helper_path, const SessionFacts& session,
                                  std::int32_t shell_pid, std::int32_t pid,
                                  std::int64_t deadline_ns) {
  return RouteChildEndOf(
             RunDesktopHelper(helper_path, "gnome",
                              {session.session_bus, std::to_string(shell_pid),
                               std::to_string(pid)},
                              deadline_ns),
             "GNOME Shell did not answer in time")
      .outcome;
}

std::string GnomeLacking(const std::string& helper_path, const SessionFacts& session,
                         std::int32_t shell_pid, std::int64_t deadline_ns, std::string* why,
                         std::string* fix, std::string* caveat, std::string* unlooked,
                         bool* locked) {
  // Read-only: the lock, and who holds the extension's name; nothing is brought up.
  const BoundedChildRun run = RunDesktopHelper(
      helper_path, "gnome-look", {session.session_bus, std::to_string(shell_pid)}, deadline_ns);
  const RouteChildEnd end = RouteChildEndOf(run, "the session bus did not answer in time");
  const bool exited = run.end == BoundedChildRun::End::kExited;
  if (end.outcome.acted) {
    *why = end.outcome.why;
    return {};
  }
  if (exited && (run.status == kHelperOlderRuns || run.status == kHelperOlderRunsUnlooked)) {
    // It acts, but through an older version than the launcher's.
    *why = end.outcome.why;
    if (run.status == kHelperOlderRunsUnlooked) {
      *unlooked = "the extension that runs (version 1, until a new login) can only be asked to "
                  "raise the window, not tell whether it came up";
    }
    OlderExtension older = DescribeOlderExtension(shell_pid);
    *fix = std::move(older.fix);
    *caveat = std::move(older.caveat);
    return {};
  }
  if (end.outcome.locked) {
    *locked = true;
    return end.outcome.why;
  }
  if (exited && run.status == kHelperNoOwner) {
    *fix = EnableAdvice(shell_pid);
  } else if (exited && run.status == kHelperForeignOwner) {
    *fix = "another program holds the bus name of GNOME Shell's extension for the launcher (" +
           end.outcome.why +
           "): end it, then log out and in again so that the extension takes the name.";
  }
  return end.outcome.why.empty() ? std::string("GNOME Shell did not say") : end.outcome.why;
}

PlannedRoute::Window GnomeSeesWindow(const std::string& helper_path, const SessionFacts& session,
                                     std::int32_t shell_pid, std::int32_t pid,
                                     std::int64_t deadline_ns, std::string* why) {
  RouteChildEnd end = RouteChildEndOf(
      RunDesktopHelper(helper_path, "gnome-look",
                       {session.session_bus, std::to_string(shell_pid), std::to_string(pid)},
                       deadline_ns),
      "GNOME Shell did not answer in time");
  *why = std::move(end.outcome.why);
  return end.window;
}

}  // namespace psl
