// Finding a user's graphical session from outside it. See session_discovery.h for what may be
// looked at; everything here keeps to that.
#include "session/session_discovery.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <memory>

#include "platform/bounded_child.h"
#include "platform/host.h"
#include "platform/io.h"
#include "platform/os.h"
#include "platform/posix_host.h"

namespace psl {
namespace {

// Bounds of what is read of one process: its status and stat files are small, and the variables
// wanted stand near the start of any environment a desktop hands on.
constexpr std::size_t kMaxProcFileBytes = 64 * 1024;
constexpr std::size_t kMaxEnvironBytes = 256 * 1024;
// loginctl and systemctl print a few lines; more than this is not what was asked for.
constexpr std::size_t kMaxCommandOutputBytes = 256 * 1024;

// Reads at most max_bytes of the file `name` in the open folder `dir`, without following a link.
std::optional<std::string> ReadAt(int dir, const char* name, std::size_t max_bytes) {
  const FileRef file(::openat(dir, name, O_RDONLY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
  if (!file.valid()) return std::nullopt;
  std::string bytes;
  if (!ReadAll(file.get(), max_bytes, &bytes)) return std::nullopt;
  return bytes;
}

struct CloseDir {
  void operator()(DIR* d) const { ::closedir(d); }
};

// A user's process whose environment names a display.
struct ProcessSession {
  pid_t pid = 0;
  unsigned long long start = 0;
  long sid = 0;  // its session id; 0 when unknown
  SessionEnvironment environment;
};

// The user's processes (by real user id) whose environment holds DISPLAY or WAYLAND_DISPLAY, the
// earliest started first: the desktop starts before the programs started in it, and a program
// started from a terminal with another language must not speak for the session. Each process
// is reached through its own /proc folder, opened once:
// should the process end and its number be taken again meanwhile, reads through the old folder
// fail instead of describing the newcomer. `seen` counts the user's processes looked at.
std::vector<ProcessSession> ProcessSessions(const std::string& proc_root, uid_t uid, int* seen) {
  std::vector<ProcessSession> found;
  *seen = 0;
  const std::unique_ptr<DIR, CloseDir> proc(::opendir(proc_root.c_str()));
  if (!proc) return found;
  while (const struct dirent* entry = ::readdir(proc.get())) {
    const std::optional<long> pid = ParseSmallNumber(entry->d_name, 10);
    if (!pid || *pid <= 0 || *pid == ::getpid()) continue;
    const FileRef dir(::openat(::dirfd(proc.get()), entry->d_name,
                               O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir.valid()) continue;
    const auto real_uid = [&] {
      const std::optional<std::string> status = ReadAt(dir.get(), "status", kMaxProcFileBytes);
      return status ? RealUidOfStatus(*status) : std::nullopt;
    };
    if (real_uid() != static_cast<long>(uid)) continue;
    ++*seen;
    const std::optional<std::string> stat = ReadAt(dir.get(), "stat", kMaxProcFileBytes);
    const std::optional<std::string> environ = ReadAt(dir.get(), "environ", kMaxEnvironBytes);
    // Asked again after the environment was read: a process that meanwhile became another
    // user's (through a set-user-id program) no longer speaks for this user.
    if (!stat || !environ || real_uid() != static_cast<long>(uid)) continue;
    ProcessSession session;
    session.pid = static_cast<pid_t>(*pid);
    session.start = StartTimeOfStat(*stat).value_or(0);
    session.sid = SessionIdOfStat(*stat).value_or(0);
    session.environment = ParseEnvironmentBlock(*environ);
    if (session.environment.count("DISPLAY") + session.environment.count("WAYLAND_DISPLAY")) {
      found.push_back(std::move(session));
    }
  }
  std::sort(found.begin(), found.end(), [](const ProcessSession& a, const ProcessSession& b) {
    return a.start != b.start ? a.start < b.start : a.pid < b.pid;
  });
  return found;
}

// logind's session leader first, then the processes of its session (the desktop it started),
// then the others, each group in the order it has.
void PreferSessionsOwn(const std::string& proc_root, long leader,
                       std::vector<ProcessSession>* processes) {
  if (leader <= 0) return;
  std::optional<long> leader_sid;
  const FileRef dir(::open((proc_root + "/" + std::to_string(leader)).c_str(),
                           O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dir.valid()) {
    if (const std::optional<std::string> stat = ReadAt(dir.get(), "stat", kMaxProcFileBytes)) {
      leader_sid = SessionIdOfStat(*stat);
    }
  }
  const auto rank = [&](const ProcessSession& p) {
    if (p.pid == leader) return 0;
    return leader_sid && *leader_sid > 0 && p.sid == *leader_sid ? 1 : 2;
  };
  std::stable_sort(processes->begin(), processes->end(),
                   [&](const ProcessSession& a, const ProcessSession& b) { return rank(a) < rank(b); });
}

// A path that can stand in a D-Bus address as it is: the address syntax gives ",", ";", "=" and
// "%" meanings of their own.
bool IsPlainBusPath(const std::string& path) {
  return std::all_of(path.begin(), path.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           c == '/' || c == '.' || c == '_' || c == '-';
  });
}

// The user id of the server that answers at a Unix socket address (`abstract`: in the abstract
// namespace), from the kernel's record of who listens; none when nothing answers at once. The
// connection is closed without a word: no server hears anything of the user's.
std::optional<uid_t> ServerAt(const std::string& name, bool abstract) {
  struct sockaddr_un address {};
  address.sun_family = AF_UNIX;
  const std::size_t offset = abstract ? 1 : 0;
  if (name.empty() || name.size() + offset >= sizeof address.sun_path) return std::nullopt;
  name.copy(address.sun_path + offset, name.size());
  const socklen_t length =
      static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + offset + name.size());
  const FileRef fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return std::nullopt;
  // A Unix socket connects at once or not at all (a full backlog: EAGAIN); nothing waits.
  if (::connect(fd.get(), reinterpret_cast<const struct sockaddr*>(&address), length) != 0) {
    return std::nullopt;
  }
  struct ucred peer {};
  socklen_t size = sizeof peer;
  if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) return std::nullopt;
  return peer.uid;
}

// Why a session bus address is not the user's own bus, or empty when it is: a single
// unix:path= or unix:abstract= address whose server is the user.
std::string BusRefusal(const std::string& address, uid_t uid) {
  const auto value = [&](const std::string& prefix) -> std::optional<std::string> {
    if (address.rfind(prefix, 0) != 0) return std::nullopt;
    std::string rest = address.substr(prefix.size());
    // The server's guid may follow; it says nothing of who the server is.
    const std::size_t comma = rest.find(',');
    if (comma != std::string::npos) {
      if (rest.compare(comma, 6, ",guid=") != 0 || rest.find_first_of(",;", comma + 1) !=
                                                         std::string::npos) {
        return std::string();
      }
      rest.resize(comma);
    }
    return rest;
  };
  const std::optional<std::string> path = value("unix:path=");
  const std::optional<std::string> abstract = value("unix:abstract=");
  const std::optional<std::string>& name = path ? path : abstract;
  if (!name || name->empty() || name->find('%') != std::string::npos) {
    return "not a single unix:path= or unix:abstract= address";
  }
  const std::optional<uid_t> server = ServerAt(*name, !path);
  if (!server) return "no bus answers there";
  if (*server != uid) return "its server is another user's";
  return {};
}

// An item of the user's own, of the type `type` (S_IFSOCK, S_IFREG), looked at without following
// a link. Only ever asked about paths built here from the user's id or from the settings.
bool IsUsersOwn(const std::string& path, mode_t type, uid_t uid) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && (st.st_mode & S_IFMT) == type && st.st_uid == uid;
}

bool IsLocalHost(const std::string& host) { return host.empty() || host == "unix"; }

// A candidate environment from one place, before it is judged.
struct Candidate {
  std::string source;
  SessionEnvironment raw;
};

}  // namespace

XSocketTrust CheckXDisplaySocket(const std::string& socket_folder, int number, uid_t uid) {
  // The folder is opened (never followed as a link) and judged by what was opened; the socket is
  // then looked up in that very folder, so nothing can be swapped in between the two looks.
  const FileRef dir(
      ::open(socket_folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.valid()) return XSocketTrust::kNoFolder;
  struct stat folder {};
  if (::fstat(dir.get(), &folder) != 0 || (folder.st_uid != 0 && folder.st_uid != uid)) {
    return XSocketTrust::kFolderNotTrusted;
  }
  // Writable by others without the sticky bit: anyone could put their own socket there.
  if ((folder.st_mode & 022) != 0 && (folder.st_mode & S_ISVTX) == 0) {
    return XSocketTrust::kFolderNotTrusted;
  }
  const std::string name = "X" + std::to_string(number);
  struct stat socket {};
  if (::fstatat(dir.get(), name.c_str(), &socket, AT_SYMLINK_NOFOLLOW) != 0) {
    return XSocketTrust::kNoSocket;
  }
  // Someone else's server would receive the user's authority cookie on connection.
  if (!S_ISSOCK(socket.st_mode) || (socket.st_uid != 0 && socket.st_uid != uid)) {
    return XSocketTrust::kSocketNotTrusted;
  }
  // Who answers is what counts: the X library tries the abstract name of the socket's path
  // before the socket itself, and anyone may bind that name once the server has gone.
  const std::string path = socket_folder + "/" + name;
  std::optional<uid_t> server = ServerAt(path, true);
#if defined(__linux__)
  // A server that holds no abstract name (Xvfb -nolisten local) leaves it free for anyone to
  // bind after this look: the user's program would then hand its cookie to whoever did.
  if (!server) {
    const std::optional<uid_t> file_server = ServerAt(path, false);
    if (!file_server) return XSocketTrust::kNoSocket;
    if (*file_server != 0 && *file_server != uid) return XSocketTrust::kServerNotTrusted;
    return XSocketTrust::kNoAbstractName;
  }
#else
  if (!server) server = ServerAt(path, false);
  if (!server) return XSocketTrust::kNoSocket;
#endif
  if (*server != 0 && *server != uid) return XSocketTrust::kServerNotTrusted;
  return XSocketTrust::kTrusted;
}

const char* DescribeXSocketTrust(XSocketTrust trust) {
  switch (trust) {
    case XSocketTrust::kTrusted: return "its socket is the user's or root's";
    case XSocketTrust::kNoFolder: return "there is no X socket folder";
    case XSocketTrust::kFolderNotTrusted:
      return "the X socket folder belongs to another user or is open to replacement";
    case XSocketTrust::kNoSocket: return "no X server listens there";
    case XSocketTrust::kSocketNotTrusted: return "its socket belongs to another user";
    case XSocketTrust::kServerNotTrusted: return "the server that answers there is another user's";
    case XSocketTrust::kNoAbstractName:
      return "its server holds no abstract socket name, which another user could take and so "
             "receive the user's cookie";
  }
  return "";
}

std::optional<std::string> RunForOutput(const std::vector<std::string>& argv,
                                        const std::vector<std::string>& env, int timeout_ms,
                                        std::size_t max_bytes) {
  if (argv.empty() || argv[0].empty() || argv[0].front() != '/') return std::nullopt;
  ChildSetup setup;
  // A group of its own, so that a time-out ends whatever it started too.
  setup.grouping = ChildSetup::Grouping::kOwnGroup;
  setup.output = ChildSetup::Output::kStandardOutput;
  setup.input_from_null = true;
  setup.errors_to_null = true;
  setup.max_output = max_bytes;
  setup.end_on_output_overflow = true;
  const BoundedChildRun run =
      RunProgram(argv, env, setup,
                 SteadyNanoseconds() + static_cast<std::int64_t>(timeout_ms) * 1000000);
  if (run.end != BoundedChildRun::End::kExited || run.status != 0 || run.output_overflowed) {
    return std::nullopt;
  }
  return run.output;
}

namespace {

// The commands asked get a fixed, plain environment: their output is parsed.
std::vector<std::string> CommandEnvironment(const SessionRequest& request) {
  return {"PATH=" + request.search_path, "LC_ALL=C", "SYSTEMD_PAGER=", "SYSTEMD_COLORS=0"};
}

std::optional<std::string> Ask(const SessionRequest& request, const std::vector<std::string>& argv,
                               const std::vector<std::string>& env) {
  return RunForOutput(argv, env, request.command_timeout_ms, kMaxCommandOutputBytes);
}

// logind's active local session of the user with a display server; `looked` gets why none.
std::optional<LoginSession> AskLogind(const SessionRequest& request,
                                      std::vector<std::string>* looked) {
  const std::optional<std::string> loginctl = FindInSearchPath(request.search_path, "loginctl");
  if (!loginctl) {
    looked->push_back("logind: no loginctl");
    return std::nullopt;
  }
  const std::vector<std::string> env = CommandEnvironment(request);
  const std::optional<std::string> list =
      Ask(request, {*loginctl, "list-sessions", "--no-legend", "--no-pager"}, env);
  if (!list) {
    looked->push_back("logind: loginctl did not answer");
    return std::nullopt;
  }
  int of_user = 0;
  for (const auto& [id, uid] : ParseSessionList(*list)) {
    if (uid != static_cast<long>(request.uid)) continue;
    ++of_user;
    const std::optional<std::string> properties =
        Ask(request,
            {*loginctl, "show-session", id, "--no-pager", "--property=User", "--property=Type",
             "--property=Class", "--property=State", "--property=Active", "--property=Remote",
             "--property=Display", "--property=Leader"},
            env);
    if (!properties) continue;
    LoginSession session = ParseSessionProperties(id, *properties);
    if (session.uid == static_cast<long>(request.uid) && IsActiveLocalGraphicalSession(session)) {
      return session;
    }
  }
  looked->push_back("logind: no active local x11 or wayland session among " +
                    std::to_string(of_user) + " of " + request.user);
  return std::nullopt;
}

// The environment of the user's service manager, which desktops fill with their variables; none
// when no manager answers, or when what answers is no manager (a chroot's systemctl ends with
// status 0 and prints no variable): a program would then be handed to systemd-run, which fails.
// Root reaches it through --machine=USER@; the user himself through his runtime folder.
// `not_manager` gets a line when systemctl answered, but not as a manager does.
std::optional<SessionEnvironment> AskServiceManager(const SessionRequest& request,
                                                    std::string* not_manager) {
  const std::optional<std::string> systemctl = FindInSearchPath(request.search_path, "systemctl");
  if (!systemctl) return std::nullopt;
  std::vector<std::string> env = CommandEnvironment(request);
  std::optional<std::string> shown;
  if (::geteuid() != request.uid) {
    shown = Ask(request,
                {*systemctl, "--user", "--machine=" + request.user + "@", "show-environment",
                 "--no-pager"},
                env);
  } else if (const std::optional<std::string> folder =
                 SessionRuntimeFolder(request.user_runtime_root, request.uid)) {
    env.push_back("XDG_RUNTIME_DIR=" + *folder);
    shown = Ask(request, {*systemctl, "--user", "show-environment", "--no-pager"}, env);
  }
  if (!shown) return std::nullopt;
  std::optional<SessionEnvironment> environment = ParseManagerEnvironment(*shown);
  if (!environment) {
    *not_manager = "service manager: systemctl answered with no variables or not as a manager "
                   "does (as in a chroot), so none is used";
  }
  return environment;
}

// Where the session's environment may come from, best first: the service manager's (with what
// logind knows under it), each process's of the user (the session's own first, then the earliest
// started), and logind's bare display.
std::vector<Candidate> Candidates(const SessionRequest& request,
                                  const std::optional<LoginSession>& login_session,
                                  const std::optional<SessionEnvironment>& manager,
                                  const std::vector<ProcessSession>& processes) {
  std::vector<Candidate> candidates;
  SessionEnvironment own;
  std::string source;
  if (login_session) {
    source = "logind session " + login_session->id + " (" + login_session->type + ")";
    own["XDG_SESSION_TYPE"] = login_session->type;
    if (login_session->type == "x11" && !login_session->display.empty()) {
      own["DISPLAY"] = login_session->display;
    }
    if (manager) {
      SessionEnvironment raw = *manager;
      raw.insert(own.begin(), own.end());  // the manager's values win
      candidates.push_back({source + ", environment of " + request.user + "'s service manager",
                            raw});
    }
  }
  // A process's environment carries the language and the desktop's hints.
  for (const ProcessSession& process : processes) {
    SessionEnvironment raw = process.environment;
    if (login_session) raw.emplace("XDG_SESSION_TYPE", login_session->type);
    candidates.push_back({"process " + std::to_string(process.pid) + " of " + request.user, raw});
  }
  if (login_session) candidates.push_back({source, own});
  return candidates;
}

// Why the display a candidate names cannot be taken with "auto", or empty when it can.
std::string DisplayRefusal(const SessionRequest& request, const std::string& display) {
  const std::optional<XDisplayName> name = ParseXDisplayName(display);
  if (!name) return "no X display name";
  if (!IsLocalHost(name->host)) {
    return "not a display of this machine (name it with display= in the settings)";
  }
  const XSocketTrust trust =
      CheckXDisplaySocket(request.x11_socket_folder, name->number, request.uid);
  return trust == XSocketTrust::kTrusted ? std::string() : DescribeXSocketTrust(trust);
}

// The bus and the authority file where the session did not name them, both looked for only in
// folders that are the user's by the host's rule or by the settings, never in one a session's
// value names.
void FillFromUsersFolders(const SessionRequest& request, bool runtime_from_session,
                          SessionEnvironment* env) {
  const auto runtime = env->find("XDG_RUNTIME_DIR");
  if (env->count("DBUS_SESSION_BUS_ADDRESS") == 0 && runtime != env->end() &&
      !runtime_from_session && IsPlainBusPath(runtime->second) &&
      IsUsersOwn(runtime->second + "/bus", S_IFSOCK, request.uid)) {
    (*env)["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + runtime->second + "/bus";
  }
  if (request.xauthority == "none") {
    env->erase("XAUTHORITY");
  } else if (request.xauthority != "auto") {
    (*env)["XAUTHORITY"] = request.xauthority;
  } else if (env->count("XAUTHORITY") == 0 && env->count("DISPLAY") != 0) {
    // The display manager's place for it; otherwise the X library's own default,
    // HOME/.Xauthority, applies in the user's program.
    if (const std::optional<std::string> folder =
            SessionRuntimeFolder(request.user_runtime_root, request.uid)) {
      const std::string gdm = *folder + "/gdm/Xauthority";
      if (IsUsersOwn(gdm, S_IFREG, request.uid)) (*env)["XAUTHORITY"] = gdm;
    }
  }
}

// One candidate judged: its allowed values, its display and its runtime folder, under the
// settings. None when it has no display to offer and the settings want one found; `notes` gets
// what was left out.
std::optional<SessionEnvironment> Judge(const SessionRequest& request, const Candidate& candidate,
                                        std::vector<std::string>* notes) {
  const bool display_auto = request.display == "auto";
  const bool display_none = request.display == "none";
  std::vector<std::string> dropped;
  SessionEnvironment env = FilterSessionEnvironment(candidate.raw, &dropped, request.more_variables);
  for (const std::string& name : dropped) {
    notes->push_back("left out " + name + " of " + candidate.source +
                     ": not printable or longer than " + std::to_string(kMaxSessionValueBytes) +
                     " bytes");
  }
  if (!display_auto) {
    env.erase("DISPLAY");
    if (!display_none) env["DISPLAY"] = request.display;
  } else if (const auto it = env.find("DISPLAY"); it != env.end()) {
    if (const std::string why = DisplayRefusal(request, it->second); !why.empty()) {
      // Like every note, it names what was left out, never the value.
      notes->push_back("left out DISPLAY of " + candidate.source + ": " + why);
      env.erase(it);
    }
  }
  if (display_none) env.erase("WAYLAND_DISPLAY");

  // The runtime folder: the settings', else the session's own, else the system's folder of
  // the user under the host's rule. Never made here: that is the user's program's business.
  bool runtime_from_session = false;
  if (request.runtime_dir == "none") {
    env.erase("XDG_RUNTIME_DIR");
  } else if (request.runtime_dir != "auto") {
    env["XDG_RUNTIME_DIR"] = request.runtime_dir;
  } else if (const auto it = env.find("XDG_RUNTIME_DIR"); it != env.end()) {
    // The session's own only when it is the user's private folder: /tmp, say, would let the
    // user's programs find and make their sockets where others have theirs.
    struct stat st {};
    if (::lstat(it->second.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
        st.st_uid == request.uid && (st.st_mode & 077) == 0) {
      runtime_from_session = true;
    } else {
      notes->push_back("left out XDG_RUNTIME_DIR of " + candidate.source +
                       ": not a folder of the user's that only the user may enter");
      env.erase(it);
    }
  }
  if (request.runtime_dir == "auto" && env.count("XDG_RUNTIME_DIR") == 0) {
    if (const std::optional<std::string> folder =
            SessionRuntimeFolder(request.user_runtime_root, request.uid)) {
      env["XDG_RUNTIME_DIR"] = *folder;
    }
  }
  if (const auto it = env.find("WAYLAND_DISPLAY"); it != env.end()) {
    // A plain name is a socket in the user's runtime folder, which nobody else may enter; a
    // path could lead into a folder shared with others. The compositor that answers there
    // must be the user's; a socket that no longer answers is a session that has ended.
    std::string why;
    if (it->second.find('/') != std::string::npos) why = "not a plain socket name";
    if (env.count("XDG_RUNTIME_DIR") == 0) why = "no runtime folder to find it in";
    if (why.empty()) {
      const std::optional<uid_t> server =
          ServerAt(env["XDG_RUNTIME_DIR"] + "/" + it->second, false);
      if (!server) {
        why = "no compositor answers at its socket";
      } else if (*server != request.uid) {
        why = "the compositor that answers at its socket is another user's";
      }
    }
    if (!why.empty()) {
      notes->push_back("left out WAYLAND_DISPLAY of " + candidate.source + ": " + why);
      env.erase(it);
    }
  }
  if (display_auto && env.count("DISPLAY") == 0 && env.count("WAYLAND_DISPLAY") == 0) {
    return std::nullopt;
  }
  if (const auto it = env.find("DBUS_SESSION_BUS_ADDRESS"); it != env.end()) {
    // The helper talks to the bus and asks it who owns a name: a bus of someone else's would
    // answer for the user's desktop.
    if (const std::string why = BusRefusal(it->second, request.uid); !why.empty()) {
      notes->push_back("left out DBUS_SESSION_BUS_ADDRESS of " + candidate.source + ": " + why);
      env.erase(it);
    }
  }
  FillFromUsersFolders(request, runtime_from_session, &env);
  return env;
}

}  // namespace

SessionAnswer FindUserSession(const SessionRequest& request) {
  SessionAnswer answer;
  const bool display_auto = request.display == "auto";
  const bool display_none = request.display == "none";
  // A named local display is still the user's or root's, or not taken.
  if (!display_auto && !display_none) {
    const std::optional<XDisplayName> name = ParseXDisplayName(request.display);
    const std::string why = !name                   ? "no X display name"
                            : IsLocalHost(name->host) ? DisplayRefusal(request, request.display)
                                                      : "";
    if (!why.empty()) {
      answer.description =
          "display=" + request.display + " of the settings is not " + request.user + "'s: " + why;
      return answer;
    }
  }

  std::vector<std::string> looked;  // what each place gave, for the line of a failure
  const std::optional<LoginSession> login_session = AskLogind(request, &looked);
  std::string not_manager;
  const std::optional<SessionEnvironment> manager = AskServiceManager(request, &not_manager);
  if (!not_manager.empty()) looked.push_back(not_manager);
  answer.service_manager = manager.has_value();
  int processes_seen = 0;
  std::vector<ProcessSession> processes =
      ProcessSessions(request.proc_root, request.uid, &processes_seen);
  if (login_session) PreferSessionsOwn(request.proc_root, login_session->leader, &processes);

  std::optional<SessionEnvironment> chosen;
  std::string first_refusal;
  for (const Candidate& candidate : Candidates(request, login_session, manager, processes)) {
    std::vector<std::string> notes;
    chosen = Judge(request, candidate, &notes);
    if (chosen) {
      answer.description = candidate.source;
      if (!display_auto) answer.description += ", with display=" + request.display;
      answer.notes = std::move(notes);
      if (!not_manager.empty()) answer.notes.push_back(not_manager);
      break;
    }
    if (first_refusal.empty()) {
      first_refusal = notes.empty() ? candidate.source + " names no display" : notes.back();
    }
  }
  if (!chosen && !display_auto) {
    // The settings name the display (or none): a session was not required.
    chosen = Judge(request, {"the settings", {}}, &answer.notes);
    answer.description = display_none ? "no session needed (display=none)"
                                      : "the settings (display=" + request.display + ")";
  }
  if (!chosen) {
    std::string line = "found no graphical session of " + request.user + " (uid " +
                       std::to_string(request.uid) + "): ";
    for (const std::string& part : looked) line += part + "; ";
    line += request.user + "'s processes: " + std::to_string(processes_seen) + " looked at, " +
            std::to_string(processes.size()) + " naming DISPLAY or WAYLAND_DISPLAY";
    if (!first_refusal.empty()) line += ", none usable (" + first_refusal + ")";
    line += "; set display= in the settings for a session found neither way";
    answer.description = line;
    return answer;
  }

  answer.found = true;
  answer.environment = {"HOME=" + request.home, "USER=" + request.user,
                        "LOGNAME=" + request.user, "SHELL=" + request.shell,
                        "PATH=/usr/local/bin:/usr/bin:/bin"};
  if (chosen->count("LANG") == 0) (*chosen)["LANG"] = "C.UTF-8";
  for (const auto& [name, value] : *chosen) answer.environment.push_back(name + "=" + value);
  return answer;
}

}  // namespace psl
