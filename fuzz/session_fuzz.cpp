// Fuzzes what a session hands the session search: a process's environment block, the user's
// service manager's environment and logind's answers. Whatever comes in, only allowed names with
// printable, bounded values may come out.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "session/session_discovery.h"

namespace {

void CheckKept(const psl::SessionEnvironment& raw) {
  for (const auto& [name, value] : psl::FilterSessionEnvironment(raw)) {
    if (!psl::IsSessionVariable(name) || value.empty() ||
        value.size() > psl::kMaxSessionValueBytes) {
      std::abort();
    }
    for (const char c : value) {
      const auto byte = static_cast<unsigned char>(c);
      if (byte < 0x20 || byte == 0x7F) std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  CheckKept(psl::ParseEnvironmentBlock(text));
  if (const auto manager = psl::ParseManagerEnvironment(text)) CheckKept(*manager);
  for (const auto& [id, uid] : psl::ParseSessionList(text)) {
    if (id.empty() || uid < 0) std::abort();
  }
  const psl::LoginSession session = psl::ParseSessionProperties("1", text);
  if (psl::IsActiveLocalGraphicalSession(session) && session.type != "x11" &&
      session.type != "wayland") {
    std::abort();
  }
  if (const auto display = psl::ParseXDisplayName(text)) {
    if (display->number < 0 || display->number > 9999 || display->screen < 0 ||
        display->screen > 99) {
      std::abort();
    }
  }
  return 0;
}
