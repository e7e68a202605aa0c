// Real desktops for the activation tests and the route benchmark, started headless as an
// ordinary user: sway, KWin's virtual session, GNOME Shell with the package's extension, Xvfb
// with openbox, a private session bus with a stand-in notification service. Nothing here uses
// the test framework. Everything a session starts it ends again, by the ids it started (each
// program leads a process group of its own, so what it started in turn, such as a terminal's
// shell, goes with it).
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "desktop/desktop.h"
#include "platform/os.h"
#include "tests/json_reader.h"
#include "tests/test_support.h"

namespace psl::test {

// sway refuses to run as root, and a desktop session is a user's: every program of a session
// runs as this user. The tests themselves run as root.
inline constexpr uid_t kSessionUid = 65534;
inline constexpr gid_t kSessionGid = 65534;

inline std::vector<std::string> ListFolder(const std::string& path) {
  std::vector<std::string> names;
  if (DIR* dir = ::opendir(path.c_str())) {
    while (const struct dirent* entry = ::readdir(dir)) names.emplace_back(entry->d_name);
    ::closedir(dir);
  }
  return names;
}

inline bool IsExecutable(const std::string& path) { return ::access(path.c_str(), X_OK) == 0; }

// Becomes the session's user; for a child just before it runs a program.
inline void BecomeSessionUser() {
  ::setgroups(0, nullptr);
  if (::setgid(kSessionGid) != 0 || ::setuid(kSessionUid) != 0) ::_exit(126);
}

// Starts argv as the session's user with exactly `env`, output to `log`, leading a process group
// of its own. Gives its id.
inline pid_t SpawnAsSessionUser(const std::vector<std::string>& argv,
                                const std::vector<std::string>& env, const std::string& log) {
  std::vector<char*> args, envp;
  std::vector<std::string> a = argv, e = env;
  for (std::string& s : a) args.push_back(&s[0]);
  args.push_back(nullptr);
  for (std::string& s : e) envp.push_back(&s[0]);
  envp.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    const int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (out >= 0) {
      ::dup2(out, STDOUT_FILENO);
      ::dup2(out, STDERR_FILENO);
    }
    if (in >= 0) ::dup2(in, STDIN_FILENO);
    for (int fd = 3; fd < 1024; ++fd) ::close(fd);
    for (int sig = 1; sig < NSIG; ++sig) ::signal(sig, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    BecomeSessionUser();
    ::execve(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  return pid;
}

// Ends a started program and its process group: SIGTERM, then SIGKILL after a grace period.
inline void EndGroup(pid_t pid) {
  if (pid <= 0) return;
  ::kill(-pid, SIGTERM);
  ::kill(pid, SIGTERM);
  int status = 0;
  for (int i = 0; i < 300; ++i) {
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      ::kill(-pid, SIGKILL);  // what it started and left behind
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
}

inline bool Alive(pid_t pid) { return ::waitpid(pid, nullptr, WNOHANG) == 0; }

// Runs a program as the session's user and gives its standard output (none when it failed).
inline std::optional<std::string> OutputAsSessionUser(const std::vector<std::string>& argv,
                                                      const std::vector<std::string>& env,
                                                      long timeout_ms = 30000) {
  std::vector<std::string> with_env{"/usr/bin/env", "-i"};
  with_env.insert(with_env.end(), env.begin(), env.end());
  with_env.insert(with_env.end(), argv.begin(), argv.end());
  const CapturedRun run = RunCapturing(with_env, [] { BecomeSessionUser(); }, timeout_ms);
  if (run.status != 0) return std::nullopt;
  return run.out;
}

// What ActivateProcess answered, run as the session's user with exactly `env`.
struct ActivationAnswer {
  bool ran = false;
  std::string route;
  bool window = false;
  std::string why;
  long elapsed_ms = 0;
};

// Runs `work` in a child as the session's user with exactly `env`, and gives what it returned.
inline std::optional<std::string> RunAsSessionUser(const std::vector<std::string>& env,
                                                   const std::function<std::string()>& work) {
  int fds[2];
  if (::pipe(fds) != 0) return std::nullopt;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    BecomeSessionUser();
    ::clearenv();
    for (const std::string& e : env) ::putenv(::strdup(e.c_str()));
    const std::string text = work();
    std::size_t done = 0;
    while (done < text.size()) {
      const ssize_t n = ::write(fds[1], text.data() + done, text.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string text;
  char buffer[1024];
  ssize_t n;
  while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0) text.append(buffer, n);
  ::close(fds[0]);
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
      WEXITSTATUS(status) != 0) {
    return std::nullopt;
  }
  return text;
}

// A request for the window routes alone (no notification) of `pid`, with the desktop helper
// beside this executable: the chain as the launcher runs it, short of the notice.
inline ActivationRequest WindowRoutesOnly(std::int32_t pid) {
  ActivationRequest request;
  request.pid = pid;
  request.helper_path = DesktopHelperBeside(os::ExecutablePath().value_or(std::string()));
  request.notify = false;
  return request;
}

inline ActivationAnswer ActivateAsSessionUser(const ActivationRequest& request,
                                              const std::vector<std::string>& env) {
  ActivationAnswer answer;
  const auto start = std::chrono::steady_clock::now();
  const std::optional<std::string> text = RunAsSessionUser(env, [&] {
    const ActivationResult result = ActivateProcess(request, SessionFactsFromEnvironment());
    std::string out = std::string(RouteName(result.route)) + "\n" +
                      (result.window_activated ? "1" : "0") + "\n" + result.why;
    for (const RouteAttempt& a : result.attempts) {
      out += std::string(" [") + RouteName(a.route) + ": " + a.why + "]";
    }
    return out;
  });
  answer.elapsed_ms = static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                            std::chrono::steady_clock::now() - start)
                                            .count());
  if (!text) return answer;
  const std::size_t first = text->find('\n');
  const std::size_t second = text->find('\n', first + 1);
  if (first == std::string::npos || second == std::string::npos) return answer;
  answer.ran = true;
  answer.route = text->substr(0, first);
  answer.window = text->substr(first + 1, second - first - 1) == "1";
  answer.why = text->substr(second + 1);
  return answer;
}

// The route the chain would take first, whether it saw a window, and "unusable" when it lacks
// what it needs ("route seen|not-seen|...[ unusable] (why)"), as the explain tool learns it:
// nothing is brought to the front.
inline std::string PlanAsSessionUser(std::int32_t pid, const std::vector<std::string>& env,
                                     const std::string& helper) {
  return RunAsSessionUser(env, [&] {
           const PlannedRoute first =
               FirstRoute(PlanActivation(SessionFactsFromEnvironment(), pid, true, helper));
           static const char* const kWindow[] = {"not-asked", "seen", "not-seen", "unknown"};
           return std::string(RouteName(first.route)) + " " +
                  kWindow[static_cast<int>(first.window)] + (first.usable ? "" : " unusable") +
                  " (" + first.why + "; " +
                  first.window_why + ")";
         })
      .value_or("(failed)");
}

// A folder for one session: owned by the session's user, its runtime folder private to it.
class SessionFolder {
 public:
  SessionFolder() {
    ::chmod(dir_.path().c_str(), 0755);
    ::chown(dir_.path().c_str(), kSessionUid, kSessionGid);
    runtime_ = dir_.path() + "/run";
    ::mkdir(runtime_.c_str(), 0700);
    ::chown(runtime_.c_str(), kSessionUid, kSessionGid);
  }
  const std::string& path() const { return dir_.path(); }
  const std::string& runtime() const { return runtime_; }

 private:
  ScopedTempDir dir_;
  std::string runtime_;
};

// A private session bus of the session's user, and the stand-in notification service on it.
class SessionBus {
 public:
  explicit SessionBus(const SessionFolder& folder)
      : address_("unix:path=" + folder.runtime() + "/bus"), log_(folder.path() + "/notes.jsonl") {
    bus_ = SpawnAsSessionUser({"/usr/bin/dbus-daemon", "--session", "--nofork", "--nopidfile",
                               "--address=" + address_},
                              {"PATH=/usr/bin:/bin"}, folder.path() + "/dbus.log");
    WaitUntil([&] { return ::access((folder.runtime() + "/bus").c_str(), F_OK) == 0; }, 30000);
    const int fd = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    if (fd >= 0) ::close(fd);
    ::chown(log_.c_str(), kSessionUid, kSessionGid);
  }
  ~SessionBus() {
    EndGroup(notifier_);
    EndGroup(bus_);
  }
  SessionBus(const SessionBus&) = delete;
  SessionBus& operator=(const SessionBus&) = delete;

  bool StartNotifier(const std::vector<std::string>& env) {
    std::vector<std::string> full = env;
    full.push_back("DBUS_SESSION_BUS_ADDRESS=" + address_);
    notifier_ = SpawnAsSessionUser({"/usr/bin/python3", PSL_SOURCE_DIR "/tests/desktop_bus.py",
                                    "notifications", log_},
                                   full, log_ + ".err");
    return WaitUntil([&] { return HasOwner("org.freedesktop.Notifications", env); }, 30000);
  }
  bool HasOwner(const std::string& name, const std::vector<std::string>& env) const {
    std::vector<std::string> full = env;
    full.push_back("DBUS_SESSION_BUS_ADDRESS=" + address_);
    const std::optional<std::string> out = OutputAsSessionUser(
        {"/usr/bin/dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus",
         "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner", "string:" + name},
        full, 10000);
    return out && out->find("boolean true") != std::string::npos;
  }
  // The notifications received so far, one JSON object each.
  std::vector<JSONValue> Notifications() const {
    std::vector<JSONValue> notes;
    const std::string text = ReadFile(log_);
    std::size_t at = 0;
    while (at < text.size()) {
      const std::size_t end = text.find('\n', at);
      if (end == std::string::npos) break;
      if (std::optional<JSONValue> v = ParseJSON(text.substr(at, end - at))) notes.push_back(*v);
      at = end + 1;
    }
    return notes;
  }
  const std::string& address() const { return address_; }
  bool alive() const { return bus_ > 0; }

 private:
  std::string address_, log_;
  pid_t bus_ = -1, notifier_ = -1;
};

// A compositor on the machine, its session bus and the programs started on it.
class Desktop {
 public:
  virtual ~Desktop() {
    for (const pid_t pid : clients_) EndGroup(pid);
    EndGroup(compositor_);
  }
  // The environment of a program of this session (as a launcher started from it sees it).
  virtual std::vector<std::string> Environment() const = 0;
  // Starts a window of its own; gives the process id once the compositor shows the window.
  virtual pid_t StartWindow(const std::string& title) = 0;
  // Whether the window of `pid` is the one the user now has in front of them.
  virtual bool IsActive(pid_t pid) = 0;
  // Brings the window of `pid` to the front by the desktop's own means (not the code under test).
  virtual bool Focus(pid_t pid) = 0;
  // What some rows need of the desktop, where it has it: minimise the window of `pid`; move it to
  // another workspace and stay on the current one; the workspace now shown.
  virtual bool Minimise(pid_t) { return false; }
  virtual bool MoveToOtherWorkspace(pid_t) { return false; }
  virtual std::string ShownWorkspace() { return {}; }

  SessionBus& bus() { return *bus_; }
  const SessionFolder& folder() const { return folder_; }
  std::string log() const { return test::ReadFile(folder_.path() + "/compositor.log"); }

 protected:
  // A GTK window (zenity) of the session's user through the GDK backend given; its id once the
  // desktop has it in front, which it does with every new window here.
  pid_t StartGtkWindow(const std::string& title, const char* gdk_backend) {
    std::vector<std::string> env = Environment();
    env.push_back(std::string("GDK_BACKEND=") + gdk_backend);
    const pid_t pid = SpawnAsSessionUser({"/usr/bin/zenity", "--info", "--text=" + title}, env,
                                         folder_.path() + "/" + title + ".log");
    clients_.push_back(pid);
    if (!WaitUntil([&] { return IsActive(pid); }, 30000)) return -1;
    return pid;
  }
  std::vector<std::string> Base() const {
    return {"PATH=/usr/bin:/bin", "HOME=" + folder_.path(), "XDG_RUNTIME_DIR=" + folder_.runtime(),
            "DBUS_SESSION_BUS_ADDRESS=" + bus_->address()};
  }
  SessionFolder folder_;
  std::unique_ptr<SessionBus> bus_ = std::make_unique<SessionBus>(folder_);
  pid_t compositor_ = -1;
  std::vector<pid_t> clients_;
};

// ---- sway ----

class Sway : public Desktop {
 public:
  // Empty when sway came up; else what went wrong.
  std::string Start() {
    const std::string config = folder_.path() + "/sway.conf";
    // Without Xwayland: it would take a display number of the machine's.
    test::WriteFile(config, "xwayland disable\n");
    ::chmod(config.c_str(), 0644);
    std::vector<std::string> env = Base();
    env.insert(env.end(), {"WLR_BACKENDS=headless", "WLR_LIBINPUT_NO_DEVICES=1",
                           "WLR_RENDERER=pixman"});
    compositor_ = SpawnAsSessionUser({"/usr/bin/sway", "-c", config}, env,
                                     folder_.path() + "/compositor.log");
    ipc_ = folder_.runtime() + "/sway-ipc." + std::to_string(test::kSessionUid) + "." +
           std::to_string(compositor_) + ".sock";
    if (!WaitUntil([&] { return ::access(ipc_.c_str(), F_OK) == 0 && !Display().empty(); },
                   60000)) {
      return "sway did not come up: " + log();
    }
    wayland_ = Display();
    return {};
  }
  std::vector<std::string> Environment() const override {
    // No SWAYSOCK: a launcher started by a scanner daemon's script has none either, and must
    // find the socket through the compositor's id.
    std::vector<std::string> env = Base();
    env.push_back("WAYLAND_DISPLAY=" + wayland_);
    return env;
  }
  pid_t StartWindow(const std::string& title) override {
    std::vector<std::string> env = Environment();
    const pid_t pid = SpawnAsSessionUser({"/usr/bin/foot", "--title=" + title, "sleep", "600"},
                                         env, folder_.path() + "/" + title + ".log");
    clients_.push_back(pid);
    if (!WaitUntil([&] { return Find(Tree(), pid) != nullptr; }, 30000)) return -1;
    return pid;
  }
  bool IsActive(pid_t pid) override {
    const JSONValue tree = Tree();
    const JSONValue* node = Focused(tree);
    return node != nullptr && (*node)["pid"].number == pid;
  }
  bool Focus(pid_t pid) override { return Command("[pid=" + std::to_string(pid) + "] focus"); }
  bool MoveToOtherWorkspace(pid_t pid) override {
    return Command("[pid=" + std::to_string(pid) + "] move to workspace 2") &&
           Command("workspace 1") && FocusedWorkspace() == "1";
  }
  std::string ShownWorkspace() override { return FocusedWorkspace(); }
  bool Command(const std::string& command) {
    const std::optional<std::string> out = Msg({command});
    return out && out->find("\"success\": true") != std::string::npos;
  }
  std::string FocusedWorkspace() {
    const std::optional<std::string> out = Msg({"-t", "get_workspaces"});
    const std::optional<JSONValue> list = out ? ParseJSON(*out) : std::nullopt;
    if (!list) return {};
    for (const JSONValue& w : list->array) {
      if (w["focused"].boolean) return w["name"].string;
    }
    return {};
  }

 private:
  std::string Display() const {
    for (const std::string& name : test::ListFolder(folder_.runtime())) {
      if (name.rfind("wayland-", 0) == 0 && name.find(".lock") == std::string::npos) return name;
    }
    return {};
  }
  std::optional<std::string> Msg(std::vector<std::string> args) {
    args.insert(args.begin(), "/usr/bin/swaymsg");
    std::vector<std::string> env = Base();
    env.push_back("SWAYSOCK=" + ipc_);
    return OutputAsSessionUser(args, env);
  }
  JSONValue Tree() {
    const std::optional<std::string> out = Msg({"-t", "get_tree"});
    std::optional<JSONValue> tree = out ? ParseJSON(*out) : std::nullopt;
    return tree ? *tree : JSONValue{};
  }
  static const JSONValue* Walk(const JSONValue& node,
                               const std::function<bool(const JSONValue&)>& match) {
    if (match(node)) return &node;
    for (const char* key : {"nodes", "floating_nodes"}) {
      for (const JSONValue& child : node[key].array) {
        if (const JSONValue* found = Walk(child, match)) return found;
      }
    }
    return nullptr;
  }
  static const JSONValue* Find(const JSONValue& tree, pid_t pid) {
    return Walk(tree, [pid](const JSONValue& n) {
      return n["pid"].type == JSONValue::Type::kNumber && n["pid"].number == pid;
    });
  }
  static const JSONValue* Focused(const JSONValue& tree) {
    return Walk(tree, [](const JSONValue& n) { return n["focused"].boolean; });
  }
  std::string ipc_, wayland_;
};

// ---- KWin ----

class KWin : public Desktop {
 public:
  std::string Start() {
    // The packaged binary carries a file capability that makes it fail here; a copy has none.
    const std::string copy = folder_.path() + "/kwin_wayland";
    test::WriteFile(copy, test::ReadFile("/usr/bin/kwin_wayland"));
    ::chmod(copy.c_str(), 0755);
    std::vector<std::string> env = Base();
    env.push_back("QT_QPA_PLATFORM=offscreen");
    compositor_ = SpawnAsSessionUser({copy, "--virtual", "--no-lockscreen", "--no-global-shortcuts",
                                      "--no-kactivities", "--socket", "wayland-k"},
                                     env, folder_.path() + "/compositor.log");
    if (!WaitUntil([&] { return ::access((folder_.runtime() + "/wayland-k").c_str(), F_OK) == 0 &&
                                bus_->HasOwner("org.kde.KWin", Base()); },
                   90000)) {
      return "KWin did not come up: " + log();
    }
    return {};
  }
  std::vector<std::string> Environment() const override {
    std::vector<std::string> env = Base();
    env.push_back("WAYLAND_DISPLAY=wayland-k");
    return env;
  }
  pid_t StartWindow(const std::string& title) override {
    return StartGtkWindow(title, "wayland");
  }
  bool IsActive(pid_t pid) override {
    return Probe({"kwin-active"}) == std::to_string(pid) + " 0";
  }
  bool Minimise(pid_t pid) override {
    return Probe({"kwin-minimise", std::to_string(pid)}) == "done";
  }
  bool Focus(pid_t pid) override {
    return Probe({"kwin-activate", std::to_string(pid)}) == "done";
  }

 private:
  std::string Probe(std::vector<std::string> args) {
    args.insert(args.begin(), {"/usr/bin/python3", PSL_SOURCE_DIR "/tests/desktop_bus.py"});
    std::optional<std::string> out = OutputAsSessionUser(args, Base());
    if (!out) return {};
    while (!out->empty() && out->back() == '\n') out->pop_back();
    return *out;
  }
};

// ---- GNOME Shell ----

// GNOME Shell 43 headless, with the package's extension installed as in the system's data folder
// (a folder of XDG_DATA_DIRS stands for /usr/share) and enabled before the start, as a user's
// login would have it. Besides the session bus it needs a system bus (it dies without one), a
// settings service the test can end, and no accessibility bus. A small extension of the tests'
// own switches the shell to unsafe mode, so that org.gnome.Shell.Eval tells what the shell holds
// (the focused window, minimised state, workspaces) and moves windows for the rows' setups.
class GnomeShell : public Desktop {
 public:
  static constexpr const char* kRaiserName = "org.pushscan.WindowRaiser";

  // `extension` is the extension's folder (named by its id) in the form this shell loads.
  std::string Start(const std::string& extension) {
    const std::string& root = folder_.path();
    for (const char* dir : {"/home", "/config", "/data", "/cache", "/share", "/share/gnome-shell",
                            "/share/gnome-shell/extensions", "/data/gnome-shell",
                            "/data/gnome-shell/extensions"}) {
      MakeOwnedFolder(root + dir);
    }
    const std::string uuid = extension.substr(extension.find_last_of('/') + 1);
    const std::string installed = root + "/share/gnome-shell/extensions/" + uuid;
    MakeOwnedFolder(installed);
    for (const char* file : {"metadata.json", "extension.js"}) {
      WriteOwnedFile(installed + "/" + file, ReadFile(extension + "/" + file));
    }
    const std::string probe = root + "/data/gnome-shell/extensions/" + kProbeUuid;
    MakeOwnedFolder(probe);
    WriteOwnedFile(probe + "/metadata.json",
                   std::string(R"({"uuid": ")") + kProbeUuid +
                       R"(", "name": "tests' probe", "description": "unsafe mode for the tests",)"
                       R"( "shell-version": ["43"]})");
    WriteOwnedFile(probe + "/extension.js",
                   "function init() {\n"
                   "  return {enable() { global.context.unsafe_mode = true; }, disable() {}};\n"
                   "}\n");

    // The system bus: shell and its libraries send, own and receive anything there.
    system_bus_ = root + "/system_bus";
    WriteOwnedFile(root + "/system.conf",
                   "<busconfig><type>system</type><listen>unix:path=" + system_bus_ +
                       "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                       "<allow user=\"*\"/><allow own=\"*\"/><allow send_destination=\"*\"/>"
                       "<allow receive_sender=\"*\"/></policy></busconfig>\n");
    system_bus_pid_ = SpawnAsSessionUser(
        {"/usr/bin/dbus-daemon", "--config-file=" + root + "/system.conf", "--nofork",
         "--nopidfile"},
        {"PATH=/usr/bin:/bin"}, root + "/system-bus.log");
    if (!WaitUntil([&] { return ::access(system_bus_.c_str(), F_OK) == 0; }, 30000)) {
      return "the system bus did not come up: " + ReadFile(root + "/system-bus.log");
    }
    // Started here, not by the bus: one the bus started would outlive the test.
    dconf_ = SpawnAsSessionUser({"/usr/libexec/dconf-service"}, ShellEnvironment(),
                                root + "/dconf.log");
    clients_.push_back(dconf_);
    // Until it holds its name, a write would have the bus start another, with the bus's
    // environment (a home of /nonexistent), where every write fails.
    if (!WaitUntil([&] { return bus_->HasOwner("ca.desrt.dconf", Base()); }, 30000)) {
      return "dconf-service did not come up: " + ReadFile(root + "/dconf.log");
    }
    for (const auto& [key, value] :
         {std::pair<std::string, std::string>{"welcome-dialog-last-shown-version", "'43.9'"},
          {"enabled-extensions", "['" + uuid + "', '" + kProbeUuid + "']"}}) {
      if (!OutputAsSessionUser({"/usr/bin/gsettings", "set", "org.gnome.shell", key, value},
                               ShellEnvironment())) {
        return "gsettings could not set " + key + ": " + ReadFile(root + "/dconf.log");
      }
    }

    // The shell says READY=1 once its extensions are enabled.
    const std::string notify = root + "/notify";
    const int ready = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un address {};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", notify.c_str());
    if (ready < 0 || ::bind(ready, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      if (ready >= 0) ::close(ready);
      return "no readiness socket at " + notify;
    }
    ::chown(notify.c_str(), kSessionUid, kSessionGid);
    std::vector<std::string> env = ShellEnvironment();
    env.push_back("NOTIFY_SOCKET=" + notify);
    compositor_ = SpawnAsSessionUser({"/usr/bin/gnome-shell", "--headless", "--wayland",
                                      "--no-x11", "--virtual-monitor", "800x600",
                                      "--wayland-display", kDisplay},
                                     env, root + "/compositor.log");
    bool up = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    while (!up && Alive(compositor_) && std::chrono::steady_clock::now() < deadline) {
      struct pollfd wait {ready, POLLIN, 0};
      if (::poll(&wait, 1, 500) != 1) continue;
      char message[512];
      const ssize_t n = ::recv(ready, message, sizeof message - 1, 0);
      if (n > 0) up = std::string(message, n).find("READY=1") != std::string::npos;
    }
    ::close(ready);
    if (!up) return "GNOME Shell did not come up: " + log();
    if (!WaitUntil([&] { return bus_->HasOwner(kRaiserName, Base()); }, 10000)) {
      return "the extension did not take its name: " + log();
    }
    if (!WaitUntil([&] { return Eval("1") == "1"; }, 10000)) {
      return "the tests' probe did not switch the shell to unsafe mode: " + log();
    }
    // GNOME starts in the overview, once its start-up animation is over; the rows start from the
    // desktop.
    if (!WaitUntil([&] { return Eval("Main.layoutManager._startingUp") == "false"; }, 30000) ||
        !HideOverview()) {
      return "the overview did not go: " + log();
    }
    return {};
  }
  ~GnomeShell() override {
    for (const pid_t pid : clients_) EndGroup(pid);
    clients_.clear();
    EndGroup(compositor_);
    compositor_ = -1;
    EndGroup(system_bus_pid_);
  }

  std::vector<std::string> Environment() const override {
    std::vector<std::string> env = Base();
    env.push_back(std::string("WAYLAND_DISPLAY=") + kDisplay);
    return env;
  }
  pid_t shell() const { return compositor_; }

  // A GTK window; its id once the shell has it. The headless shell does not focus a new window
  // by itself: outside the overview it is activated as a user's click would, under the overview
  // it is left as it mapped.
  pid_t StartWindow(const std::string& title) override {
    std::vector<std::string> env = Environment();
    env.push_back("GDK_BACKEND=wayland");
    const pid_t pid = SpawnAsSessionUser({"/usr/bin/zenity", "--info", "--text=" + title}, env,
                                         folder_.path() + "/" + title + ".log");
    clients_.push_back(pid);
    if (!WaitUntil([&] { return Eval(Windows(pid) + ".length > 0") == "true"; }, 30000)) return -1;
    if (Eval("Main.overview.visible") == "false" && !Focus(pid)) return -1;
    return pid;
  }
  bool IsActive(pid_t pid) override {
    return Eval("(() => { const w = global.display.focus_window; return w && !w.minimized && "
                "!Main.overview.visible ? w.get_pid() : -1; })()") == std::to_string(pid);
  }
  bool Focus(pid_t pid) override {
    return Eval(Windows(pid) + ".forEach(w => Main.activateWindow(w)), 'done'") == "\"done\"";
  }
  bool Minimise(pid_t pid) override {
    return Eval(Windows(pid) + ".forEach(w => w.minimize()), 'done'") == "\"done\"";
  }
  bool MoveToOtherWorkspace(pid_t pid) override {
    // GNOME keeps an empty workspace after the last: the window goes to the second one.
    return Eval(Windows(pid) + ".forEach(w => w.change_workspace_by_index(1, false)), "
                "global.workspace_manager.get_workspace_by_index(0)"
                ".activate(global.get_current_time()), 'done'") == "\"done\"" &&
           ShownWorkspace() == "1";
  }
  std::string ShownWorkspace() override {
    const std::string index = Eval("global.workspace_manager.get_active_workspace_index()");
    return index.empty() ? index : std::to_string(std::atoi(index.c_str()) + 1);
  }
  bool ShowOverview() {
    return Eval("Main.overview.show(), 'done'") == "\"done\"" &&
           WaitUntil([&] { return Eval("Main.overview.visible") == "true"; }, 10000);
  }
  // Asked again until it has gone: a hide asked for while the overview is still coming up is
  // passed over.
  bool HideOverview() {
    return WaitUntil(
        [&] {
          if (Eval("Main.overview.visible") == "false") return true;
          Eval("Main.overview.hide()");
          std::this_thread::sleep_for(std::chrono::milliseconds(200));
          return false;
        },
        20000);
  }
  // Switches the extension off or on as `gnome-extensions` does, through the shell itself.
  bool SetExtensionEnabled(const std::string& uuid, bool enabled) {
    return Call({"--dest", "org.gnome.Shell", "--object-path", "/org/gnome/Shell", "--method",
                 std::string("org.gnome.Shell.Extensions.") +
                     (enabled ? "EnableExtension" : "DisableExtension"),
                 uuid}) == "(true,)";
  }
  // gdbus call on the session bus; its output without the line end, or "" when it failed.
  std::string Call(std::vector<std::string> args) {
    args.insert(args.begin(), {"/usr/bin/gdbus", "call", "--session", "--timeout", "10"});
    std::optional<std::string> out = OutputAsSessionUser(args, Base(), 15000);
    if (!out) return {};
    while (!out->empty() && out->back() == '\n') out->pop_back();
    return *out;
  }
  // What a piece of JavaScript gives in the shell, as JSON; "" when it failed.
  std::string Eval(const std::string& code) {
    const std::string out = Call({"--dest", "org.gnome.Shell", "--object-path",
                                  "/org/gnome/Shell", "--method", "org.gnome.Shell.Eval", code});
    // (true, 'VALUE')
    const std::string head = "(true, '";
    if (out.rfind(head, 0) != 0 || out.size() < head.size() + 2) return {};
    return out.substr(head.size(), out.size() - head.size() - 2);
  }

 private:
  static constexpr const char* kDisplay = "wayland-g";
  static constexpr const char* kProbeUuid = "probe@tests.pushscan.example.org";

  static std::string Windows(pid_t pid) {
    return "global.get_window_actors().map(a => a.get_meta_window()).filter(w => w.get_pid() === " +
           std::to_string(pid) + ")";
  }
  std::vector<std::string> ShellEnvironment() const {
    std::vector<std::string> env = Base();
    const std::string& root = folder_.path();
    env.insert(env.end(), {"XDG_CONFIG_HOME=" + root + "/config", "XDG_DATA_HOME=" + root + "/data",
                           "XDG_CACHE_HOME=" + root + "/cache",
                           "XDG_DATA_DIRS=" + root + "/share:/usr/share",
                           "DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + system_bus_, "NO_AT_BRIDGE=1",
                           "GTK_A11Y=none"});
    return env;
  }
  static void MakeOwnedFolder(const std::string& path) {
    ::mkdir(path.c_str(), 0755);
    ::chown(path.c_str(), kSessionUid, kSessionGid);
  }
  static void WriteOwnedFile(const std::string& path, const std::string& text) {
    WriteFile(path, text);
    ::chmod(path.c_str(), 0644);
    ::chown(path.c_str(), kSessionUid, kSessionGid);
  }
  std::string system_bus_;
  pid_t system_bus_pid_ = -1;
  pid_t dconf_ = -1;
};

// ---- X11: Xvfb with openbox ----

class X11 : public Desktop {
 public:
  std::string Start() {
    ::mkdir("/tmp/.X11-unix", 01777);
    ::chmod("/tmp/.X11-unix", 01777);
    // A display number is free only when its abstract socket is too, which the whole machine
    // shares whatever /tmp a test sees: another server on it makes ours end at once, and then
    // the next number is tried.
    for (int number = 70; number < 110 && display_.empty(); ++number) {
      const std::string socket = "/tmp/.X11-unix/X" + std::to_string(number);
      if (::access(socket.c_str(), F_OK) == 0 ||
          ::access(("/tmp/.X" + std::to_string(number) + "-lock").c_str(), F_OK) == 0) {
        continue;
      }
      const pid_t xvfb = SpawnAsSessionUser(
          {"/usr/bin/Xvfb", ":" + std::to_string(number), "-nolisten", "tcp"}, Base(),
          folder_.path() + "/compositor.log");
      WaitUntil([&] { return ::access(socket.c_str(), F_OK) == 0 || !Alive(xvfb); }, 30000);
      if (Alive(xvfb) && ::access(socket.c_str(), F_OK) == 0) {
        compositor_ = xvfb;
        display_ = ":" + std::to_string(number);
      } else {
        EndGroup(xvfb);
      }
    }
    if (display_.empty()) return "Xvfb did not come up: " + log();
    // The socket is there before the server takes connections on it.
    if (!WaitUntil([&] { return Xprop({"-root", "_NET_SUPPORTED"}).find("_NET_SUPPORTED") !=
                                std::string::npos; }, 30000)) {
      return "Xvfb does not answer: " + log();
    }
    wm_ = SpawnAsSessionUser({"/usr/bin/openbox"}, Environment(), folder_.path() + "/wm.log");
    clients_.push_back(wm_);
    if (!WaitUntil([&] { return Xprop({"-root", "_NET_SUPPORTING_WM_CHECK"}).find("window id") !=
                                std::string::npos; }, 30000)) {
      return "openbox did not come up: " + test::ReadFile(folder_.path() + "/wm.log");
    }
    return {};
  }
  ~X11() override {
    if (display_.empty()) return;
    // The lock and socket of a display that was killed are left behind.
    const std::string n = display_.substr(1);
    EndGroup(compositor_);
    compositor_ = -1;
    ::unlink(("/tmp/.X11-unix/X" + n).c_str());
    ::unlink(("/tmp/.X" + n + "-lock").c_str());
  }
  std::vector<std::string> Environment() const override {
    std::vector<std::string> env = Base();
    env.push_back("DISPLAY=" + display_);
    return env;
  }
  pid_t StartWindow(const std::string& title) override { return StartGtkWindow(title, "x11"); }
  bool IsActive(pid_t pid) override {
    const std::string active = Xprop({"-root", "_NET_ACTIVE_WINDOW"});
    const std::size_t at = active.find("# 0x");
    if (at == std::string::npos) return false;
    const std::string window = active.substr(at + 2, active.find_first_of(",\n", at) - at - 2);
    return Xprop({"-id", window, "_NET_WM_PID"}) == "_NET_WM_PID(CARDINAL) = " +
                                                      std::to_string(pid) + "\n";
  }
  bool Focus(pid_t pid) override {
    // The X11 route itself, from outside the session user's launcher: a reset between runs.
    std::vector<std::string> env = Environment();
    return RunAsSessionUser(env, [pid] {
             return ActivateProcess(WindowRoutesOnly(pid), SessionFactsFromEnvironment())
                            .window_activated
                        ? "1"
                        : "0";
           }) == "1";
  }

 private:
  std::string Xprop(std::vector<std::string> args) const {
    args.insert(args.begin(), "/usr/bin/xprop");
    return OutputAsSessionUser(args, Environment(), 10000).value_or(std::string());
  }
  std::string display_;
  pid_t wm_ = -1;
};

// ---- A compositor nobody knows ----

class Unknown : public Desktop {
 public:
  std::string Start() {
    // Something serves the Wayland socket, under a name that is neither sway nor KWin.
    const std::string socket = folder_.runtime() + "/wayland-u";
    compositor_ = SpawnAsSessionUser(
        {"/usr/bin/python3", "-c",
         "import socket, sys, time\n"
         "s = socket.socket(socket.AF_UNIX)\n"
         "s.bind(sys.argv[1]); s.listen(16); time.sleep(600)\n",
         socket},
        Base(), folder_.path() + "/compositor.log");
    if (!WaitUntil([&] { return ::access(socket.c_str(), F_OK) == 0; }, 30000)) {
      return "the stand-in compositor did not come up: " + log();
    }
    return {};
  }
  std::vector<std::string> Environment() const override {
    std::vector<std::string> env = Base();
    env.push_back("WAYLAND_DISPLAY=wayland-u");
    return env;
  }
  pid_t StartWindow(const std::string&) override { return -1; }
  bool IsActive(pid_t) override { return false; }
  bool Focus(pid_t) override { return false; }
};

// ---- The real launcher in a session ----

// The instance's record in the session's runtime folder: both slots name `target`, so that a
// press in either mode reaches it.
inline bool RecordInstance(const Desktop& desktop, pid_t target) {
  const std::string folder = desktop.folder().runtime() + "/Orlavo 2.2";
  ::mkdir(folder.c_str(), 0700);
  ::chown(folder.c_str(), kSessionUid, kSessionGid);
  const std::string file = folder + "/" + gProcessInfoFileName;
  ProcessInfo info;
  info.uiModePid = target;
  info.pushScanPid = target;
  WriteFile(file, std::string(reinterpret_cast<const char*>(&info), sizeof info));
  return ::chown(file.c_str(), kSessionUid, kSessionGid) == 0;
}

// Runs the launcher as the session's user in the session's environment; gives its wall time in
// milliseconds (from before the fork to its reaping), or -1 when it did not end with status 0.
inline double RunLauncherAsSessionUser(const std::string& launcher, const Desktop& desktop) {
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid =
      SpawnAsSessionUser({launcher}, desktop.Environment(), desktop.folder().path() + "/launcher.log");
  int status = 0;
  if (pid <= 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
      WEXITSTATUS(status) != 0) {
    return -1;
  }
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}

}  // namespace psl::test
