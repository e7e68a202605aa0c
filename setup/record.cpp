// The record's format: a header line, then one block per entry. File contents are carried with
// their length, so any bytes go through unchanged:
//   pushscan-setup record 1
//   options --program xsane --via scanbd
//   file /etc/sane.d/net.conf
//   before file 644 573
//   <573 bytes>
//   after 5e8f...
//   unit scanbd.service was-enabled 0 was-active 0
//   folder /etc/pushscan
#include "setup/record.h"

#include <cstdlib>
#include <sstream>

namespace psl::setup {
namespace {

// Turns a Record into text and back, and looks up its entries. WriteRecord puts out the header,
// options, files, units and folders in that order. ParseRecord walks such text with a single
// offset, which NextLine moves past each line and which the stored bytes move by their stated
// length. Text that does not fit yields no record at all, with the reason in *why, so a caller is
// not handed half of one.
constexpr std::string_view kHeader = "pushscan-setup record 1\n";

// The next line of `text` from *at, without its newline; none at the end.
std::optional<std::string> NextLine(std::string_view text, std::size_t* at) {
  if (*at >= text.size()) return std::nullopt;
  const std::size_t end = text.find('\n', *at);
  // An unfinished last line leaves *at where it was; ParseRecord's final test relies on that to
  // notice the cut.
  if (end == std::string_view::npos) return std::nullopt;
  std::string line(text.substr(*at, end - *at));
  *at = end + 1;
  return line;
}

// compare stops at the end of a line shorter than `word`, so such a line simply does not match.
bool StartsWith(const std::string& line, std::string_view word) {
  return line.compare(0, word.size(), word) == 0;
}

}  // namespace

// Null when the path has no entry. The pointer goes into `files`, so adding or erasing entries can
// invalidate it.
FileEntry* Record::FindFile(const std::string& path) {
  for (FileEntry& entry : files) {
    if (entry.path == path) return &entry;
  }
  return nullptr;
}

const FileEntry* Record::FindFile(const std::string& path) const {
  for (const FileEntry& entry : files) {
    if (entry.path == path) return &entry;
  }
  return nullptr;
}

const UnitEntry* Record::FindUnit(const std::string& unit) const {
  for (const UnitEntry& entry : units) {
    if (entry.unit == unit) return &entry;
  }
  return nullptr;
}

std::string WriteRecord(const Record& record) {
  std::ostringstream out;
  out << kHeader;
  out << "options " << record.options << "\n";
  for (const FileEntry& entry : record.files) {
    out << "file " << entry.path << "\n";
    switch (entry.before.kind) {
      case PathState::Kind::kAbsent:
      // A tree's content is not stored, so it reads back as absent and putting it back means
      // removing it.
      case PathState::Kind::kTree:
        out << "before absent\n";
        break;
      case PathState::Kind::kFile: {
        char mode[8];
        // The mask leaves at most four octal digits, which fit the buffer with their terminator;
        // 0644 is written as 644.
        std::snprintf(mode, sizeof mode, "%o", entry.before.mode & 07777);
        // The length counts the content alone, not the newline added after it: a file holding "a",
        // newline, "b" is written with length 3.
        out << "before file " << mode << " " << entry.before.bytes.size() << "\n"
            << entry.before.bytes << "\n";
        break;
      }
      case PathState::Kind::kLink:
        out << "before link " << entry.before.bytes.size() << "\n" << entry.before.bytes << "\n";
        break;
    }
    out << "after " << entry.after_sum << "\n";
  }
  for (const UnitEntry& unit : record.units) {
    out << "unit " << unit.unit << " was-enabled " << (unit.was_enabled ? 1 : 0) << " was-active "
        << (unit.was_active ? 1 : 0) << "\n";
  }
  for (const std::string& folder : record.folders) out << "folder " << folder << "\n";
  return out.str();
}

std::optional<Record> ParseRecord(std::string_view text, std::string* why) {
  // The header includes its newline, so a first line ending in "record 10" does not pass for
  // "record 1".
  if (text.substr(0, kHeader.size()) != kHeader) {
    *why = "it does not begin with \"pushscan-setup record 1\"";
    return std::nullopt;
  }
  Record record;
  std::size_t at = kHeader.size();
  // Counts top-level lines with the header as 1, so the options line is 2 and the first file 3.
  // Lines and bytes inside a file's block are not counted; an error there names the number of its
  // "file" line.
  int number = 1;
  const auto fail = [&](const std::string& what) {
    *why = "entry " + std::to_string(number) + ": " + what;
    return std::nullopt;
  };
  while (std::optional<std::string> line = NextLine(text, &at)) {
    ++number;
    if (StartsWith(*line, "options ")) {
      record.options = line->substr(8);
    } else if (StartsWith(*line, "file /")) {
      FileEntry entry;
      entry.path = line->substr(5);
      const std::optional<std::string> before = NextLine(text, &at);
      if (!before) return fail("no before line");
      unsigned long length = 0;
      if (*before == "before absent") {
        entry.before.kind = PathState::Kind::kAbsent;
      } else {
        std::istringstream words(*before);
        std::string word, kind;
        words >> word >> kind;
        if (word != "before") return fail("no before line");
        if (kind == "file") {
          std::string mode;
          words >> mode >> length;
          entry.before.kind = PathState::Kind::kFile;
          entry.before.mode = static_cast<unsigned>(std::strtoul(mode.c_str(), nullptr, 8));
        } else if (kind == "link") {
          words >> length;
          entry.before.kind = PathState::Kind::kLink;
        } else {
          return fail("a before of unknown kind");
        }
        if (!words || at + length + 1 > text.size() || text[at + length] != '\n') {
          return fail("the bytes before are cut short");
        }
        entry.before.bytes = std::string(text.substr(at, length));
        // With at = 100 and length = 3, bytes 100 to 102 are the content, 103 is the closing
        // newline, and the after line starts at 104.
        at += length + 1;
      }
      const std::optional<std::string> after = NextLine(text, &at);
      if (!after || !StartsWith(*after, "after ")) return fail("no after line");
      // Kept as plain text, not checked for its form: Act saves the word "pending" here until the
      // change is made and its checksum known.
      entry.after_sum = after->substr(6);
      record.files.push_back(std::move(entry));
    } else if (StartsWith(*line, "folder /")) {
      record.folders.push_back(line->substr(7));
    } else if (StartsWith(*line, "unit ")) {
      std::istringstream words(line->substr(5));
      UnitEntry unit;
      std::string enabled_word, active_word;
      int enabled = 0, active = 0;
      words >> unit.unit >> enabled_word >> enabled >> active_word >> active;
      // The stream fails when a word is missing or a state is no number, so one test covers both.
      if (!words || enabled_word != "was-enabled" || active_word != "was-active") {
        return fail("a unit line that does not read");
      }
      unit.was_enabled = enabled != 0;
      unit.was_active = active != 0;
      record.units.push_back(unit);
    } else {
      // A blank line ends here too. Skipping unknown lines would lose them at the next save, which
      // rewrites the whole file.
      return fail("an unknown line");
    }
  }
  // The loop ends either at the end of the text or at a line without its newline; only the second
  // leaves `at` short of the size.
  if (at != text.size()) {
    *why = "it ends in the middle of a line";
    return std::nullopt;
  }
  return record;
}

}  // namespace psl::setup
