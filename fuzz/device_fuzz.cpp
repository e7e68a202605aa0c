// Fuzzes the reading of one device database file and the resolution against what it gives.
#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_host.h"
#include "pushscan/device_database.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static psl::fuzz::FuzzHost host(psl::PosixHostConfig{}, "/fuzzed/device.plist");
  host.SetBytes(data, size);
  const std::optional<psl::DeviceEntry> entry =
      psl::ReadDeviceEntry(host, host.fuzzed_path()).entry;
  if (!entry) return 0;
  const psl::DeviceList list{*entry};
  const std::string name = entry->DeviceName.value_or("KV-200");
  for (const bool network : {false, true}) {
    if (const std::optional<std::string> driver = psl::ResolveDriverName(list, name, network)) {
      // A match names the entry's own driver, or the fallback that equals it.
      if (*driver != entry->TwainDSName) __builtin_trap();
    }
  }
  return 0;
}
