// A machine with a scanner whose buttons Debian's real scanbd watches, as the tests and the
// poll-interval benchmark run it: the package's files and the tests' SANE backend laid where a
// package puts them, Debian's scanbd.conf hooked to the project's actions, and scanbd, scanbm and
// a private system bus in private mount, PID and network namespaces (tests/scanbd/scanbd-world.sh).
// Nothing here uses the test framework.
#pragma once

#include <sys/types.h>

#include <string>
#include <utility>

#include "tests/daemon_world.h"
#include "tests/test_support.h"

namespace psl::test {

class ScanbdWorld : public DaemonWorld {
 public:
  // Why this machine cannot hold the world, in one line; "" when it can. The world needs a
  // private mount namespace (none where / is not a mount point, as in a chroot) and the system
  // bus's folder /run/dbus to lay its own bus over.
  static std::string CannotRunHere();

  // Lays nothing yet; `root` is the world's scratch folder.
  explicit ScanbdWorld(std::string root) : DaemonWorld(std::move(root)) {}
  ~ScanbdWorld() { End(); }

  // The folders laid over /etc, /usr/share and /usr/lib, the package's press program (and the
  // old action script's place that runs it), its actions and its bus policy, the backend library `backend` as the only scanner, and the
  // desktop's SANE reaching scanners through scanbd's manager only. "" when all is laid, else
  // what could not be.
  std::string Lay(const std::string& backend);
  // Debian's scanbd.conf hooked to the actions with a poll every `timeout_ms`, then the world;
  // true once scanbd has opened the device to poll it.
  bool Start(int timeout_ms);
  // Ends the world by the id of its first process; the kernel ends the rest with it.
  void End();
  // A shell command run inside the world's namespaces, its output in in-world.out of the world.
  RunResult In(const std::string& command) const;

  const std::string& state() const { return state_; }   // the backend's button files and record
  pid_t unshare() const { return unshare_; }
  std::string WorldLog() const { return ReadFile(world_ + "/world.log"); }
  // Whose opens and closes the record shows: scanbd's id inside the world, as world.log gives it.
  std::string ScanbdPidInWorld() const;
  // scanbd, the logs and the record, for a failure's message.
  std::string Diagnose() const;
};

}  // namespace psl::test
