// The root path's looks at the system: which paths root may trust, what scanbd.conf says, and
// the wiring check's points for the recommended set-up and for the root path, on scratch files.
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "press/root/root_path.h"
#include "tests/test_support.h"

namespace psl::press {
namespace {

using test::ScopedTempDir;
using test::WriteFile;

TEST(PressScanbdConf, UserScriptsAndRepeatingActions) {
  const ScanbdConf stock = ParseScanbdConf(
      "global {\n"
      "        debug   = true\n"
      "        user    = saned   # the default\n"
      "        timeout = 100 \n"
      "        action copy {\n"
      "                filter = \"^copy$\"\n"
      "                string-trigger {\n"
      "                        from-value  = \"\"\n"
      "                        to-value    = \"^copy.*\"\n"
      "                }\n"
      "                script = \"test.script\"\n"
      "        }\n"
      "}\n"
      "# user = root\n"
      "device x {\n"
      "        action scan {\n"
      "                script = \"/usr/lib/pushscan/pushscan-press\"\n"
      "        }\n"
      "}\n");
  EXPECT_EQ(stock.user, "saned");
  EXPECT_EQ(stock.timeout_ms, 100);
  EXPECT_EQ(stock.scripts,
            (std::vector<std::string>{"test.script", "/usr/lib/pushscan/pushscan-press"}));
  EXPECT_TRUE(stock.fires_while_held);

  const ScanbdConf root = ParseScanbdConf(
      "global {\n  user = \"root\"\n  from-value = \"^$\"\n  saned_env = { \"user=x\" }\n}\n");
  EXPECT_EQ(root.user, "root");
  EXPECT_FALSE(root.fires_while_held);
  // Without a user or timeout line, scanbd's own defaults; a timeout that is no number is none.
  EXPECT_EQ(ParseScanbdConf("global {\n}\n").user, "saned");
  EXPECT_EQ(ParseScanbdConf("global {\n}\n").timeout_ms, 500);
  EXPECT_EQ(ParseScanbdConf("global {\n timeout = fast\n}\n").timeout_ms, 500);
  // The poll interval of a device section is not the global one.
  EXPECT_EQ(ParseScanbdConf("global {\n device x {\n  timeout = 50\n }\n}\n").timeout_ms, 500);
}

TEST(PressTrustedPath, OnlyWhatRootAloneCanChange) {
  if (::geteuid() != 0) GTEST_SKIP() << "gives files to another user";
  const ScopedTempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const std::string program = dir.path() + "/program";
  WriteFile(program, "#!/bin/sh\n");
  ASSERT_EQ(::chmod(program.c_str(), 0755), 0);
  const std::string others = dir.path() + "/others";
  ASSERT_EQ(::mkdir(others.c_str(), 0755), 0);
  WriteFile(others + "/program", "");
  ASSERT_EQ(::chown(others.c_str(), 65534, 65534), 0);
  const std::string writable = dir.path() + "/writable";
  WriteFile(writable, "");
  ASSERT_EQ(::chmod(writable.c_str(), 0757), 0);
  const std::string hers = dir.path() + "/hers";
  WriteFile(hers, "");
  ASSERT_EQ(::chown(hers.c_str(), 65534, 65534), 0);
  const std::string link = dir.path() + "/link";
  ASSERT_EQ(::symlink(program.c_str(), link.c_str()), 0);
  const std::string sticky = dir.path() + "/sticky";
  ASSERT_EQ(::mkdir(sticky.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(sticky.c_str(), 01777), 0);
  WriteFile(sticky + "/program", "");

  struct Case {
    const char* name;
    std::string path;
    bool folder;
    std::string says;  // "" when trusted
  };
  const std::vector<Case> cases = {
      {"root's program", program, false, ""},
      {"root's folder", dir.path(), true, ""},
      {"root's program in a sticky folder of root's", sticky + "/program", false, ""},
      {"root's program in her folder", others + "/program", false, "above"},
      {"her program", hers, false, "must belong to root"},
      {"writable by others", writable, false, "must belong to root and be writable by root only"},
      {"a link", link, false, "holds a link"},
      {"a .. part", dir.path() + "/others/../program", false, "not an absolute path"},
      {"a . part", dir.path() + "/./program", false, "holds a link or a . or .. part"},
      {"a folder where a program should be", dir.path(), false, "is no regular file"},
      {"a program where a folder should be", program, true, "is no folder"},
      {"missing", dir.path() + "/missing", false, "does not exist"},
      {"relative", "program", false, "not an absolute path"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string why = TrustRefusal(c.path, c.folder);
    if (c.says.empty()) {
      EXPECT_EQ(why, "");
    } else {
      EXPECT_NE(why.find(c.says), std::string::npos) << why;
    }
  }
  // In settings: the launcher always, the others where the file names them, with the line.
  Settings settings;
  settings.launcher = program;
  settings.session_tool = hers;
  EXPECT_FALSE(CheckRootPaths(settings, "F"));  // session_tool not named by the file
  settings.lines["session_tool"] = 7;
  const std::optional<SettingsError> error = CheckRootPaths(settings, "F");
  ASSERT_TRUE(error);
  EXPECT_EQ(error->line, 7);
  EXPECT_EQ(error->Describe().rfind("F:7: session_tool: " + hers, 0), 0u) << error->Describe();
  settings.lines.clear();
  settings.launcher = link;
  ASSERT_TRUE(CheckRootPaths(settings, "F"));
}

TEST(PressListensOnPort, FromTheKernelsTables) {
  const ScopedTempDir dir;
  const std::string heading =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid\n";
  WriteFile(dir.path() + "/tcp", heading +
                                     "   0: 0100007F:19A6 00000000:0000 01 00000000:00000000\n"
                                     "   1: 0100007F:0277 00000000:0000 0A 00000000:00000000\n");
  WriteFile(dir.path() + "/tcp6", heading);
  // 6566 only connected, not listened on; 631 listened on.
  EXPECT_FALSE(ListensOnPort(dir.path(), 6566));
  EXPECT_TRUE(ListensOnPort(dir.path(), 631));
  WriteFile(dir.path() + "/tcp6",
            heading + "   0: 00000000000000000000000001000000:19A6 "
                      "00000000000000000000000000000000:0000 0A 00000000:00000000\n");
  EXPECT_TRUE(ListensOnPort(dir.path(), 6566));
}

// The wiring check on a machine laid out in a scratch folder: all in place, then one thing
// broken per row, each named by one failing point.
class PressWiringCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    places_.scanbd_conf = Path("scanbd.conf");
    places_.sane_dll_conf = Path("dll.conf");
    places_.sane_net_conf = Path("net.conf");
    places_.proc_net = dir_.path();
    places_.listener_units = {Path("pushscan-listen.service")};
    places_.listener_wants = {Path("wants")};
    places_.listener_autostart = {Path("pushscan-listen.desktop")};
    places_.root_bus_policy = {Path("policy.conf")};
    places_.listed_devices = std::vector<std::string>{"genesys:libusb:001:004"};
    places_.bus_name_owner_uid = 65534;  // nobody, the settings' scanbd_user below
    places_.press_programs = {"/usr/lib/pushscan/pushscan-press"};
    WriteFile(places_.scanbd_conf, "global {\n  user = nobody\n}\n");
    WriteFile(places_.sane_dll_conf, "# backends\nnet\n");
    WriteFile(places_.sane_net_conf, "  localhost\n");
    WriteFile(dir_.path() + "/tcp",
              "sl local rem st\n   0: 00000000:19A6 00000000:0000 0A 00000000:00000000\n");
    WriteFile(Path("pushscan-listen.service"), "");
    WriteFile(Path("wants"), "");
    WriteFile(Path("policy.conf"), "");
  }
  std::string Path(const std::string& name) const { return dir_.path() + "/" + name; }
  SettingsRead Read(const std::string& text) const {
    SettingsRead read = ParseSettings(text, "press.conf", true);
    EXPECT_TRUE(read.settings) << read.error.Describe();
    return read;
  }
  // The points that fail, by what they say.
  std::vector<std::string> Failing(const WiringReport& report) const {
    std::vector<std::string> failing;
    for (const CheckPoint& point : report.points) {
      if (!point.ok) {
        EXPECT_FALSE(point.fix.empty()) << point.what;
        failing.push_back(point.what);
      }
    }
    return failing;
  }

  ScopedTempDir dir_;
  CheckPlaces places_;
};

TEST_F(PressWiringCheckTest, TheListenerSetUpPointByPoint) {
  const std::string settings = "scanbd_user=nobody\ndevice=genesys:libusb:*|KV-200\naction=scan|0\n";
  struct Row {
    const char* name;
    std::function<void(CheckPlaces*)> breaks;
    std::string settings;
    std::string says;  // "" when all is in place
    std::size_t fails = 1;
  };
  const std::vector<Row> rows = {
      {"all in place", [](CheckPlaces*) {}, settings, ""},
      {"the autostart entry in place of the unit",
       [&](CheckPlaces* p) {
         p->listener_units = {Path("missing")};
         WriteFile(Path("pushscan-listen.desktop"), "");
       },
       settings, ""},
      // The settings' scanbd_user left at Debian's saned while scanbd runs as another: the
      // listener would take no press, and both points say so.
      {"scanbd at another user than the settings' default",
       [](CheckPlaces*) {}, "device=genesys:libusb:*|KV-200\n",
       "scanbd runs as nobody, but the settings accept presses only from saned", 2},
      {"the listener not enabled", [&](CheckPlaces* p) { p->listener_wants = {Path("missing")}; },
       settings, "the listener is not enabled for graphical sessions"},
      {"no listener",
       [&](CheckPlaces* p) {
         p->listener_units = {Path("missing")};
         p->listener_autostart = {Path("missing")};
       },
       settings,
       "the listener pushscan-listen is not installed"},
      {"a device SANE does not list",
       [](CheckPlaces* p) { p->listed_devices = std::vector<std::string>{"epson2:net:1"}; },
       settings, "device=genesys:libusb:* matches none of the 1 devices SANE lists"},
      {"no net backend", [&](CheckPlaces* p) { WriteFile(p->sane_dll_conf, "#net\n"); }, settings,
       "net is not enabled in"},
      {"nothing on the SANE port", [&](CheckPlaces*) { WriteFile(Path("tcp"), "h\n"); }, settings,
       "nothing listens on the SANE port 6566"},
      {"scanbd not on the bus", [](CheckPlaces* p) { p->bus_name_owner_uid.reset(); }, settings,
       "nobody owns de.kmux.scanbd.server"},
      {"someone else owns scanbd's name", [](CheckPlaces* p) { p->bus_name_owner_uid = 0; },
       settings, "is owned by uid 0, not by nobody"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    SetUp();
    row.breaks(&places_);
    const WiringReport report = WiringCheck(Read(row.settings), places_);
    EXPECT_FALSE(report.root_path);
    const std::vector<std::string> failing = Failing(report);
    if (row.says.empty()) {
      EXPECT_TRUE(failing.empty()) << ::testing::PrintToString(failing);
    } else {
      ASSERT_EQ(failing.size(), row.fails) << ::testing::PrintToString(failing);
      EXPECT_NE(failing[0].find(row.says), std::string::npos) << failing[0];
    }
    // The recommended set-up never asks for user = root.
    for (const CheckPoint& point : report.points) {
      EXPECT_EQ(point.fix.find("user = root"), std::string::npos) << point.fix;
    }
  }
}

TEST_F(PressWiringCheckTest, TheRootPathPointByPoint) {
  const std::string runs = "global {\n  user = root\n  action scan {\n    script = "
                           "\"/usr/lib/pushscan/pushscan-press\"\n  }\n}\n";
  const std::string settings = "user=root\ndevice=genesys:libusb:*|KV-200\naction=scan|0\n";
  struct Row {
    const char* name;
    std::string scanbd_conf;
    std::string settings;
    bool policy;
    std::string says;
  };
  const std::vector<Row> rows = {
      {"the stock actions", "global {\n  user = root\n  script = \"test.script\"\n}\n", settings,
       true, "no action of"},
      {"an action that repeats while held",
       runs + "action copy {\n from-value = \"\"\n}\n", settings, true,
       "fires again and again while the button is held"},
      {"no bus policy for root", runs, settings, false, "no bus policy lets root own"},
      {"no user", runs, "device=genesys:libusb:*|KV-200\n", true, "the settings name no user="},
      {"a user of no such name", runs, "user=nobody-here\ndevice=genesys:libusb:*|KV-200\n", true,
       "the settings name user nobody-here, who does not exist"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    SetUp();
    WriteFile(places_.scanbd_conf, row.scanbd_conf);
    if (!row.policy) ::unlink(Path("policy.conf").c_str());
    const WiringReport report = WiringCheck(Read(row.settings), places_);
    EXPECT_TRUE(report.root_path);
    const std::vector<std::string> failing = Failing(report);
    bool said = false;
    for (const std::string& what : failing) said = said || what.find(row.says) != std::string::npos;
    EXPECT_TRUE(said) << ::testing::PrintToString(failing);
  }
  // Settings that cannot be read are one failing point, and the rest is still looked at.
  const WiringReport broken =
      WiringCheck(ParseSettings("usr=x\n", "press.conf", true), places_);
  ASSERT_FALSE(broken.points.empty());
  EXPECT_FALSE(broken.points[0].ok);
  EXPECT_NE(broken.points[0].what.find("press.conf:1: unknown setting usr"), std::string::npos);
  EXPECT_GT(broken.points.size(), 3u);
}

}  // namespace
}  // namespace psl::press
