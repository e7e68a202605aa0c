// The one fork of this system: every child is started, watched and ended here.
#include "platform/bounded_child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ctime>

#include "platform/host.h"
#include "platform/os.h"

namespace psl {
namespace {

// Reads what the child writes until it closes its end or the deadline passes. False when it
// wrote more than the setup keeps and is to be ended for it.
bool CollectOutput(int fd, const ChildSetup& setup, std::int64_t deadline_ns,
                   BoundedChildRun* run) {
  char buffer[4096];
  for (;;) {
    const std::int64_t left = deadline_ns - SteadyNanoseconds();
    if (left <= 0) return true;
    struct pollfd p {fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>((left + 999999) / 1000000));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return true;
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return true;
    const std::size_t room = setup.max_output - std::min(run->output.size(), setup.max_output);
    if (static_cast<std::size_t>(n) > room) {
      run->output_overflowed = true;
      if (setup.end_on_output_overflow) return false;
    }
    run->output.append(buffer, std::min(room, static_cast<std::size_t>(n)));
  }
}

// Ends the child (and its group, when it has one of its own) and reaps it.
void EndChild(pid_t child, const ChildSetup& setup, BoundedChildRun* run) {
  if (setup.grouping != ChildSetup::Grouping::kCallers) ::kill(-child, SIGKILL);
  ::kill(child, SIGKILL);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  run->end = BoundedChildRun::End::kDeadline;
}

// Waits for the child at most until the deadline, then ends it; it is reaped either way.
void AwaitChild(pid_t child, const ChildSetup& setup, const sigset_t& child_signal,
                std::int64_t deadline_ns, BoundedChildRun* run) {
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
  EndChild(child, setup, run);
}

// In the child, right after the fork: the stated state. Only async-signal-safe calls.
void EnterChildState(const ChildSetup& setup, int output_fd, int null_input, int null_output,
                     pid_t parent) {
  if (setup.grouping == ChildSetup::Grouping::kOwnGroup) ::setpgid(0, 0);
  if (setup.grouping == ChildSetup::Grouping::kOwnSession) ::setsid();

  // Each source is first moved above every target, so that no placement overwrites another
  // source, whatever numbers the caller's descriptors happened to have.
  const auto lifted = [](int fd) { return fd < 0 ? -1 : ::fcntl(fd, F_DUPFD_CLOEXEC, 10); };
  const int input = setup.input_from_null ? lifted(null_input) : -1;
  const int output = lifted(output_fd);
  const int errors = setup.errors_to_null ? lifted(null_output) : -1;
  if (setup.input_from_null) {
    if (input >= 0) {
      ::dup2(input, STDIN_FILENO);
    } else {
      ::close(STDIN_FILENO);
    }
  }
  int lowest_closed = STDERR_FILENO + 1;
  if (setup.output == ChildSetup::Output::kStandardOutput && output >= 0) {
    ::dup2(output, STDOUT_FILENO);
  } else if (setup.output == ChildSetup::Output::kDescriptor3 && output >= 0) {
    ::dup2(output, 3);
    lowest_closed = 4;
  }
  if (errors >= 0) ::dup2(errors, STDERR_FILENO);
  os::CloseDescriptorsFrom(lowest_closed);

#ifdef __linux__
  if (setup.dies_with_parent) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // A parent already gone before this took hold is seen here.
    if (::getppid() != parent) ::_exit(1);
  }
#else
  (void)parent;
#endif

  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  sigemptyset(&default_action.sa_mask);
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &default_action, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

#ifdef __linux__
// What a standby child is told, one message: the number of arguments, the arguments, then the
// environment's entries, each ended by a NUL.
std::string ProgramMessage(const std::vector<std::string>& argv, char* const* env) {
  std::string message = std::to_string(argv.size());
  message.push_back('\0');
  for (const std::string& arg : argv) message.append(arg.c_str()).push_back('\0');
  for (char* const* entry = env; entry != nullptr && *entry != nullptr; ++entry) {
    message.append(*entry).push_back('\0');
  }
  return message;
}

// The standby's side: waits for the message on `channel`, then becomes its program. Returns only
// when it is let go of or its starter is gone (0: the starter's end closes either way) or it
// cannot be what it is told (1: a message it cannot read, 127: a program that cannot be
// started).
int AwaitProgram(int channel, bool dies_with_parent, pid_t parent) {
  ssize_t size = -1;
  do {
    size = ::recv(channel, nullptr, 0, MSG_PEEK | MSG_TRUNC);
  } while (size < 0 && errno == EINTR);
  if (size <= 0) return size == 0 ? 0 : 1;  // let go of, or its starter is gone
  std::string message(static_cast<std::size_t>(size), '\0');
  if (::recv(channel, message.data(), message.size(), 0) != size) return 1;
  ::close(channel);
  std::vector<char*> fields;
  for (std::size_t at = 0; at < message.size(); at = message.find('\0', at) + 1) {
    fields.push_back(&message[at]);
    if (message.find('\0', at) == std::string::npos) return 1;
  }
  char* end = nullptr;
  const unsigned long argc = fields.empty() ? 0 : std::strtoul(fields[0], &end, 10);
  if (argc == 0 || end == nullptr || *end != '\0' || argc >= fields.size()) return 1;
  std::vector<char*> args(fields.begin() + 1, fields.begin() + 1 + static_cast<long>(argc));
  args.push_back(nullptr);
  std::vector<char*> env(fields.begin() + 1 + static_cast<long>(argc), fields.end());
  env.push_back(nullptr);
  if (dies_with_parent) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) return 1;
  }
  ::execve(args[0], args.data(), env.data());
  return 127;
}
#endif

}  // namespace

std::int64_t SteadyNanoseconds() {
  struct timespec ts {};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

BoundedChildRun RunChild(const ChildSetup& setup, const std::function<int(int output_fd)>& body,
                         std::int64_t deadline_ns) {
  BoundedChildRun run;
  if (SteadyNanoseconds() >= deadline_ns) return run;
  // Everything the child needs is made before the fork; pipe() and then close-on-exec, not
  // pipe2(), which macOS lacks.
  FileRef read_end, write_end;
  if (setup.output != ChildSetup::Output::kNone) {
    int ends[2];
    if (::pipe(ends) != 0) return run;
    read_end = FileRef(ends[0]);
    write_end = FileRef(ends[1]);
    ::fcntl(read_end.get(), F_SETFD, FD_CLOEXEC);
    ::fcntl(write_end.get(), F_SETFD, FD_CLOEXEC);
  }
  FileRef null_input, null_output;
  if (setup.input_from_null) null_input = FileRef(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (setup.errors_to_null) null_output = FileRef(::open("/dev/null", O_WRONLY | O_CLOEXEC));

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
    EnterChildState(setup, write_end.get(), null_input.get(), null_output.get(), parent);
    const int output_fd = setup.output == ChildSetup::Output::kNone             ? -1
                          : setup.output == ChildSetup::Output::kStandardOutput ? STDOUT_FILENO
                                                                                : 3;
    int result = 1;
    try {
      result = body(output_fd);
    } catch (...) {
      result = 1;
    }
    ::_exit(result);
  }
  // Only the child may hold the write end now, so that its end is the end of the output.
  write_end.reset();
  null_input.reset();
  null_output.reset();
  if (child > 0) {
    // Also here, so that the group exists before the child gets to make it: a deadline that
    // passes at once still ends the whole group.
    if (setup.grouping == ChildSetup::Grouping::kOwnGroup) ::setpgid(child, child);
    if (read_end.valid() && !CollectOutput(read_end.get(), setup, deadline_ns, &run)) {
      EndChild(child, setup, &run);
    } else {
      AwaitChild(child, setup, child_signal, deadline_ns, &run);
    }
  }
  read_end.reset();

  ::sigaction(SIGCHLD, &old_action, nullptr);
  ::sigprocmask(SIG_SETMASK, &old_mask, nullptr);
  return run;
}

pid_t StartChildUnawaited(const ChildSetup& setup, int output_fd,
                          const std::function<int(int child_output)>& body) {
  FileRef null_input, null_output;
  if (setup.input_from_null) null_input = FileRef(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (setup.errors_to_null) null_output = FileRef(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  const pid_t parent = ::getpid();
  const pid_t child = ::fork();
  if (child == 0) {
    EnterChildState(setup, output_fd, null_input.get(), null_output.get(), parent);
    const int child_output = setup.output == ChildSetup::Output::kNone || output_fd < 0 ? -1
                             : setup.output == ChildSetup::Output::kStandardOutput ? STDOUT_FILENO
                                                                                  : 3;
    int result = 1;
    try {
      result = body(child_output);
    } catch (...) {
      result = 1;
    }
    ::_exit(result);
  }
  if (child > 0 && setup.grouping == ChildSetup::Grouping::kOwnGroup) ::setpgid(child, child);
  return child < 0 ? -1 : child;
}

pid_t StartProgramUnawaited(const std::vector<std::string>& argv, const ChildSetup& setup) {
  if (argv.empty()) return -1;
  // Made before the fork: the child only execs.
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  ChildSetup without_output = setup;
  without_output.output = ChildSetup::Output::kNone;
  return StartChildUnawaited(without_output, -1, [&](int) {
    ::execv(args[0], args.data());
    return 127;
  });
}

StandbyChild::StandbyChild(const ChildSetup& setup) {
#ifdef __linux__
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) return;
  FileRef ours(ends[0]), theirs(ends[1]);
  // No death signal while it waits: one that came between its being told and its exec would
  // end a program that a child forked then would have run. The end of the starter's side,
  // which closes however the starter ends, ends it instead.
  ChildSetup waiting = setup;
  waiting.output = ChildSetup::Output::kDescriptor3;
  waiting.dies_with_parent = false;
  const pid_t parent = ::getpid();
  const pid_t child = StartChildUnawaited(waiting, theirs.get(), [&](int channel) {
    return AwaitProgram(channel, setup.dies_with_parent, parent);
  });
  if (child <= 0) return;
  channel_ = std::move(ours);
  pid_ = child;
#else
  (void)setup;
#endif
}

StandbyChild::StandbyChild(StandbyChild&& other) noexcept
    : channel_(std::move(other.channel_)), pid_(other.pid_) {
  other.pid_ = -1;
}

StandbyChild& StandbyChild::operator=(StandbyChild&& other) noexcept {
  if (this != &other) {
    Release();
    channel_ = std::move(other.channel_);
    pid_ = other.pid_;
    other.pid_ = -1;
  }
  return *this;
}

pid_t StandbyChild::Run(const std::vector<std::string>& argv) {
  pid_t started = -1;
#ifdef __linux__
  if (ready() && !argv.empty()) {
    const std::string message = ProgramMessage(argv, ::environ);
    // Never blocks and never raises SIGPIPE: a standby that is gone is told nothing.
    if (::send(channel_.get(), message.data(), message.size(), MSG_NOSIGNAL | MSG_DONTWAIT) ==
        static_cast<ssize_t>(message.size())) {
      started = pid_;
    }
  }
#else
  (void)argv;
#endif
  Release();
  return started;
}

void StandbyChild::Release() {
  // A message already sent stays readable after the close; an unused standby reads the end.
  channel_.reset();
  pid_ = -1;
}

std::optional<std::string> FindInSearchPath(const std::string& search_path,
                                            const std::string& name) {
  std::size_t start = 0;
  while (start <= search_path.size()) {
    const std::size_t end = std::min(search_path.find(':', start), search_path.size());
    const std::string folder = search_path.substr(start, end - start);
    // A relative entry would depend on the working folder of whoever started us.
    if (!folder.empty() && folder.front() == '/') {
      const std::string candidate = folder + "/" + name;
      struct stat st {};
      if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
          ::access(candidate.c_str(), X_OK) == 0) {
        return candidate;
      }
    }
    start = end + 1;
  }
  return std::nullopt;
}

BoundedChildRun RunBoundedChild(const std::function<int(int output_fd)>& work,
                                std::int64_t deadline_ns) {
  ChildSetup setup;
  setup.output = ChildSetup::Output::kDescriptor3;
  setup.dies_with_parent = true;
  return RunChild(
      setup,
      [&](int out) {
        ::signal(SIGPIPE, SIG_IGN);
        return work(out);
      },
      deadline_ns);
}

BoundedChildRun RunProgram(const std::vector<std::string>& argv,
                           const std::optional<std::vector<std::string>>& env,
                           const ChildSetup& setup, std::int64_t deadline_ns) {
  if (argv.empty()) return {};
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  if (env) {
    envp.reserve(env->size() + 1);
    for (const std::string& entry : *env) envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);
  }
  return RunChild(
      setup,
      [&](int) {
        if (env) {
          ::execve(args[0], args.data(), envp.data());
        } else {
          ::execv(args[0], args.data());
        }
        return 127;
      },
      deadline_ns);
}

}  // namespace psl
