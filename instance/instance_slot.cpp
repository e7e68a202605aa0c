// Reporting a process id in the process-info file, as the launcher reads it.
#include "instance/instance_slot.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "platform/posix_host.h"

namespace psl {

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

// The record and the file's last change, taken from the same open file, and the starts
// recorded beside it.
struct Record {
  ProcessInfo info;
  std::optional<FileTime> modified;
  ProcessIdentities identities;
};

std::string IdentityPath(const std::string& process_info_path) {
  const std::size_t slash = process_info_path.find_last_of('/');
  return (slash == std::string::npos ? std::string() : process_info_path.substr(0, slash + 1)) +
         gProcessIdentityFileName;
}

// The whole of a small file opened without following a link; empty when there is none.
std::string ReadSmallFile(const std::string& path) {
  const FileRef file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!file.valid()) return {};
  std::string text(1024, '\0');
  std::size_t got = 0;
  while (got < text.size()) {
    const ssize_t n = ::read(file.get(), &text[got], text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  text.resize(got);
  return text;
}

// Whatever the file does not give stays zero, as the launcher reads it.
Record ReadRecord(Host& host, const std::string& path) {
  Record record;
  const FileRef file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!file.valid()) return record;
  // The time the launcher compares with is the one of the bytes it reads.
  record.modified = host.GetForkModificationTime(file);
  char bytes[sizeof record.info] = {};
  std::size_t got = 0;
  while (got < sizeof bytes) {
    const ssize_t n = ::read(file.get(), bytes + got, sizeof bytes - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  std::memcpy(&record.info, bytes, sizeof record.info);
  record.identities = ParseProcessIdentities(ReadSmallFile(IdentityPath(path)));
  return record;
}

// Replaces the file at `path` with the bytes at once, through a temporary file beside it.
bool WriteWhole(const std::string& path, const void* bytes, std::size_t size) {
  std::string temporary = path + ".XXXXXX";
  const int fd = ::mkstemp(&temporary[0]);
  if (fd < 0) return false;
  const bool written = ::write(fd, bytes, size) == static_cast<ssize_t>(size);
  if (::close(fd) != 0 || !written || std::rename(temporary.c_str(), path.c_str()) != 0) {
    ::unlink(temporary.c_str());
    return false;
  }
  return true;
}

// Whether an id found in the record still names the instance that wrote it, by the launcher's
// own check against the file's time before the rewrite. The rewrite refreshes that time, so
// after it a process that took over a dead instance's id would pass for the instance.
bool StillTheInstance(Host& host, std::int32_t pid, const Record& before) {
  return IsInstance(CheckInstanceProcess(host, pid, before.modified, before.identities));
}

// The starts of the ids the record will hold: this process's own, read now, and those recorded
// for the ids it keeps. Written before the ids, so that a reader who sees an id finds its start
// (an entry for an id the record no longer holds is harmless: it matches no other process).
bool WriteIdentities(Host& host, const std::string& path, const Record& before,
                     const ProcessInfo& after, std::int32_t pid) {
  ProcessIdentities identities;
  const auto add = [&](std::int32_t id) {
    if (id == 0 || FindProcessIdentity(identities, id) != nullptr) return;
    if (id == pid) {
      if (const std::optional<ProcessStart> start = host.GetProcessStart(id)) {
        identities.push_back({id, *start});
      }
    } else if (const ProcessIdentity* kept = FindProcessIdentity(before.identities, id)) {
      identities.push_back(*kept);
    }
  };
  add(after.uiModePid);
  add(after.pushScanPid);
  add(before.info.uiModePid);
  add(before.info.pushScanPid);
  const std::string text = FormatProcessIdentities(identities);
  return WriteWhole(IdentityPath(path), text.data(), text.size());
}

// Sets the slots named to `pid` (with only_if_ours, only a slot that holds this process's id)
// and keeps every other non-zero id only while it still names its instance.
bool Rewrite(const std::string& path, bool ui, bool push, std::int32_t pid, bool only_if_ours) {
  PosixHost host(DefaultHostConfig());
  const Record before = ReadRecord(host, path);
  ProcessInfo after = before.info;
  const std::int32_t self = static_cast<std::int32_t>(::getpid());
  bool changed = false;
  const auto update = [&](std::int32_t& slot, bool named) {
    if (named && (!only_if_ours || slot == self)) {
      slot = pid;
      changed = true;
    } else if (slot != 0 && !StillTheInstance(host, slot, before)) {
      slot = 0;
    }
  };
  update(after.uiModePid, ui);
  update(after.pushScanPid, push);
  // Nothing of ours to clear: the file is someone else's business now.
  if (!changed) return true;
  // Without its start, an id is checked by the file's time, as before there was such a record.
  WriteIdentities(host, path, before, after, pid);
  return WriteWhole(path, &after, sizeof after);
}

}  // namespace

bool RecordStartedDevice(const std::string& path, std::int32_t pid,
                         const std::string& sane_device) {
  const std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return false;
  const std::string file = path.substr(0, slash + 1) + kStartedDeviceFileName;
  std::string before;
  if (const FileRef in{::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC)}; in.valid()) {
    char buffer[1024];
    for (;;) {
      const ssize_t n = ::read(in.get(), buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || before.size() + static_cast<std::size_t>(n) > kStartedDeviceFileMaxBytes) break;
      before.append(buffer, static_cast<std::size_t>(n));
    }
  }
  // Lines of processes that still run are kept (another mode's copy); a reused id is harmless,
  // since the launcher reads only the line of an id that passed its instance check, and every
  // start writes its own line first.
  std::string after;
  std::size_t at = 0;
  while (at < before.size()) {
    const std::size_t end = before.find('\n', at);
    if (end == std::string::npos) break;
    const std::string line = before.substr(at, end - at + 1);
    at = end + 1;
    char* rest = nullptr;
    const long other = std::strtol(line.c_str(), &rest, 10);
    if (other <= 0 || other == pid || rest == nullptr || *rest != ' ') continue;
    if (::kill(static_cast<pid_t>(other), 0) != 0 && errno == ESRCH) continue;
    after += line;
  }
  after += std::to_string(pid) + " " + sane_device + "\n";
  if (after.size() > kStartedDeviceFileMaxBytes) {
    after = std::to_string(pid) + " " + sane_device + "\n";
  }
  return WriteWhole(file, after.data(), after.size());
}

bool SetInstanceSlot(const std::string& path, Mode mode, std::int32_t pid,
                     bool only_if_ours) {
  return Rewrite(path, mode == Mode::kUI, mode == Mode::kPushScan, pid, only_if_ours);
}

bool SetBothInstanceSlots(const std::string& path, std::int32_t pid, bool only_if_ours) {
  return Rewrite(path, true, true, pid, only_if_ours);
}

}  // namespace psl
