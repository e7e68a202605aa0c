// Reading and writing the record of which processes the process-info file's ids name.
#include "instance/process_identity.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <vector>

namespace psl {
namespace {

// More than the ids of both slots before and after a rewrite; anything beyond is not ours.
constexpr std::size_t kMaxIdentities = 8;
// Eight lines at their longest (10 digits of id, 20 of ticks, 64 of boot id, two blanks and a
// newline) take 776 bytes, so a full record fits in one read.
constexpr std::int32_t kMaxRecordBytes = 1024;

bool IsBootIdText(const std::string& text) {
  if (text.empty() || text.size() > 64) return false;
  for (const char c : text) {
    const bool plain = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') ||
                       c == '-';
    if (!plain) return false;
  }
  return true;
}

// The words of a line, as the stream extraction this record was first read with split them.
std::vector<std::string> SplitBlanks(std::string_view line) {
  std::vector<std::string> words;
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; };
  for (std::size_t i = 0; i < line.size();) {
    while (i < line.size() && blank(line[i])) ++i;
    const std::size_t start = i;
    while (i < line.size() && !blank(line[i])) ++i;
    if (i > start) words.emplace_back(line.substr(start, i - start));
  }
  return words;
}

// A word that is a decimal number and nothing else; none when it does not fit.
std::optional<unsigned long long> WholeNumber(const std::string& word) {
  if (word.empty() || word[0] == '-') return std::nullopt;
  errno = 0;
  char* end = nullptr;
  const unsigned long long value = std::strtoull(word.c_str(), &end, 10);
  if (errno != 0 || end != word.c_str() + word.size()) return std::nullopt;
  return value;
}

}  // namespace

// An empty boot id would leave a line of two fields, which ParseProcessIdentities drops.
std::string FormatProcessIdentities(const ProcessIdentities& identities) {
  std::string text;
  for (const ProcessIdentity& identity : identities) {
    text += std::to_string(identity.pid) + " " + std::to_string(identity.start.ticks) + " " +
            identity.start.boot_id + "\n";
  }
  return text;
}

ProcessIdentities ParseProcessIdentities(const std::string& text) {
  ProcessIdentities identities;
  // Split by hand: the C++ streams would bring their locale into the launcher, whose start-up
  // then costs more than everything it reads.
  for (std::size_t at = 0; at < text.size() && identities.size() < kMaxIdentities;) {
    const std::size_t end = std::min(text.find('\n', at), text.size());
    std::vector<std::string> fields = SplitBlanks(std::string_view(text).substr(at, end - at));
    at = end + 1;
    if (fields.size() != 3) continue;
    const std::optional<unsigned long long> pid = WholeNumber(fields[0]);
    const std::optional<unsigned long long> ticks = WholeNumber(fields[1]);
    if (!pid || !ticks || *pid == 0 || *pid > INT32_MAX || !IsBootIdText(fields[2])) continue;
    if (FindProcessIdentity(identities, static_cast<std::int32_t>(*pid)) != nullptr) continue;
    identities.push_back({static_cast<std::int32_t>(*pid), {*ticks, fields[2]}});
  }
  return identities;
}

ProcessIdentities ReadProcessIdentities(Host& host, const FSSpec& process_info) {
  FSSpec spec = process_info;
  spec.name = gProcessIdentityFileName;
  FileRef file;
  if (host.FSpOpenDF(spec, fsRdPerm, &file) != noErr) return {};
  std::string text(kMaxRecordBytes, '\0');
  // Goes in as the room in the buffer and comes back as the bytes read, which then cuts off the
  // zero padding.
  std::int32_t count = kMaxRecordBytes;
  host.FSRead(file, &count, &text[0]);  // a short read is the whole of a small record
  host.FSClose(file);
  text.resize(count > 0 ? static_cast<std::size_t>(count) : 0);
  return ParseProcessIdentities(text);
}

// The pointer is into the caller's vector, so adding to or destroying that vector can leave it
// dangling.
const ProcessIdentity* FindProcessIdentity(const ProcessIdentities& identities, std::int32_t pid) {
  for (const ProcessIdentity& identity : identities) {
    if (identity.pid == pid) return &identity;
  }
  return nullptr;
}

}  // namespace psl
