#include "tools/run_as_user.h"

#include <fcntl.h>
#include <grp.h>
#include <linux/keyctl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace psl {
namespace {

std::string Errno(const std::string& what) { return what + ": " + std::strerror(errno); }

// Descriptor `fd` onto `path`'s file (opened read-only or write-only), never as a terminal that
// could become ours.
bool Reopen(int fd, const char* path, int flags) {
  const int opened = ::open(path, flags | O_NOCTTY | O_CLOEXEC);
  if (opened < 0) return false;
  if (opened == fd) return ::fcntl(fd, F_SETFD, 0) == 0;
  const bool ok = ::dup2(opened, fd) == fd;
  ::close(opened);
  return ok;
}

void CloseFrom(int lowest) {
#if defined(SYS_close_range)
  if (::syscall(SYS_close_range, lowest, ~0U, 0) == 0) return;
#endif
  const long most = ::sysconf(_SC_OPEN_MAX);
  for (long fd = lowest; fd < (most > 0 ? most : 65536); ++fd) ::close(static_cast<int>(fd));
}

}  // namespace

void ResetSignalState() {
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    ::signal(sig, SIG_DFL);  // fails harmlessly for the numbers the C library keeps for itself
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

bool SwitchToUser(const std::string& user, std::string* error) {
  const struct passwd* pw = ::getpwnam(user.c_str());
  if (pw == nullptr) {
    *error = "no user " + user;
    return false;
  }
  const uid_t uid = pw->pw_uid;
  const gid_t gid = pw->pw_gid;
  const uid_t me = ::geteuid();
  if (uid == 0 || (me != 0 && me != uid)) {
    *error = "can act neither as root nor as " + user;
    return false;
  }
  if (me == 0) {
    if (::initgroups(user.c_str(), gid) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) {
      *error = Errno("cannot become " + user);
      return false;
    }
  }
  if (::getuid() != uid || ::geteuid() != uid || ::getgid() != gid || ::getegid() != gid ||
      (me == 0 && ::setuid(0) == 0)) {
    *error = "the switch to " + user + " did not hold";
    return false;
  }
  // A session keyring of the user's own: the one inherited is root's.
  if (::syscall(SYS_keyctl, KEYCTL_JOIN_SESSION_KEYRING, nullptr) < 0 && errno != ENOSYS) {
    *error = Errno("no session keyring of its own");
    return false;
  }
  return true;
}

bool ExecAsUser(const RunAsUser& run, std::string* error, int* status) {
  *status = -1;
  const struct passwd* pw = ::getpwnam(run.user.c_str());
  if (pw == nullptr) {
    *error = "no user " + run.user;
    return false;
  }
  const uid_t uid = pw->pw_uid;
  const std::string home = pw->pw_dir != nullptr ? pw->pw_dir : "";
  if (uid == 0) {
    *error = run.user + ": a desktop user, not root, must be named";
    return false;
  }
  if (run.argv.empty() || run.argv[0].empty() || run.argv[0][0] != '/') {
    *error = "the program must be an absolute path";
    return false;
  }
  const uid_t me = ::geteuid();
  if (me != 0 && me != uid) {
    *error = "can act neither as root nor as " + run.user;
    return false;
  }
  ResetSignalState();

  // A session of its own: a controlling terminal of the caller's (root's shell) is left behind.
  // Only a process that leads no process group may start one; fork when this one does. A
  // process that leads a session of its own already (a child started so) has none to leave.
  if (::getsid(0) != ::getpid() && ::setsid() < 0) {
    const pid_t child = ::fork();
    if (child < 0) {
      *error = Errno("fork");
      return false;
    }
    if (child > 0) {
      int wstatus = 0;
      while (::waitpid(child, &wstatus, 0) < 0 && errno == EINTR) {
      }
      *status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
      *error = "";
      return false;
    }
    if (::setsid() < 0) ::_exit(127);
  }

  // Standard input from /dev/null; a terminal on 1 or 2 (root's, when root ran the script by hand)
  // is replaced by /dev/null, so the user's process can neither read nor push into it.
  if (!Reopen(0, "/dev/null", O_RDONLY)) {
    *error = Errno("/dev/null");
    return false;
  }
  for (int fd = 1; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) < 0 || ::isatty(fd)) Reopen(fd, "/dev/null", O_WRONLY);
  }
  CloseFrom(3);

  if (!SwitchToUser(run.user, error)) return false;
  // The long-running program's output: a regular file of the user's own, opened with the user's
  // rights, never following a link and never waiting (another user's FIFO at that path would
  // hold the open until someone reads it), else /dev/null; never a pipe of the caller's, which
  // ends first. A refusal is said on the caller's standard error before that is replaced.
  if (!run.output.empty()) {
    const int flags = O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    int fd = run.output == "/dev/null" ? -1 : ::open(run.output.c_str(), flags, 0600);
    const int open_errno = errno;
    struct stat st {};
    std::string refused;
    if (run.output == "/dev/null") {
    } else if (fd < 0) {
      refused = std::string("cannot be opened as the user: ") + std::strerror(open_errno);
      if (open_errno == ELOOP) refused = "is a symbolic link";
      if (open_errno == ENXIO) refused = "is a FIFO or socket, not a regular file";
    } else if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != uid) {
      refused = S_ISREG(st.st_mode) ? "is not the user's own file" : "is not a regular file";
      ::close(fd);
      fd = -1;
    } else {
      // Appends to a regular file never wait; the program's writes need no flag of ours.
      ::fcntl(fd, F_SETFL, O_WRONLY | O_APPEND);
    }
    if (!refused.empty() && !run.note_prefix.empty()) {
      const std::string line = run.note_prefix + "the output file " + run.output + " " + refused +
                               "; the output goes to /dev/null\n";
      if (::write(2, line.data(), line.size()) < 0) {
      }
    }
    if (fd < 0) fd = ::open("/dev/null", O_WRONLY | O_NOCTTY | O_CLOEXEC);
    if (fd < 0 || ::dup2(fd, 1) != 1 || ::dup2(fd, 2) != 2) {
      *error = Errno("no output for the program");
      return false;
    }
    ::close(fd);
  }
  if (home.empty() || ::chdir(home.c_str()) != 0) {
    if (::chdir("/") != 0) {
      *error = Errno("/");
      return false;
    }
  }

  std::vector<char*> argv, envp;
  for (const std::string& a : run.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const std::string& e : run.environment) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  ::execve(argv[0], argv.data(), envp.data());
  *error = Errno("cannot run " + run.argv[0]);
  return false;
}

}  // namespace psl
