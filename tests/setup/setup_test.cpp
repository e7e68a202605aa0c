// pushscan-setup on a scratch root laid out as Debian ships the files it touches, with the
// package installed into it and a host of the tests' own for the service manager and the SANE
// listing: from scratch, again, with other options, undone, and a file changed by hand between.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <string>

#include "platform/bounded_child.h"
#include "setup/files.h"
#include "setup/host.h"
#include "setup/record.h"
#include "setup/setup.h"
#include "setup/sha256.h"
#include "tests/test_support.h"

namespace fs = std::filesystem;
using psl::setup::PathState;

namespace {

// Deadlines passed to RunProgram are steady-clock nanoseconds, so 60 * kSecond added to
// SteadyNanoseconds() is 60000000000 ns, one minute from now.
constexpr std::int64_t kSecond = 1000000000;

// Debian 12's lines of the files the set-up changes, cut to what matters here.
constexpr const char kDll[] =
    "# dll.conf - Configuration file for the SANE dynamic backend loader\n"
    "#\n"
    "# Backends can also be enabled by configuration snippets under dll.d/\n"
    "\n"
    "# The next line enables the network backend; comment it out if you don't need\n"
    "# to use a remote SANE scanner over the network - see sane-net(5) and saned(8) for\n"
    "# details.\n"
    "net\n"
    "abaton\n"
    "genesys\n"
    "#test\n";
// Each host line here is commented out, so a bare "localhost" line found after a run was put there
// by the set-up. The hand-edit test also compares the original kept in the record with these exact
// bytes.
constexpr const char kNet[] =
    "# This is the net backend config file.\n"
    "\n"
    "## net backend options\n"
    "# Timeout for the initial connection to saned. This will prevent the backend\n"
    "# from blocking for several minutes trying to connect to an unresponsive\n"
    "# saned (e.g. because of a firewall). The timeout is in seconds.\n"
    "#connect_timeout = 60\n"
    "\n"
    "## saned hosts\n"
    "# Each line names a host to attach to.\n"
    "#scan-server.somedomain.firm\n"
    "#192.168.0.1\n";
// The sane-port line is live at the start; after a run via scanbd it is expected to stand behind
// the "#pushscan-setup# " marker.
constexpr const char kInetd[] =
    "# /etc/inetd.conf:  see inetd(8) for further informations.\n"
    "#:OTHER: Other services\n"
    "sane-port\tstream\ttcp\tnowait\tsaned:saned\t/usr/sbin/saned saned\n";
constexpr const char kScanbdDll[] = "abaton\ngenesys\n";

// What stands under a folder: path -> kind, mode and bytes (a link's target).
using Snapshot = std::map<std::string, std::string>;

// Keys are paths below the root with their leading slash: for a root "/tmp/t/root" the entry
// "/tmp/t/root/etc" becomes "/etc". That lets a test name an installed path directly, as the
// hand-edit test does.
Snapshot Take(const std::string& root) {
  Snapshot shot;
  std::error_code error;
  // The iterator does not enter folders through symbolic links by default, so a link is recorded
  // as itself and nothing outside the root gets into the snapshot.
  for (auto it = fs::recursive_directory_iterator(root, error);
       !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
    const std::string path = it->path().string().substr(root.size());
    struct stat st {};
    ::lstat(it->path().c_str(), &st);
    // st_mode holds the file type as well as the permission bits, so a chmod shows as a change
    // just as a file turned into a link does. A regular file of mode 0644 is 0100644, written here
    // as "33188". Owner and times are left out of the comparison.
    std::string what = std::to_string(st.st_mode);
    if (S_ISLNK(st.st_mode)) {
      // The target is taken as text and not resolved, so a link to an absolute path that exists
      // only below the scratch root compares like any other.
      what += " -> " + fs::read_symlink(it->path(), error).string();
    } else if (S_ISREG(st.st_mode)) {
      what += " " + psl::test::ReadFile(it->path().string());
    }
    shot[path] = what;
  }
  return shot;
}

// The differences between two snapshots, one path a line, for a failure's message.
std::string Differences(const Snapshot& a, const Snapshot& b) {
  // An empty result means the two snapshots are equal, which is what the tests compare with. The
  // first loop finds what vanished or changed, the second what is only in b.
  std::string out;
  for (const auto& [path, what] : a) {
    auto it = b.find(path);
    if (it == b.end()) out += "gone: " + path + "\n";
    else if (it->second != what) out += "changed: " + path + "\n";
  }
  for (const auto& [path, what] : b) {
    if (!a.count(path)) out += "new: " + path + "\n";
  }
  return out;
}

// The service manager and the SANE listing as the tests lay them out; programs run for real.
class TestHost : public psl::setup::SetupHost {
 public:
  explicit TestHost(std::string root) : root_(std::move(root)) {}
  const std::string& Root() const override { return root_; }
  // Asking for a unit that no test has set up adds it in its default state, so a test lists only
  // the units that start out differently.
  psl::setup::UnitState Unit(const std::string& unit) override { return units[unit]; }
  std::string Systemctl(const std::string& verb, const std::string& unit) override {
    // Calls are logged in order as "verb unit", for the tests that check which services were
    // touched and in what order.
    calls.push_back(verb + " " + unit);
    // The reference stays valid when the Also= branch below adds another unit, because inserting
    // into a std::map does not move its elements.
    psl::setup::UnitState& state = units[unit];
    if (verb == "enable") state.enabled = true;
    if (verb == "disable") state.enabled = false;
    // [Install] Also=: enabling or disabling the unit does the same to the other.
    const auto other = also.find(unit);
    if (other != also.end() && (verb == "enable" || verb == "disable")) {
      // Only the enabled flag carries over. Whether the other unit is active stays as it was, and
      // the log holds just the call that was made.
      units[other->second].enabled = state.enabled;
    }
    if (verb == "start" || verb == "restart") state.active = true;
    if (verb == "stop") state.active = false;
    // An empty string means success, as in Run() below; this host never reports a failing unit.
    return "";
  }
  // Gives the test's list whatever the folder holds, and notes the folder so that a test can look
  // at the configuration the listing was asked to use.
  std::optional<std::vector<psl::setup::SaneScanner>> ListScanners(const std::string& folder,
                                                                   std::string*) override {
    listed_from.push_back(folder);
    return scanners;
  }
  // Only a normal exit with status 0 counts as success. Another status, an end by a signal or
  // running past 60 seconds all come back as "failed".
  std::string Run(const std::vector<std::string>& argv) override {
    psl::ChildSetup setup;
    setup.output = psl::ChildSetup::Output::kStandardOutput;
    setup.input_from_null = true;
    setup.errors_to_null = true;
    const psl::BoundedChildRun run =
        psl::RunProgram(argv, std::nullopt, setup, psl::SteadyNanoseconds() + 60 * kSecond);
    return run.end == psl::BoundedChildRun::End::kExited && run.status == 0 ? "" : "failed";
  }

  // Holds the pretended state of the services for one test. It outlives a single run, so an undo
  // finds the units as the set-up before it left them.
  std::map<std::string, psl::setup::UnitState> units;
  // Maps a unit to the one other unit that is enabled and disabled with it, standing for the Also=
  // line of a unit file.
  std::map<std::string, std::string> also;
  std::vector<psl::setup::SaneScanner> scanners = {
      {"genesys:libusb:001:004", "Canon", "LiDE 220", "flatbed scanner"}};
  std::vector<std::string> calls;
  std::vector<std::string> listed_from;

 private:
  std::string root_;
};

// Leaves errors_to_null unset, unlike TestHost::Run(), which discards the error output of the
// programs it runs.
psl::ChildSetup Quiet() {
  psl::ChildSetup setup;
  setup.output = psl::ChildSetup::Output::kStandardOutput;  // kept, not shown
  setup.input_from_null = true;
  return setup;
}

// The package is installed once for the whole suite, since that is the slow part, and each test
// then works on its own copy. Tests may therefore change anything below root_ without disturbing
// each other, but nothing may write to the folder of installed_.
class SetupTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    installed_ = new psl::test::ScopedTempDir("psl-setup-install");
    // Installing with the prefix "<folder>/usr" makes the folder look like the root of a system
    // with the package in /usr, which is the prefix that Via() passes on.
    const psl::BoundedChildRun run = psl::RunProgram(
        {PSL_CMAKE_COMMAND, "--install", PSL_BUILD_DIR, "--prefix", installed_->path() + "/usr"},
        std::nullopt, Quiet(), psl::SteadyNanoseconds() + 120 * kSecond);
    ASSERT_EQ(run.status, 0) << "cmake --install failed";
  }
  static void TearDownTestSuite() {
    // A static pointer has no destructor to rely on: deleting the ScopedTempDir here is what
    // removes the installed tree from /tmp.
    delete installed_;
    installed_ = nullptr;
  }

  void SetUp() override {
    root_ = tmp_.path() + "/root";
    // Links are copied as links. Following them would put copies of their targets into the root,
    // or fail for targets that exist only on an installed system.
    fs::copy(installed_->path(), root_, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    for (const char* folder : {"/etc/sane.d/dll.d", "/etc/scanbd", "/var/lib", "/usr/bin"}) {
      psl::test::MakeFolders(root_ + folder);
    }
    psl::test::WriteFile(root_ + "/etc/sane.d/dll.conf", kDll);
    psl::test::WriteFile(root_ + "/etc/sane.d/net.conf", kNet);
    // Besides standing in for a backend's own settings, this file is looked for later in
    // /etc/pushscan/sane.d, to see that the service's folder takes over more than dll.conf.
    psl::test::WriteFile(root_ + "/etc/sane.d/genesys.conf", "usb 0x04a9 0x190a\n");
    psl::test::MakeFolders(root_ + "/etc/sane.d/dll.d");
    psl::test::WriteFile(root_ + "/etc/inetd.conf", kInetd);
    psl::test::WriteFile(root_ + "/etc/scanbd/dll.conf", kScanbdDll);
    psl::test::WriteFile(root_ + "/etc/scanbd/scanbd.conf", "global {\n  user = saned\n}\n");
    psl::test::MakeFolders(root_ + "/var/lib");
    // Stands for the installed scan program named by Via(). WriteFile() gives no execute
    // permission, hence the chmod after it.
    psl::test::WriteFile(root_ + "/usr/bin/xsane", "#!/bin/sh\nexit 0\n");
    ::chmod((root_ + "/usr/bin/xsane").c_str(), 0755);
    host_ = std::make_unique<TestHost>(root_);
  }

  // Only the way of watching the buttons differs between tests; program and prefix match what
  // SetUp() lays out below the root.
  psl::setup::Options Via(psl::setup::Via via) {
    psl::setup::Options options;
    options.program = "xsane";
    options.via = via;
    options.prefix = "/usr";
    return options;
  }

  // Plans and acts as the program does; gives the lines printed (or the failure).
  std::string Run(const psl::setup::Options& options, bool undo = false) {
    std::string why;
    // The record is read from the root on every call, so a second run or an undo knows only what
    // the one before left on disk, as separate starts of the program would. A root without a
    // record is not an error: why must stay empty on the first run too.
    psl::setup::Record record = psl::setup::LoadRecord(root_, &why);
    EXPECT_EQ(why, "");
    // An undo is planned from the record alone; the options play no part in choosing its steps.
    const psl::setup::Plan plan =
        undo ? psl::setup::PlanUndo(*host_, record) : psl::setup::PlanSetup(*host_, options, record);
    // Kept before the error return, so that it always belongs to the latest plan and not to an
    // earlier run.
    last_left_alone_ = plan.left_alone;
    if (!plan.error.empty()) {
      // The plan's staging is dropped on both ways out, here and after Act(). Otherwise a refused
      // plan could leave files that a later snapshot would show as a difference.
      psl::setup::DropStaging(plan);
      return "error: " + plan.error;
    }
    char* text = nullptr;
    std::size_t size = 0;
    // The stream allocates its own buffer. text and size are only dependable once the stream is
    // flushed or closed, so the string is built after fclose(), and the buffer is then released
    // with free().
    std::FILE* out = ::open_memstream(&text, &size);
    const std::string failed = psl::setup::Act(*host_, plan, &record, options.Describe(), out);
    std::fclose(out);
    std::string lines(text, size);
    std::free(text);
    psl::setup::DropStaging(plan);
    // A failure is appended to the lines printed before it, so a test looks for "failed" anywhere
    // in the result and still has the steps that led there. A run with nothing to do gives an
    // empty string.
    return failed.empty() ? lines : lines + "failed: " + failed;
  }
  std::string Undo() { return Run({}, true); }

  static psl::test::ScopedTempDir* installed_;
  psl::test::ScopedTempDir tmp_{"psl-setup"};
  std::string root_;
  std::unique_ptr<TestHost> host_;
  std::vector<std::string> last_left_alone_;
};

psl::test::ScopedTempDir* SetupTest::installed_ = nullptr;

TEST_F(SetupTest, FromScratchEveryPieceIsInPlaceAndAgainNothingChanges) {
  const std::string lines = Run(Via(psl::setup::Via::kScanbd));
  ASSERT_EQ(lines.find("failed"), std::string::npos) << lines;
  const std::string press = psl::test::ReadFile(root_ + "/etc/pushscan/press.conf");
  // The newlines on both sides demand a whole line of its own. Bus 001 and device 004 of the
  // listing have become wildcards, since USB hands out new numbers when a scanner is plugged in
  // again.
  EXPECT_NE(press.find("\ndevice=genesys:libusb:*:*|LiDE 220\n"), std::string::npos) << press;
  // The backend is commented out behind the set-up's marker, not deleted, so the line can still be
  // recognised in the file.
  EXPECT_NE(psl::test::ReadFile(root_ + "/etc/sane.d/dll.conf").find("\n#pushscan-setup# genesys\n"),
            std::string::npos);
  EXPECT_NE(psl::test::ReadFile(root_ + "/etc/sane.d/net.conf").find("\nlocalhost\n"),
            std::string::npos);
  EXPECT_NE(psl::test::ReadFile(root_ + "/etc/inetd.conf").find("#pushscan-setup# sane-port"),
            std::string::npos);
  // The target is the path on the installed system, without the scratch root in front, because the
  // link has to work where "/" is the real root.
  EXPECT_EQ(fs::read_symlink(root_ + "/usr/lib/pushscan/Launcher.app/Contents/Resources/Orlavo.app"),
            "/var/lib/pushscan/Orlavo.app");
  // The device file is named after the model, with the blank of "LiDE 220" turned into an
  // underscore.
  EXPECT_TRUE(psl::test::Exists(root_ +
                                "/var/lib/pushscan/Orlavo.app/Contents/PlugIns/Database/LiDE_220.plist"));
  const std::string dropin =
      psl::test::ReadFile(root_ + "/etc/systemd/system/scanbm.socket.d/pushscan-loopback.conf");
  // In systemd an empty ListenStream= clears the addresses inherited from the unit. Without it the
  // two loopback addresses would be added to the original ones and the port would stay open to the
  // network.
  EXPECT_NE(dropin.find("ListenStream=\nListenStream=127.0.0.1:6566\nListenStream=[::1]:6566\n"),
            std::string::npos);
  EXPECT_TRUE(host_->units["scanbd.service"].enabled && host_->units["scanbd.service"].active);
  EXPECT_TRUE(host_->units["scanbm.socket"].enabled);
  // The scanners were listed as scanbd will see them: the system's backends, without net.
  ASSERT_FALSE(host_->listed_from.empty());
  EXPECT_EQ(psl::test::ReadFile(host_->listed_from[0] + "/dll.conf").find("\nnet\n"),
            std::string::npos);

  const Snapshot after = Take(root_);
  // Cleared so that the comparison below sees only the second run's calls.
  host_->calls.clear();
  EXPECT_EQ(Run(Via(psl::setup::Via::kScanbd)), "");
  EXPECT_EQ(Differences(after, Take(root_)), "");
  // Only the stop and start around the listing: scanbd holds the scanners while it runs.
  EXPECT_EQ(host_->calls, (std::vector<std::string>{"stop scanbd.service", "start scanbd.service"}));
}

TEST_F(SetupTest, UndoPutsBackEveryFileByteForByteAndEveryUnit) {
  // Starts enabled and active, unlike the other units, so the undo has to bring a unit back up and
  // not just switch off what the set-up started.
  host_->units["saned.socket"] = {true, true, 0};
  // Both ways run on the same root one after the other, so the second also shows that the first
  // undo left a root the set-up can start from.
  for (const psl::setup::Via via : {psl::setup::Via::kScanbd, psl::setup::Via::kService}) {
    SCOPED_TRACE(via == psl::setup::Via::kScanbd ? "scanbd" : "service");
    const Snapshot before = Take(root_);
    const std::string lines = Run(Via(via));
    ASSERT_EQ(lines.find("failed"), std::string::npos) << lines;
    // Guards the comparison after the undo: if the set-up had changed nothing, that check would
    // pass without proving anything.
    EXPECT_NE(Differences(before, Take(root_)), "");
    EXPECT_FALSE(host_->units["saned.socket"].enabled);
    const std::string undone = Undo();
    EXPECT_EQ(undone.find("failed"), std::string::npos) << undone;
    EXPECT_EQ(Differences(before, Take(root_)), "") << undone;
    EXPECT_TRUE(host_->units["saned.socket"].enabled && host_->units["saned.socket"].active);
    EXPECT_FALSE(host_->units["scanbd.service"].enabled);
    EXPECT_FALSE(host_->units["pushscan-scannerd.service"].enabled);
    EXPECT_EQ(Undo(), "");  // nothing is left to undo
  }
}

// Debian's scanbd.service has Also=scanbm.socket: disabling scanbd disables the socket too, so
// its state is taken before the first unit changes, or --undo would leave it disabled.
TEST_F(SetupTest, UndoPutsBackAUnitThatAnotherUnitsChangeHadChangedFirst) {
  // With this entry the fake disables scanbm.socket as soon as scanbd.service is disabled. A state
  // read only at the socket's own turn would be "disabled", and the undo would have nothing to
  // restore.
  host_->also["scanbd.service"] = "scanbm.socket";
  host_->units["scanbd.service"] = {true, true, 0};
  host_->units["scanbm.socket"] = {true, true, 0};
  const std::string lines = Run(Via(psl::setup::Via::kService));
  ASSERT_EQ(lines.find("failed"), std::string::npos) << lines;
  EXPECT_FALSE(host_->units["scanbm.socket"].enabled);
  const std::string undone = Undo();
  EXPECT_NE(undone.find("enable and start scanbm.socket (as it was)"), std::string::npos) << undone;
  EXPECT_TRUE(host_->units["scanbm.socket"].enabled && host_->units["scanbm.socket"].active);
  EXPECT_TRUE(host_->units["scanbd.service"].enabled && host_->units["scanbd.service"].active);
}

TEST_F(SetupTest, AFileChangedByHandIsLeftAloneAndNamedTheRestGoesBack) {
  const Snapshot before = Take(root_);
  ASSERT_EQ(Run(Via(psl::setup::Via::kScanbd)).find("failed"), std::string::npos);
  const std::string net = root_ + "/etc/sane.d/net.conf";
  // The edit is added to the file as the set-up wrote it, so the text matches neither the original
  // nor the set-up's own version, and writing either back would lose the added line.
  const std::string by_hand = psl::test::ReadFile(net) + "scanner.example\n";
  psl::test::WriteFile(net, by_hand);

  // Run again: the set-up leaves it too.
  Run(Via(psl::setup::Via::kScanbd));
  EXPECT_EQ(last_left_alone_, std::vector<std::string>{"/etc/sane.d/net.conf"});
  EXPECT_EQ(psl::test::ReadFile(net), by_hand);

  Undo();
  EXPECT_EQ(last_left_alone_, std::vector<std::string>{"/etc/sane.d/net.conf"});
  EXPECT_EQ(psl::test::ReadFile(net), by_hand);
  Snapshot now = Take(root_);
  // Starts from the state before the set-up and takes over the current value of just the paths
  // that may differ. Every other path must then match its original state exactly.
  Snapshot expected = before;
  expected["/etc/sane.d/net.conf"] = now["/etc/sane.d/net.conf"];
  // The record keeps that file's original, and nothing else.
  expected["/var/lib/pushscan"] = now["/var/lib/pushscan"];
  expected["/var/lib/pushscan/setup-record"] = now["/var/lib/pushscan/setup-record"];
  EXPECT_EQ(Differences(expected, now), "");
  std::string why;
  const psl::setup::Record left = psl::setup::LoadRecord(root_, &why);
  ASSERT_EQ(left.files.size(), 1u);
  EXPECT_EQ(left.files[0].path, "/etc/sane.d/net.conf");
  // The original must survive the second run: had that run recorded the file afresh, these bytes
  // would hold the set-up's lines and the edit in place of kNet.
  EXPECT_EQ(left.files[0].before.bytes, kNet);
  // One file left alone does not hold up the services: their entries leave the record once they
  // are put back.
  EXPECT_TRUE(left.units.empty());
}

TEST_F(SetupTest, OtherOptionsChangeOnlyWhatDiffers) {
  ASSERT_EQ(Run(Via(psl::setup::Via::kScanbd)).find("failed"), std::string::npos);
  const std::string lines = Run(Via(psl::setup::Via::kService));
  // The whole text is compared, so a step that is missing, added or out of order fails. Files that
  // both ways need alike, such as net.conf, must not show up here, because the first run already
  // put them right.
  EXPECT_EQ(lines,
            "add /etc/pushscan/sane.d (the service's backends: the system's, without net)\n"
            "change /etc/pushscan/press.conf (which scanner is which device, which button which "
            "scan)\n"
            "remove /etc/systemd/system/scanbm.socket.d/pushscan-loopback.conf (not wanted with "
            "these options)\n"
            "remove /etc/dbus-1/system.d/scanbd_dbus_pushscan.conf (not wanted with these "
            "options)\n"
            // The other daemon lets go of the scanners and the port before this one starts.
            "stop and disable scanbd.service (it would hold the same scanners or port)\n"
            "stop and disable scanbm.socket (it would hold the same scanners or port)\n"
            "enable and start pushscan-scannerd.service\n");
  // The service's folder was made from the system's as it stood before the set-up: the backend
  // hidden from programs is still the service's.
  EXPECT_NE(psl::test::ReadFile(root_ + "/etc/pushscan/sane.d/dll.conf").find("\ngenesys\n"),
            std::string::npos);
  EXPECT_TRUE(psl::test::Exists(root_ + "/etc/pushscan/sane.d/genesys.conf"));
}

TEST_F(SetupTest, ScannersGetNamesOfTheirModelAndPatternsThatOutliveAReplug) {
  struct Case {
    const char* name;
    std::vector<psl::setup::SaneScanner> scanners;
    std::vector<std::string> lines;
  };
  // In the last case "ScanJet 5|6/7" becomes "ScanJet 56-7": the bar would be taken for the
  // separator between pattern and name, so it is dropped, and the slash becomes a dash. In the
  // third case both scanners would shorten to genesys:libusb:*:*, so both keep their numbers.
  const Case cases[] = {
      {"one USB scanner: bus and device as wildcards",
       {{"genesys:libusb:001:004", "Canon", "LiDE 220", "flatbed"}},
       {"device=genesys:libusb:*:*|LiDE 220"}},
      {"two of one model: a number for the second, each its own pattern",
       {{"genesys:libusb:001:004", "Canon", "LiDE 220", "flatbed"},
        {"pixma:04A91234_AB12", "Canon", "LiDE 220", "flatbed"}},
       {"device=genesys:libusb:*:*|LiDE 220", "device=pixma:04A91234_AB12|LiDE 220 2"}},
      {"two on one backend keep their whole names: one pattern would take both",
       {{"genesys:libusb:001:004", "Canon", "LiDE 220", "flatbed"},
        {"genesys:libusb:002:009", "Canon", "LiDE 120", "flatbed"}},
       {"device=genesys:libusb:001:004|LiDE 220", "device=genesys:libusb:002:009|LiDE 120"}},
      {"the manager's own net devices are no scanner of the daemon",
       {{"net:localhost:genesys:libusb:001:004", "Canon", "LiDE 220", "flatbed"},
        {"genesys:libusb:001:004", "Canon", "LiDE 220", "flatbed"}},
       {"device=genesys:libusb:*:*|LiDE 220"}},
      {"a model with the settings' separator and a slash",
       {{"hp:/dev/usb/lp0", "HP", "ScanJet 5|6/7", "flatbed"}},
       {"device=hp:/dev/usb/lp0|ScanJet 56-7"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    host_->scanners = c.scanners;
    ASSERT_EQ(Run(Via(psl::setup::Via::kScanbd)).find("failed"), std::string::npos);
    std::vector<std::string> lines;
    std::istringstream press(psl::test::ReadFile(root_ + "/etc/pushscan/press.conf"));
    // Gathers only the device lines and keeps their order, so the comparison also covers which of
    // two equal models gets the bare name.
    for (std::string line; std::getline(press, line);) {
      if (line.rfind("device=", 0) == 0) lines.push_back(line);
    }
    EXPECT_EQ(lines, c.lines);
    // Takes the root back to its first state, so that names and patterns of one case cannot
    // influence the next.
    Undo();
  }
}

TEST_F(SetupTest, NoScannerNoProgramOrAnApplicationOfTheUsersOwnChangesNothing) {
  const Snapshot before = Take(root_);
  host_->scanners.clear();
  // rfind with position 0 matches only at the start, so this checks the beginning of the message
  // and leaves the rest of its wording free.
  EXPECT_EQ(Run(Via(psl::setup::Via::kService)).rfind("error: SANE lists no scanner", 0), 0u);
  host_->scanners = {{"genesys:libusb:001:004", "Canon", "LiDE 220", "flatbed"}};
  psl::setup::Options options = Via(psl::setup::Via::kService);
  // SetUp() puts only xsane into the root's /usr/bin, so this program counts as not installed.
  options.program = "simple-scan";
  EXPECT_EQ(Run(options), "error: simple-scan is not installed (apt-get install simple-scan)");
  EXPECT_EQ(Differences(before, Take(root_)), "");
  // An application of the user's own in the bundle stays.
  const std::string own = root_ + "/usr/lib/pushscan/Launcher.app/Contents/Resources/Orlavo.app";
  // A real folder now stands where the set-up would place its link to
  // /var/lib/pushscan/Orlavo.app.
  psl::test::MakeFolders(own + "/Contents");
  const Snapshot with_own = Take(root_);
  EXPECT_EQ(Run(Via(psl::setup::Via::kService)).rfind("error: /usr/lib/pushscan/Launcher.app/", 0),
            0u);
  EXPECT_EQ(Differences(with_own, Take(root_)), "");
  // The three refusals come before any service is touched: the log has been empty since the test
  // began.
  EXPECT_TRUE(host_->calls.empty());
}

TEST(SetupRecord, WhatIsWrittenIsReadBackAndACutRecordIsRefused) {
  psl::setup::Record record;
  record.options = "--program xsane --via scanbd";
  PathState binary;
  binary.kind = PathState::Kind::kFile;
  // The length is given because the bytes hold a NUL, where a plain C string would end. After it
  // come lines that look like entries of the record itself; a reader that took them for entries
  // would restore the wrong files.
  binary.bytes = std::string("a\0b\nfile /etc/x\nbefore absent\n\xff", 30);
  binary.mode = 0600;
  PathState link;
  link.kind = PathState::Kind::kLink;
  link.bytes = "/usr/lib/pushscan/examples/Orlavo.app";
  // One entry for each kind of earlier state: a file with bytes and mode, a path that did not
  // exist, and a link.
  record.files = {{"/etc/sane.d/dll.conf", binary, "abc"}, {"/etc/new", PathState{}, "def"},
                  {"/usr/lib/x", link, "0123"}};
  record.units = {{"scanbd.service", true, false}};
  record.folders = {"/etc/pushscan"};
  const std::string text = psl::setup::WriteRecord(record);
  std::string why;
  const std::optional<psl::setup::Record> read = psl::setup::ParseRecord(text, &why);
  ASSERT_TRUE(read) << why;
  // Writing the parsed record again must give the same text, which also covers the fields that are
  // not compared one by one below.
  EXPECT_EQ(psl::setup::WriteRecord(*read), text);
  ASSERT_EQ(read->files.size(), 3u);
  EXPECT_TRUE(read->files[0].before == binary);
  EXPECT_TRUE(read->files[2].before == link);
  EXPECT_EQ(read->files[1].before.kind, PathState::Kind::kAbsent);
  EXPECT_EQ(read->units[0].was_enabled, true);

  struct Cut {
    const char* name;
    std::string text;
  };
  // The second case searches for three characters by count, since the NUL would end the pattern
  // early, and keeps four: the text stops right after the first newline inside the stored bytes. A
  // record cut there must be refused, not restored in part.
  const Cut cuts[] = {
      {"another file", "#!/bin/sh\n"},
      {"the bytes cut short", text.substr(0, text.find("a\0b", 0, 3) + 4)},
      {"no newline at the end", text.substr(0, text.size() - 1)},
      {"an unknown line", text + "chmod 777 /etc\n"},
  };
  for (const Cut& cut : cuts) {
    SCOPED_TRACE(cut.name);
    EXPECT_FALSE(psl::setup::ParseRecord(cut.text, &why));
  }
}

TEST(SetupSha256, KnownDigests) {
  // FIPS 180-4's examples, and a length across the padding's block boundary.
  EXPECT_EQ(psl::setup::Fingerprint("/nonexistent-root", "/x"), "absent");
  struct Case {
    std::string in;
    const char* hex;
  };
  // SHA-256 adds a marker byte and an 8-byte length to the message. "abc" fits into one 64-byte
  // block with them; the 56-byte text needs 65 bytes and so a second block; the million bytes fill
  // exactly 15625 blocks, leaving the padding a block of its own.
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const Case& c : cases) EXPECT_EQ(psl::setup::Sha256Hex(c.in), c.hex);
}

}  // namespace
