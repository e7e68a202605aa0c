// Reading and writing the record of which processes the process-info file's ids name.
#include "instance/process_identity.h"

#include <cstdlib>
#include <sstream>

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
  std::istringstream lines(text);
  // The limit counts accepted ids, so malformed or repeated lines do not use it up.
  for (std::string line; std::getline(lines, line) && identities.size() < kMaxIdentities;) {
    std::istringstream fields(line);
    long long pid = 0;
    unsigned long long ticks = 0;
    std::string boot_id, extra;
    // The id is read wider than it is stored, so that 4294967297 fails the range check instead of
    // being narrowed to 1.
    if (!(fields >> pid >> ticks >> boot_id) || (fields >> extra) || pid <= 0 ||
        pid > INT32_MAX || !IsBootIdText(boot_id)) {
      continue;
    }
    if (FindProcessIdentity(identities, static_cast<std::int32_t>(pid)) != nullptr) continue;
    identities.push_back({static_cast<std::int32_t>(pid), {ticks, boot_id}});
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
