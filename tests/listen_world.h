// A machine with scanbd as Debian ships it, for the listener's tests and benchmark: Debian's
// scanbd and scanbm with the stock scanbd.conf (user = saned) and Debian's bus policy, the tests'
// SANE backend as the only scanner, a private system bus at the standard path, and a private
// /tmp, /run/user and /run/systemd, all in private mount, PID and network namespaces
// (tests/listen/listen-world.sh). Programs are started in it as a throw-away user. Nothing here
// uses the test framework.
#pragma once

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

#include "tests/daemon_world.h"
#include "tests/test_support.h"

namespace psl::test {

class ListenWorld : public DaemonWorld {
 public:
  explicit ListenWorld(std::string root) : DaemonWorld(std::move(root)) {}
  ~ListenWorld() { End(); }

  // The backend as the only scanner, the desktop's SANE reaching it through the manager, the
  // press settings at /etc/pushscan/press.conf (`settings`, a file of root's) and, for a
  // scanbd.conf other than the stock one, `scanbd_conf` (empty: Debian's own file, unchanged).
  // "" when all is laid, else what could not be.
  std::string Lay(const std::string& backend, const std::string& settings,
                  const std::string& scanbd_conf = "");
  // logind's state as /run/systemd/FILE holds it, laid before the start: FILE, then its text.
  void LayLogind(const std::vector<std::pair<std::string, std::string>>& files);
  // True once scanbd has opened the device to poll it.
  bool Start();
  void End();
  // Ends scanbd and starts it again; true once the new one has opened the device.
  bool RestartScanbd();

  // Starts argv in the world as uid:gid (its groups none but gid) with exactly `env`, its
  // standard output and error in `log`. Gives the id of the process outside the world.
  pid_t StartAs(uid_t uid, gid_t gid, const std::vector<std::string>& argv,
                const std::vector<std::string>& env, const std::string& log) const;
  // Runs a shell command in the world as root and waits for it.
  RunResult In(const std::string& command, long timeout_ms = 30000) const;
  // A path of the world as seen from outside (through its first process's root).
  std::string Outside(const std::string& path) const;
  int Opens() const;  // how often the record shows the device opened
  std::string Diagnose() const;
};

}  // namespace psl::test
