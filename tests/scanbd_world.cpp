#include "tests/scanbd_world.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace psl::test {

std::string ScanbdWorld::CannotRunHere() {
  const std::string no_mounts = NoPrivateMounts();
  if (!no_mounts.empty()) return no_mounts;
  struct stat st {};
  if (::stat("/run/dbus", &st) != 0 || !S_ISDIR(st.st_mode)) {
    return "no system bus folder /run/dbus here (no system bus runs), to lay a private bus over";
  }
  return {};
}

std::string ScanbdWorld::Lay(const std::string& backend) {
  // What is laid over /etc, /usr/share and SANE's folder has their modes (readable by all).
  const std::string folders = LayFolders(
      {world_ + "/etc/scanbd", world_ + "/etc/sane.d", world_ + "/etc/pushscan",
       world_ + "/share/pushscan/scanbd", world_ + "/share/dbus-1/system.d", world_ + "/sane",
       world_ + "/lib/pushscan"});
  if (!folders.empty()) return folders;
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
  LayScanner();
  return {};
}

bool ScanbdWorld::Start(int timeout_ms) {
  const RunResult hooked = RunProgram(
      {"/usr/bin/awk", "-v", "actions=" PSL_SOURCE_DIR "/contrib/scanbd/scanbd-actions.conf", "-v",
       "timeout=" + std::to_string(timeout_ms), "-f",
       PSL_SOURCE_DIR "/tests/scanbd/hook-actions.awk", "/etc/scanbd/scanbd.conf"},
      {}, 10000, world_ + "/etc/scanbd/scanbd.conf");
  if (hooked.status != 0) return false;
  if (!StartWorld("tests/scanbd/scanbd-world.sh", {world_})) return false;
  // Ready once scanbd has opened the device to poll it; a world that ended is not waited for.
  bool ended = false;
  const bool ready = WaitUntil(
      [&] {
        ended = ::waitpid(unshare_, nullptr, WNOHANG) == unshare_;
        return ended || (::access((world_ + "/ready").c_str(), F_OK) == 0 &&
                         Record().find("open ") != std::string::npos);
      },
      15000);
  if (ended) unshare_ = -1;
  return ready && !ended;
}

// The namespace's first process ends what it started, by id; the kernel ends the rest with it.
void ScanbdWorld::End() { EndWorld(8000); }

RunResult ScanbdWorld::In(const std::string& command) const {
  if (First() <= 0) return RunResult{};
  return InWorld(command, 90000);
}

std::string ScanbdWorld::ScanbdPidInWorld() const {
  const std::string log = WorldLog();
  const std::size_t at = log.find("scanbd ");
  if (at == std::string::npos) return "";
  return log.substr(at + 7, log.find('\n', at) - at - 7);
}

std::string ScanbdWorld::Diagnose() const {
  return "unshare.log:\n" + ReadFile(world_ + "/unshare.log") + "\nscanbd.log:\n" + ScanbdLog() +
         "\nworld.log:\n" + WorldLog() + "\nsocat.log:\n" + ReadFile(world_ + "/socat.log") +
         "\nrecord:\n" + Record();
}

}  // namespace psl::test
