// The set-up's check: facts from the machine (the kernel's socket and process tables, the
// service manager, sd-login, the SANE listings), then one judge over them, so that a test can
// lay out the facts of a broken machine and see its FAIL.
#include "setup/check.h"

#include <dirent.h>
#include <pwd.h>
#include <sys/stat.h>
#include <systemd/sd-bus.h>
#include <systemd/sd-login.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>

#include "platform/os.h"
#include "platform/posix_host.h"
#include "press/press.h"
#include "press/settings.h"
#include "pushscan/device_database.h"
#include "session/session_discovery.h"
#include "tools/wrap/arg_templates.h"

namespace fs = std::filesystem;

namespace psl::setup {
namespace {

// JudgeSetup's messages spell this number out, so the two must be changed together.
constexpr int kSanePort = 6566;
// A start known from the kernel's process table is known to a clock tick (10 ms): a change
// within that of the start is taken for one before it.
constexpr std::int64_t kStartSlackUs = 20000;
// The same name is written out in JudgeSetup's messages.
constexpr const char kScanbdBusName[] = "de.kmux.scanbd.server";
// How long the bus may take to say who owns a name.
constexpr std::uint64_t kBusCallUs = 5000000;

// A file that is missing or cannot be opened gives empty text, not an error, so callers see it as
// nothing found. Reading to the end of the stream also suits /proc, whose files report no size.
std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The inodes of the listening TCP sockets on `port`, from the kernel's tables.
std::set<std::string> ListeningInodes(int port) {
  // Kept as text because PortHolders compares them with the text of /proc's descriptor links.
  std::set<std::string> inodes;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the header
    while (std::getline(in, line)) {
      std::istringstream words(line);
      // The sending and receiving queues share one column, as do the timer and its expiry, so the
      // inode is the tenth word. All the earlier ones are read only to reach it.
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      words >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> inode;
      const std::size_t colon = local.rfind(':');
      // The state is in hexadecimal, and 0A is the listening one. Without this test, ordinary
      // connections to the port would count as holders.
      if (colon == std::string::npos || state != "0A") continue;
      // The port follows the last colon in hexadecimal: "0100007F:19A6" is port 6566.
      if (std::strtol(local.c_str() + colon + 1, nullptr, 16) == port) inodes.insert(inode);
    }
  }
  return inodes;
}

// Gives the kernel's short name, at most 15 bytes, without its newline. A process that has ended
// meanwhile gives an empty name.
std::string CommOf(const std::string& pid) {
  std::string comm = ReadText("/proc/" + pid + "/comm");
  while (!comm.empty() && comm.back() == '\n') comm.pop_back();
  return comm;
}

// The entries of /proc whose names are all digits are the processes. The list is a snapshot: any
// of them may be gone when a caller looks closer, so callers must accept failed reads.
std::vector<std::string> Pids() {
  std::vector<std::string> pids;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename().string();
    if (!name.empty() && name.find_first_not_of("0123456789") == std::string::npos) {
      pids.push_back(name);
    }
  }
  return pids;
}

// Joins two tables: the inodes that listen on the port, and the descriptors of each process that
// point at one of them. The descriptors of other users' processes can be read only with enough
// privilege; a process whose folder cannot be opened adds no name.
std::vector<std::string> PortHolders(int port) {
  const std::set<std::string> inodes = ListeningInodes(port);
  // A set, so that a daemon with both an IPv4 and an IPv6 socket, or with several processes, is
  // named once. It also sorts the names.
  std::set<std::string> holders;
  // With no listener there is nothing to match, so the costly walk over every process's
  // descriptors is skipped.
  if (inodes.empty()) return {};
  for (const std::string& pid : Pids()) {
    std::error_code error;
    for (const auto& fd : fs::directory_iterator("/proc/" + pid + "/fd", error)) {
      std::error_code link_error;
      // A descriptor closed in the meantime leaves an empty target, which the prefix test below
      // turns away.
      const std::string target = fs::read_symlink(fd.path(), link_error).string();
      // In "socket:[12345]" the inode starts after 8 characters, and 9 of the 14 are not part of
      // it, which leaves the 5 of "12345".
      if (target.rfind("socket:[", 0) == 0 &&
          inodes.count(target.substr(8, target.size() - 9))) {
        holders.insert(CommOf(pid));
      }
    }
  }
  return {holders.begin(), holders.end()};
}

// The start of the process named `comm`, in microseconds since the epoch; 0 when none runs.
// The kernel counts it in clock ticks since boot; the boot's own time is taken as now on the
// real-time clock less the time since boot, to the microsecond (/proc/stat's btime is whole
// seconds, too coarse to tell a start from a change just before it).
std::int64_t StartOf(const std::string& comm) {
  struct timespec real {}, boot {};
  ::clock_gettime(CLOCK_REALTIME, &real);
  ::clock_gettime(CLOCK_BOOTTIME, &boot);
  // Seconds and nanoseconds are subtracted apart, and a negative nanosecond part simply lowers the
  // sum. With the clock at 1000.5 s and 400.2 s since boot, this gives 600300000.
  const std::int64_t boot_us = (static_cast<std::int64_t>(real.tv_sec) - boot.tv_sec) * 1000000 +
                               (real.tv_nsec - boot.tv_nsec) / 1000;
  const long ticks = ::sysconf(_SC_CLK_TCK);
  for (const std::string& pid : Pids()) {
    // The first process of that name in /proc's order decides when several run.
    if (CommOf(pid) != comm) continue;
    const std::string stat = ReadText("/proc/" + pid + "/stat");
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    // Skips the ')' and the blank after it, so the first word read is field 3, the state. The loop
    // counter below therefore matches the kernel's own field numbers.
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    for (int i = 3; i <= 22 && fields >> field; ++i) {
      if (i == 22) {
        const long long start = std::strtoll(field.c_str(), nullptr, 10);
        // Multiplying before dividing keeps the part below a second: at 100 ticks a second, 25050
        // ticks are 250500000 microseconds after boot.
        return boot_us + start * 1000000 / ticks;
      }
    }
  }
  return 0;
}

// Raises `newest` and `which` when it finds a later change and otherwise leaves them alone, so
// repeated calls with the same pair give the latest over several paths. At equal times the path
// seen first stays.
void Newest(const std::string& path, std::int64_t* newest, std::string* which) {
  std::error_code error;
  // The path itself is looked at along with its contents: a folder's own time changes when an
  // entry is added or removed, which no remaining file would show.
  std::vector<fs::path> paths = {path};
  if (fs::is_directory(path, error)) {
    // An error ends the walk quietly, and the paths collected until then still count.
    for (auto it = fs::recursive_directory_iterator(path, error);
         !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
      paths.push_back(it->path());
    }
  }
  for (const fs::path& p : paths) {
    struct stat st {};
    // stat follows links, so for a linked file the time of its target counts. A path that does not
    // exist is passed over.
    if (::stat(p.c_str(), &st) != 0) continue;
    const std::int64_t at =
        static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000 + st.st_mtim.tv_nsec / 1000;
    if (at > *newest) {
      *newest = at;
      *which = p.string();
    }
  }
}

bool IsUid(const std::string& pid, uid_t uid) {
  std::ifstream status("/proc/" + pid + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("Uid:", 0) == 0) {
      // The first number on the line is the real user id, and strtoul skips the tab in front of
      // it. If the process has ended, no line is read and the answer is false.
      return std::strtoul(line.c_str() + 4, nullptr, 10) == uid;
    }
  }
  return false;
}

// A listing that failed and one without scanners both give an empty vector, so a caller that must
// tell them apart has to test the optional first.
std::vector<std::string> Names(const std::optional<std::vector<SaneScanner>>& listed) {
  std::vector<std::string> names;
  if (!listed) return names;
  for (const SaneScanner& s : *listed) names.push_back(s.name);
  return names;
}

std::string List(const std::vector<std::string>& names) {
  std::string all;
  for (const std::string& name : names) all += (all.empty() ? "" : ", ") + press::LogText(name);
  return all.empty() ? "none" : all;
}

// The uid of the connection that owns `name` on the system bus ($DBUS_SYSTEM_BUS_ADDRESS where
// set), as the bus daemon itself answers; none when nobody owns it or the bus does not answer.
std::optional<unsigned> BusNameOwnerUid(const char* name) {
  sd_bus* opened = nullptr;
  if (sd_bus_open_system(&opened) < 0) return std::nullopt;
  // Held from here on, the connection is flushed, closed and released on every return below.
  const std::unique_ptr<sd_bus, decltype(&sd_bus_flush_close_unref)> bus(opened,
                                                                        &sd_bus_flush_close_unref);
  // Must be set before the call: without it, a bus that does not answer would hold the check up
  // for the library's own time limit.
  sd_bus_set_method_call_timeout(bus.get(), kBusCallUs);
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* answered = nullptr;
  // "s" announces one string argument, the bus name. A name without an owner comes back as an
  // error, so it takes the same way out as a failed call.
  const int called = sd_bus_call_method(bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                        "org.freedesktop.DBus", "GetConnectionUnixUser", &error,
                                        &answered, "s", name);
  // The error's text is not used, since the call's result already says that it failed, but what
  // the library allocated for it has to be released.
  sd_bus_error_free(&error);
  const std::unique_ptr<sd_bus_message, decltype(&sd_bus_message_unref)> reply(
      answered, &sd_bus_message_unref);
  std::uint32_t uid = 0;
  // `called` is tested first because a failed call leaves no reply to read.
  if (called < 0 || sd_bus_message_read(reply.get(), "u", &uid) < 0) return std::nullopt;
  return uid;
}

// The root path's facts: scanbd at user = root runs the press program for the settings' user.
void GatherRootPath(const std::string& root, const std::string& prefix, CheckFacts* facts) {
  // JudgeSetup compares these with the script= values of scanbd's configuration as whole texts.
  // They carry no `root`, because the configuration names paths as the installed system sees them.
  facts->press_programs = {prefix + "/lib/pushscan/pushscan-press",
                           prefix + "/share/pushscan/scanbd/pushscan-scanbd"};
  if (const std::optional<std::string> self = os::ExecutablePath()) {
    // The running program's own path counts too, which covers a copy that runs from outside
    // `prefix`.
    facts->press_programs.push_back(*self);
  }
  std::error_code error;
  for (const std::string& policy : {prefix + "/share/dbus-1/system.d/pushscan-scanbd.conf",
                                    std::string("/usr/share/dbus-1/system.d/pushscan-scanbd.conf"),
                                    std::string("/etc/dbus-1/system.d/pushscan-scanbd.conf")}) {
    // The first policy found is kept, in the order prefix, /usr, /etc. The root is used for the
    // look-up but left out of the recorded path.
    if (facts->root_bus_policy.empty() && fs::exists(root + policy, error)) {
      facts->root_bus_policy = policy;
    }
  }
  // From here each step needs the one before, and a return leaves the later facts at their
  // defaults. JudgeSetup tests them in the same order, so it reports the first step that failed.
  if (!facts->settings.settings || facts->settings.settings->user.empty()) return;
  const press::Settings& settings = *facts->settings.settings;
  // Asks the running system's user database, not one under `root`.
  facts->user_exists = ::getpwnam(settings.user.c_str()) != nullptr;
  if (!facts->user_exists) return;
  if (const std::optional<press::SettingsError> why =
          press::CheckRootPaths(settings, facts->settings.path)) {
    // With programs or folders refused, no session is searched for; the refusal alone is reported.
    facts->root_paths_refusal = why->Describe();
    return;
  }
  std::string why;
  const std::optional<SessionRequest> request = press::SessionRequestFor(settings, &why);
  // When the settings give no request, an answer is made up that carries `why`, so the reason
  // reaches the judge just as a failed search's does.
  const SessionAnswer answer =
      request ? FindUserSession(*request) : SessionAnswer{false, why, {}, false, {}};
  facts->user_session = answer.found;
  facts->session_description = answer.description;
}

}  // namespace

// Only collects, and leaves every verdict to JudgeSetup. Files of the installation are looked up
// under host.Root(), while processes, sockets, the bus and the login sessions are those of the
// running machine. The settings are read first because the scanbd part needs them.
CheckFacts GatherFacts(SetupHost& host, const std::string& prefix,
                       const std::string& settings_path) {
  CheckFacts facts;
  const std::string& root = host.Root();
  // An explicit path is used as given; only the default one is looked up under the root.
  facts.settings = press::ReadSettings(
      settings_path.empty() ? press::SettingsPathToRead(root) : settings_path, 0);
  facts.service_enabled = host.Unit("pushscan-scannerd.service").enabled;
  facts.scanbd_enabled = host.Unit("scanbd.service").enabled;

  facts.port_holders = PortHolders(kSanePort);
  for (const std::string& holder : facts.port_holders) {
    // With socket activation systemd itself holds the port, so its name says nothing about who
    // will answer. The active socket unit does.
    if (holder == "systemd") {
      if (host.Unit("scanbm.socket").active) facts.port_starts = "scanbm";
      // Tested after scanbm, so if both sockets are active saned is recorded, and that is the case
      // the judge must report.
      if (host.Unit("saned.socket").active) facts.port_starts = "saned";
    } else if (holder.find("inetd") != std::string::npos) {
      // inetd likewise holds the port for another program, which its configuration names. The
      // search in the holder's name also matches xinetd.
      std::istringstream inetd(ReadText(root + "/etc/inetd.conf"));
      for (std::string line; std::getline(inetd, line);) {
        std::istringstream words(line);
        std::string service, word, last;
        words >> service;
        while (words >> word) last = word;
        // In "sane-port stream tcp nowait saned:saned /usr/sbin/saned saned" the last word is the
        // program, and filename() strips a folder where there is one. A line commented out as
        // "#sane-port" has another first word and does not match.
        if (service == "sane-port") facts.port_starts = fs::path(last).filename().string();
      }
    }
  }

  // The running daemon and its configuration.
  std::vector<std::string> configuration;
  std::string unit, comm, folder;
  if (facts.service_enabled || !facts.scanbd_enabled) {
    unit = "pushscan-scannerd.service";
    comm = "pushscan-scanne";  // the kernel keeps 15 bytes of a program's name
    folder = root + "/etc/pushscan/sane.d";
    // For the service every file in its folder counts as configuration.
    configuration = {folder};
  } else {
    unit = "scanbd.service";
    comm = "scanbd";
    folder = root + "/etc/scanbd";
    // Here only these three count, so a change to another file in /etc/scanbd does not make the
    // daemon look out of date.
    configuration = {folder + "/scanbd.conf", folder + "/dll.conf", folder + "/dll.d"};
  }
  if (comm == "scanbd") {
    // Filled only when scanbd is the daemon looked at. JudgeSetup takes its presence as the sign
    // that scanbd's own checks apply.
    facts.scanbd_conf = press::ReadScanbdConf(root + press::kScanbdConfPath);
    // If the settings could not be read, the built-in default user stands in, as it does in
    // JudgeSetup.
    const std::string user = facts.settings.settings ? facts.settings.settings->scanbd_user
                                                     : press::Settings().scanbd_user;
    if (const struct passwd* pw = ::getpwnam(user.c_str())) facts.scanbd_user_uid = pw->pw_uid;
    facts.scanbd_bus_owner_uid = BusNameOwnerUid(kScanbdBusName);
    if (facts.scanbd_conf->user == "root") GatherRootPath(root, prefix, &facts);
  }
  facts.daemon_started_us = host.Unit(unit).active_since_us;
  // 0 from the service manager means that it knows no start, so the process table is asked by
  // name. If that gives 0 as well, the judge reports the daemon as not running.
  if (facts.daemon_started_us == 0) facts.daemon_started_us = StartOf(comm);
  for (const std::string& path : configuration) {
    // Both facts are carried through the loop, so that they end up with the latest change over all
    // the paths.
    Newest(path, &facts.config_changed_us, &facts.config_newest);
  }
  if (!facts.config_newest.empty() && !root.empty() && facts.config_newest.rfind(root, 0) == 0) {
    // Takes the root off again, so that the message names the path as the installed system has it:
    // with root /mnt/t, /mnt/t/etc/scanbd/dll.conf becomes /etc/scanbd/dll.conf.
    facts.config_newest = facts.config_newest.substr(root.size());
  }

  // The bundle's scanning application, as the launcher reads it (a link's absolute target
  // taken under the root).
  facts.application = prefix + "/lib/pushscan/Launcher.app/Contents/Resources/Orlavo.app";
  // This copy is followed through its links, while facts.application keeps the path without the
  // root for the messages.
  std::string application = root + facts.application;
  std::error_code error;
  // Links are followed by hand because the system would resolve an absolute target against the
  // real root. The limit of eight ends a ring of links.
  for (int hops = 0; hops < 8 && fs::is_symlink(application, error); ++hops) {
    const fs::path target = fs::read_symlink(application, error);
    // With root /mnt/t, a link to /opt/X.app leads to /mnt/t/opt/X.app. A relative target counts
    // from the folder that holds the link.
    application = target.is_absolute() ? root + target.string()
                                       : (fs::path(application).parent_path() / target).string();
  }
  facts.application_exists = fs::is_directory(application, error);
  if (facts.application_exists) {
    PosixHostConfig config;
    // The host is given the launcher's path in place of this program's own, so what is read
    // through it is read from the launcher's position in the bundle.
    config.executable_path = root + prefix + "/lib/pushscan/Launcher.app/Contents/MacOS/Launcher";
    PosixHost launcher_host(config);
    std::string why;
    if (const std::optional<pswrap::WrapSettings> wrapped =
            pswrap::ReadWrapSettings(launcher_host, Url{application}, &why)) {
      facts.program = wrapped->program;
      // The file has to be executable by the user who runs the check, not merely present.
      facts.program_exists = ::access(wrapped->program.c_str(), X_OK) == 0;
    } else {
      // facts.program stays empty in this case, and JudgeSetup then prints the application's path
      // instead.
      facts.program_exists = true;  // an application of its own, not a wrapped program
    }
    std::vector<std::string> files;
    const std::string database = application + "/Contents/PlugIns/Database";
    for (const auto& entry : fs::directory_iterator(database, error)) {
      files.push_back(entry.path().string());
    }
    // Directory order is unspecified; sorting makes the database names come out in the same order
    // on each run.
    std::sort(files.begin(), files.end());
    for (const std::string& file : files) {
      const DeviceFileCheck read = ReadDeviceEntry(launcher_host, file);
      // An entry that cannot be read or has no DeviceName is passed over. A scanner that needs it
      // then shows up in JudgeSetup as missing from the database.
      if (read.entry && read.entry->DeviceName) facts.database_names.push_back(*read.entry->DeviceName);
    }
  }

  // What the daemon lists, and what the desktop's SANE lists.
  std::string why;
  if (const auto listed = host.ListScanners(folder, &why)) {
    std::vector<std::string> names;
    for (const std::string& name : Names(listed)) {
      // Names that start with "net:" are reached through SANE's network backend and are not the
      // daemon's own. If kept, the judge would look for them a second time behind
      // "net:localhost:".
      if (name.rfind("net:", 0) != 0) names.push_back(name);
    }
    // Set only when the listing worked, so that an empty list (no scanner) stays distinct from
    // none (listing failed). The two lead to different advice.
    facts.daemon_scanners = names;
  }
  if (const auto listed = host.ListScanners(root + "/etc/sane.d", &why)) {
    facts.desktop_scanners = Names(listed);
  }

  // The listener.
  for (const std::string& wants :
       {root + prefix + "/lib/systemd/user/graphical-session.target.wants/pushscan-listen.service",
        root + "/etc/systemd/user/graphical-session.target.wants/pushscan-listen.service"}) {
    // One link in either place is enough, the package's or the administrator's.
    facts.listener_enabled = facts.listener_enabled || fs::exists(wants, error);
  }
  const std::string mask = root + "/etc/systemd/user/pushscan-listen.service";
  // A unit file linked to /dev/null is masked, which overrides any wants link. This therefore has
  // to come after the loop above.
  if (fs::is_symlink(mask, error) && fs::read_symlink(mask, error) == "/dev/null") {
    facts.listener_enabled = false;
  }
  char** sessions = nullptr;
  // A negative result means failure: the loop then does not run and `sessions` is still null,
  // which free accepts.
  const int count = sd_get_sessions(&sessions);
  std::set<uid_t> seen;
  for (int i = 0; i < count; ++i) {
    char* type = nullptr;
    uid_t uid = 0;
    // The order of the tests matters. `type` is turned into a string only after it was obtained,
    // and the user is put into `seen` last, so a text session does not hide the same user's later
    // graphical one.
    if (sd_session_get_type(sessions[i], &type) >= 0 && sd_session_get_uid(sessions[i], &uid) >= 0 &&
        (std::string(type) == "x11" || std::string(type) == "wayland") && seen.insert(uid).second) {
      CheckFacts::DesktopUser user;
      const struct passwd* pw = ::getpwuid(uid);
      // A user id without an entry in the user database is shown as its number.
      user.name = pw != nullptr ? pw->pw_name : std::to_string(uid);
      for (const std::string& pid : Pids()) {
        // The name has exactly 15 characters, the most the kernel keeps, so it can be compared
        // whole. The user id is needed too, as another user's listener does not serve this one.
        user.listening = user.listening || (CommOf(pid) == "pushscan-listen" && IsUid(pid, uid));
      }
      facts.desktop_users.push_back(user);
    }
    // The library allocates the type, each session id and the array itself, and the caller has to
    // free all three. `type` is still null when its call failed.
    std::free(type);
    std::free(sessions[i]);
  }
  std::free(sessions);
  return facts;
}

// Turns the facts into points, in the order in which RunCheck prints them. A failed topic does not
// stop the rest, so one run can show several faults. Facts that could not be gathered must be
// tested before use, since the optionals may be empty.
std::vector<press::CheckPoint> JudgeSetup(const CheckFacts& f) {
  std::vector<press::CheckPoint> points;
  const auto ok = [&](const std::string& what) { points.push_back({true, what, ""}); };
  const auto bad = [&](const std::string& what, const std::string& fix) {
    points.push_back({false, what, fix});
  };
  const std::string again = "pushscan-setup --program PROGRAM [--via service|scanbd]";

  // Null when the settings could not be read. That is reported once here, and the later checks
  // which need them test this pointer.
  const press::Settings* settings = f.settings.settings ? &*f.settings.settings : nullptr;
  if (settings) {
    ok("settings " + f.settings.path);
  } else {
    bad("the settings: " + f.settings.error.Describe(), again + " writes them");
  }

  const bool service = f.service_enabled && !f.scanbd_enabled;
  if (f.service_enabled && f.scanbd_enabled) {
    bad("both pushscan-scannerd and scanbd are enabled: each would hold the scanners", again);
  } else if (f.service_enabled) {
    ok("the daemon: the scanner service pushscan-scannerd");
  } else if (f.scanbd_enabled) {
    ok("the daemon: scanbd, with its manager scanbm on the SANE port");
  } else {
    bad("neither pushscan-scannerd nor scanbd is enabled", again);
  }

  // Who answers on the SANE port: plain saned there makes every program find the scanner busy
  // while the daemon holds it.
  const std::string holders = List(f.port_holders);
  // saned shows up in two ways: started on demand by systemd or inetd, or running by itself with
  // the port open.
  const bool saned =
      f.port_starts == "saned" ||
      std::find(f.port_holders.begin(), f.port_holders.end(), "saned") != f.port_holders.end();
  // The service holds the port itself and is known by its name, cut to 15 bytes. scanbm is started
  // on demand, so the holder is systemd or inetd and only `port_starts` can tell.
  const bool ours = service ? std::find(f.port_holders.begin(), f.port_holders.end(),
                                        "pushscan-scanne") != f.port_holders.end()
                            : f.port_starts == "scanbm";
  if (f.port_holders.empty()) {
    // Tested first, because the two cases below name the holders in their messages. saned comes
    // before the general case, as it has a remedy of its own.
    bad("nothing answers on the SANE port 6566",
        service ? "systemctl restart pushscan-scannerd" : "systemctl enable --now scanbm.socket");
  } else if (saned) {
    bad("plain saned answers on the SANE port 6566 (" + holders +
            "): programs find the scanner busy while the daemon holds it",
        "systemctl disable --now saned.socket, and comment out sane-port in /etc/inetd.conf (" +
            again + " does both)");
  } else if (!ours) {
    bad("the SANE port 6566 is held by " + holders + ", not by " +
            (service ? "pushscan-scannerd" : "scanbd's manager scanbm"),
        again);
  } else {
    ok(std::string("the SANE port 6566 answers ") +
       (service ? "the scanner service" : "scanbd's manager scanbm"));
  }

  if (f.daemon_started_us == 0) {
    bad(std::string(service ? "pushscan-scannerd" : "scanbd") + " is not running",
        std::string("systemctl restart ") + (service ? "pushscan-scannerd" : "scanbd"));
  } else if (f.config_changed_us > f.daemon_started_us + kStartSlackUs) {
    // The slack is there for starts rounded down to a tick: a change 15 ms after the recorded
    // start passes, one 25 ms after it fails.
    bad(std::string(service ? "pushscan-scannerd" : "scanbd") + " runs on an older configuration: " +
            f.config_newest + " changed after it started",
        std::string("systemctl restart ") + (service ? "pushscan-scannerd" : "scanbd"));
  } else {
    ok(std::string(service ? "pushscan-scannerd" : "scanbd") +
       " started after its configuration last changed");
  }

  if (!f.application_exists) {
    bad("no scanning program is linked into the launcher's bundle (" + f.application + ")", again);
  } else if (!f.program_exists) {
    bad("the bundle's scanning program " + f.program + " is missing",
        "install it again, or " + again);
  } else {
    // `program` is empty when the bundle holds an application of its own.
    ok("the launcher's scanning program: " + (f.program.empty() ? f.application : f.program));
  }

  // Every scanner the daemon lists resolves to a device of the bundle's database. A device=
  // line that matches no scanner fails nothing: the template's samples, an unplugged scanner.
  if (!f.daemon_scanners) {
    bad("the daemon's scanners could not be listed", "see that SANE is installed (sane-utils)");
  } else if (f.daemon_scanners->empty()) {
    bad("the daemon's SANE lists no scanner", "plug the scanner in and switch it on, then " +
                                                 again);
  }
  // The empty vector stands in when the listing failed, so the loop then does nothing and the
  // message above remains the only one.
  for (const std::string& name : f.daemon_scanners.value_or(std::vector<std::string>{})) {
    // Each scanner is matched by the settings' rules for the action "scan". Without settings there
    // is no match.
    const std::optional<press::Press> press =
        settings ? press::MatchPress(*settings, name, "scan") : std::nullopt;
    if (!press) {
      bad("scanner " + press::LogText(name) + ": no device= line of the settings matches it",
          again);
    } else if (f.application_exists &&
               std::find(f.database_names.begin(), f.database_names.end(), press->device_name) ==
                   f.database_names.end()) {
      // The line number comes from the matching device= entry, so that the reader can find it in
      // the settings file.
      bad("scanner " + press::LogText(name) + ": DeviceName " + press::LogText(press->device_name) +
              " (line " + std::to_string(press->device_line) +
              ") is no device of the bundle's database: the program would open another scanner",
          again);
    } else {
      ok("scanner " + press::LogText(name) + " is " + press::LogText(press->device_name) +
         " of the bundle's database");
    }
  }

  // scanbd's own side: who it runs as, and that it owns its bus name (the manager takes the
  // scanner from scanbd through it, and the listener takes presses only from its owner).
  const bool root_path = !service && f.scanbd_conf && f.scanbd_conf->user == "root";
  if (!service && f.scanbd_conf) {
    // Falls back to the default user, the same choice GatherFacts made when it looked up the
    // user's id.
    const std::string scanbd_user =
        settings ? settings->scanbd_user : press::Settings().scanbd_user;
    if (root_path) {
      // As root, the scanbd_user of the settings is not compared, since no listener takes part in
      // that arrangement.
      ok("scanbd runs its scripts as root: the root path (press.conf(5), ROOT PATH)");
    } else if (f.scanbd_conf->user == scanbd_user) {
      ok("scanbd runs as " + f.scanbd_conf->user + ", the scanbd_user of the settings");
    } else {
      bad("scanbd runs as " + f.scanbd_conf->user + ", but the settings accept presses only from " +
              scanbd_user,
          "set scanbd_user=" + f.scanbd_conf->user + " in " + f.settings.path +
              " (or keep scanbd's user = saned)");
    }
    if (!f.scanbd_bus_owner_uid) {
      bad("nobody owns de.kmux.scanbd.server on the system bus: the manager cannot take the "
          "scanner from scanbd, programs find it busy, and no listener hears a press",
          root_path ? "systemctl restart scanbd; as root it needs the package's bus policy "
                      "pushscan-scanbd.conf"
                    : "systemctl restart scanbd, with Debian's user = saned");
    } else if (!root_path && f.scanbd_user_uid != f.scanbd_bus_owner_uid) {
      // Reached only off the root path: there the name's owner must have the user id found for the
      // settings' scanbd_user, even if scanbd's configuration names the right user.
      bad("de.kmux.scanbd.server is owned by uid " + std::to_string(*f.scanbd_bus_owner_uid) +
              ", not by " + scanbd_user + ": the listener takes no press from it",
          "systemctl restart scanbd as " + scanbd_user +
              ", or set scanbd_user= to the user scanbd runs as");
    } else {
      ok("scanbd owns its bus name de.kmux.scanbd.server (uid " +
         std::to_string(*f.scanbd_bus_owner_uid) + ")");
    }
  }

  if (root_path) {
    // scanbd's script= runs the press program, for the settings' user; no listener takes part.
    bool runs_us = false;
    // One action that names one of the programs exactly is enough; other scripts beside it do no
    // harm.
    for (const std::string& script : f.scanbd_conf->scripts) {
      runs_us = runs_us || std::find(f.press_programs.begin(), f.press_programs.end(), script) !=
                               f.press_programs.end();
    }
    const std::string conf = press::kScanbdConfPath;
    if (runs_us) {
      ok(conf + " runs the press program");
    } else {
      bad("no action of " + conf + " runs the press program",
          "put the actions of /usr/share/pushscan/scanbd/scanbd-actions.conf in its global "
          "section");
    }
    if (f.scanbd_conf->fires_while_held) {
      // A point of its own, without a matching ok line: it can fail even when the press program is
      // run correctly.
      bad("an action of " + conf +
              " has from-value = \"\", which fires again and again while the button is held",
          "use from-value = \"^$\" (as scanbd-actions.conf does)");
    }
    if (!f.root_bus_policy.empty()) {
      ok("the bus policy that lets root own scanbd's name: " + f.root_bus_policy);
    } else {
      bad("no bus policy lets root own scanbd's name",
          "install the package's /usr/share/dbus-1/system.d/pushscan-scanbd.conf");
    }
    // This chain mirrors the order in which GatherRootPath stops, so each message rests on facts
    // that were really gathered. Without settings no branch applies, as that failure is already
    // listed.
    if (settings && settings->user.empty()) {
      bad("the settings name no user=",
          "set user= to the desktop user's login name in " + f.settings.path);
    } else if (settings && !f.user_exists) {
      bad("the settings name user " + settings->user + ", who does not exist",
          "set user= to the desktop user's login name in " + f.settings.path);
    } else if (settings && !f.root_paths_refusal.empty()) {
      bad(f.root_paths_refusal, "name programs and folders only root can change");
    } else if (settings) {
      ok("the settings' programs are root's alone, for user " + settings->user);
      if (f.user_session) {
        ok(settings->user + "'s session: " + f.session_description);
      } else {
        // The same field holds the session's description on success and the reason on failure.
        bad(f.session_description, "log in as " + settings->user +
                                       " on the desktop, or set display= in " + f.settings.path);
      }
    }
  } else {
    if (!f.listener_enabled) {
      bad("the listener pushscan-listen is not enabled for graphical sessions",
          "systemctl --global unmask pushscan-listen.service, or install the package again");
    } else {
      ok("the listener pushscan-listen starts with every graphical session");
    }
    // With nobody logged in on a desktop the list is empty and no point is added, neither good nor
    // bad.
    for (const CheckFacts::DesktopUser& user : f.desktop_users) {
      if (user.listening) {
        ok("the listener runs for " + user.name);
      } else {
        bad("no listener runs for " + user.name + ", who is logged in on the desktop",
            "as " + user.name + ": systemctl --user start pushscan-listen (or log in again)");
      }
    }
  }

  // The desktop's SANE reaches the daemon when it lists each of its scanners through localhost,
  // whatever the lines of its files say; a scanner listed directly too would be listed twice.
  if (settings && settings->program_device == press::ProgramDevice::kDirect) {
    // Programs set to open the scanner directly do not need the localhost entries, so the two
    // lists are not compared at all.
    ok("program_device=direct: programs open the scanner under the daemon's name");
  } else if (f.daemon_scanners && f.desktop_scanners) {
    for (const std::string& name : *f.daemon_scanners) {
      const auto has = [&](const std::string& listed) {
        return std::find(f.desktop_scanners->begin(), f.desktop_scanners->end(), listed) !=
               f.desktop_scanners->end();
      };
      // SANE's network backend puts "net:" and the host before the remote name, so the daemon's
      // "genesys:libusb:001:004" must appear here as "net:localhost:genesys:libusb:001:004".
      if (!has("net:localhost:" + name)) {
        bad("the desktop's SANE does not list net:localhost:" + press::LogText(name),
            "net in /etc/sane.d/dll.conf and localhost in /etc/sane.d/net.conf (" + again + ")");
      } else if (has(name)) {
        // Reached only when the localhost name is there as well, so the scanner truly appears
        // twice. If it were listed directly alone, the case above would apply.
        bad("the desktop's SANE lists " + press::LogText(name) +
                " directly too: programs see it twice and the direct one is busy",
            "comment out its backend in /etc/sane.d/dll.conf (" + again + ")");
      } else {
        ok("the desktop's SANE lists net:localhost:" + press::LogText(name));
      }
    }
  } else if (!f.desktop_scanners) {
    // If only the daemon's listing failed, nothing is added here, since that already has its own
    // point.
    bad("the desktop's SANE could not be listed", "see that SANE is installed (sane-utils)");
  }
  return points;
}

bool RunCheck(SetupHost& host, const std::string& prefix, std::FILE* out,
              const std::string& settings_path) {
  // Stays true only if every point is good. The loop does not stop at a failure, so all the
  // remedies are printed in one run.
  bool all = true;
  for (const press::CheckPoint& point : JudgeSetup(GatherFacts(host, prefix, settings_path))) {
    if (point.ok) {
      std::fprintf(out, "ok:   %s\n", press::LogText(point.what).c_str());
    } else {
      std::fprintf(out, "FAIL: %s\n      To fix: %s\n", press::LogText(point.what).c_str(),
                   press::LogText(point.fix).c_str());
      all = false;
    }
  }
  return all;
}

}  // namespace psl::setup
