// What the listener's world (tests/listen_world.h) and the scanbd world (tests/scanbd_world.h)
// share: the scratch layout (world/ laid over the machine's folders, state/ the backend's), the
// tests' SANE backend as the only scanner, the namespaces' first process started by
// unshare, and scanbd found among its children. Each world says what it lays besides and how it
// starts and waits (tests/daemon-world.sh is the shell side they share). Nothing here uses the
// test framework.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "tests/test_support.h"

namespace psl::test {

class DaemonWorld {
 public:
  // The scanner the backend gives: its name as SANE lists it, and its folder of button files.
  static constexpr const char kDevice[] = "pslbtn:libusb:001:004";
  static constexpr const char kDeviceKey[] = "libusb-001-004";

  DaemonWorld(const DaemonWorld&) = delete;
  DaemonWorld& operator=(const DaemonWorld&) = delete;

  // Creates the button's file for `hold_ms`: a press and its release.
  void Press(const std::string& button, long hold_ms) const;
  std::string ButtonFile(const std::string& button) const;

  const std::string& world() const { return world_; }   // the layers: world/etc, world/share
  std::string ScanbdLog() const { return ReadFile(world_ + "/scanbd.log"); }
  // What the backend records: "open PID", "close PID", "scanned ..." lines.
  std::string Record() const { return ReadFile(state_ + "/" + kDeviceKey + "/record"); }
  // scanbd's id outside the world; 0 when none runs.
  pid_t ScanbdPid() const;

 protected:
  // Lays nothing yet; `root` is the world's scratch folder.
  explicit DaemonWorld(std::string root);
  ~DaemonWorld() = default;

  // `folders` made, the world readable by all and the state writable by all, as the backend
  // records opens as scanbd (root) and saned (saned) alike. "" when done, else what was not.
  std::string LayFolders(const std::vector<std::string>& folders) const;
  // The backend as scanbd's only scanner, and the desktop's SANE reaching scanners through
  // scanbd's manager only.
  void LayScanner() const;
  // `script` (under the source tree) as the namespaces' first process, its arguments `args`.
  bool StartWorld(const std::string& script, const std::vector<std::string>& args);
  // Ends the world by the id of its first process; the kernel ends the rest with it.
  void EndWorld(long timeout_ms);
  // The world's first process; -1 when none runs.
  pid_t First() const;
  // A shell command as root in the world's namespaces, with its root and working folder too
  // (-r -w): entering a mount namespace alone puts the command at the root of that namespace's
  // mounts, which in a chroot is the machine's own. Its output in in-world.out of the world.
  RunResult InWorld(const std::string& command, long timeout_ms) const;

  std::string root_, world_, state_;
  pid_t unshare_ = -1;
};

}  // namespace psl::test
