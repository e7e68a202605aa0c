/*
 * Lays out the files of a scanbd world, starts it through a shell script and reaches into it by
 * the id of its first process. Lay and LayLogind write what the world needs, so they come before
 * Start; RestartScanbd, StartAs and Outside go through First() and need the world running.
 * Progress is read from the record, whose "open " entries show scanbd at the device.
 */
#include "tests/listen_world.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

namespace psl::test {

std::string ListenWorld::Lay(const std::string& backend, const std::string& settings,
                             const std::string& scanbd_conf) {
  // LayFolders gives an empty text on success. The mode lets users other than the owner pass
  // through root_, as programs started under another uid must.
  if (!LayFolders({world_ + "/etc/scanbd", world_ + "/etc/sane.d", world_ + "/etc/pushscan",
                   world_ + "/share", world_ + "/sane"})
           .empty() ||
      ::chmod(root_.c_str(), 0755) != 0) {
    return "cannot open " + root_ + " to all";
  }
  if (RunProgram({"/bin/cp", backend, world_ + "/sane/libsane-pslbtn.so.1"}, {}, 10000).status !=
      0) {
    return "cannot lay the backend into " + world_;
  }
  LayScanner();
  WriteFile(world_ + "/etc/pushscan/press.conf", settings);
  ::chmod((world_ + "/etc/pushscan/press.conf").c_str(), 0644);
  if (!scanbd_conf.empty()) WriteFile(world_ + "/etc/scanbd/scanbd.conf", scanbd_conf);
  return {};
}

void ListenWorld::LayLogind(const std::vector<std::pair<std::string, std::string>>& files) {
  for (const auto& [file, text] : files) {
    const std::string path = root_ + "/world/logind/" + file;
    // `file` may name subfolders: "users/1000" first makes .../logind/users.
    MakeFolders(path.substr(0, path.rfind('/')));
    WriteFile(path, text);
    ::chmod(path.c_str(), 0644);
  }
  // logind's folders are everyone's to read, as sd-login needs them.
  RunProgram({"/bin/chmod", "-R", "a+rX", root_ + "/world/logind"}, {}, 10000);
}

bool ListenWorld::Start() {
  ::unlink((world_ + "/ready").c_str());
  if (!StartWorld("tests/listen/listen-world.sh", {world_, root_})) return false;
  // The ready file alone is not enough: scanbd must also have opened the device.
  return WaitUntil(
      [&] { return ::access((world_ + "/ready").c_str(), F_OK) == 0 && Opens() > 0; }, 15000);
}

void ListenWorld::End() { EndWorld(10000); }

bool ListenWorld::RestartScanbd() {
  // Both are taken before the signal; read after it, they could already be the new scanbd's, and
  // the wait would run out.
  const pid_t old = ScanbdPid();
  const int opens = Opens();
  // kill() with 0 or a negative id would signal whole groups of processes.
  if (First() <= 0 || ::kill(First(), SIGUSR1) != 0) return false;
  // The old openings stay counted, so after 3 of them the wait needs a fourth, from a new process
  // id.
  return WaitUntil([&] { return ScanbdPid() != 0 && ScanbdPid() != old && Opens() > opens; },
                   15000);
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
  // env takes its NAME=VALUE words before the program, so `env` must precede argv.
  command.insert(command.end(), env.begin(), env.end());
  command.insert(command.end(), argv.begin(), argv.end());
  return StartProgram(command, {}, log, log);
}

RunResult ListenWorld::In(const std::string& command, long timeout_ms) const {
  return InWorld(command, timeout_ms);
}

std::string ListenWorld::Outside(const std::string& path) const {
  // With first process 412, "/run/x" becomes "/proc/412/root/run/x", valid only while that process
  // lives.
  return "/proc/" + std::to_string(First()) + "/root" + path;
}

int ListenWorld::Opens() const {
  const std::string record = Record();
  int n = 0;
  // Stepping one past each hit finds the next: "open a\nopen b" matches at 0 and 7, giving 2.
  for (std::size_t at = 0; (at = record.find("open ", at)) != std::string::npos; ++at) ++n;
  return n;
}

std::string ListenWorld::Diagnose() const {
  return "scanbd.log:\n" + ScanbdLog() + "\nworld.log:\n" + ReadFile(world_ + "/world.log") +
         "\nunshare.log:\n" + ReadFile(world_ + "/unshare.log") + "\ndbus.log:\n" +
         ReadFile(world_ + "/dbus.log") + "\nrecord:\n" + Record();
}

}  // namespace psl::test
