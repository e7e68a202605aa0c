#include "tests/listen_world.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <utility>

namespace psl::test {

ListenWorld::ListenWorld(std::string root)
    : root_(std::move(root)), world_(root_ + "/world"), state_(root_ + "/state") {}

std::string ListenWorld::Lay(const std::string& backend, const std::string& settings,
                             const std::string& scanbd_conf) {
  for (const std::string& folder : {world_ + "/etc/scanbd", world_ + "/etc/sane.d",
                                    world_ + "/etc/pushscan", world_ + "/share", world_ + "/sane",
                                    state_ + "/" + kDeviceKey}) {
    MakeFolders(folder);
  }
  if (RunProgram({"/bin/chmod", "-R", "0755", world_}, {}, 10000).status != 0 ||
      ::chmod(root_.c_str(), 0755) != 0 || ::chmod(state_.c_str(), 0777) != 0 ||
      ::chmod((state_ + "/" + kDeviceKey).c_str(), 0777) != 0) {
    return "cannot open " + root_ + " to all";
  }
  if (RunProgram({"/bin/cp", backend, world_ + "/sane/libsane-pslbtn.so.1"}, {}, 10000).status !=
      0) {
    return "cannot lay the backend into " + world_;
  }
  WriteFile(world_ + "/etc/scanbd/dll.conf", "pslbtn\n");
  WriteFile(world_ + "/etc/scanbd/pslbtn.conf",
            "state " + state_ + "\ndevice libusb:001:004 PB-1\n");
  WriteFile(world_ + "/etc/sane.d/dll.conf", "net\n");
  WriteFile(world_ + "/etc/sane.d/net.conf", "localhost\n");
  WriteFile(world_ + "/etc/pushscan/press.conf", settings);
  ::chmod((world_ + "/etc/pushscan/press.conf").c_str(), 0644);
  if (!scanbd_conf.empty()) WriteFile(world_ + "/etc/scanbd/scanbd.conf", scanbd_conf);
  return {};
}

void ListenWorld::LayLogind(const std::vector<std::pair<std::string, std::string>>& files) {
  for (const auto& [file, text] : files) {
    const std::string path = root_ + "/world/logind/" + file;
    MakeFolders(path.substr(0, path.rfind('/')));
    WriteFile(path, text);
    ::chmod(path.c_str(), 0644);
  }
  // logind's folders are everyone's to read, as sd-login needs them.
  RunProgram({"/bin/chmod", "-R", "a+rX", root_ + "/world/logind"}, {}, 10000);
}

bool ListenWorld::Start() {
  ::unlink((world_ + "/ready").c_str());
  unshare_ = StartProgram({"/usr/bin/unshare", "--mount", "--pid", "--fork", "--mount-proc",
                           "--net", "--kill-child", "/bin/bash",
                           PSL_SOURCE_DIR "/tests/listen/listen-world.sh", world_, root_},
                          {}, world_ + "/unshare.log", world_ + "/unshare.log");
  if (unshare_ <= 0) return false;
  return WaitUntil(
      [&] { return ::access((world_ + "/ready").c_str(), F_OK) == 0 && Opens() > 0; }, 15000);
}

void ListenWorld::End() {
  if (unshare_ <= 0) return;
  for (const pid_t first : ChildrenOf(unshare_)) ::kill(first, SIGTERM);
  if (AwaitProgram(unshare_, 10000).status == -1) EndChild(unshare_);
  unshare_ = -1;
}

bool ListenWorld::RestartScanbd() {
  const pid_t old = ScanbdPid();
  const int opens = Opens();
  if (First() <= 0 || ::kill(First(), SIGUSR1) != 0) return false;
  return WaitUntil([&] { return ScanbdPid() != 0 && ScanbdPid() != old && Opens() > opens; },
                   15000);
}

pid_t ListenWorld::First() const {
  const std::vector<pid_t> first = ChildrenOf(unshare_);
  return first.empty() ? -1 : first[0];
}

pid_t ListenWorld::StartAs(uid_t uid, gid_t gid, const std::vector<std::string>& argv,
                           const std::vector<std::string>& env, const std::string& log) const {
  // Into the world's namespaces with its root and working folder (-r -w): a path in argv is
  // the world's, never the machine's.
  std::vector<std::string> command = {"/usr/bin/nsenter", "-t", std::to_string(First()), "-m",
                                      "-n", "-p", "-r", "-w", "--", "/usr/bin/setpriv",
                                      "--reuid=" + std::to_string(uid),
                                      "--regid=" + std::to_string(gid), "--clear-groups", "--",
                                      "/usr/bin/env", "-i"};
  command.insert(command.end(), env.begin(), env.end());
  command.insert(command.end(), argv.begin(), argv.end());
  return StartProgram(command, {}, log, log);
}

RunResult ListenWorld::In(const std::string& command, long timeout_ms) const {
  return RunProgram({"/usr/bin/nsenter", "-t", std::to_string(First()), "-m", "-n", "-p", "-r",
                     "-w", "--", "/bin/sh", "-c", command},
                    {}, timeout_ms, world_ + "/in-world.out", world_ + "/in-world.out");
}

std::string ListenWorld::Outside(const std::string& path) const {
  return "/proc/" + std::to_string(First()) + "/root" + path;
}

std::string ListenWorld::ButtonFile(const std::string& button) const {
  return state_ + "/" + kDeviceKey + "/" + button;
}

void ListenWorld::Press(const std::string& button, long hold_ms) const {
  const std::string file = ButtonFile(button);
  WriteFile(file, "");
  std::this_thread::sleep_for(std::chrono::milliseconds(hold_ms));
  ::unlink(file.c_str());
}

int ListenWorld::Opens() const {
  const std::string record = Record();
  int n = 0;
  for (std::size_t at = 0; (at = record.find("open ", at)) != std::string::npos; ++at) ++n;
  return n;
}

pid_t ListenWorld::ScanbdPid() const {
  for (const pid_t first : ChildrenOf(unshare_)) {
    for (const pid_t child : ChildrenOf(first)) {
      // The subshell that runs scanbd becomes stdbuf, then scanbd, in its place.
      if (ReadFile("/proc/" + std::to_string(child) + "/comm") == "scanbd\n") return child;
    }
  }
  return 0;
}

std::string ListenWorld::Diagnose() const {
  return "scanbd.log:\n" + ScanbdLog() + "\nworld.log:\n" + ReadFile(world_ + "/world.log") +
         "\nunshare.log:\n" + ReadFile(world_ + "/unshare.log") + "\ndbus.log:\n" +
         ReadFile(world_ + "/dbus.log") + "\nrecord:\n" + Record();
}

}  // namespace psl::test
