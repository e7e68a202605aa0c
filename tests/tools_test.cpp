// The tools through their built binaries: plist-dump reads a file as the launcher reads that kind
// of file and says which check refused it; pushscan-event refuses a device name that is no UTF-8
// and leaves nothing behind when its write fails.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <grp.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/calendar.h"
#include "pushscan/device_database.h"
#include "pushscan/push_scan_event.h"
#include "tools/wrap/arg_templates.h"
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

// The SANE device rides along under a key the launcher does not know: the file still decodes
// for it, and the wrapper reads the device back with the launcher's own checks.
TEST(PushScanEventTool, CarriesTheSANEDeviceInAFileTheLauncherStillReads) {
  const ScopedTempDir dir;
  test::ScratchLayout layout(dir.path());
  layout.AddDevice("D1.plist", kDevice);
  const std::string sane = "test:0 <&> Z\xC3\xBCrich";
  const CapturedRun press = RunCapturing({PSL_PUSHSCAN_EVENT, "--device", "D1", "--sane-device",
                                          sane, "--scan-type", "2", "--folder", layout.events});
  ASSERT_EQ(press.status, 0) << press.err;
  const std::string path = press.out.substr(0, press.out.find('\n'));

  test::FakeHost host(layout.Config());
  std::string driver;
  std::int32_t scan = -1, event = -1, adf = -1;
  ASSERT_EQ(GetPushScanInfo(host, path, &driver, &scan, &event, &adf), noErr);
  EXPECT_EQ(driver, "Korva D1");
  EXPECT_EQ(scan, 2);

  PushScanInfo request{path, driver, scan, event, adf};
  const pswrap::TemplateValues values = pswrap::ValuesOfRequest(host, request);
  EXPECT_EQ(values.at("sane-device"), sane);
  EXPECT_EQ(values.at("device"), "D1");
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

// Options as users write them: --help answers, and a value may follow an equals sign.
TEST(PushScanEventTool, HelpAndValuesAfterAnEqualsSign) {
  const CapturedRun help = RunCapturing({PSL_PUSHSCAN_EVENT, "--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out.rfind("usage: pushscan-event --device NAME", 0), 0u) << help.out;

  const ScopedTempDir dir;
  const CapturedRun press = RunCapturing({PSL_PUSHSCAN_EVENT, "--device=KV-200",
                                          "--sane-device=test:0", "--scan-type=2",
                                          "--folder=" + dir.path()});
  ASSERT_EQ(press.status, 0) << press.err;
  const std::string event = test::ReadFile(press.out.substr(0, press.out.find('\n')));
  EXPECT_NE(event.find("<string>KV-200</string>"), std::string::npos) << event;
  EXPECT_NE(event.find("<string>test:0</string>"), std::string::npos) << event;

  const CapturedRun flag = RunCapturing({PSL_PUSHSCAN_EVENT, "--device=KV-200", "--network=yes",
                                         "--folder=" + dir.path()});
  EXPECT_EQ(flag.status, 2);
  EXPECT_NE(flag.err.find("--network takes no value"), std::string::npos) << flag.err;
}

TEST(PushScanEventTool, RefusesASANEDeviceThatIsNoPrintableText) {
  struct Case {
    const char* name;
    std::string device;
  };
  const Case cases[] = {
      {"empty", ""},
      {"256 bytes", std::string(256, 'x')},
      {"a line break", "test:0\nuser=root"},
      {"a tab", "test:\t0"},
      {"DEL", "test:0\x7f"},
      {"a C1 control character", "test:\xC2\x85" "0"},
      {"not UTF-8", "test:\xFF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ScopedTempDir dir;
    const CapturedRun run = RunCapturing(
        {PSL_PUSHSCAN_EVENT, "--device", "KV-200", "--sane-device", c.device, "--folder", dir.path()});
    EXPECT_EQ(run.status, 2);
    EXPECT_NE(run.err.find("--sane-device must be 1 to 255 bytes of printable UTF-8"),
              std::string::npos)
        << run.err;
    EXPECT_EQ(Names(dir.path()), std::vector<std::string>{});
  }
  // The longest that is allowed.
  const ScopedTempDir dir;
  const CapturedRun run = RunCapturing({PSL_PUSHSCAN_EVENT, "--device", "KV-200", "--sane-device",
                                        std::string(255, 'x'), "--folder", dir.path()});
  EXPECT_EQ(run.status, 0) << run.err;
}

// Earlier presses of the same user are cleared away; nothing else in the shared folder is.
TEST(PushScanEventTool, RemovesOnlyTheUsersOwnStaleEventFiles) {
  enum class Kind { kFile, kLink, kFolder, kOtherUsersFile };
  struct Entry {
    const char* name;
    Kind kind;
    long age_seconds;
    bool removed;
  };
  const Entry entries[] = {
      {"KOLT.20080101120000.plist", Kind::kFile, 3600, true},
      {".KOLT-a1B2c3", Kind::kFile, 3600, true},  // a temporary file a crashed run left
      {"KOLT.20080101120001.plist", Kind::kFile, 65, true},
      {"KOLT.20080101120002.plist", Kind::kFile, 20, false},  // a press that may be handled now
      {"KOLT.2008010112000.plist", Kind::kFile, 3600, false},  // one digit short
      {"KOLT.2008010112000x.plist", Kind::kFile, 3600, false},
      {"KOLT.20080101120003.plist.bak", Kind::kFile, 3600, false},
      {"notes.plist", Kind::kFile, 3600, false},
      {".KOLT-a1B2c3d", Kind::kFile, 3600, false},
      {"KOLT.20080101120004.plist", Kind::kLink, 3600, false},
      {"KOLT.20080101120005.plist", Kind::kFolder, 3600, false},
      {"KOLT.20080101120006.plist", Kind::kOtherUsersFile, 3600, false},
  };
  const ScopedTempDir dir;
  const std::string folder = dir.path() + "/events";
  test::MakeFolders(folder);
  const std::string target = dir.path() + "/target";
  test::WriteFile(target, "kept");
  std::vector<std::string> expected;
  for (const Entry& e : entries) {
    const std::string path = folder + "/" + e.name;
    switch (e.kind) {
      case Kind::kFile:
      case Kind::kOtherUsersFile: test::WriteFile(path, "x"); break;
      case Kind::kLink: ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0); break;
      case Kind::kFolder: test::MakeFolders(path); break;
    }
    if (e.kind == Kind::kOtherUsersFile) {
      if (::geteuid() != 0) continue;  // without root no file of another user can be made
      ASSERT_EQ(::chown(path.c_str(), kOtherUser, kOtherUser), 0);
    }
    const struct timeval old[2] = {{std::time(nullptr) - e.age_seconds, 0},
                                   {std::time(nullptr) - e.age_seconds, 0}};
    ASSERT_EQ(::lutimes(path.c_str(), old), 0) << e.name;
    if (!e.removed) expected.push_back(e.name);
  }
  const CapturedRun press = RunCapturing(PressArgs("KV-200", folder));
  ASSERT_EQ(press.status, 0) << press.err;
  expected.push_back(press.out.substr(folder.size() + 1, press.out.find('\n') - folder.size() - 1));
  std::vector<std::string> left = Names(folder);
  std::sort(left.begin(), left.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(left, expected);
  EXPECT_EQ(test::ReadFile(target), "kept");
}

// Another user fills the shared sticky folder with files under the names of the coming
// seconds. The press, run by a user who cannot replace them, takes the next free name that a
// launcher started now still looks at and says whose file held the name it skipped; when the
// whole look-back is held, it fails with that and leaves nothing behind.
TEST(PushScanEventTool, NameHeldByAnotherUserIsSkippedWithinTheLookBack) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to make the users";
  const ScopedTempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  test::ThrowawayUser presser(dir.path(), "pslpress");
  if (!presser.ok()) GTEST_SKIP() << "cannot make a throw-away user: " << presser.why();
  const std::string folder = dir.path() + "/tmp";
  test::MakeFolders(folder);
  ASSERT_EQ(::chmod(folder.c_str(), 01777), 0);
  PosixHostConfig config;
  config.event_folder = folder;
  PosixHost host(config);
  // The names of the seconds from `from` to `to` after now, held by another user's files.
  const auto hold = [&](int from, int to) {
    DateTimeRec now;
    host.GetTime(&now);
    std::int64_t seconds = 0;
    DateToSeconds(now, &seconds);
    std::vector<std::string> held;
    for (int i = from; i <= to; ++i) {
      DateTimeRec stamp;
      SecondsToDate(seconds + i, &stamp);
      const std::string path = EventFilePath(folder, stamp);
      test::WriteFile(path, "not yours");
      EXPECT_EQ(::chown(path.c_str(), kOtherUser, kOtherUser), 0);
      held.push_back(path);
    }
    return held;
  };
  const uid_t uid = presser.uid();
  const gid_t gid = presser.gid();
  const auto as_presser = [uid, gid] {
    if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) ::_exit(120);
  };
  struct Case {
    const char* name;
    int from, to;  // the seconds held, from now
    int status;
  };
  const Case cases[] = {
      {"the coming seconds held", 0, 30, 0},
      {"the whole look-back held", -10, 30, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const std::string& name : Names(folder)) ::unlink((folder + "/" + name).c_str());
    const std::vector<std::string> held = hold(c.from, c.to);
    std::vector<std::string> args = PressArgs("KV-200", folder);
    args[0] = test::ReachableCopy(args[0]);  // run as the presser
    const CapturedRun press = RunCapturing(args, as_presser);
    const std::vector<std::string> look_back = PushScanEventCandidates(host);
    ASSERT_EQ(press.status, c.status) << press.err;
    EXPECT_NE(press.err.find(" holds a file of user "), std::string::npos) << press.err;
    EXPECT_NE(press.err.find("(" + std::to_string(kOtherUser) + ")"), std::string::npos)
        << press.err;
    std::vector<std::string> left = Names(folder);
    if (c.status != 0) {
      EXPECT_NE(press.err.find("no free name the launcher still looks at"), std::string::npos)
          << press.err;
      EXPECT_EQ(left.size(), held.size()) << "something was left behind";
      continue;
    }
    const std::string placed = press.out.substr(0, press.out.find('\n'));
    EXPECT_EQ(std::find(held.begin(), held.end(), placed), held.end());
    EXPECT_NE(std::find(look_back.begin(), look_back.end(), placed), look_back.end())
        << placed << " is not looked at by a launcher started now";
    struct stat st {};
    ASSERT_EQ(::lstat(placed.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, uid);
    EXPECT_EQ(left.size(), held.size() + 1);
  }
}

}  // namespace
}  // namespace psl
