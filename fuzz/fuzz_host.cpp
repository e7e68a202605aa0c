// The fixed scratch bundle that the fuzzers read their device database from.
#include "fuzz/fuzz_host.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

namespace psl::fuzz {
namespace {

void Write(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

// `inner` goes in unescaped, so callers pass finished plist XML: key and value elements in pairs.
std::string Device(const std::string& inner) {
  return "<plist><dict><key>Device</key><dict>" + inner + "</dict></dict></plist>\n";
}

}  // namespace

// The event fuzzer builds its executable_path under the returned root, so the folder names made
// here must match that path.
std::string MakeScratchBundle() {
  std::string root = "/tmp/psl-fuzz-XXXXXX";
  // mkdtemp replaces the six X's inside `root` itself, so `path` may be copied from it only
  // afterwards.
  if (::mkdtemp(&root[0]) == nullptr) std::abort();
  std::string path = root;
  // mkdir makes one level at a time, so `path` grows parent first: /Launcher.app, then
  // /Launcher.app/Contents, then its MacOS.
  for (const char* part : {"/Launcher.app", "/Contents", "/MacOS"}) {
    path += part;
    ::mkdir(path.c_str(), 0700);
  }
  std::string child = root + "/Launcher.app/Contents/Resources";
  ::mkdir(child.c_str(), 0700);
  child += "/Orlavo.app";
  ::mkdir(child.c_str(), 0700);
  ::mkdir((child + "/Contents").c_str(), 0700);
  ::mkdir((child + "/Contents/PlugIns").c_str(), 0700);
  const std::string db = child + "/Contents/PlugIns/Database";
  ::mkdir(db.c_str(), 0700);
  Write(db + "/A.plist", Device("<key>DeviceName</key><string>KV-200</string>"
                                "<key>PLATEN</key><string>Korva KV-200 Flatbed</string>"));
  // An entry without DeviceName, a field that DeviceEntry holds as optional.
  Write(db + "/B.plist", Device("<key>PLATEN</key><string>Korva KV-310</string>"));
  Write(db + "/C.plist", Device("<key>DeviceName</key><string>KV-500</string>"
                                "<key>Network</key><true/>"
                                "<key>PLATEN</key><string>Korva KV-500 Network</string>"));
  // Old-style plist text instead of XML, hence no Device() wrapper; YES is a plain string here,
  // unlike the <true/> above.
  Write(db + "/D.plist", "{ Device = { DeviceName = KV-9; Network = YES; PLATEN = \"Korva 9\"; }; }");
  return root;
}

}  // namespace psl::fuzz
