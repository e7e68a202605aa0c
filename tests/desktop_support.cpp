// The real desktops of the activation tests and the route benchmark, and the runs of the
// launcher and of the activation as the session's user in them.
#include "tests/desktop_support.h"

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

#include <cerrno>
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

#include "platform/os.h"

namespace psl::test {

// Unsorted and unfiltered: "." and ".." come back with the rest, so callers match names by prefix.
// A folder that cannot be opened gives an empty list, not an error.
std::vector<std::string> ListFolder(const std::string& path) {
  std::vector<std::string> names;
  if (DIR* dir = ::opendir(path.c_str())) {
    while (const struct dirent* entry = ::readdir(dir)) names.emplace_back(entry->d_name);
    ::closedir(dir);
  }
  return names;
}

std::string DesktopBusScript() { return ReachableCopy(PSL_SOURCE_DIR "/tests/desktop_bus.py"); }

// Meant for a forked child alone. A failed step ends the process with 126 instead of returning, so
// the work that follows cannot run with the test's own rights.
void BecomeSessionUser() {
  // From a folder the user may enter: the test's own may lie where only root goes (a clone in
  // /root), and a terminal does not start its shell without its working folder.
  if (::chdir("/") != 0) ::_exit(126);
  ::setgroups(0, nullptr);
  // The group goes first: once the user id is given up, the process no longer has the right to
  // change its group.
  if (::setgid(kSessionGid) != 0 || ::setuid(kSessionUid) != 0) {
    SayExecFailed("anything as the session's user", errno);
    ::_exit(126);
  }
}

// Starts argv in a process group of its own and returns at once, with -1 when the fork fails. The
// pid says nothing about the exec: a failed one shows later as exit status 127 and in the log. The
// caller has to end or wait for the child, usually through EndGroup.
pid_t SpawnAsSessionUser(const std::vector<std::string>& argv,
                         const std::vector<std::string>& env, const std::string& log) {
  std::vector<char*> args, envp;
  // execve takes pointers to writable strings, so the arguments are copied, and the copies have to
  // outlive the pointer arrays. Both arrays are closed by the null pointer that execve looks for,
  // and are built before the fork.
  std::vector<std::string> a = argv, e = env;
  for (std::string& s : a) args.push_back(&s[0]);
  args.push_back(nullptr);
  for (std::string& s : e) envp.push_back(&s[0]);
  envp.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    // Opened while the child still has the test's rights, so the log may lie where the session
    // user could not create it. O_APPEND lets several runs share one log, as the repeated Xvfb
    // starts do.
    const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    const int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (out >= 0) {
      ::dup2(out, STDOUT_FILENO);
      ::dup2(out, STDERR_FILENO);
    }
    if (in >= 0) ::dup2(in, STDIN_FILENO);
    // Closes what was inherited, such as pipes and sockets of the test: a long-lived desktop
    // holding a pipe's write end would keep its reader from seeing the end. The copies made by
    // dup2 on 0 to 2 stay open.
    for (int fd = 3; fd < 1024; ++fd) ::close(fd);
    // Ignored signals and the signal mask survive an exec, so both are put back to their defaults.
    // Otherwise a desktop could inherit an ignored or blocked SIGTERM, and EndGroup would have to
    // wait out its limit.
    for (int sig = 1; sig < NSIG; ++sig) ::signal(sig, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    BecomeSessionUser();
    ::execve(args[0], args.data(), envp.data());
    SayExecFailed(args[0], errno);
    ::_exit(127);
  }
  return pid;
}

// Asks with SIGTERM, waits about three seconds, then uses SIGKILL, and reaps the child. Both the
// group and the pid are signalled, because the child makes its group itself and may not have got
// that far yet.
void EndGroup(pid_t pid) {
  // A pid of 0 or -1 stands for a process that was not started. Passed on to kill, 0 would mean
  // the test's own group and -1 every process it may signal.
  if (pid <= 0) return;
  ::kill(-pid, SIGTERM);
  ::kill(pid, SIGTERM);
  int status = 0;
  // 300 rounds of 10 ms. The pid has to be an unreaped child of the test: for another, waitpid
  // fails in each round and the whole time passes.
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

// Runs one command to its end and gives its output, or nothing when its status is not 0. "env -i"
// empties the environment before setting the given one: {"A=1"} and {"/bin/x", "y"} become
// "/usr/bin/env -i A=1 /bin/x y".
std::optional<std::string> OutputAsSessionUser(const std::vector<std::string>& argv,
                                               const std::vector<std::string>& env,
                                               long timeout_ms) {
  std::vector<std::string> with_env{"/usr/bin/env", "-i"};
  with_env.insert(with_env.end(), env.begin(), env.end());
  with_env.insert(with_env.end(), argv.begin(), argv.end());
  const CapturedRun run = RunCapturing(with_env, [] { BecomeSessionUser(); }, timeout_ms);
  if (run.status != 0) return std::nullopt;
  return run.out;
}

// Runs work in a forked child that has the session user's ids and exactly the given environment,
// and brings its text back through a pipe. Whatever else work changes in memory is lost with the
// child. The child leaves by _exit, so the test's exit handlers and buffered output do not run a
// second time. There is no time limit: the parent reads until the write end is closed.
std::optional<std::string> RunAsSessionUser(const std::vector<std::string>& env,
                                            const std::function<std::string()>& work) {
  int fds[2];
  if (::pipe(fds) != 0) return std::nullopt;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    BecomeSessionUser();
    ::clearenv();
    // putenv keeps the pointer it is given instead of copying the string, so each entry needs
    // memory that lasts as long as the child.
    for (const std::string& e : env) ::putenv(::strdup(e.c_str()));
    const std::string text = work();
    std::size_t done = 0;
    // A write to a pipe may take fewer bytes than offered, so the rest is offered again from where
    // it stopped.
    while (done < text.size()) {
      const ssize_t n = ::write(fds[1], text.data() + done, text.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  // Read to the end before waiting for the child: a text larger than the pipe holds would block
  // the child in write while the parent blocked in waitpid. After a failed fork no write end is
  // left open, so the read ends at once.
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

// The helper's path is derived from that of the running executable, or from an empty string when
// that path cannot be had.
ActivationRequest WindowRoutesOnly(std::int32_t pid) {
  ActivationRequest request;
  request.pid = pid;
  request.helper_path = DesktopHelperBeside(os::ExecutablePath().value_or(std::string()));
  request.notify = false;
  return request;
}

// The result crosses from the child as text: the route's name on the first line, 1 or 0 for the
// window on the second, and the reason with the attempts after that. When the child fails, the
// answer keeps its defaults except for elapsed_ms, which is set either way and includes the fork
// and the pipe.
ActivationAnswer ActivateAsSessionUser(const ActivationRequest& request,
                                       const std::vector<std::string>& env) {
  ActivationAnswer answer;
  const auto start = std::chrono::steady_clock::now();
  const std::optional<std::string> text = RunAsSessionUser(env, [&] {
    const ActivationResult result = ActivateProcess(request, SessionFactsFromEnvironment());
    std::string out = std::string(RouteName(result.route)) + "\n" +
                      (result.window_activated ? "1" : "0") + "\n" + result.why;
    // Each attempt is added to the reason as " [route: why]", so a failed test shows what was
    // tried before the final route.
    for (const RouteAttempt& a : result.attempts) {
      out += std::string(" [") + RouteName(a.route) + ": " + a.why + "]";
    }
    return out;
  });
  answer.elapsed_ms = static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                            std::chrono::steady_clock::now() - start)
                                            .count());
  if (!text) return answer;
  // For "abc\n1\nok" the newlines are at 3 and 5: the route is the three characters before the
  // first, the window flag is the one character from 4, and the reason starts at 6. The reason
  // comes last, so it may hold newlines itself.
  const std::size_t first = text->find('\n');
  const std::size_t second = text->find('\n', first + 1);
  if (first == std::string::npos || second == std::string::npos) return answer;
  answer.ran = true;
  answer.route = text->substr(0, first);
  answer.window = text->substr(first + 1, second - first - 1) == "1";
  answer.why = text->substr(second + 1);
  return answer;
}

// Works out the plan in the session and gives the first route as one line, "route window (why;
// window_why)", with " unusable" before the bracket where that applies. A child that fails gives
// "(failed)".
std::string PlanAsSessionUser(std::int32_t pid, const std::vector<std::string>& env,
                              const std::string& helper) {
  return RunAsSessionUser(env, [&] {
           const PlannedRoute first =
               FirstRoute(PlanActivation(SessionFactsFromEnvironment(), pid, true, helper));
           // Indexed by the numeric value of first.window, so the names have to stay in the order
           // of that enum, and a new value there needs a name here.
           static const char* const kWindow[] = {"not-asked", "seen", "not-seen", "unknown"};
           return std::string(RouteName(first.route)) + " " +
                  kWindow[static_cast<int>(first.window)] + (first.usable ? "" : " unusable") +
                  " (" + first.why + "; " +
                  first.window_why + ")";
         })
      .value_or("(failed)");
}

SessionFolder::SessionFolder() {
  ::chmod(dir_.path().c_str(), 0755);
  ::chown(dir_.path().c_str(), kSessionUid, kSessionGid);
  // The outer folder is opened to others for reading, while the runtime folder is the session
  // user's alone (0700), as is expected of an XDG_RUNTIME_DIR. The sockets of the session bus and
  // of the compositors go in here.
  runtime_ = dir_.path() + "/run";
  ::mkdir(runtime_.c_str(), 0700);
  ::chown(runtime_.c_str(), kSessionUid, kSessionGid);
}

SessionBus::SessionBus(const SessionFolder& folder)
    : address_("unix:path=" + folder.runtime() + "/bus"),
      log_(folder.path() + "/notes.jsonl"),
      bus_log_(folder.path() + "/dbus.log") {
  // With --nofork the pid is the daemon's own, so EndGroup reaches it. The constructor reports no
  // failure: a bus that does not come up within 30 s shows later, when HasOwner answers false, and
  // its reason is in Logs().
  bus_ = SpawnAsSessionUser({"/usr/bin/dbus-daemon", "--session", "--nofork", "--nopidfile",
                             "--address=" + address_},
                            {"PATH=/usr/bin:/bin"}, bus_log_);
  WaitUntil([&] { return ::access((folder.runtime() + "/bus").c_str(), F_OK) == 0; }, 30000);
  // Made in advance and given to the session user, so that the notifier, which runs as that user,
  // can write to it and Notifications() finds a file before the first note.
  const int fd = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  if (fd >= 0) ::close(fd);
  ::chown(log_.c_str(), kSessionUid, kSessionGid);
}

// The notifier goes first, being a client of the bus.
SessionBus::~SessionBus() {
  EndGroup(notifier_);
  EndGroup(bus_);
}

// Returns true once the service owns the notification name on the bus, so a notification sent
// after that has somebody to receive it. The pid is kept even on a timeout, for the destructor to
// end.
bool SessionBus::StartNotifier(const std::vector<std::string>& env) {
  std::vector<std::string> full = env;
  full.push_back("DBUS_SESSION_BUS_ADDRESS=" + address_);
  notifier_ = SpawnAsSessionUser({"/usr/bin/python3", DesktopBusScript(), "notifications", log_},
                                 full, log_ + ".err");
  return WaitUntil([&] { return HasOwner("org.freedesktop.Notifications", env); }, 30000);
}

std::string SessionBus::Logs() const {
  return "session bus: " + ReadFile(bus_log_) + "; notification service: " +
         ReadFile(log_ + ".err");
}

// Asks the bus daemon itself, which does not start a service for the question. An unreachable bus
// or a failed command also reads as false, which suits the callers that poll this until a service
// is up. Each call starts a process and may take up to 10 s.
bool SessionBus::HasOwner(const std::string& name, const std::vector<std::string>& env) const {
  std::vector<std::string> full = env;
  full.push_back("DBUS_SESSION_BUS_ADDRESS=" + address_);
  const std::optional<std::string> out = OutputAsSessionUser(
      {"/usr/bin/dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus",
       "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner", "string:" + name},
      full, 10000);
  return out && out->find("boolean true") != std::string::npos;
}

// Reads the whole log again on each call, so the list starts at the first note each time. There is
// one JSON value to a line: a line that does not parse is skipped, and a last line without its
// newline is left out as possibly half written.
std::vector<JSONValue> SessionBus::Notifications() const {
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

// Windows go before the compositor they are connected to. A derived destructor that has already
// ended some of these clears clients_ or sets compositor_ to -1, because a reaped pid may by now
// belong to another process.
Desktop::~Desktop() {
  for (const pid_t pid : clients_) EndGroup(pid);
  EndGroup(compositor_);
}

// Joins the compositor's log and that of each window started, the latter headed by the file's name
// without its folder, so one failure message holds them together.
std::string Desktop::log() const {
  std::string text = test::ReadFile(folder_.path() + "/compositor.log");
  for (const std::string& window : window_logs_) {
    text += "\n" + window.substr(window.find_last_of('/') + 1) + ": " + test::ReadFile(window);
  }
  return text;
}

// Registers the path as well as building it, which is how log() finds the window's output later.
// Windows with the same title share one file.
std::string Desktop::WindowLog(const std::string& title) {
  window_logs_.push_back(folder_.path() + "/" + title + ".log");
  return window_logs_.back();
}

// Returns the pid once the window is the active one, or -1 after 30 s. The pid goes into clients_
// before the wait, so that a window that did not make it is still ended with the desktop.
pid_t Desktop::StartGtkWindow(const std::string& title, const char* gdk_backend) {
  std::vector<std::string> env = Environment();
  // Without the accessibility bridge: it would have the session bus start the accessibility
  // bus and its registry, processes the test neither starts nor can end by id, and a window's
  // start would wait on them.
  env.insert(env.end(), {std::string("GDK_BACKEND=") + gdk_backend, "NO_AT_BRIDGE=1"});
  const pid_t pid = SpawnAsSessionUser({"/usr/bin/zenity", "--info", "--text=" + title}, env,
                                       WindowLog(title));
  clients_.push_back(pid);
  if (!WaitUntil([&] { return IsActive(pid); }, 30000)) return -1;
  return pid;
}

// What every program in the session gets, whatever the desktop. No display is named here: each
// desktop's Environment() adds its own. The bus has to exist before this is called.
std::vector<std::string> Desktop::Base() const {
  return {"PATH=/usr/bin:/bin", "HOME=" + folder_.path(), "XDG_RUNTIME_DIR=" + folder_.runtime(),
          "DBUS_SESSION_BUS_ADDRESS=" + bus_->address()};
}

// ---- sway ----

std::string Sway::Start() {
  const std::string config = folder_.path() + "/sway.conf";
  // Without Xwayland: it would take a display number of the machine's.
  test::WriteFile(config, "xwayland disable\n");
  ::chmod(config.c_str(), 0644);
  std::vector<std::string> env = Base();
  // No screen, no input devices and drawing in software, so sway runs on a machine without a seat
  // or a graphics card.
  env.insert(env.end(), {"WLR_BACKENDS=headless", "WLR_LIBINPUT_NO_DEVICES=1",
                         "WLR_RENDERER=pixman"});
  compositor_ = SpawnAsSessionUser({"/usr/bin/sway", "-c", config}, env,
                                   folder_.path() + "/compositor.log");
  // sway names its IPC socket after its user and process id: user 1000 and process 4242 give
  // sway-ipc.1000.4242.sock. The spawned pid is sway's own, since exec keeps it, so the path is
  // known before the socket exists.
  ipc_ = folder_.runtime() + "/sway-ipc." + std::to_string(test::kSessionUid) + "." +
         std::to_string(compositor_) + ".sock";
  // Waits for both sockets: commands need the IPC one, windows the Wayland one. As in the other
  // Start methods, an empty string means success and any other text is the reason for the failure.
  if (!WaitUntil([&] { return ::access(ipc_.c_str(), F_OK) == 0 && !Display().empty(); },
                 60000)) {
    return "sway did not come up: " + log();
  }
  wayland_ = Display();
  return {};
}

std::vector<std::string> Sway::Environment() const {
  // No SWAYSOCK: a launcher started by a scanner daemon's script has none either, and must
  // find the socket through the compositor's id.
  std::vector<std::string> env = Base();
  env.push_back("WAYLAND_DISPLAY=" + wayland_);
  return env;
}

// Waits for the window to be in sway's tree, not for it to have the focus, unlike StartGtkWindow.
// foot's command sleeps for ten minutes, and the window closes when it ends.
pid_t Sway::StartWindow(const std::string& title) {
  std::vector<std::string> env = Environment();
  const pid_t pid = SpawnAsSessionUser({"/usr/bin/foot", "--title=" + title, "sleep", "600"},
                                       env, WindowLog(title));
  clients_.push_back(pid);
  if (!WaitUntil([&] { return Find(Tree(), pid) != nullptr; }, 30000)) return -1;
  return pid;
}

// The tree is kept in a local variable because Focused returns a pointer into it.
bool Sway::IsActive(pid_t pid) {
  const JSONValue tree = Tree();
  const JSONValue* node = Focused(tree);
  return node != nullptr && (*node)["pid"].number == pid;
}

bool Sway::Focus(pid_t pid) { return Command("[pid=" + std::to_string(pid) + "] focus"); }

// Sends the window to workspace 2 and goes back to 1, then asks sway which one is shown. The
// window is left running but out of sight.
bool Sway::MoveToOtherWorkspace(pid_t pid) {
  return Command("[pid=" + std::to_string(pid) + "] move to workspace 2") &&
         Command("workspace 1") && FocusedWorkspace() == "1";
}

std::string Sway::ShownWorkspace() { return FocusedWorkspace(); }

// The whole command is one argument for swaymsg, and its printed reply is searched for a success.
// A swaymsg that fails counts as a refused command.
bool Sway::Command(const std::string& command) {
  const std::optional<std::string> out = Msg({command});
  return out && out->find("\"success\": true") != std::string::npos;
}

std::string Sway::FocusedWorkspace() {
  const std::optional<std::string> out = Msg({"-t", "get_workspaces"});
  const std::optional<JSONValue> list = out ? ParseJSON(*out) : std::nullopt;
  if (!list) return {};
  for (const JSONValue& w : list->array) {
    if (w["focused"].boolean) return w["name"].string;
  }
  return {};
}

// Takes the first name such as "wayland-1" and passes over its lock file "wayland-1.lock". The
// runtime folder belongs to this session, so other compositors on the machine do not show up.
// Empty until sway has made its socket.
std::string Sway::Display() const {
  for (const std::string& name : test::ListFolder(folder_.runtime())) {
    if (name.rfind("wayland-", 0) == 0 && name.find(".lock") == std::string::npos) return name;
  }
  return {};
}

// SWAYSOCK is set for the test's own swaymsg calls here and is kept out of Environment(), which
// the launcher under test gets.
std::optional<std::string> Sway::Msg(std::vector<std::string> args) {
  args.insert(args.begin(), "/usr/bin/swaymsg");
  std::vector<std::string> env = Base();
  env.push_back("SWAYSOCK=" + ipc_);
  return OutputAsSessionUser(args, env);
}

JSONValue Sway::Tree() {
  const std::optional<std::string> out = Msg({"-t", "get_tree"});
  std::optional<JSONValue> tree = out ? ParseJSON(*out) : std::nullopt;
  return tree ? *tree : JSONValue{};
}

// Depth first: a node is tested before its children, and tiled children before floating ones. The
// result points into the given tree and is valid only while that tree lives; null means no match.
const JSONValue* Sway::Walk(const JSONValue& node,
                            const std::function<bool(const JSONValue&)>& match) {
  if (match(node)) return &node;
  for (const char* key : {"nodes", "floating_nodes"}) {
    for (const JSONValue& child : node[key].array) {
      if (const JSONValue* found = Walk(child, match)) return found;
    }
  }
  return nullptr;
}

// The type is checked too, because outputs, workspaces and plain containers in sway's tree have no
// pid.
const JSONValue* Sway::Find(const JSONValue& tree, pid_t pid) {
  return Walk(tree, [pid](const JSONValue& n) {
    return n["pid"].type == JSONValue::Type::kNumber && n["pid"].number == pid;
  });
}

const JSONValue* Sway::Focused(const JSONValue& tree) {
  return Walk(tree, [](const JSONValue& n) { return n["focused"].boolean; });
}

// ---- KWin ----

std::string KWin::Start() {
  // The packaged binary carries a file capability that makes it fail here; a copy has none.
  const std::string copy = folder_.path() + "/kwin_wayland";
  // A file capability is kept in an extended attribute, not in the file's content, so writing the
  // bytes to a new file leaves it behind. The new file then needs its execute permission set.
  test::WriteFile(copy, test::ReadFile("/usr/bin/kwin_wayland"));
  ::chmod(copy.c_str(), 0755);
  std::vector<std::string> env = Base();
  env.push_back("QT_QPA_PLATFORM=offscreen");
  // The socket's name is fixed here, so it needs no search as sway's does; Environment() and the
  // wait below have to use the same name.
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

std::vector<std::string> KWin::Environment() const {
  std::vector<std::string> env = Base();
  env.push_back("WAYLAND_DISPLAY=wayland-k");
  return env;
}

pid_t KWin::StartWindow(const std::string& title) {
  return StartGtkWindow(title, "wayland");
}

// The probe has to answer with exactly the pid and a 0, such as "4242 0". Another second field,
// another pid or an empty answer all mean not active.
bool KWin::IsActive(pid_t pid) {
  return Probe({"kwin-active"}) == std::to_string(pid) + " 0";
}

bool KWin::Minimise(pid_t pid) {
  return Probe({"kwin-minimise", std::to_string(pid)}) == "done";
}

bool KWin::Focus(pid_t pid) {
  return Probe({"kwin-activate", std::to_string(pid)}) == "done";
}

// Runs one command of the desktop bus script and cuts the newlines at the end, so callers can
// compare the answer exactly. A script that fails gives an empty string, which matches none of the
// expected answers.
std::string KWin::Probe(std::vector<std::string> args) {
  args.insert(args.begin(), {"/usr/bin/python3", DesktopBusScript()});
  std::optional<std::string> out = OutputAsSessionUser(args, Base());
  if (!out) return {};
  while (!out->empty() && out->back() == '\n') out->pop_back();
  return *out;
}

// ---- GNOME Shell ----

std::string GnomeShell::Start(const std::string& extension) {
  // The order matters throughout: the extensions' files, the system bus, the display manager and
  // the settings have to be in place before the shell starts, because it looks for them as it
  // starts. The first step that fails returns its reason, and what was started by then is left for
  // the destructor.
  const std::string& root = folder_.path();
  // Parents stand before their children, since mkdir makes one level at a time.
  for (const char* dir : {"/home", "/config", "/data", "/cache", "/share", "/share/gnome-shell",
                          "/share/gnome-shell/extensions", "/data/gnome-shell",
                          "/data/gnome-shell/extensions"}) {
    MakeOwnedFolder(root + dir);
  }
  // GNOME Shell expects an extension's folder to be named after its uuid, so the uuid is the last
  // part of the given path: "/a/b/x@y" gives "x@y".
  const std::string uuid = extension.substr(extension.find_last_of('/') + 1);
  const std::string installed = root + "/share/gnome-shell/extensions/" + uuid;
  MakeOwnedFolder(installed);
  for (const char* file : {"metadata.json", "extension.js"}) {
    WriteOwnedFile(installed + "/" + file, ReadFile(extension + "/" + file));
  }
  // A second extension, whose one act is to switch on unsafe mode. Without that the shell refuses
  // org.gnome.Shell.Eval, on which Eval() and with it most of the methods below depend.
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
  // GNOME Shell offers a lock screen only where a display manager answers on the system bus
  // (its version, 3.5.91 or later): a stand-in of a few lines, so that the screen can be locked.
  WriteOwnedFile(root + "/display-manager.py",
                 "import sys, dbus, dbus.service, dbus.mainloop.glib\n"
                 "from gi.repository import GLib\n"
                 "dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)\n"
                 "bus = dbus.bus.BusConnection(sys.argv[1])\n"
                 "class Manager(dbus.service.Object):\n"
                 "    @dbus.service.method('org.freedesktop.DBus.Properties',\n"
                 "                         in_signature='ss', out_signature='v')\n"
                 "    def Get(self, interface, name):\n"
                 "        return dbus.String('43.0', variant_level=1)\n"
                 "Manager(bus, '/org/gnome/DisplayManager/Manager')\n"
                 "name = dbus.service.BusName('org.gnome.DisplayManager', bus)\n"
                 "open(sys.argv[2], 'w').close()\n"
                 "GLib.MainLoop().run()\n");
  // The script creates this file after it has taken its name, so its presence means that the shell
  // will find the display manager. HasOwner could not tell, as it asks the session bus.
  const std::string dm_ready = root + "/display-manager.ready";
  clients_.push_back(SpawnAsSessionUser({"/usr/bin/python3", root + "/display-manager.py",
                                         "unix:path=" + system_bus_, dm_ready},
                                        {"PATH=/usr/bin:/bin"}, root + "/display-manager.log"));
  if (!WaitUntil([&] { return ::access(dm_ready.c_str(), F_OK) == 0; }, 30000)) {
    return "the stand-in display manager did not come up: " +
           ReadFile(root + "/display-manager.log");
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
  // The values are in GVariant text form, which is why strings carry quotes of their own inside
  // the C++ ones. The first key keeps the welcome dialog from opening over the desktop, the second
  // enables both extensions.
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
  // Bound before the shell starts, so the readiness message has a place to arrive; a datagram sent
  // before the loop below gets to it waits in the socket.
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
  std::vector<std::string> argv{"/usr/bin/gnome-shell", "--headless", "--wayland", "--no-x11",
                                "--virtual-monitor", "800x600", "--wayland-display", kDisplay};
  if (session_ == Session::kXwayland) {
    // Looked for in pairs because Xwayland under mutter takes two numbers, one of them for the
    // server that mutter keeps for its own use.
    const int number = FreeDisplayPair(-1);
    if (number < 0) return "no free pair of X display numbers";
    display_ = ":" + std::to_string(number);
    argv.erase(argv.begin() + 3);  // --no-x11
    env.push_back("PSL_TEST_XWAYLAND_DISPLAY=" + display_.substr(1));
    env.push_back("LD_PRELOAD=" + ReachableCopy(PSL_TEST_XWAYLAND_PRELOAD));
  } else if (session_ == Session::kX11) {
    // Another server may take a number between the look and Xvfb's start (other tests run X
    // servers beside this one): then Xvfb ends, or the lock names the other, and the next free
    // number is tried.
    for (int number = FreeDisplayPair(-1); number >= 0 && display_.empty();
         number = FreeDisplayPair(number)) {
      const pid_t xvfb = SpawnAsSessionUser(
          {"/usr/bin/Xvfb", ":" + std::to_string(number), "-nolisten", "tcp", "-screen", "0",
           "1024x768x24"},
          Base(), root + "/xvfb.log");
      const std::string socket = "/tmp/.X11-unix/X" + std::to_string(number);
      // Waits for either outcome, the server ending or the lock and socket being its own, so a
      // lost race costs no 30 s. The result is not used: the check after it decides between
      // keeping this server and going on.
      WaitUntil([&] {
        return !Alive(xvfb) ||
               (LockHolder(number) == xvfb && ::access(socket.c_str(), F_OK) == 0);
      }, 30000);
      if (Alive(xvfb) && LockHolder(number) == xvfb) {
        xvfb_ = xvfb;
        display_ = ":" + std::to_string(number);
      } else {
        EndGroup(xvfb);
      }
    }
    if (display_.empty()) return "Xvfb did not come up: " + ReadFile(root + "/xvfb.log");
    // Replaces the Wayland arguments altogether: here the shell runs as window manager on the Xvfb
    // just started, named by DISPLAY.
    argv = {"/usr/bin/gnome-shell", "--x11", "--replace"};
    env.push_back("DISPLAY=" + display_);
  }
  compositor_ = SpawnAsSessionUser(argv, env, root + "/compositor.log");
  bool up = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  while (!up && Alive(compositor_) && std::chrono::steady_clock::now() < deadline) {
    // Polls for half a second at a time, so that a shell that has ended is noticed soon and not
    // only at the 90 s limit. Messages without READY=1 are passed over.
    struct pollfd wait {ready, POLLIN, 0};
    if (::poll(&wait, 1, 500) != 1) continue;
    char message[512];
    const ssize_t n = ::recv(ready, message, sizeof message - 1, 0);
    if (n > 0) up = std::string(message, n).find("READY=1") != std::string::npos;
  }
  ::close(ready);
  if (!up) return "GNOME Shell did not come up: " + log();
  if (session_ == Session::kXwayland) {
    // mutter goes on to the next number when the one asked for was taken meanwhile: the display
    // is the one whose lock names the shell.
    const int asked = std::atoi(display_.c_str() + 1);
    display_.clear();
    // Asked for 130, this looks at 130 to 145 and takes the number whose lock holds the shell's
    // pid.
    for (int n = asked; n < asked + 16 && display_.empty(); ++n) {
      if (LockHolder(n) == compositor_) display_ = ":" + std::to_string(n);
    }
    if (display_.empty()) return "no X display's lock names GNOME Shell: " + log();
    // mutter gives its Xwayland an authority file in the runtime folder, which X11 clients
    // need too.
    if (!WaitUntil(
            [&] {
              // The file's name ends in characters chosen when it is made, so it is found by its
              // beginning.
              for (const std::string& name : ListFolder(folder_.runtime())) {
                if (name.rfind(".mutter-Xwaylandauth.", 0) == 0) {
                  xauthority_ = folder_.runtime() + "/" + name;
                }
              }
              return !xauthority_.empty();
            },
            10000)) {
      return "mutter made no authority file for Xwayland: " + log();
    }
  }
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

// Ends the clients first, then the shell, and after it the X server and the system bus that it
// uses. Emptying clients_ and resetting compositor_ keeps the base destructor, which runs next,
// from signalling those pids again. The two pids are saved beforehand for the comparison with the
// lock files.
GnomeShell::~GnomeShell() {
  for (const pid_t pid : clients_) EndGroup(pid);
  clients_.clear();
  const pid_t shell = compositor_;
  const pid_t xvfb = xvfb_;
  EndGroup(compositor_);
  compositor_ = -1;
  EndGroup(xvfb_);
  EndGroup(system_bus_pid_);
  if (!display_.empty()) {
    // A server that was killed leaves its sockets and locks (Xwayland's two numbers); only those
    // whose lock still names ours are removed.
    const int number = std::atoi(display_.c_str() + 1);
    for (const int n : {number, number + 1}) {
      const pid_t holder = LockHolder(n);
      if (holder <= 0 || (holder != shell && holder != xvfb)) continue;
      ::unlink(("/tmp/.X11-unix/X" + std::to_string(n)).c_str());
      ::unlink(("/tmp/.X" + std::to_string(n) + "-lock").c_str());
    }
  }
}

// An X11 session names no Wayland display, a plain Wayland session no X display, and a session
// with Xwayland names both along with the authority file its X clients need.
std::vector<std::string> GnomeShell::Environment() const {
  std::vector<std::string> env = Base();
  if (session_ != Session::kX11) env.push_back(std::string("WAYLAND_DISPLAY=") + kDisplay);
  if (!display_.empty()) env.push_back("DISPLAY=" + display_);
  if (!xauthority_.empty()) env.push_back("XAUTHORITY=" + xauthority_);
  return env;
}

// atol skips the padding, so "      4242\n" gives 4242. An empty text gives 0, which callers treat
// as nobody.
pid_t GnomeShell::LockHolder(int number) {
  // "%10d\n", as X servers and mutter write it.
  const std::string text = ReadFile("/tmp/.X" + std::to_string(number) + "-lock");
  return static_cast<pid_t>(std::atol(text.c_str()));
}

// Gives the lower number of the next free pair past after, or -1 when there is none. -1 starts at
// 130, 130 goes on to 132, and the last pair is 168 and 169. X11::Start uses 70 to 109, so the two
// do not compete. Nothing is reserved: another server can take the number before ours does, which
// the callers check for.
int GnomeShell::FreeDisplayPair(int after) {
  ::mkdir("/tmp/.X11-unix", 01777);
  ::chmod("/tmp/.X11-unix", 01777);
  // Abstract sockets are the whole machine's, whatever /tmp a test sees.
  const std::string sockets = ReadFile("/proc/net/unix");
  // The kernel lists an abstract socket with a leading "@". The newline in the search closes the
  // name, so that looking for X13 does not match X130.
  const auto taken = [&](int n) {
    const std::string name = "/tmp/.X11-unix/X" + std::to_string(n);
    return ::access(name.c_str(), F_OK) == 0 ||
           ::access(("/tmp/.X" + std::to_string(n) + "-lock").c_str(), F_OK) == 0 ||
           sockets.find("@" + name + "\n") != std::string::npos;
  };
  for (int number = after < 130 ? 130 : after + 2; number < 170; number += 2) {
    if (!taken(number) && !taken(number + 1)) return number;
  }
  return -1;
}

pid_t GnomeShell::StartWindow(const std::string& title) {
  return SpawnWindow(title, session_ == Session::kX11 ? "x11" : "wayland");
}

pid_t GnomeShell::StartX11Window(const std::string& title) { return SpawnWindow(title, "x11"); }

// The call itself yields no value to compare, so the comma expression makes the script's result
// 'done', which Eval gives back as JSON with double quotes. That shows only that the lock was
// asked for; the wait is for the shell to report it as active.
bool GnomeShell::Lock() {
  return Eval("Main.screenShield.lock(false), 'done'") == "\"done\"" &&
         WaitUntil([&] { return Call({"--dest", "org.gnome.Shell.ScreenShield", "--object-path",
                                      "/org/gnome/ScreenSaver", "--method",
                                      "org.gnome.ScreenSaver.GetActive"}) == "(true,)"; },
                   10000);
}

bool GnomeShell::Unlock() {
  // What the unlock dialog does once the password is taken.
  return Eval("Main.screenShield.deactivate(false), 'done'") == "\"done\"" &&
         WaitUntil([&] { return Call({"--dest", "org.gnome.Shell.ScreenShield", "--object-path",
                                      "/org/gnome/ScreenSaver", "--method",
                                      "org.gnome.ScreenSaver.GetActive"}) == "(false,)"; },
                   10000) &&
         WaitUntil([&] { return bus_->HasOwner(kRaiserName, Base()); }, 10000);
}

// Returns the pid once the shell shows the window, or -1 with the reason in failed_window_. The
// pid is in clients_ by then, so the window is ended with the session in either case.
pid_t GnomeShell::SpawnWindow(const std::string& title, const char* gdk_backend) {
  std::vector<std::string> env = Environment();
  env.insert(env.end(), {std::string("GDK_BACKEND=") + gdk_backend, "NO_AT_BRIDGE=1"});
  const pid_t pid = SpawnAsSessionUser({"/usr/bin/zenity", "--info", "--text=" + title}, env,
                                       WindowLog(title));
  clients_.push_back(pid);
  // As Desktop::StartGtkWindow, without the accessibility bridge. The window's actor exists a
  // while before the shell shows it (on the client's first frame), and the window takes the
  // focus as it is shown: an id given before that would let a late show take the focus from a
  // window started or focused after it.
  if (!WaitUntil([&] {
        // A process without windows gives an empty list, for which some() is false, so the wait
        // also covers the time before the window exists.
        return Eval(Windows(pid) + ".some(w => w.get_compositor_private()?.visible)") == "true";
      }, 30000)) {
    failed_window_ = WindowState(pid) + ", 30 s after its start";
    return -1;
  }
  // Focusing is left out while the overview shows, because activating a window in GNOME Shell
  // closes the overview.
  if (Eval("Main.overview.visible") == "false" && !Focus(pid)) {
    failed_window_ = WindowState(pid) + "; it could not be focused";
    return -1;
  }
  return pid;
}

std::string GnomeShell::WindowState(pid_t pid) {
  // How it ended, looked at without reaping it (its end stays for whoever waits for it).
  siginfo_t end {};
  std::string process = "process " + std::to_string(pid);
  if (::waitid(P_PID, static_cast<id_t>(pid), &end, WEXITED | WNOHANG | WNOWAIT) != 0) {
    process += " is no child of the test";
  } else if (end.si_pid != pid) {
    // With WNOHANG and nothing to report, waitid succeeds and leaves si_pid at 0, which is how a
    // running process is told from an ended one.
    process += " runs";
  } else if (end.si_code == CLD_EXITED) {
    process += " has exited with status " + std::to_string(end.si_status);
  } else {
    process += " was ended by signal " + std::to_string(end.si_status);
  }
  const std::string windows = Eval(
      "JSON.stringify(" + Windows(pid) + ".map(w => ({shown: !!w.get_compositor_private()?.visible, "
      "minimised: w.minimized, focused: global.display.focus_window === w})))");
  return process + "; the shell " +
         (windows.empty() ? "does not answer" : "has its windows " + windows) +
         "; the overview " + (Eval("Main.overview.visible") == "true" ? "shows" : "does not show");
}

// The script gives -1 when no window has the focus, when that window is minimised or when the
// overview covers the desktop, and -1 equals no real pid.
bool GnomeShell::IsActive(pid_t pid) {
  return Eval("(() => { const w = global.display.focus_window; return w && !w.minimized && "
              "!Main.overview.visible ? w.get_pid() : -1; })()") == std::to_string(pid);
}

// True means that the shell ran the script, which is also so for a process without windows.
// Whether the window now has the focus is for IsActive to tell.
bool GnomeShell::Focus(pid_t pid) {
  return Eval(Windows(pid) + ".forEach(w => Main.activateWindow(w)), 'done'") == "\"done\"";
}

bool GnomeShell::Minimise(pid_t pid) {
  return Eval(Windows(pid) + ".forEach(w => w.minimize()), 'done'") == "\"done\"";
}

bool GnomeShell::MoveToOtherWorkspace(pid_t pid) {
  // GNOME keeps an empty workspace after the last: the window goes to the second one.
  return Eval(Windows(pid) + ".forEach(w => w.change_workspace_by_index(1, false)), "
              "global.workspace_manager.get_workspace_by_index(0)"
              ".activate(global.get_current_time()), 'done'") == "\"done\"" &&
         ShownWorkspace() == "1";
}

// The shell counts workspaces from 0 and the tests from 1, as sway names them: index 0 gives "1".
// An unanswered question stays empty and does not turn into "1".
std::string GnomeShell::ShownWorkspace() {
  const std::string index = Eval("global.workspace_manager.get_active_workspace_index()");
  return index.empty() ? index : std::to_string(std::atoi(index.c_str()) + 1);
}

bool GnomeShell::ShowOverview() {
  return Eval("Main.overview.show(), 'done'") == "\"done\"" &&
         WaitUntil([&] { return Eval("Main.overview.visible") == "true"; }, 10000);
}

// The condition acts as well as looks: each round that finds the overview showing asks again for
// it to go and waits 200 ms, for up to 20 s.
bool GnomeShell::HideOverview() {
  return WaitUntil(
      [&] {
        if (Eval("Main.overview.visible") == "false") return true;
        Eval("Main.overview.hide()");
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        return false;
      },
      20000);
}

bool GnomeShell::SetExtensionEnabled(const std::string& uuid, bool enabled) {
  return Call({"--dest", "org.gnome.Shell", "--object-path", "/org/gnome/Shell", "--method",
               std::string("org.gnome.Shell.Extensions.") +
                   (enabled ? "EnableExtension" : "DisableExtension"),
               uuid}) == "(true,)";
}

// gdbus prints the reply as a GVariant tuple, such as "(true,)", and callers compare it in that
// form once the newline is cut. Its own limit of 10 s is shorter than the 15 s for the process, so
// a silent shell ends as a gdbus error. Any failure gives an empty string.
std::string GnomeShell::Call(std::vector<std::string> args) {
  args.insert(args.begin(), {"/usr/bin/gdbus", "call", "--session", "--timeout", "10"});
  std::optional<std::string> out = OutputAsSessionUser(args, Base(), 15000);
  if (!out) return {};
  while (!out->empty() && out->back() == '\n') out->pop_back();
  return *out;
}

// Runs JavaScript inside the shell and returns its value as JSON text, or an empty string when the
// call or the script fails. It needs the unsafe mode set by the probe extension.
std::string GnomeShell::Eval(const std::string& code) {
  const std::string out = Call({"--dest", "org.gnome.Shell", "--object-path",
                                "/org/gnome/Shell", "--method", "org.gnome.Shell.Eval", code});
  // (true, 'VALUE')
  const std::string head = "(true, '";
  // The head has 8 characters and the tail, a quote and a bracket, has 2: "(true, '1')" has 11,
  // which leaves the one character "1". GVariant prints a string that contains a single quote in
  // double quotes, so such a value does not match the head and comes back empty.
  if (out.rfind(head, 0) != 0 || out.size() < head.size() + 2) return {};
  return out.substr(head.size(), out.size() - head.size() - 2);
}

// Gives a JavaScript expression, not a result: callers append .some, .map or .forEach and pass the
// whole to Eval. It selects by process, so it may stand for several windows or none.
std::string GnomeShell::Windows(pid_t pid) {
  return "global.get_window_actors().map(a => a.get_meta_window()).filter(w => w.get_pid() === " +
         std::to_string(pid) + ")";
}

// For the shell, dconf-service and gsettings, which have to agree on these folders: settings
// written by one are read by the others. The windows and the launcher get Environment() instead.
std::vector<std::string> GnomeShell::ShellEnvironment() const {
  std::vector<std::string> env = Base();
  const std::string& root = folder_.path();
  env.insert(env.end(), {"XDG_CONFIG_HOME=" + root + "/config", "XDG_DATA_HOME=" + root + "/data",
                         "XDG_CACHE_HOME=" + root + "/cache",
                         "XDG_DATA_DIRS=" + root + "/share:/usr/share",
                         "DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + system_bus_, "NO_AT_BRIDGE=1",
                         "GTK_A11Y=none"});
  return env;
}

void GnomeShell::MakeOwnedFolder(const std::string& path) {
  ::mkdir(path.c_str(), 0755);
  ::chown(path.c_str(), kSessionUid, kSessionGid);
}

// The file is created by the test's user, so it is handed over to the session user after it is
// written.
void GnomeShell::WriteOwnedFile(const std::string& path, const std::string& text) {
  WriteFile(path, text);
  ::chmod(path.c_str(), 0644);
  ::chown(path.c_str(), kSessionUid, kSessionGid);
}

// ---- X11: Xvfb with openbox ----

std::string X11::Start() {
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
    // Ends as soon as the socket appears or the server gives up. The check after it wants both a
    // live server and a socket, since a socket alone could be that of another server which took
    // the number meanwhile.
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
  // The wait above shows only that the server answers, as xprop prints the property's name even
  // when it is not set. openbox is up once the root window has _NET_SUPPORTING_WM_CHECK, which a
  // window manager sets and xprop prints with "window id".
  wm_ = SpawnAsSessionUser({"/usr/bin/openbox"}, Environment(), folder_.path() + "/wm.log");
  clients_.push_back(wm_);
  if (!WaitUntil([&] { return Xprop({"-root", "_NET_SUPPORTING_WM_CHECK"}).find("window id") !=
                              std::string::npos; }, 30000)) {
    return "openbox did not come up: " + test::ReadFile(folder_.path() + "/wm.log");
  }
  return {};
}

X11::~X11() {
  if (display_.empty()) return;
  // The lock and socket of a display that was killed are left behind.
  const std::string n = display_.substr(1);
  // The server is ended before its files are removed, and the pid reset so that the base
  // destructor, which ends openbox and the windows next, does not signal it again.
  EndGroup(compositor_);
  compositor_ = -1;
  ::unlink(("/tmp/.X11-unix/X" + n).c_str());
  ::unlink(("/tmp/.X" + n + "-lock").c_str());
}

std::vector<std::string> X11::Environment() const {
  std::vector<std::string> env = Base();
  env.push_back("DISPLAY=" + display_);
  return env;
}

pid_t X11::StartWindow(const std::string& title) { return StartGtkWindow(title, "x11"); }

// Takes two questions: which window is active, then which process that window names as its own.
bool X11::IsActive(pid_t pid) {
  const std::string active = Xprop({"-root", "_NET_ACTIVE_WINDOW"});
  const std::size_t at = active.find("# 0x");
  if (at == std::string::npos) return false;
  // From "window id # 0x1400003\n", at is the place of the "#", so the id starts two characters
  // on. It ends at the newline, or at a comma where xprop lists a second value: here 9 characters,
  // "0x1400003".
  const std::string window = active.substr(at + 2, active.find_first_of(",\n", at) - at - 2);
  return Xprop({"-id", window, "_NET_WM_PID"}) == "_NET_WM_PID(CARDINAL) = " +
                                                    std::to_string(pid) + "\n";
}

bool X11::Focus(pid_t pid) {
  // The X11 route itself, from outside the session user's launcher: a reset between runs.
  std::vector<std::string> env = Environment();
  // Done in a child because SessionFactsFromEnvironment reads the process's own environment, which
  // has to be the session's and not the test's.
  return RunAsSessionUser(env, [pid] {
           const ActivationResult result =
               ActivateProcess(WindowRoutesOnly(pid), SessionFactsFromEnvironment());
           return result.window_activated ? "1" : "0";
         }) == "1";
}

// A failed xprop gives an empty string, in which the callers' searches find nothing, so they can
// poll with it while the server or a property is not there yet.
std::string X11::Xprop(std::vector<std::string> args) const {
  args.insert(args.begin(), "/usr/bin/xprop");
  return OutputAsSessionUser(args, Environment(), 10000).value_or(std::string());
}

// ---- A compositor nobody knows ----

std::string Unknown::Start() {
  // Something serves the Wayland socket, under a name that is neither sway nor KWin.
  const std::string socket = folder_.runtime() + "/wayland-u";
  // Binds and listens but does not accept: a client can connect and gets no answer. The process
  // sleeps for ten minutes, which limits how long a test may use it.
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

std::vector<std::string> Unknown::Environment() const {
  std::vector<std::string> env = Base();
  env.push_back("WAYLAND_DISPLAY=wayland-u");
  return env;
}

// ---- The real launcher in a session ----

bool RecordInstance(const Desktop& desktop, pid_t target) {
  const std::string folder = desktop.folder().runtime() + "/Orlavo 2.2";
  ::mkdir(folder.c_str(), 0700);
  ::chown(folder.c_str(), kSessionUid, kSessionGid);
  const std::string file = folder + "/" + gProcessInfoFileName;
  // Written as the raw bytes of the struct, so the test and the program that reads it have to be
  // built with the same layout. Both ids name the same target process.
  ProcessInfo info;
  info.uiModePid = target;
  info.pushScanPid = target;
  WriteFile(file, std::string(reinterpret_cast<const char*>(&info), sizeof info));
  return ::chown(file.c_str(), kSessionUid, kSessionGid) == 0;
}

// Gives the launcher's whole run in milliseconds, from before the fork until it is reaped, or -1
// when it could not be started, was ended by a signal or exited with a status other than 0. There
// is no time limit, so a launcher that hangs holds up the caller.
double RunLauncherAsSessionUser(const std::string& launcher, const Desktop& desktop) {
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
