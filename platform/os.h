// What the POSIX host needs that differs per operating system. One file per system implements
// it: linux.cpp, and macos.cpp for a macOS build (which no compiler here builds).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/host.h"

namespace psl::os {

// The path of the running executable as the system reports it, links resolved.
std::optional<std::string> ExecutablePath();

// The absolute path of an existing item with every symbolic link resolved; none (errno set) when
// it cannot be reached.
std::optional<std::string> ResolvedPath(const std::string& path);

// The system's own per-user temporary folder, where it has one (macOS); none on Linux, where the
// host's rules for $XDG_RUNTIME_DIR and /tmp/runtime-UID apply.
std::optional<std::string> SystemUserTemporaryFolder();

// What process `pid` is: a live process of the current user (a process, not a thread) that was
// already running at `recorded` (when given) or whose executable is one of `programs`, or why
// not.
ProcessCheck CheckProcess(std::int32_t pid, std::optional<FileTime> recorded,
                          const std::vector<std::string>& programs);

// When process `pid` started (clock ticks since boot, and the boot's id); none when it has ended
// or the system does not tell.
std::optional<ProcessStart> GetProcessStart(std::int32_t pid);

// The short name the system keeps for process `pid` (its command name); none when it has ended
// or cannot be looked at.
std::optional<std::string> ProcessName(std::int32_t pid);

// Closes every descriptor from `lowest` up; used in a child just before it runs another program.
void CloseDescriptorsFrom(int lowest);

// Watches the file `name` in `folder` for being written or replaced; none when it cannot.
std::unique_ptr<FileWatch> WatchFile(const std::string& folder, const std::string& name);

// For a process that stays resident for hours: lets go of the pages of code and read-only data
// that its start mapped (they stay in the system's cache and come back when touched), and from
// now on maps each page it touches alone, not with the neighbours the system would read around
// it, so that its resident set is the code it runs. Only segments that are never written are
// advised: a page relocated at the start is no copy of the file's and is kept. Nothing where the
// system has no such advice.
void MapTouchedCodePagesOnly();

}  // namespace psl::os
