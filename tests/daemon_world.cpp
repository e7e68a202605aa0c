/*
 * Lays out a scratch scanbd world on disk, runs a shell script as first process of new mount, pid
 * and network namespaces, and presses buttons by creating files. Folders come first, since the
 * scanner's configuration is written into them, then the world starts. unshare_ holds the id of
 * unshare itself, so the first process is found as its child and scanbd one level further down.
 */
#include "tests/daemon_world.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <utility>

namespace psl::test {

DaemonWorld::DaemonWorld(std::string root)
    : root_(std::move(root)), world_(root_ + "/world"), state_(root_ + "/state") {}

std::string DaemonWorld::LayFolders(const std::vector<std::string>& folders) const {
  for (const std::string& folder : folders) MakeFolders(folder);
  MakeFolders(state_ + "/" + kDeviceKey);
  if (RunProgram({"/bin/chmod", "-R", "0755", world_}, {}, 10000).status != 0) {
    return "cannot open " + world_ + " to all";
  }
  // Set by chmod because a mode given at creation would be cut by the umask.
  if (::chmod(state_.c_str(), 0777) != 0 ||
      ::chmod((state_ + "/" + kDeviceKey).c_str(), 0777) != 0) {
    return "cannot open " + state_ + " to all";
  }
  return {};
}

void DaemonWorld::LayScanner() const {
  WriteFile(world_ + "/etc/scanbd/dll.conf", "pslbtn\n");
  // The device here is kDevice without its backend prefix; with ':' turned into '-',
  // libusb:001:004 gives the folder name kDeviceKey.
  WriteFile(world_ + "/etc/scanbd/pslbtn.conf",
            "state " + state_ + "\ndevice libusb:001:004 PB-1\n");
  WriteFile(world_ + "/etc/sane.d/dll.conf", "net\n");
  WriteFile(world_ + "/etc/sane.d/net.conf", "localhost\n");
}

bool DaemonWorld::StartWorld(const std::string& script, const std::vector<std::string>& args) {
  std::vector<std::string> command = {"/usr/bin/unshare", "--mount", "--pid", "--fork",
                                      "--mount-proc", "--net", "--kill-child", "/bin/bash",
                                      PSL_SOURCE_DIR "/" + script};
  command.insert(command.end(), args.begin(), args.end());
  unshare_ = StartProgram(command, {}, world_ + "/unshare.log", world_ + "/unshare.log");
  // True means only that unshare was started; the script may still be setting up.
  return unshare_ > 0;
}

void DaemonWorld::EndWorld(long timeout_ms) {
  if (unshare_ <= 0) return;
  // A namespace's first process gets SIGTERM only if it handles it; otherwise the wait below runs
  // out and EndChild follows.
  for (const pid_t first : ChildrenOf(unshare_)) ::kill(first, SIGTERM);
  if (AwaitProgram(unshare_, timeout_ms).status == -1) EndChild(unshare_);
  unshare_ = -1;
}

pid_t DaemonWorld::First() const {
  const std::vector<pid_t> first = ChildrenOf(unshare_);
  return first.empty() ? -1 : first[0];
}

RunResult DaemonWorld::InWorld(const std::string& command, long timeout_ms) const {
  return RunProgram({"/usr/bin/nsenter", "-t", std::to_string(First()), "-m", "-n", "-p", "-r",
                     "-w", "--", "/bin/sh", "-c", command},
                    {}, timeout_ms, world_ + "/in-world.out", world_ + "/in-world.out");
}

std::string DaemonWorld::ButtonFile(const std::string& button) const {
  return state_ + "/" + kDeviceKey + "/" + button;
}

void DaemonWorld::Press(const std::string& button, long hold_ms) const {
  const std::string file = ButtonFile(button);
  WriteFile(file, "");
  // Blocks the caller for the whole hold.
  std::this_thread::sleep_for(std::chrono::milliseconds(hold_ms));
  ::unlink(file.c_str());
}

pid_t DaemonWorld::ScanbdPid() const {
  for (const pid_t first : ChildrenOf(unshare_)) {
    // The ids come from the outer /proc, so they differ from those inside the world.
    for (const pid_t child : ChildrenOf(first)) {
      // The subshell or stdbuf that runs scanbd becomes scanbd, in its own place.
      if (ReadFile("/proc/" + std::to_string(child) + "/comm") == "scanbd\n") return child;
    }
  }
  return 0;
}

}  // namespace psl::test
