// The one way this system starts a child process. Every start goes through RunChild, so every
// child begins in the same stated state, whatever the launcher itself inherited from its starter
// (a scanner-button daemon's script may block every signal and ignore several):
//   - every signal at its default disposition, and none blocked;
//   - no descriptor above the standard three but the output descriptor asked for (a lock the
//     caller holds must not outlive the caller in a child);
//   - the process group, or session, asked for;
//   - killed with SIGKILL when the starter ends, where asked for (Linux);
//   - awaited at most until a deadline, then killed (its whole group when it has one of its own)
//     and reaped either way.
// Work that may stall on something outside the process (a display, a compositor, a bus) runs in
// such a child, so that nothing it waits on can hold the caller.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/host.h"

namespace psl {

// The steady clock in nanoseconds; every deadline in this system is on it.
std::int64_t SteadyNanoseconds();

// What a child is given beyond the state every child starts in.
struct ChildSetup {
  enum class Grouping {
    kCallers,      // stays in the caller's process group
    kOwnGroup,     // a process group of its own: a deadline ends whatever it started too
    kOwnSession,   // a session of its own: no terminal hang-up of the caller's reaches it
  };
  enum class Output {
    kNone,            // no output pipe; descriptors 1 and 2 are the caller's
    kDescriptor3,     // the pipe is descriptor 3; 1 and 2 are the caller's
    kStandardOutput,  // the pipe is descriptor 1
  };
  Grouping grouping = Grouping::kCallers;
  Output output = Output::kNone;
  bool input_from_null = false;    // descriptor 0 reads /dev/null instead of the caller's
  bool errors_to_null = false;     // descriptor 2 writes to /dev/null instead of the caller's
  bool dies_with_parent = false;   // SIGKILL when the caller ends (Linux)
  std::size_t max_output = 4096;   // what is kept of the output
  bool end_on_output_overflow = false;  // more output than that ends the child at once
};

struct BoundedChildRun {
  enum class End {
    kExited,      // ended by itself; `status` is its exit status
    kDeadline,    // still running at the deadline (or flooding its output): ended with SIGKILL
    kSignaled,    // ended by a signal of someone else
    kNotStarted,  // fork failed or the deadline had passed already
  };
  End end = End::kNotStarted;
  int status = -1;
  std::string output;            // what the child wrote to its output, at most max_output bytes
  bool output_overflowed = false;  // it wrote more than that
};

// Forks a child in the state above, runs body(output_fd) in it (output_fd is the output pipe's
// descriptor, or -1 without one) and exits with what body returned (1 when it throws). The
// child's end is awaited with SIGCHLD blocked, at most until `deadline_ns`. The caller's signal
// mask and SIGCHLD disposition are as they were on return.
BoundedChildRun RunChild(const ChildSetup& setup, const std::function<int(int output_fd)>& body,
                         std::int64_t deadline_ns);

// Starts a child in the state above that runs body(child_output) and exits with what it
// returned (1 when it throws), and returns at once: the caller reaps it, e.g. on SIGCHLD, and
// reads `output_fd` (the write end of a pipe of the caller's, -1 for none) itself, for work that
// is to run on while the caller goes on with its own. The setup's output says where output_fd
// goes in the child (child_output, -1 without one); max_output and the end on overflow are the
// caller's to apply. Gives the child's id, or -1 when fork failed.
pid_t StartChildUnawaited(const ChildSetup& setup, int output_fd,
                          const std::function<int(int child_output)>& body);
// The same for the program argv[0] (a path) with `argv`; one that cannot be started exits with
// 127.
pid_t StartProgramUnawaited(const std::vector<std::string>& argv, const ChildSetup& setup);

// A child made ready before it is wanted, for a start that must not wait for a fork on a busy
// machine: it is forked now, in the state above as `setup` asks (its output left out), and
// waits, blocked, for the program to become. A waiting child is asleep, so when it is told it is
// woken as a sleeper (ahead of tasks that were running all along), where a newly forked child
// would queue behind them. While it waits it ends as soon as its starter lets go of it or ends,
// however (the starter's end of their channel closes then, and only the starter holds it); the
// program it becomes dies with the starter only as `setup` asks. The caller reaps it, as with
// StartChildUnawaited. Linux only: elsewhere none is ever ready and the caller starts the
// program itself.
class StandbyChild {
 public:
  StandbyChild() = default;
  explicit StandbyChild(const ChildSetup& setup);
  StandbyChild(StandbyChild&& other) noexcept;
  StandbyChild& operator=(StandbyChild&& other) noexcept;
  StandbyChild(const StandbyChild&) = delete;
  StandbyChild& operator=(const StandbyChild&) = delete;
  // A child not told a program ends at once.
  ~StandbyChild() { Release(); }

  bool ready() const { return channel_.valid(); }
  pid_t pid() const { return pid_; }
  // Has it run argv[0] (a path) with `argv` and the caller's environment as it is now (what a
  // child forked now would have); one that cannot be started exits with 127. Gives its id, or
  // -1 when it could not be told (it is gone; nothing was started). Either way it is no longer
  // ready.
  pid_t Run(const std::vector<std::string>& argv);
  // Lets go of it unused: it ends. Its id stays the caller's to reap.
  void Release();

 private:
  FileRef channel_;
  pid_t pid_ = -1;
};

// Runs work(output_fd) in a child that dies with its parent, its output on descriptor 3, at most
// 4 KiB of it kept. The work talks to peers itself, so SIGPIPE is ignored in it: a peer that
// drops the connection mid-way ends the talk with an error, not a signal.
BoundedChildRun RunBoundedChild(const std::function<int(int output_fd)>& work,
                                std::int64_t deadline_ns);

// Runs the program argv[0] (a path) with `argv`, with `env` as its whole environment when given
// (else the caller's), its standard output the output pipe. A program that cannot be started
// exits with 127 and writes nothing.
BoundedChildRun RunProgram(const std::vector<std::string>& argv,
                           const std::optional<std::vector<std::string>>& env,
                           const ChildSetup& setup, std::int64_t deadline_ns);

// The first executable regular file `name` in the absolute folders of `search_path` (PATH form);
// a relative folder is skipped, since it would depend on the working folder of whoever started
// us.
std::optional<std::string> FindInSearchPath(const std::string& search_path,
                                            const std::string& name);

}  // namespace psl
