// The record of exactly which processes the ids of the process-info file name: whoever reports
// an id records beside the file, in a file of its own, when that process started (clock ticks
// since boot) and in which boot. The process-info file keeps its 8 bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/host.h"

namespace psl {

inline constexpr const char gProcessIdentityFileName[] = "process identity";

struct ProcessIdentity {
  std::int32_t pid = 0;
  ProcessStart start;
};
using ProcessIdentities = std::vector<ProcessIdentity>;

// One line per id: "PID TICKS BOOT-ID". Lines that do not read so are left out; at most a few
// ids are kept, and the first line of an id wins.
std::string FormatProcessIdentities(const ProcessIdentities& identities);
ProcessIdentities ParseProcessIdentities(const std::string& text);

// The record beside the process-info file that `process_info` names; empty when there is none.
ProcessIdentities ReadProcessIdentities(Host& host, const FSSpec& process_info);

// The recorded start of the id, or none when the record says nothing of it.
const ProcessIdentity* FindProcessIdentity(const ProcessIdentities& identities, std::int32_t pid);

}  // namespace psl
