// plist-dump [--as event|device|any] FILE: reads a property-list file the way the launcher does
// (whole file, UTF-8 text, XML form or plain-text form) and prints its value as one line of
// JSON. With --as event or --as device the file must also pass the launcher's own checks for
// that kind of file, and the tool says which one it fails.
#include <cstring>
#include <iostream>
#include <optional>
#include <string>

#include "platform/posix_host.h"
#include "pushscan/device_database.h"
#include "pushscan/push_scan_event.h"

namespace {

constexpr char kUsage[] = "usage: plist-dump [--as event|device|any] FILE\n";

// Without a kind, any regular file is read, links followed, up to a bound far above any event
// or device file that keeps the reader's memory in proportion to a mistaken path.
constexpr psl::ReadPolicy kAnyFileReadPolicy{std::size_t{4} << 20};

struct Kind {
  const char* name;
  const char* launcher_reads_as;  // none for a file the launcher has no rules for
  psl::ReadPolicy policy;
  bool device_entry;  // the value must give the launcher a device entry
};

constexpr Kind kKinds[] = {
    {"any", nullptr, kAnyFileReadPolicy, false},
    {"event", "an event file", psl::kEventFileReadPolicy, false},
    {"device", "a device file", psl::kDeviceFileReadPolicy, true},
};

std::string Size(std::size_t bytes) {
  if (bytes % (1 << 20) == 0) return std::to_string(bytes >> 20) + " MiB";
  if (bytes % (1 << 10) == 0) return std::to_string(bytes >> 10) + " KiB";
  return std::to_string(bytes) + " bytes";
}

// E.g. "refused as an event file: owned by another user", or only "missing" without --as.
std::string Reason(psl::FileReadFailure why, const Kind& kind) {
  std::string reason;
  if (kind.launcher_reads_as != nullptr) {
    reason = std::string("refused as ") + kind.launcher_reads_as + ": ";
  }
  reason += psl::Describe(why);
  if (why == psl::FileReadFailure::kTooLarge) reason += ", over " + Size(kind.policy.max_bytes);
  return reason;
}

int Fail(const char* path, const std::string& reason) {
  std::cerr << "plist-dump: " << path << ": " << reason << '\n';
  return 1;
}

int Usage(const std::string& problem) {
  std::cerr << "plist-dump: " << problem << '\n' << kUsage;
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  const Kind* kind = &kKinds[0];
  const char* path = nullptr;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      std::cout << kUsage;
      return 0;
    }
    if (arg == "--as") {
      if (++i == argc) return Usage("--as needs event, device or any");
      kind = nullptr;
      for (const Kind& k : kKinds) {
        if (std::strcmp(argv[i], k.name) == 0) kind = &k;
      }
      if (kind == nullptr) {
        return Usage("--as needs event, device or any, not " + std::string(argv[i]));
      }
    } else if (path == nullptr && arg.rfind('-', 0) != 0) {
      path = argv[i];
    } else {
      return Usage("unexpected argument " + arg);
    }
  }
  if (path == nullptr) return Usage("no file given");

  psl::PosixHost host(psl::PosixHostConfig{});
  psl::FileReadFailure why = psl::FileReadFailure::kNone;
  const std::optional<psl::plist::Value> value =
      psl::ReadPropertyListFile(host, path, kind->policy, &why);
  if (!value) return Fail(path, Reason(why, *kind));
  std::cout << psl::plist::ToJSON(*value) << '\n';
  if (!std::cout.flush()) return 1;
  // The launcher reads a device file for its Device dictionary only, and skips any other.
  if (kind->device_entry && !psl::DeviceEntryOf(*value).entry) {
    return Fail(path, "no Device dictionary with a PLATEN string; the launcher skips this file");
  }
  return 0;
}
