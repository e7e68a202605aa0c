// The set-up's file steps: what stands at a path, its fingerprint, and putting a state there.
// Every path is the machine's (e.g. /etc/sane.d/net.conf) and is reached under a root folder.
#pragma once

#include <string>

#include "setup/record.h"

namespace psl::setup {

// What stands at root + path now (a folder is a tree).
PathState ReadPath(const std::string& root, const std::string& path);

// The checksum of what stands at root + path: of a file's bytes and mode, a link's target, or
// a tree's every entry (names, kinds, modes, bytes) in name order; "absent" for nothing.
std::string Fingerprint(const std::string& root, const std::string& path);
// The same for a state not yet written (not for a tree).
std::string FingerprintOf(const PathState& state);

// Puts `state` at root + path, making missing folders above it (0755): a file is written to a
// temporary name beside it and renamed into place, a link likewise; absent removes what is
// there (a tree whole). "" when done, else why not.
std::string PutPath(const std::string& root, const std::string& path, const PathState& state);
// Puts a copy of the tree `staging` (any folder) at root + path in place of what is there.
std::string PutTree(const std::string& root, const std::string& path, const std::string& staging);

// A fresh private folder under /tmp for staging; "" when none could be made.
std::string MakeStagingFolder();

}  // namespace psl::setup
