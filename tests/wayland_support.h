// Real desktops for the activation tests, started headless as an ordinary user: sway, KWin's
// virtual session, a private session bus with a stand-in notification service. Everything a
// session starts it ends again, by the ids it started (each program leads a process group of its
// own, so what it started in turn, such as a terminal's shell, goes with it).
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/desktop.h"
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

inline ActivationAnswer ActivateAsSessionUser(const ActivationRequest& request,
                                              const std::vector<std::string>& env) {
  ActivationAnswer answer;
  int fds[2];
  if (::pipe(fds) != 0) return answer;
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    BecomeSessionUser();
    ::clearenv();
    for (const std::string& e : env) ::putenv(::strdup(e.c_str()));
    const ActivationResult result = ActivateProcess(request, SessionFactsFromEnvironment());
    std::string text = std::string(RouteName(result.route)) + "\n" +
                       (result.window_activated ? "1" : "0") + "\n" + result.why;
    for (const RouteAttempt& a : result.attempts) {
      text += std::string(" [") + RouteName(a.route) + ": " + a.why + "]";
    }
    ssize_t ignored = ::write(fds[1], text.data(), text.size());
    (void)ignored;
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string text;
  char buffer[1024];
  ssize_t n;
  while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0) text.append(buffer, n);
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  answer.elapsed_ms = static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                            std::chrono::steady_clock::now() - start)
                                            .count());
  const std::size_t first = text.find('\n');
  const std::size_t second = text.find('\n', first + 1);
  if (pid < 0 || first == std::string::npos || second == std::string::npos) return answer;
  answer.ran = true;
  answer.route = text.substr(0, first);
  answer.window = text.substr(first + 1, second - first - 1) == "1";
  answer.why = text.substr(second + 1);
  return answer;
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

}  // namespace psl::test
