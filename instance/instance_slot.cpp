// Reporting a process id in the process-info file, as the launcher reads it.
#include "instance/instance_slot.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>

#include "platform/posix_host.h"

namespace psl {

Mode ModeOfArguments(int argc, char** argv) {
  return argc == 2 && std::strcmp(argv[1], "uimode") == 0 ? Mode::kUI
                                                          : Mode::kPushScan;
}

std::string ProcessInfoPathOfThisBundle() {
  const PosixHostConfig config = DefaultHostConfig();
  PosixHost host(config);
  const std::optional<Url> url = host.CFBundleCopyBundleURL(host.CFBundleGetMainBundle());
  if (!url) return {};
  const std::optional<std::string> folder_name = GetInstanceFolderNameOfBundle(host, *url);
  const std::optional<std::string> temp = UserTemporaryFolder(config, true);
  if (!folder_name || !temp) return {};
  const std::string folder = *temp + "/" + *folder_name;
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return {};
  return folder + "/" + gProcessInfoFileName;
}

namespace {

// Whatever the file does not give stays zero, as the launcher reads it.
ProcessInfo ReadRecord(const std::string& path) {
  ProcessInfo info;
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return info;
  char bytes[sizeof info] = {};
  std::size_t got = 0;
  while (got < sizeof bytes) {
    const ssize_t n = ::read(fd, bytes + got, sizeof bytes - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  std::memcpy(&info, bytes, sizeof info);
  return info;
}

bool WriteRecord(const std::string& path, const ProcessInfo& info) {
  std::string temporary = path + ".XXXXXX";
  const int fd = ::mkstemp(&temporary[0]);
  if (fd < 0) return false;
  const bool written = ::write(fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info);
  if (::close(fd) != 0 || !written || std::rename(temporary.c_str(), path.c_str()) != 0) {
    ::unlink(temporary.c_str());
    return false;
  }
  return true;
}

}  // namespace

bool SetInstanceSlot(const std::string& path, Mode mode, std::int32_t pid,
                     bool only_if_ours) {
  ProcessInfo info = ReadRecord(path);
  std::int32_t& slot = mode == Mode::kPushScan ? info.pushScanPid : info.uiModePid;
  if (only_if_ours && slot != static_cast<std::int32_t>(::getpid())) return true;
  slot = pid;
  return WriteRecord(path, info);
}

}  // namespace psl
