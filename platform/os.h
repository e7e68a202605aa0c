// What the POSIX host needs that differs per operating system. One file per system implements
// it (linux.cpp here; a macOS build puts its own file beside it).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace psl::os {

// The path of the running executable as the system reports it, links resolved.
std::optional<std::string> ExecutablePath();

// The system's own per-user temporary folder, where it has one (macOS); none on Linux, where the
// host's rules for $XDG_RUNTIME_DIR and /tmp/runtime-UID apply.
std::optional<std::string> SystemUserTemporaryFolder();

// True for a live process (not a zombie) of the current user; pid must be above zero.
bool IsLiveProcessOfCurrentUser(std::int32_t pid);

// Closes every descriptor from `lowest` up; used in a child just before it runs another program.
void CloseDescriptorsFrom(int lowest);

// Wakes an idle wait when a folder's content changes.
class FolderWatcher {
 public:
  virtual ~FolderWatcher() = default;
  // Waits at most timeout_ms for a change; true when one came (and was drained).
  virtual bool Wait(int timeout_ms) = 0;
};
std::unique_ptr<FolderWatcher> WatchFolder(const std::string& path);

}  // namespace psl::os
