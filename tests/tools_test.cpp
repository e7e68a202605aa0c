// The tools through their built binaries: plist-dump reads a file as the launcher reads that kind
// of file and says which check refused it; pushscan-event refuses a device name that is no UTF-8
// and leaves nothing behind when its write fails.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pushscan/device_database.h"
#include "pushscan/push_scan_event.h"
#include "tests/test_support.h"

namespace psl {
namespace {

using test::CapturedRun;
using test::RunCapturing;
using test::ScopedTempDir;

constexpr uid_t kOtherUser = 65534;

const std::string kDevice = test::DeviceFileXML("Korva D1", "<key>DeviceName</key><string>D1</string>");
constexpr char kDeviceJSON[] = R"({"Device":{"DeviceName":"D1","PLATEN":"Korva D1"}})";

// The device file grown to `size` bytes by white space after its root element.
std::string PaddedDevice(std::size_t size) { return kDevice + std::string(size - kDevice.size(), '\n'); }

std::vector<std::string> Names(const std::string& folder) {
  PosixHost host(PosixHostConfig{});
  std::vector<std::string> names = host.scandir(folder).value_or(std::vector<std::string>{});
  names.erase(std::remove_if(names.begin(), names.end(),
                             [](const std::string& n) { return n == "." || n == ".."; }),
              names.end());
  return names;
}

// ---- plist-dump ----

enum class Made { kFile, kLink, kOtherUsersFile, kFIFO, kNothing };

struct DumpCase {
  const char* name;
  Made made;
  std::string content;
  std::vector<std::string> options;  // before the file
  int status;
  std::string out;  // the whole of standard output
  std::string err;  // a part of standard error; empty: none at all
};

TEST(PlistDumpTool, ReadsAsTheLauncherReadsEachKindOfFile) {
  const std::string too_large_for_events = PaddedDevice(kEventFileReadPolicy.max_bytes + 1);
  const std::string too_large_for_devices = PaddedDevice(kDeviceFileReadPolicy.max_bytes + 1);
  const std::string json_line = std::string(kDeviceJSON) + "\n";
  const std::vector<DumpCase> cases = {
      {"a device file as any file", Made::kFile, kDevice, {}, 0, json_line, ""},
      {"a device file as a device file", Made::kFile, kDevice, {"--as", "device"}, 0, json_line, ""},
      {"a device file as an event file", Made::kFile, kDevice, {"--as", "event"}, 0, json_line, ""},
      {"a UID", Made::kFile, "<dict><key>CF$UID</key><integer>3</integer></dict>", {}, 0,
       "{\"$uid\":3}\n", ""},
      // Links: followed for device files and any file, never for event files.
      {"a link as any file", Made::kLink, kDevice, {}, 0, json_line, ""},
      {"a link as a device file", Made::kLink, kDevice, {"--as", "device"}, 0, json_line, ""},
      {"a link as an event file", Made::kLink, kDevice, {"--as", "event"}, 1, "",
       "refused as an event file: not a regular file reached without a link"},
      // Owners: only event files must be ours or root's.
      {"another user's file as an event file", Made::kOtherUsersFile, kDevice, {"--as", "event"}, 1,
       "", "refused as an event file: owned by another user"},
      {"another user's file as a device file", Made::kOtherUsersFile, kDevice, {"--as", "device"}, 0,
       json_line, ""},
      // Size bounds: 64 KiB for event files, 1 MiB for device files, 4 MiB otherwise.
      {"over 64 KiB as an event file", Made::kFile, too_large_for_events, {"--as", "event"}, 1, "",
       "refused as an event file: too large, over 64 KiB"},
      {"over 64 KiB as a device file", Made::kFile, too_large_for_events, {"--as", "device"}, 0,
       json_line, ""},
      {"over 1 MiB as a device file", Made::kFile, too_large_for_devices, {"--as", "device"}, 1, "",
       "refused as a device file: too large, over 1 MiB"},
      {"over 1 MiB as any file", Made::kFile, too_large_for_devices, {"--as", "any"}, 0, json_line, ""},
      {"over 4 MiB as any file", Made::kFile, PaddedDevice((std::size_t{4} << 20) + 1), {}, 1, "",
       "too large, over 4 MiB"},
      // What the launcher skips in a device file it has read.
      {"a property list without a Device dictionary as a device file", Made::kFile,
       "<dict><key>PLATEN</key><string>x</string></dict>", {"--as", "device"}, 1,
       "{\"PLATEN\":\"x\"}\n", "no Device dictionary with a PLATEN string"},
      // Content and kinds of file.
      {"not UTF-8", Made::kFile, "<string>\xFF</string>", {}, 1, "", "not UTF-8 text"},
      {"not a property list", Made::kFile, "<dict>", {}, 1, "", "not a property list"},
      {"a FIFO is never opened", Made::kFIFO, "", {}, 1, "", "not a regular file"},
      {"no such file", Made::kNothing, "", {"--as", "device"}, 1, "",
       "refused as a device file: missing"},
      {"an unknown kind", Made::kFile, kDevice, {"--as", "events"}, 2, "",
       "usage: plist-dump [--as event|device|any] FILE"},
      {"a kind without a file", Made::kNothing, "", {"--as"}, 2, "", "usage:"},
  };
  std::string not_run;
  for (const DumpCase& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.made == Made::kOtherUsersFile && ::geteuid() != 0) {
      not_run += std::string(" \"") + c.name + "\"";
      continue;
    }
    const ScopedTempDir dir;
    const std::string file = dir.path() + "/file.plist";
    const std::string target = dir.path() + "/target.plist";
    switch (c.made) {
      case Made::kFile: test::WriteFile(file, c.content); break;
      case Made::kLink:
        test::WriteFile(target, c.content);
        ASSERT_EQ(::symlink(target.c_str(), file.c_str()), 0);
        break;
      case Made::kOtherUsersFile:
        test::WriteFile(file, c.content);
        ASSERT_EQ(::chown(file.c_str(), kOtherUser, kOtherUser), 0);
        break;
      case Made::kFIFO: ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); break;
      case Made::kNothing: break;
    }
    std::vector<std::string> argv{PSL_PLIST_DUMP};
    argv.insert(argv.end(), c.options.begin(), c.options.end());
    if (c.options != std::vector<std::string>{"--as"}) argv.push_back(file);
    const CapturedRun run = RunCapturing(argv);
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.out, c.out);
    if (c.err.empty()) {
      EXPECT_EQ(run.err, "");
    } else {
      EXPECT_NE(run.err.find(c.err), std::string::npos) << run.err;
    }
  }
  if (!not_run.empty()) GTEST_SKIP() << "rows that need root to give a file away:" << not_run;
}

// ---- pushscan-event ----

std::vector<std::string> PressArgs(const std::string& device, const std::string& folder) {
  return {PSL_PUSHSCAN_EVENT, "--device", device, "--folder", folder};
}

TEST(PushScanEventTool, WritesAnEventThatTheLauncherReads) {
  const ScopedTempDir dir;
  const CapturedRun press = RunCapturing(PressArgs("Z\xC3\xBCrich <&>", dir.path()));
  ASSERT_EQ(press.status, 0) << press.err;
  ASSERT_EQ(Names(dir.path()).size(), 1u);
  const std::string path = dir.path() + "/" + Names(dir.path())[0];
  EXPECT_EQ(press.out, path + "\n");

  const CapturedRun dump = RunCapturing({PSL_PLIST_DUMP, "--as", "event", path});
  EXPECT_EQ(dump.status, 0) << dump.err;
  EXPECT_NE(dump.out.find(R"("DeviceName":"Z)" "\xC3\xBC" R"(rich <&>")"), std::string::npos)
      << dump.out;
}

struct PressCase {
  const char* name;
  std::string device;
  long file_size_limit;  // bytes a file may reach, or -1 for none
  int status;
  std::string err;  // a part of standard error
};

// Every failure leaves the folder as it was: no event file and no temporary file.
TEST(PushScanEventTool, RefusesOrReportsTheReasonAndLeavesNothingBehind) {
  const std::vector<PressCase> cases = {
      {"device name that is no UTF-8", "KV-\xFF", -1, 2, "--device must be valid UTF-8"},
      {"device name with an overlong form", "KV-\xC0\xAF", -1, 2, "--device must be valid UTF-8"},
      {"nothing can be written", "KV-200", 0, 1, std::strerror(EFBIG)},
      // The first write stops short at the limit; the reason comes from the write after it.
      {"a short write", "KV-200", 100, 1, std::strerror(EFBIG)},
  };
  for (const PressCase& c : cases) {
    SCOPED_TRACE(c.name);
    const ScopedTempDir dir;
    const long limit = c.file_size_limit;
    const CapturedRun run = RunCapturing(PressArgs(c.device, dir.path()), [limit] {
      if (limit < 0) return;
      ::signal(SIGXFSZ, SIG_IGN);  // a write past the limit fails instead of ending the program
      const rlimit r{static_cast<rlim_t>(limit), static_cast<rlim_t>(limit)};
      ::setrlimit(RLIMIT_FSIZE, &r);
    });
    EXPECT_EQ(run.status, c.status);
    EXPECT_NE(run.err.find(c.err), std::string::npos) << run.err;
    EXPECT_EQ(Names(dir.path()), std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace psl
