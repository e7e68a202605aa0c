// Fuzzes the decoding of one push-scan event file against a small fixed device database.
#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_host.h"
#include "pushscan/push_scan_event.h"

namespace {

psl::fuzz::FuzzHost& Host() {
  static psl::fuzz::FuzzHost* host = [] {
    const std::string root = psl::fuzz::MakeScratchBundle();
    psl::PosixHostConfig config;
    config.executable_path = root + "/Launcher.app/Contents/MacOS/Launcher";
    return new psl::fuzz::FuzzHost(config, root + "/KOLT.20080101120000.plist");
  }();
  return *host;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  psl::fuzz::FuzzHost& host = Host();
  host.SetBytes(data, size);
  std::string driver;
  std::int32_t scan = -1, event = -1, adf = -1;
  static psl::DeviceListCache cache;  // the database is fixed: read it once
  const psl::OSErr status = psl::GetPushScanInfo(
      host, host.fuzzed_path(), &driver, &scan, &event, &adf, &cache);
  if (status == psl::noErr) {
    // What decodes must be within the ranges the arguments promise.
    if (scan < 0 || scan > 4 || event < 0 || event > 254 || adf < 0 || adf > 15 ||
        driver.size() > psl::kMaxDriverNameLength) {
      __builtin_trap();
    }
  }
  return 0;
}
