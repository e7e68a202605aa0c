#include "tests/scanbd_world.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <utility>
#include <vector>

namespace psl::test {

ScanbdWorld::ScanbdWorld(std::string root)
    : root_(std::move(root)), world_(root_ + "/world"), state_(root_ + "/state") {}

std::string ScanbdWorld::Lay(const std::string& backend) {
  for (const std::string& folder :
       {world_ + "/etc/scanbd", world_ + "/etc/sane.d", world_ + "/etc/pushscan",
        world_ + "/share/pushscan/scanbd", world_ + "/share/dbus-1/system.d", world_ + "/sane",
        world_ + "/lib/pushscan", state_ + "/" + kDeviceKey}) {
    MakeFolders(folder);
  }
  // What is laid over /etc, /usr/share and SANE's folder has their modes (readable by all), and
  // the backend records opens as scanbd (root) and saned (saned) alike.
  if (RunProgram({"/bin/chmod", "-R", "0755", world_}, {}, 10000).status != 0) {
    return "cannot open " + world_ + " to all";
  }
  if (::chmod(state_.c_str(), 0777) != 0 ||
      ::chmod((state_ + "/" + kDeviceKey).c_str(), 0777) != 0) {
    return "cannot open " + state_ + " to all";
  }
  // The package's files where it installs them, and the test's scanner as the only one.
  const auto copy = [](const std::string& from, const std::string& to) {
    return RunProgram({"/bin/cp", "-a", from, to}, {}, 10000).status == 0;
  };
  if (!copy(PSL_PUSHSCAN_PRESS, world_ + "/lib/pushscan/pushscan-press") ||
      !copy(PSL_SOURCE_DIR "/contrib/scanbd/pushscan-scanbd",
            world_ + "/share/pushscan/scanbd/pushscan-scanbd") ||
      !copy(PSL_SOURCE_DIR "/contrib/scanbd/scanbd-actions.conf",
            world_ + "/share/pushscan/scanbd/scanbd-actions.conf") ||
      !copy(PSL_SOURCE_DIR "/contrib/scanbd/pushscan-scanbd-dbus.conf",
            world_ + "/share/dbus-1/system.d/pushscan-scanbd.conf") ||
      !copy(backend, world_ + "/sane/libsane-pslbtn.so.1")) {
    return "cannot lay the package's files and the backend into " + world_;
  }
  WriteFile(world_ + "/etc/scanbd/dll.conf", "pslbtn\n");
  WriteFile(world_ + "/etc/scanbd/pslbtn.conf",
            "state " + state_ + "\ndevice libusb:001:004 PB-1\n");
  // The desktop's SANE reaches scanners through scanbd's manager only.
  WriteFile(world_ + "/etc/sane.d/dll.conf", "net\n");
  WriteFile(world_ + "/etc/sane.d/net.conf", "localhost\n");
  return {};
}

bool ScanbdWorld::Start(int timeout_ms) {
  const RunResult hooked = RunProgram(
      {"/usr/bin/awk", "-v", "actions=" PSL_SOURCE_DIR "/contrib/scanbd/scanbd-actions.conf", "-v",
       "timeout=" + std::to_string(timeout_ms), "-f",
       PSL_SOURCE_DIR "/tests/scanbd/hook-actions.awk", "/etc/scanbd/scanbd.conf"},
      {}, 10000, world_ + "/etc/scanbd/scanbd.conf");
  if (hooked.status != 0) return false;
  unshare_ = StartProgram({"/usr/bin/unshare", "--mount", "--pid", "--fork", "--mount-proc",
                           "--net", "--kill-child", "/bin/bash",
                           PSL_SOURCE_DIR "/tests/scanbd/scanbd-world.sh", world_},
                          {}, world_ + "/unshare.log", world_ + "/unshare.log");
  if (unshare_ <= 0) return false;
  // Ready once scanbd has opened the device to poll it.
  return WaitUntil(
      [&] {
        return ::access((world_ + "/ready").c_str(), F_OK) == 0 &&
               Record().find("open ") != std::string::npos;
      },
      15000);
}

void ScanbdWorld::End() {
  if (unshare_ <= 0) return;
  // The namespace's first process ends what it started, by id; the kernel ends the rest with it.
  for (const pid_t first : ChildrenOf(unshare_)) ::kill(first, SIGTERM);
  if (AwaitProgram(unshare_, 8000).status == -1) EndChild(unshare_);
  unshare_ = -1;
}

RunResult ScanbdWorld::In(const std::string& command) const {
  const std::vector<pid_t> first = ChildrenOf(unshare_);
  if (first.empty()) return RunResult{};
  return RunProgram({"/usr/bin/nsenter", "-t", std::to_string(first[0]), "-m", "-n", "-p", "--",
                     "/bin/sh", "-c", command},
                    {}, 90000, world_ + "/in-world.out", world_ + "/in-world.out");
}

std::string ScanbdWorld::ButtonFile(const std::string& button) const {
  return state_ + "/" + kDeviceKey + "/" + button;
}

void ScanbdWorld::Press(const std::string& button, long hold_ms) const {
  const std::string file = ButtonFile(button);
  WriteFile(file, "");
  std::this_thread::sleep_for(std::chrono::milliseconds(hold_ms));
  ::unlink(file.c_str());
}

std::string ScanbdWorld::ScanbdPidInWorld() const {
  const std::string log = WorldLog();
  const std::size_t at = log.find("scanbd ");
  if (at == std::string::npos) return "";
  return log.substr(at + 7, log.find('\n', at) - at - 7);
}

pid_t ScanbdWorld::ScanbdPid() const {
  // scanbd is a child of the world's first process (stdbuf runs it in its own place).
  for (const pid_t first : ChildrenOf(unshare_)) {
    for (const pid_t child : ChildrenOf(first)) {
      if (ReadFile("/proc/" + std::to_string(child) + "/comm") == "scanbd\n") return child;
    }
  }
  return 0;
}

std::string ScanbdWorld::Diagnose() const {
  return "scanbd.log:\n" + ScanbdLog() + "\nworld.log:\n" + WorldLog() + "\nsocat.log:\n" +
         ReadFile(world_ + "/socat.log") + "\nrecord:\n" + Record();
}

}  // namespace psl::test
