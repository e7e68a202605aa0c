// The set-up's record: every file it changed (what stood there before, byte for byte, and the
// checksum of what it left there) and every unit whose state it changed (as it was before). The
// undo reads it; its writer and reader sit here together.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace psl::setup {

// Where the machine's record lives (under the host's root).
inline constexpr const char kRecordPath[] = "/var/lib/pushscan/setup-record";

// What stands at a path.
struct PathState {
  enum class Kind { kAbsent, kFile, kLink, kTree };
  Kind kind = Kind::kAbsent;
  std::string bytes;  // kFile: the content; kLink: the link's target; kTree: unused
  unsigned mode = 0644;  // kFile only
  bool operator==(const PathState& other) const {
    return kind == other.kind && bytes == other.bytes && (kind != Kind::kFile || mode == other.mode);
  }
};

// One path the set-up changed. `before` is what stood there before its first change (a tree is
// only ever made, so its before is absent); `after_sum` is the checksum of what it left there
// (Fingerprint), by which the undo knows whether anyone changed it since.
struct FileEntry {
  std::string path;
  PathState before;
  std::string after_sum;
};

// One unit whose enablement or running the set-up changed, as it was before.
struct UnitEntry {
  std::string unit;
  bool was_enabled = false;
  bool was_active = false;
};

struct Record {
  std::string options;  // the options of the last run, for the humans who read the file
  std::vector<FileEntry> files;
  std::vector<UnitEntry> units;
  // Folders the set-up made for those files, outermost first: the undo removes them when empty.
  std::vector<std::string> folders;

  FileEntry* FindFile(const std::string& path);
  const FileEntry* FindFile(const std::string& path) const;
  const UnitEntry* FindUnit(const std::string& unit) const;
};

std::string WriteRecord(const Record& record);
// None, with *why, for text that is no record of ours.
std::optional<Record> ParseRecord(std::string_view text, std::string* why);

}  // namespace psl::setup
