// Work that may stall on something outside the process (a display, a compositor, a bus) runs in
// a child process with a deadline, so that nothing it waits on can hold the caller.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace psl {

// The steady clock in nanoseconds; deadlines below are on it.
std::int64_t SteadyNanoseconds();

struct BoundedChildRun {
  enum class End {
    kExited,      // ended by itself; `status` is its exit status
    kDeadline,    // still running at the deadline: ended with SIGKILL
    kSignaled,    // ended by a signal of someone else
    kNotStarted,  // fork failed or the deadline had passed already
  };
  End end = End::kNotStarted;
  int status = -1;
  std::string output;  // what the child wrote to its output descriptor, at most 4 KiB
};

// Forks a child that first closes every descriptor it inherited above the standard three (a lock
// the caller holds must not outlive the caller in it), dies with its parent (on Linux), then runs
// work(output_fd) and exits with what work returned (1 when it throws). The child's end is
// awaited with SIGCHLD blocked, at most until `deadline_ns`; then it is killed. It is reaped
// either way. The caller's signal mask and SIGCHLD disposition are as they were on return.
BoundedChildRun RunBoundedChild(const std::function<int(int output_fd)>& work,
                                std::int64_t deadline_ns);

}  // namespace psl
