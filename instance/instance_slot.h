// How a scanning application reports its process id to the launcher: in the slot of its mode of
// the process-info file, in the instance folder that the launcher derives for the same bundle.
// The stand-in and the wrapper made by pushscan-wrap both report through these functions, so
// they cannot drift from each other.
#pragma once

#include <cstdint>
#include <string>

#include "instance/process_info.h"

namespace psl {

// The process-info file of the bundle that holds the running executable, its instance folder
// created (private) when missing; empty when the bundle or the user's temporary folder cannot
// be found.
std::string ProcessInfoPathOfThisBundle();

// Sets the slot of `mode` to `pid`. The other slot keeps its id only when the launcher's own
// instance check (CheckInstanceProcess) passes it against the file's time before the rewrite;
// otherwise it becomes 0, since the rewrite's new time would let a process that reused a dead
// instance's id pass that check. With only_if_ours, the slot is changed only while it still
// holds this process's id (an exit must not clear a successor's), and nothing is written when
// it does not. The whole record is replaced at once through a temporary file in the same
// folder, so that a reader never sees half of it. False when it could not be written.
bool SetInstanceSlot(const std::string& path, Mode mode, std::int32_t pid, bool only_if_ours);

// The same for both slots at once: one process that serves both modes.
bool SetBothInstanceSlots(const std::string& path, std::int32_t pid, bool only_if_ours);

// Records in the started-device file beside the process-info file at `path` that the program of
// `pid` was started with `sane_device` ("" for none), replacing an earlier line of that id and
// dropping the lines of ended processes. Written whole through a temporary file, as the record
// is. False when it could not be written.
bool RecordStartedDevice(const std::string& path, std::int32_t pid, const std::string& sane_device);

}  // namespace psl
