// The one fork-with-a-deadline of the activation routes.
#include "platform/bounded_child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif

#include <algorithm>
#include <cerrno>
#include <ctime>

#include "platform/os.h"

namespace psl {
namespace {

constexpr std::size_t kMaxOutput = 4096;

// Reads what the child writes until it closes its end or the deadline passes.
void CollectOutput(int fd, std::int64_t deadline_ns, std::string* output) {
  char buffer[512];
  for (;;) {
    const std::int64_t left = deadline_ns - SteadyNanoseconds();
    if (left <= 0) return;
    struct pollfd p {fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>((left + 999999) / 1000000));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return;
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return;
    const std::size_t room = kMaxOutput - std::min(output->size(), kMaxOutput);
    output->append(buffer, std::min(room, static_cast<std::size_t>(n)));
  }
}

// Waits for the child at most until the deadline, then ends it; it is reaped either way.
void AwaitChild(pid_t child, const sigset_t& child_signal, std::int64_t deadline_ns,
                BoundedChildRun* run) {
  int status = 0;
  for (;;) {
    const pid_t done = ::waitpid(child, &status, WNOHANG);
    if (done == child) {
      if (WIFEXITED(status)) {
        run->end = BoundedChildRun::End::kExited;
        run->status = WEXITSTATUS(status);
      } else {
        run->end = BoundedChildRun::End::kSignaled;
      }
      return;
    }
    if (done < 0 && errno != EINTR) return;
    const std::int64_t left = deadline_ns - SteadyNanoseconds();
    if (left <= 0) break;
    // SIGCHLD is blocked, so it stays pending until taken here: no end can slip by unseen.
    struct timespec rest {static_cast<time_t>(left / 1000000000),
                          static_cast<long>(left % 1000000000)};
    ::sigtimedwait(&child_signal, nullptr, &rest);
  }
  ::kill(child, SIGKILL);
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  run->end = BoundedChildRun::End::kDeadline;
}

}  // namespace

std::int64_t SteadyNanoseconds() {
  struct timespec ts {};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

BoundedChildRun RunBoundedChild(const std::function<int(int output_fd)>& work,
                                std::int64_t deadline_ns) {
  BoundedChildRun run;
  if (SteadyNanoseconds() >= deadline_ns) return run;
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return run;
  ::fcntl(pipe_fds[0], F_SETFD, FD_CLOEXEC);

  sigset_t child_signal, old_mask;
  sigemptyset(&child_signal);
  sigaddset(&child_signal, SIGCHLD);
  ::sigprocmask(SIG_BLOCK, &child_signal, &old_mask);
  // An inherited SIGCHLD set to be ignored would reap the child before it could be awaited.
  struct sigaction default_action {}, old_action {};
  default_action.sa_handler = SIG_DFL;
  sigemptyset(&default_action.sa_mask);
  ::sigaction(SIGCHLD, &default_action, &old_action);

  const pid_t parent = ::getpid();
  const pid_t child = ::fork();
  if (child == 0) {
    // First of all: the output goes to descriptor 3 and every other inherited descriptor above
    // the standard ones closes, the caller's lock of the instance folder among them. A child
    // that outlived a killed launcher would otherwise hold the next press's turn.
    if (pipe_fds[1] != 3) {
      ::dup2(pipe_fds[1], 3);
    } else {
      ::fcntl(3, F_SETFD, 0);
    }
    os::CloseDescriptorsFrom(4);
#ifdef __linux__
    // It dies with the launcher; a launcher already gone before this took hold is seen here.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(1);
#else
    (void)parent;
#endif
    ::sigaction(SIGCHLD, &old_action, nullptr);
    ::sigprocmask(SIG_SETMASK, &old_mask, nullptr);
    // A peer that drops the connection mid-way ends the talk with an error, not a signal.
    ::signal(SIGPIPE, SIG_IGN);
    int result = 1;
    try {
      result = work(3);
    } catch (...) {
      result = 1;
    }
    ::_exit(result);
  }
  ::close(pipe_fds[1]);
  if (child > 0) {
    CollectOutput(pipe_fds[0], deadline_ns, &run.output);
    AwaitChild(child, child_signal, deadline_ns, &run);
  }
  ::close(pipe_fds[0]);

  ::sigaction(SIGCHLD, &old_action, nullptr);
  ::sigprocmask(SIG_SETMASK, &old_mask, nullptr);
  return run;
}

}  // namespace psl
