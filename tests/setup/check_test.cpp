// The set-up's check as a table (pushscan-setup --check and pushscan-press --check both print
// it): the facts of a machine that works, for either daemon and for the root path, and each
// broken state with the point that must fail; and the template's own sample lines, which must
// fail nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "press/settings.h"
#include "setup/check.h"
#include "tests/test_support.h"

namespace {

using psl::setup::CheckFacts;

psl::press::SettingsRead Settings(const std::string& text) {
  return psl::press::ParseSettings(text, "/etc/pushscan/press.conf", true);
}

// A machine set up through scanbd, every point holding.
CheckFacts Working() {
  CheckFacts f;
  f.settings = Settings("scanbd_user=saned\ndevice=genesys:libusb:*:*|LiDE 220\naction=scan|0\n");
  f.scanbd_enabled = true;
  f.port_holders = {"systemd"};
  f.port_starts = "scanbm";
  f.daemon_started_us = 10000000;
  f.config_changed_us = 9000000;
  f.config_newest = "/etc/scanbd/scanbd.conf";
  f.application = "/usr/lib/pushscan/Launcher.app/Contents/Resources/Orlavo.app";
  f.application_exists = true;
  f.program = "/usr/bin/xsane";
  f.program_exists = true;
  f.database_names = {"LiDE 220"};
  f.daemon_scanners = std::vector<std::string>{"genesys:libusb:001:004"};
  f.desktop_scanners = std::vector<std::string>{"net:localhost:genesys:libusb:001:004"};
  f.listener_enabled = true;
  f.desktop_users = {{"alice", true}};
  psl::press::ScanbdConf conf;
  conf.user = "saned";
  f.scanbd_conf = conf;
  f.scanbd_user_uid = 110;
  f.scanbd_bus_owner_uid = 110;
  return f;
}

// The same machine on the root path: scanbd at user = root runs the press program as its action
// script for alice, who is logged in; no listener takes part.
CheckFacts RootPath() {
  CheckFacts f = Working();
  f.settings = Settings("user=alice\ndevice=genesys:libusb:*:*|LiDE 220\naction=scan|0\n");
  f.scanbd_conf->user = "root";
  f.scanbd_conf->scripts = {"/usr/lib/pushscan/pushscan-press"};
  f.scanbd_bus_owner_uid = 0;
  f.press_programs = {"/usr/lib/pushscan/pushscan-press",
                      "/usr/share/pushscan/scanbd/pushscan-scanbd"};
  f.root_bus_policy = "/usr/share/dbus-1/system.d/pushscan-scanbd.conf";
  f.user_exists = true;
  f.user_session = true;
  f.session_description = "logind session 3 (x11)";
  f.listener_enabled = false;
  f.desktop_users = {{"alice", false}};
  return f;
}

std::string Failures(const CheckFacts& facts) {
  std::string out;
  for (const psl::press::CheckPoint& point : psl::setup::JudgeSetup(facts)) {
    if (!point.ok) out += point.what + " | " + point.fix + "\n";
  }
  return out;
}

// A broken state: what breaks a working machine's facts, and a part of the one point that fails.
struct Broken {
  const char* name;
  std::function<void(CheckFacts&)> breaks;
  const char* failure;
};

// Each state broken from `base` fails exactly its point, with what to do.
void ExpectEachFailsItsPoint(const CheckFacts& base, const std::vector<Broken>& cases) {
  for (const Broken& c : cases) {
    SCOPED_TRACE(c.name);
    CheckFacts facts = base;
    c.breaks(facts);
    const std::string failures = Failures(facts);
    EXPECT_NE(failures.find(c.failure), std::string::npos) << failures;
    EXPECT_EQ(std::count(failures.begin(), failures.end(), '\n'), 1) << failures;
    EXPECT_EQ(failures.find(" | \n"), std::string::npos) << "a FAIL without its fix";
  }
}

TEST(SetupCheck, AWorkingMachineHoldsEveryPointForEitherDaemon) {
  EXPECT_EQ(Failures(Working()), "");
  CheckFacts service = Working();
  service.scanbd_enabled = false;
  service.service_enabled = true;
  service.port_holders = {"pushscan-scanne"};
  service.port_starts = "";
  // scanbd's own points are scanbd's: its name on the bus is nobody's business here.
  service.scanbd_bus_owner_uid.reset();
  EXPECT_EQ(Failures(service), "");
  EXPECT_EQ(Failures(RootPath()), "");
  // program_device=direct: programs open the daemon's own name, so the desktop's SANE need not
  // list the scanner through localhost.
  CheckFacts direct = Working();
  direct.settings =
      Settings("program_device=direct\ndevice=genesys:libusb:*:*|LiDE 220\naction=scan|0\n");
  direct.desktop_scanners = std::vector<std::string>{};
  EXPECT_EQ(Failures(direct), "");
}

TEST(SetupCheck, EachBrokenStateFailsItsPoint) {
  const std::vector<Broken> cases = {
      {"plain saned on the SANE port (inetd)",
       [](CheckFacts& f) {
         f.port_holders = {"inetd"};
         f.port_starts = "saned";
       },
       "plain saned answers on the SANE port 6566"},
      {"plain saned's own socket unit",
       [](CheckFacts& f) { f.port_starts = "saned"; },
       "plain saned answers on the SANE port 6566"},
      {"saned standalone", [](CheckFacts& f) { f.port_holders = {"saned"}; },
       "plain saned answers"},
      {"nothing on the port", [](CheckFacts& f) { f.port_holders.clear(); },
       "nothing answers on the SANE port"},
      {"scanbd.conf changed after scanbd started",
       [](CheckFacts& f) { f.config_changed_us = 11000000; },
       "scanbd runs on an older configuration: /etc/scanbd/scanbd.conf changed after it started"},
      {"scanbd not running", [](CheckFacts& f) { f.daemon_started_us = 0; }, "scanbd is not running"},
      {"no scanning program linked into the bundle",
       [](CheckFacts& f) {
         f.application_exists = false;
         f.database_names.clear();
       },
       "no scanning program is linked into the launcher's bundle"},
      {"the wrapped program removed", [](CheckFacts& f) { f.program_exists = false; },
       "the bundle's scanning program /usr/bin/xsane is missing"},
      {"a scanner name the bundle does not know",
       [](CheckFacts& f) { f.database_names = {"KV-200"}; },
       "DeviceName LiDE 220 (line 2) is no device of the bundle's database"},
      {"a scanner no device= line matches",
       [](CheckFacts& f) {
         f.daemon_scanners = std::vector<std::string>{"pixma:04A9"};
         f.desktop_scanners = std::vector<std::string>{"net:localhost:pixma:04A9"};
       },
       "scanner pixma:04A9: no device= line"},
      {"the desktop's SANE does not reach the daemon",
       [](CheckFacts& f) { f.desktop_scanners = std::vector<std::string>{}; },
       "the desktop's SANE does not list net:localhost:genesys:libusb:001:004"},
      {"the direct backend not hidden",
       [](CheckFacts& f) { f.desktop_scanners->push_back("genesys:libusb:001:004"); },
       "lists genesys:libusb:001:004 directly too"},
      {"the listener masked", [](CheckFacts& f) { f.listener_enabled = false; },
       "the listener pushscan-listen is not enabled"},
      {"a desktop user without a listener",
       [](CheckFacts& f) { f.desktop_users.push_back({"bob", false}); },
       "no listener runs for bob"},
      {"scanbd at another user than the settings' scanbd_user",
       [](CheckFacts& f) { f.scanbd_conf->user = "scanner"; },
       "scanbd runs as scanner, but the settings accept presses only from saned"},
      {"scanbd not on the bus", [](CheckFacts& f) { f.scanbd_bus_owner_uid.reset(); },
       "nobody owns de.kmux.scanbd.server on the system bus"},
      {"someone else owns scanbd's name", [](CheckFacts& f) { f.scanbd_bus_owner_uid = 0; },
       "de.kmux.scanbd.server is owned by uid 0, not by saned"},
      {"both daemons enabled", [](CheckFacts& f) { f.service_enabled = true; },
       "both pushscan-scannerd and scanbd are enabled"},
      {"the service chosen but scanbm on its port",
       [](CheckFacts& f) {
         f.scanbd_enabled = false;
         f.service_enabled = true;
       },
       "the SANE port 6566 is held by systemd, not by pushscan-scannerd"},
  };
  ExpectEachFailsItsPoint(Working(), cases);
}

TEST(SetupCheck, TheRootPathsPointsInPlaceOfTheListeners) {
  const std::vector<Broken> cases = {
      {"the stock actions", [](CheckFacts& f) { f.scanbd_conf->scripts = {"test.script"}; },
       "no action of /etc/scanbd/scanbd.conf runs the press program"},
      {"an action that repeats while held",
       [](CheckFacts& f) { f.scanbd_conf->fires_while_held = true; },
       "fires again and again while the button is held"},
      {"no bus policy for root", [](CheckFacts& f) { f.root_bus_policy.clear(); },
       "no bus policy lets root own scanbd's name"},
      {"scanbd not on the bus", [](CheckFacts& f) { f.scanbd_bus_owner_uid.reset(); },
       "nobody owns de.kmux.scanbd.server"},
      {"no user=",
       [](CheckFacts& f) {
         f.settings = Settings("device=genesys:libusb:*:*|LiDE 220\naction=scan|0\n");
       },
       "the settings name no user="},
      {"a user of no such name", [](CheckFacts& f) { f.user_exists = false; },
       "the settings name user alice, who does not exist"},
      {"a program of the settings not root's alone",
       [](CheckFacts& f) { f.root_paths_refusal = "press.conf:4: launcher: /home/alice/L ..."; },
       "press.conf:4: launcher:"},
      {"no session of the user's",
       [](CheckFacts& f) {
         f.user_session = false;
         f.session_description = "found no graphical session of alice";
       },
       "found no graphical session of alice"},
  };
  ExpectEachFailsItsPoint(RootPath(), cases);
}

TEST(SetupCheck, LocalhostIsJudgedByWhatTheDesktopListsAndTemplateSamplesFailNothing) {
  // The settings' template as the package ships it, with the set-up's line added: its sample
  // device= lines (KV-200, KV-500) match no scanner here, and that is no failure.
  CheckFacts facts = Working();
  const std::string tmpl = psl::test::ReadFile(PSL_SOURCE_DIR "/press/press.conf");
  facts.settings = Settings("device=genesys:libusb:*:*|LiDE 220\n" + tmpl);
  ASSERT_TRUE(facts.settings.settings) << facts.settings.error.Describe();
  EXPECT_EQ(Failures(facts), "");
  // The template alone too, on either daemon, with a scanner none of its samples names: the
  // scanner's own point fails (no line maps it), never a sample line for matching nothing.
  for (const bool service : {false, true}) {
    SCOPED_TRACE(service ? "the service" : "scanbd");
    CheckFacts alone = Working();
    alone.settings = Settings(tmpl);
    alone.daemon_scanners = std::vector<std::string>{"pixma:04A91234_5678"};
    alone.desktop_scanners = std::vector<std::string>{"net:localhost:pixma:04A91234_5678"};
    ASSERT_TRUE(alone.settings.settings) << alone.settings.error.Describe();
    if (service) {
      alone.scanbd_enabled = false;
      alone.service_enabled = true;
      alone.port_holders = {"pushscan-scanne"};
    }
    const std::string failures = Failures(alone);
    EXPECT_EQ(failures, "scanner pixma:04A91234_5678: no device= line of the settings matches "
                        "it | pushscan-setup --program PROGRAM [--via service|scanbd]\n");
  }
}

}  // namespace
