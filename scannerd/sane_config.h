// The service's own SANE configuration folder, made from the system's once: every backend of the
// system's dll.conf and dll.d/ but `net` (so the service never lists itself), with their
// settings files.
#pragma once

#include <string>

namespace psl::scannerd {

// The backend named by one line of a dll.conf ("" for a blank or comment line).
std::string BackendOfLine(const std::string& line);

// Makes `folder` from `system` (e.g. /etc/sane.d) when `folder` does not exist; leaves an
// existing one alone. "" when the folder is there afterwards, else what failed.
std::string EnsureSaneConfig(const std::string& folder, const std::string& system);

}  // namespace psl::scannerd
