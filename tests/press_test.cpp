// The press library: the settings file's lines and its errors, the patterns and the first line
// that wins, the program's SANE device, the log text, and the event file a press becomes, read
// back by the launcher's own reader.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "press/press.h"
#include "press/settings.h"
#include "tests/test_support.h"

namespace psl::press {
namespace {

using test::ScopedTempDir;

// Parses a text that is meant to be good. A failed parse is reported but does not end the test:
// value_or hands back default settings, so the caller's checks run on instead of reading an empty
// optional. of_root is true by default because a text may set tools_path, which is refused in a
// file that is not root's.
Settings Parsed(const std::string& text, bool of_root = true) {
  const SettingsRead read = ParseSettings(text, "press.conf", of_root);
  EXPECT_TRUE(read.settings) << read.error.Describe();
  return read.settings.value_or(Settings{});
}

TEST(PressSettings, EveryKeyAsTheTemplateWritesIt) {
  const Settings s = Parsed(
      "# comment\n"
      "\n"
      "  user = alice  \n"
      "scanbd_user=scanner\n"
      "display=host.example:10.1\n"
      "xauthority=/home/alice/.Xauthority\n"
      "runtime_dir=none\n"
      "pass_variables= QT_SCALE_FACTOR\tGDK_SCALE \n"
      "program_device=direct\n"
      "launcher_log=/home/alice/launcher.log\n"
      "launcher=/opt/L.app/Contents/MacOS/Launcher\n"
      "pushscan_event=/opt/bin/pushscan-event\n"
      "session_tool=/opt/bin/pushscan-session\n"
      "explain=/opt/bin/pushscan-explain\n"
      "tools_path=/usr/local/lib/t\n"
      "device=genesys:libusb:* | KV-200\n"
      "  device = net:192.0.2.7:*|KV-500|network\n"
      "action=scan|0\n"
      "action=copy | 01 | 15 | 254\n"
      "action=email|2|3\n");
  EXPECT_EQ(s.user, "alice");
  EXPECT_EQ(s.scanbd_user, "scanner");
  EXPECT_EQ(s.display, "host.example:10.1");
  EXPECT_EQ(s.xauthority, "/home/alice/.Xauthority");
  EXPECT_EQ(s.runtime_dir, "none");
  EXPECT_EQ(s.pass_variables, (std::vector<std::string>{"QT_SCALE_FACTOR", "GDK_SCALE"}));
  EXPECT_EQ(s.program_device, ProgramDevice::kDirect);
  EXPECT_EQ(s.launcher_log, "/home/alice/launcher.log");
  EXPECT_EQ(s.launcher, "/opt/L.app/Contents/MacOS/Launcher");
  EXPECT_EQ(s.pushscan_event, "/opt/bin/pushscan-event");
  EXPECT_EQ(s.session_tool, "/opt/bin/pushscan-session");
  EXPECT_EQ(s.explain, "/opt/bin/pushscan-explain");
  EXPECT_EQ(s.tools_path, "/usr/local/lib/t");
  ASSERT_EQ(s.devices.size(), 2u);
  EXPECT_EQ(s.devices[0].pattern, "genesys:libusb:*");
  EXPECT_EQ(s.devices[0].device_name, "KV-200");
  EXPECT_FALSE(s.devices[0].network);
  EXPECT_EQ(s.devices[0].line, 16);
  EXPECT_TRUE(s.devices[1].network);
  ASSERT_EQ(s.actions.size(), 3u);
  // Leading zeros do not make a number octal: 01 gives 1. 15 and 254 are the highest values taken
  // for the second and third number, as the error cases refuse 16 and 255.
  EXPECT_EQ(s.actions[1].scan_type, 1);
  EXPECT_EQ(s.actions[1].adf_type, 15);
  EXPECT_EQ(s.actions[1].event_type, 254);
  EXPECT_EQ(s.actions[2].adf_type, 3);
  // The email line stops after two numbers; the one left out becomes 0.
  EXPECT_EQ(s.actions[2].event_type, 0);
  EXPECT_EQ(s.LineOf("user"), 3);
  EXPECT_EQ(s.LineOf("launcher_log"), 10);
}

TEST(PressSettings, DefaultsWhereTheFileSaysNothing) {
  const Settings s = Parsed("device=a|B\n");
  EXPECT_EQ(s.user, "");
  EXPECT_EQ(s.scanbd_user, "saned");
  EXPECT_EQ(s.display, "auto");
  EXPECT_EQ(s.program_device, ProgramDevice::kManager);
  EXPECT_EQ(s.launcher_log, "none");
  EXPECT_EQ(s.launcher, "/usr/lib/pushscan/Launcher.app/Contents/MacOS/Launcher");
  // Lines are counted from 1, so 0 can stand for a key the file does not hold, even though the key
  // has a default value.
  EXPECT_EQ(s.LineOf("launcher"), 0);
}

struct ErrorCase {
  const char* name;
  std::string text;
  bool of_root;
  int line;
  std::string message;  // a part of it
};

TEST(PressSettings, TheFirstBadLineIsNamedWithItsNumber) {
  // Each text has one fault, and the cases at the edges use the first value past the range: scan
  // type 5, adf type 16, event type 255. The escape byte in the unprintable key must not come back
  // in the message, which would carry it to a terminal. tools_path appears twice: refused in a
  // user's file for its place, and in root's file for its colon.
  const std::vector<ErrorCase> cases = {
      {"no equals sign", "user=a\njust words\n", true, 2, "expected NAME=VALUE"},
      {"unknown key", "\n\nusr=alice\n", true, 3, "unknown setting usr"},
      {"unprintable key", "a\x1b[31m=1\n", true, 1, "unknown setting (unprintable)"},
      {"login name", "user=Alice\n", true, 1, "user: not a login name"},
      {"scanbd user", "scanbd_user=-x\n", true, 1, "scanbd_user: not a login name"},
      {"display", "display=:x\n", true, 1, "display: auto, none or a display"},
      {"relative xauthority", "xauthority=home/x\n", true, 1, "xauthority: auto, none or"},
      {"runtime_dir with ..", "runtime_dir=/run/../etc\n", true, 1, "runtime_dir:"},
      {"program_device", "program_device=both\n", true, 1, "manager or direct"},
      {"pass PATH", "pass_variables=LANG PATH\n", true, 1, "pass_variables:"},
      {"pass LD_", "pass_variables=LD_PRELOAD\n", true, 1, "pass_variables:"},
      {"launcher_log relative", "launcher_log=log.txt\n", true, 1, "launcher_log:"},
      {"launcher relative", "launcher=Launcher\n", true, 1, "launcher: not an absolute path"},
      {"session_tool control", "session_tool=/bin/a\x7f\n", true, 1, "session_tool:"},
      {"tools_path in a user's file", "tools_path=/usr/bin\n", false, 1, "belongs to root"},
      {"tools_path with colon", "tools_path=/a:/b\n", true, 1, "tools_path: not an absolute"},
      {"device without name", "device=a*\n", true, 1, "device: PATTERN|DEVICENAME"},
      {"device empty name", "device=a*| \n", true, 1, "device: PATTERN|DEVICENAME"},
      {"device other flag", "device=a|B|wifi\n", true, 1, "device: PATTERN|DEVICENAME"},
      {"device four fields", "device=a|B|network|x\n", true, 1, "device:"},
      {"device not UTF-8", "device=a\xff|B\n", true, 1, "device:"},
      {"action without type", "action=scan\n", true, 1, "action: PATTERN|SCANTYPE"},
      {"scan type 5", "action=scan|5\n", true, 1, "action:"},
      {"adf type 16", "action=scan|0|16\n", true, 1, "action:"},
      {"event type 255", "action=scan|0|0|255\n", true, 1, "action:"},
      {"four digits", "action=scan|0001\n", true, 1, "action:"},
      {"negative", "action=scan|-1\n", true, 1, "action:"},
      {"five fields", "action=scan|0|0|0|0\n", true, 1, "action:"},
  };
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.name);
    const SettingsRead read = ParseSettings(c.text, "F", c.of_root);
    EXPECT_FALSE(read.settings);
    EXPECT_EQ(read.error.line, c.line);
    EXPECT_NE(read.error.message.find(c.message), std::string::npos) << read.error.message;
    // The position 0 makes rfind a prefix test: Describe has to open with the file, the line and a
    // colon, as in F:2: for a fault on the second line.
    EXPECT_EQ(read.error.Describe().rfind("F:" + std::to_string(c.line) + ": ", 0), 0u);
  }
}

struct PatternCase {
  const char* pattern;
  const char* subject;
  bool matches;
};

TEST(PressPattern, StarAndQuestionMarkOverTheWholeName) {
  // The pattern has to cover the whole name. For *:004 against genesys:libusb:004:001 the star
  // could stop before the first :004, but then :001 is left over, so there is no match. a*b*c
  // takes aXXbYYc with the stars as XX and YY, and fails on aXXbYY because nothing is left for the
  // c. A star may also take nothing, which lets * match an empty name.
  const std::vector<PatternCase> cases = {
      {"genesys:libusb:*", "genesys:libusb:001:004", true},
      {"genesys:libusb:*", "xgenesys:libusb:001:004", false},
      {"*:004", "genesys:libusb:001:004", true},
      {"*:004", "genesys:libusb:004:001", false},
      {"scan", "scan", true},
      {"scan", "scan2", false},
      {"scan?", "scan2", true},
      {"scan?", "scan", false},
      {"*", "", true},
      {"", "", true},
      {"", "a", false},
      {"a*b*c", "aXXbYYc", true},
      {"a*b*c", "aXXbYY", false},
      {"**x", "abx", true},
      // No character classes or escapes: a bracket or backslash is itself.
      {"[ab]", "a", false},
      {"[ab]", "[ab]", true},
      {"a\\*", "a\\b", true},
      {"a\\*", "ab", false},
      // A byte at a time: "?" takes one byte of a two-byte character.
      {"Z?rich", "Z\xC3\xBCrich", false},
      {"Z??rich", "Z\xC3\xBCrich", true},
  };
  for (const PatternCase& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " ~ " + c.subject);
    EXPECT_EQ(PatternMatches(c.pattern, c.subject), c.matches);
  }
}

// One press and what must come of it. The fields after miss are compared only when miss is kNone,
// so the failing cases leave them empty or 0.
struct MatchCase {
  const char* name;
  std::string device;
  std::string action;
  PressMiss miss;
  std::string device_name;
  bool network;
  int scan_type, adf_type, event_type;
  std::string program_device;
};

TEST(PressMatch, FirstMatchingLineOfEachKindWins) {
  // Several lines fit the same press: genesys:libusb:001:004 fits the first two device lines, and
  // scan fits both its own line and the closing *. The order of the lines decides, so a catch-all
  // placed first would hide the ones below it.
  const Settings s = Parsed(
      "device=genesys:libusb:*|KV-200\n"
      "device=genesys:*|KV-OTHER\n"
      "device=net:192.0.2.7:*|KV-500|network\n"
      "action=scan|0\n"
      "action=copy|1|2|3\n"
      "action=pushscan-*|4\n"
      "action=*|2\n");
  // program_device carries the net:localhost: prefix because the settings leave that key at its
  // default, the manager; a network scanner's name gets it as well. The texts are checked apart
  // from the patterns: a newline in the device, or a lone C1 byte or 256 bytes in the action, give
  // a text miss although genesys:libusb:* and the action * would fit.
  const std::vector<MatchCase> cases = {
      {"first device line", "genesys:libusb:001:004", "scan", PressMiss::kNone, "KV-200", false, 0,
       0, 0, "net:localhost:genesys:libusb:001:004"},
      {"second device line", "genesys:usb:1", "copy", PressMiss::kNone, "KV-OTHER", false, 1, 2, 3,
       "net:localhost:genesys:usb:1"},
      {"network device", "net:192.0.2.7:x", "pushscan-a", PressMiss::kNone, "KV-500", true, 4, 0,
       0, "net:localhost:net:192.0.2.7:x"},
      {"catch-all action", "genesys:libusb:1", "email", PressMiss::kNone, "KV-200", false, 2, 0, 0,
       "net:localhost:genesys:libusb:1"},
      {"no device", "test:0", "scan", PressMiss::kNoDeviceLine, "", false, 0, 0, 0, ""},
      {"empty device", "", "scan", PressMiss::kDeviceText, "", false, 0, 0, 0, ""},
      {"device with newline", "genesys:libusb:1\nforged", "scan", PressMiss::kDeviceText, "",
       false, 0, 0, 0, ""},
      {"action with a C1 byte", "genesys:libusb:1", "scan\x9b", PressMiss::kActionText, "", false,
       0, 0, 0, ""},
      {"action too long", "genesys:libusb:1", std::string(256, 'a'), PressMiss::kActionText, "",
       false, 0, 0, 0, ""},
  };
  for (const MatchCase& c : cases) {
    SCOPED_TRACE(c.name);
    const PressMatch m = MatchPressOrMiss(s, c.device, c.action);
    EXPECT_EQ(m.miss, c.miss);
    ASSERT_EQ(m.press.has_value(), c.miss == PressMiss::kNone);
    if (!m.press) continue;
    EXPECT_EQ(m.press->device_name, c.device_name);
    EXPECT_EQ(m.press->network, c.network);
    EXPECT_EQ(m.press->scan_type, c.scan_type);
    EXPECT_EQ(m.press->adf_type, c.adf_type);
    EXPECT_EQ(m.press->event_type, c.event_type);
    EXPECT_EQ(m.press->program_device, c.program_device);
  }
  // An action that no line takes.
  const Settings only_scan = Parsed("device=*|D\naction=scan|0\n");
  // device=* fits, so the miss can only be the action's. MatchPress gives the same answer without
  // the reason.
  EXPECT_EQ(MatchPressOrMiss(only_scan, "x", "copy").miss, PressMiss::kNoActionLine);
  EXPECT_FALSE(MatchPress(only_scan, "x", "copy"));
}

TEST(PressMatch, ProgramDeviceDirectIsScanbdsName) {
  const Settings s = Parsed("program_device=direct\ndevice=*|D\naction=*|0\n");
  const std::optional<Press> p = MatchPress(s, "genesys:libusb:001:004", "scan");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->program_device, "genesys:libusb:001:004");
}

TEST(PressLogText, OnlyPrintableUTF8ReachesALog) {
  // Bytes that are not part of printable UTF-8 become \x and two lower-case hex digits, one group
  // for each byte: C2 9B is well-formed but a control character, so both bytes are written out. In
  // the newline case the text \x0a is followed by a plain b. A backslash already in the input is
  // not doubled, so the output cannot be turned back into the input with certainty.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain", "plain"},
      {"Z\xC3\xBCrich", "Z\xC3\xBCrich"},
      {"a\nb", "a\\x0ab"},
      {"\x1b[31m", "\\x1b[31m"},
      {"scan\x9b", "scan\\x9b"},             // a lone C1 byte, as a terminal's CSI
      {"\xC2\x9b", "\\xc2\\x9b"},             // C1 as UTF-8
      {"\xC0\xAF", "\\xc0\\xaf"},             // overlong
      {"\xED\xA0\x80", "\\xed\\xa0\\x80"},    // a surrogate
      {"\xE2\x82", "\\xe2\\x82"},             // cut short
      {"a\\x41", "a\\x41"},                   // shown text stays as it is
      {"\x7f", "\\x7f"},
  };
  for (const auto& [in, out] : cases) {
    SCOPED_TRACE(out);
    EXPECT_EQ(LogText(in), out);
  }
  // A miss is described with the same escaping, so the raw byte in the action does not reach the
  // log. The device d plays no part in this message.
  EXPECT_EQ(DescribeMiss(PressMiss::kActionText, "d", "scan\x9b"),
            "the action \"scan\\x9b\" is missing or not printable UTF-8");
}

// ---- The file ----

struct FileCase {
  const char* name;
  mode_t mode;
  bool link;
  bool fifo;
  std::string message;  // "" when it reads
};

TEST(PressSettingsFile, OnlyAPlainFileThatOnlyItsOwnerMayChange) {
  const std::vector<FileCase> cases = {
      {"a plain file", 0644, false, false, ""},
      {"group may write", 0664, false, false, "must not be writable by group or others"},
      {"others may write", 0646, false, false, "must not be writable"},
      {"a link to a good file", 0644, true, false, "symbolic link"},
      // A FIFO must neither be read nor hang the read.
      {"a FIFO", 0644, false, true, "not a regular file"},
  };
  for (const FileCase& c : cases) {
    SCOPED_TRACE(c.name);
    const ScopedTempDir dir;
    const std::string good = dir.path() + "/good.conf";
    test::WriteFile(good, "device=*|D\n");
    ASSERT_EQ(::chmod(good.c_str(), c.mode), 0);
    std::string path = good;
    if (c.link) {
      path = dir.path() + "/press.conf";
      ASSERT_EQ(::symlink(good.c_str(), path.c_str()), 0);
    } else if (c.fifo) {
      path = dir.path() + "/fifo.conf";
      ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0);
    }
    // The second argument is the user who, besides root, may own the file; the scratch files
    // belong to the user who runs the test.
    const SettingsRead read = ReadSettings(path, ::geteuid());
    if (c.message.empty()) {
      EXPECT_TRUE(read.settings) << read.error.Describe();
    } else {
      EXPECT_FALSE(read.settings);
      EXPECT_NE(read.error.message.find(c.message), std::string::npos) << read.error.Describe();
      EXPECT_EQ(read.error.file, path);
    }
  }
  // Someone else's file, as root sees it: neither the reader's nor root's.
  if (::geteuid() == 0) {
    const ScopedTempDir dir;
    const std::string path = dir.path() + "/press.conf";
    test::WriteFile(path, "device=*|D\n");
    ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
    const SettingsRead read = ReadSettings(path, 1000);
    EXPECT_FALSE(read.settings);
    EXPECT_EQ(read.error.message, "must belong to root");
  }
}

TEST(PressSettingsFile, TheOldNameIsReadWhileTheNewOneIsMissing) {
  const ScopedTempDir root;
  test::MakeFolders(root.path() + "/etc/pushscan");
  // With neither file there the new name is returned, so an error about a missing file names the
  // current path. The old one is chosen only while it exists and the new name is free.
  EXPECT_EQ(SettingsPathToRead(root.path()), root.path() + kSettingsPath);
  test::WriteFile(root.path() + kOldSettingsPath, "device=*|OLD\n");
  EXPECT_EQ(SettingsPathToRead(root.path()), root.path() + kOldSettingsPath);
  test::WriteFile(root.path() + kSettingsPath, "device=*|NEW\n");
  EXPECT_EQ(SettingsPathToRead(root.path()), root.path() + kSettingsPath);
  // A link at the new name is the new file (and the read refuses it), never a way to the old.
  ::unlink((root.path() + kSettingsPath).c_str());
  // The target is not meant to exist, so a check that followed the link would find nothing and
  // fall back to the old file, which is still there.
  ASSERT_EQ(::symlink("/nowhere", (root.path() + kSettingsPath).c_str()), 0);
  EXPECT_EQ(SettingsPathToRead(root.path()), root.path() + kSettingsPath);
}

// ---- The event file ----

// The press's event file, read back by the launcher's own reader.
TEST(PressEventFile, WhatThePressWritesTheLauncherReads) {
  test::ScratchHost scratch;
  // The press is a network one, so the database needs an entry with DeviceName KV-500 and Network
  // set; the reader resolves the event to that entry's driver name.
  scratch.layout.AddDevice("KV-500.plist",
                           test::DeviceFileXML("Driver 500", "<key>DeviceName</key><string>KV-500</string>",
                                               "<key>Network</key><true/>"));
  const Settings s = Parsed("device=net:*|KV-500|network\naction=copy|1|2|3\n");
  const std::optional<Press> press = MatchPress(s, "net:192.0.2.7:x", "copy");
  ASSERT_TRUE(press);
  // The pair is the owner the file is to have. It is the current user here, since the reader
  // refuses an event file that belongs to someone else.
  const EventFileWrite write =
      WriteEventFile(scratch.host, *press, {::geteuid(), ::getegid()});
  ASSERT_TRUE(write.path) << write.error;
  EXPECT_EQ(*write.path, EventFilePath(scratch.layout.events, scratch.host.now));
  std::string driver;
  std::int32_t scan = -1, event = -1, adf = -1;
  const EventOutcome outcome = CheckPushScanEvent(scratch.host, *write.path, nullptr);
  ASSERT_EQ(outcome.kind, EventOutcome::Kind::kAccepted)
      << (outcome.why ? Describe(*outcome.why) : "missing");
  // The action line lists scan, adf and event type, while the outputs here are driver, scan, event
  // and adf: 1|2|3 has to come back as scan 1, adf 2 and event 3, so a swap of the last two would
  // show.
  ASSERT_EQ(GetPushScanInfo(scratch.host, *write.path, &driver, &scan, &event, &adf), noErr);
  EXPECT_EQ(driver, "Driver 500");
  EXPECT_EQ(scan, 1);
  EXPECT_EQ(adf, 2);
  EXPECT_EQ(event, 3);
  const EventSearch search = FindPushScanEvent(scratch.host);
  // The file bears the current second, the first name looked at, and the search ends with the file
  // it accepts, hence one outcome.
  ASSERT_EQ(search.outcomes.size(), 1u);
  EXPECT_EQ(search.outcomes[0].saneDevice, "net:localhost:net:192.0.2.7:x");
}

// Root writes the file for the user: the user's own file, also when another user holds the
// name of the current second (a name made in advance makes no press fail).
TEST(PressEventFile, RootWritesItForTheUserPastAnotherUsersName) {
  if (::geteuid() != 0) GTEST_SKIP() << "gives a file away";
  test::ScratchHost scratch;
  ASSERT_EQ(::chmod(scratch.layout.events.c_str(), 01777), 0);
  const std::vector<std::string> names = PushScanEventCandidates(scratch.host);
  test::WriteFile(names[0], "planted");
  ASSERT_EQ(::chown(names[0].c_str(), 65533, 65533), 0);
  // A writer that followed this link would write to the system's password file; the name has to be
  // passed over like a taken one.
  ASSERT_EQ(::symlink("/etc/passwd", names[1].c_str()), 0);
  PushScanEventData data;
  data.device_name = "KV-200";
  const EventFileWrite write = WriteEventFile(scratch.host, data, {65534, 65534});
  ASSERT_TRUE(write.path) << write.error;
  // names runs from the current second backwards: the first is held by user 65533 and the second
  // by the link, so the file lands two seconds back, still within the time the launcher looks at.
  EXPECT_EQ(*write.path, names[2]);
  ASSERT_EQ(write.skipped.size(), 2u);
  EXPECT_NE(write.skipped[0].find("a file of user"), std::string::npos) << write.skipped[0];
  EXPECT_NE(write.skipped[0].find("(65533)"), std::string::npos) << write.skipped[0];
  EXPECT_NE(write.skipped[1].find("something other than a file"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::lstat(names[2].c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(test::ReadFile(names[0]), "planted");
  // Every name the look-back tries held by others: the write fails and says whose they are.
  test::WriteFile(names[2] + ".x", "");
  // The rename replaces the event file written above with a new one, which then goes to user
  // 65533, so that name is now someone else's too.
  ASSERT_EQ(::rename((names[2] + ".x").c_str(), names[2].c_str()), 0);
  ASSERT_EQ(::chown(names[2].c_str(), 65533, 65533), 0);
  test::WriteFile(names[3], "");
  ASSERT_EQ(::chown(names[3].c_str(), 65533, 65533), 0);
  const EventFileWrite none = WriteEventFile(scratch.host, data, {65534, 65534});
  EXPECT_FALSE(none.path);
  EXPECT_NE(none.error.find("no free name the launcher still looks at"), std::string::npos)
      << none.error;
  // Four names are tried and then the write gives up, though this test put nothing at the fifth
  // and oldest one that a search would still look at.
  EXPECT_EQ(none.skipped.size(), 4u);
}

}  // namespace
}  // namespace psl::press
