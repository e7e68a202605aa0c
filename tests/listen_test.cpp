// The listener's rules: who may send a press, what a trigger carries, a held button, scanbd's
// poll interval; and the bus side for real, on a private bus of the test's own with the test's
// own stand-in for scanbd, the listener driven in this process with a press source that records.
#ifdef PSL_TEST_LISTEN

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "listen/listener.h"
#include "listen/press_gate.h"
#include "platform/posix_host.h"
#include "press/settings.h"
#include "pushscan/push_scan_event.h"
#include "tests/test_support.h"

namespace psl::listen {
namespace {

using test::ReadFile;
using test::RunProgram;
using test::ScopedTempDir;
using test::WriteFile;

TEST(SenderGate, TakesOnlyBroadcastsOfTheOwnerOfScanbdsUid) {
  struct Case {
    const char* name;
    const char* owner;       // "" for none
    std::optional<uid_t> owner_uid;
    const char* sender;
    const char* destination;
    SenderGate::Verdict want;
  };
  constexpr uid_t kSaned = 112;
  const Case cases[] = {
      {"scanbd's broadcast", ":1.7", kSaned, ":1.7", "", SenderGate::Verdict::kAccepted},
      {"scanbd sent it straight to us", ":1.7", kSaned, ":1.7", ":1.9",
       SenderGate::Verdict::kSentStraight},
      {"another user sent it straight to us", ":1.7", kSaned, ":1.8", ":1.9",
       SenderGate::Verdict::kSentStraight},
      {"a broadcast of another connection", ":1.7", kSaned, ":1.8", "",
       SenderGate::Verdict::kNotOwner},
      {"the name has no owner", "", std::nullopt, ":1.7", "", SenderGate::Verdict::kNoOwner},
      {"the owner runs as root", ":1.7", 0, ":1.7", "", SenderGate::Verdict::kWrongUser},
      {"the owner's uid is not known", ":1.7", std::nullopt, ":1.7", "",
       SenderGate::Verdict::kUidUnknown},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SenderGate gate(kSaned);
    gate.OwnerChanged(c.owner);
    gate.OwnerUid(c.owner, c.owner_uid);
    EXPECT_EQ(gate.Check(c.sender, c.destination), c.want);
  }
}

TEST(SenderGate, ANewOwnerIsUnknownUntilAskedAndALateAnswerAboutTheOldOneIsIgnored) {
  SenderGate gate(112);
  gate.OwnerChanged(":1.7");
  gate.OwnerUid(":1.7", 112);
  ASSERT_EQ(gate.Check(":1.7", ""), SenderGate::Verdict::kAccepted);
  // scanbd restarted: the old owner's uid must not carry over to the new connection.
  gate.OwnerChanged(":1.20");
  EXPECT_EQ(gate.Check(":1.20", ""), SenderGate::Verdict::kUidUnknown);
  EXPECT_EQ(gate.Check(":1.7", ""), SenderGate::Verdict::kNotOwner);
  gate.OwnerUid(":1.7", 112);
  EXPECT_EQ(gate.Check(":1.20", ""), SenderGate::Verdict::kUidUnknown);
  gate.OwnerUid(":1.20", 112);
  EXPECT_EQ(gate.Check(":1.20", ""), SenderGate::Verdict::kAccepted);
}

TEST(SenderGate, ChecksTheServicesPressAsScanbdsAndNamesTheService) {
  struct Case {
    const char* name;
    const char* sender;
    const char* destination;
    SenderGate::Verdict want;
    const char* logged;  // a part of the log line
  };
  constexpr uid_t kSaned = 112;
  const Case cases[] = {
      {"the service's broadcast", ":1.4", "", SenderGate::Verdict::kAccepted, "accepted"},
      {"sent straight to us", ":1.4", ":1.9", SenderGate::Verdict::kSentStraight,
       "dropped a Pressed that :1.4 sent straight to this listener"},
      {"a broadcast of scanbd's owner", ":1.7", "", SenderGate::Verdict::kNotOwner,
       "dropped a Pressed from :1.7, which does not own org.pushscan.Scanners (:1.4 does)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SenderGate gate(kSaned, kScannerd);
    gate.OwnerChanged(":1.4");
    gate.OwnerUid(":1.4", kSaned);
    EXPECT_EQ(gate.Check(c.sender, c.destination), c.want);
    EXPECT_NE(gate.Describe(c.want, c.sender).find(c.logged), std::string::npos)
        << gate.Describe(c.want, c.sender);
  }
  SenderGate root_owned(kSaned, kScannerd);
  root_owned.OwnerChanged(":1.4");
  root_owned.OwnerUid(":1.4", 0);
  EXPECT_EQ(root_owned.Check(":1.4", ""), SenderGate::Verdict::kWrongUser);
  EXPECT_EQ(root_owned.Describe(SenderGate::Verdict::kWrongUser, ":1.4"),
            "dropped a Pressed from :1.4, which runs as uid 0, not as pushscan-scannerd's user "
            "(uid 112)");
}

TEST(TriggerFields, TakesDeviceAndActionFromScanbdsList) {
  struct Case {
    const char* name;
    std::vector<std::string> entries;
    bool found;
    const char* device;
    const char* action;
  };
  const Case cases[] = {
      {"scanbd's own order",
       {"SCANBD_FUNCTION=0", "PATH=/bin", "SCANBD_DEVICE=pslbtn:libusb:001:004",
        "SCANBD_ACTION=scan"},
       true, "pslbtn:libusb:001:004", "scan"},
      {"a value holding =", {"SCANBD_DEVICE=net:a=b", "SCANBD_ACTION=copy"}, true, "net:a=b",
       "copy"},
      {"no action (scan_begin)", {"SCANBD_DEVICE=pslbtn:libusb:001:004"}, false, "", ""},
      {"empty device", {"SCANBD_DEVICE=", "SCANBD_ACTION=scan"}, false, "", ""},
      {"a name that only begins alike", {"SCANBD_DEVICEX=a", "SCANBD_ACTION=scan"}, false, "",
       ""},
      {"nothing", {}, false, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<TriggerFields> fields = ReadTriggerFields(c.entries);
    ASSERT_EQ(fields.has_value(), c.found);
    if (!fields) continue;
    EXPECT_EQ(fields->device, c.device);
    EXPECT_EQ(fields->action, c.action);
  }
}

TEST(HeldPressFilter, ARepeatWithinTheWindowOfThePreviousIsTheSamePress) {
  constexpr std::int64_t kMs = 1000000;
  HeldPressFilter held(HeldWindowNs(500));
  EXPECT_EQ(HeldWindowNs(500), 2500 * kMs);
  EXPECT_TRUE(held.IsNewPress("a", "copy", 0));
  // scanbd repeats a held string action every 2.001 s at 500 ms, later still after a script:
  // each repeat extends the press.
  EXPECT_FALSE(held.IsNewPress("a", "copy", 2001 * kMs));
  EXPECT_FALSE(held.IsNewPress("a", "copy", 4002 * kMs));
  EXPECT_FALSE(held.IsNewPress("a", "copy", 6400 * kMs));
  // Another action or another scanner at the same time is a press of its own.
  EXPECT_TRUE(held.IsNewPress("a", "email", 6400 * kMs));
  EXPECT_TRUE(held.IsNewPress("b", "copy", 6400 * kMs));
  // Released and pressed again after the window: a new press.
  EXPECT_TRUE(held.IsNewPress("a", "copy", 8900 * kMs));
  // scanbd restarted: its first trigger is a press, however soon.
  held.Forget();
  EXPECT_TRUE(held.IsNewPress("a", "copy", 9000 * kMs));
  // Only the keys of the last window are kept, however many came.
  for (int i = 0; i < 1000; ++i) held.IsNewPress("dev" + std::to_string(i), "scan", 20000 * kMs);
  EXPECT_EQ(held.kept(), HeldPressFilter::kMaxKept);
  EXPECT_FALSE(held.IsNewPress("dev999", "scan", 20001 * kMs));
  EXPECT_TRUE(held.IsNewPress("x", "scan", 30000 * kMs));
  EXPECT_EQ(held.kept(), 1u);
}

TEST(Shown, CutsWhatABusSenderMaySendAtScanbdsOwnLength) {
  EXPECT_EQ(Shown("scan"), "scan");
  EXPECT_EQ(Shown(std::string(300, 'x')), std::string(254, 'x') + "...");
  // Cut first, then shown: a cut never splits an escape.
  EXPECT_EQ(Shown(std::string(253, 'x') + "\n"), std::string(253, 'x') + "\\x0a");
}

// ---- the bus side, on a private bus ----

// A private dbus-daemon of the system type at a socket of the test's scratch folder, open to
// every user (so that a sender of another uid may own scanbd's name), and restartable at the
// same address.
class PrivateBus {
 public:
  explicit PrivateBus(const std::string& folder)
      : config_(folder + "/bus.conf"), socket_(folder + "/bus.socket") {
    WriteFile(config_,
              "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration "
              "1.0//EN\" \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
              "<busconfig><type>system</type><listen>unix:path=" +
                  socket_ +
                  "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                  "<allow user=\"*\"/><allow own=\"*\"/><allow send_destination=\"*\"/>"
                  "<allow send_type=\"signal\"/><allow receive_sender=\"*\"/></policy>"
                  "</busconfig>\n");
    ::chmod(folder.c_str(), 0755);
  }
  ~PrivateBus() { Stop(); }
  bool Start() {
    ::unlink(socket_.c_str());
    pid_ = test::StartProgram({"/usr/bin/dbus-daemon", "--config-file=" + config_, "--nofork",
                               "--nopidfile"},
                              {});
    return test::WaitUntil([&] { return ::access(socket_.c_str(), F_OK) == 0; }, 5000) &&
           ::chmod(socket_.c_str(), 0777) == 0;
  }
  void Stop() {
    if (pid_ > 0) test::EndChild(pid_);
    pid_ = -1;
  }
  std::string address() const { return "unix:path=" + socket_; }

 private:
  std::string config_, socket_;
  pid_t pid_ = -1;
};

class ListenerOnABus : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(bus_.Start());
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", bus_.address().c_str(), 1);
    // What main does: the loop's child sources need SIGCHLD blocked.
    sigset_t child;
    sigemptyset(&child);
    sigaddset(&child, SIGCHLD);
    ::sigprocmask(SIG_BLOCK, &child, &old_mask_);
    ASSERT_GE(sd_event_new(&event_), 0);
    ListenerOptions options;
    options.scanbd_uid = 0;
    options.scannerd_uid = 0;
    options.uid = ::getuid();
    options.hold_window_ns = HeldWindowNs(500);
    options.seats_folder = tmp_.path() + "/no-seats";  // no logind: it acts
    options.owner = {static_cast<unsigned>(::geteuid()), static_cast<unsigned>(::getegid())};
    options.log = [this](const std::string& line) { log_.push_back(line); };
    test::MakeFolders(events_);
    WriteFile(launcher_, "#!/bin/sh\necho started >>" + starts_ + "\n");
    ::chmod(launcher_.c_str(), 0755);
    const press::SettingsRead read = press::ParseSettings(
        "scanbd_user=root\nlauncher=" + launcher_ +
            "\ndevice=pslbtn:*|KV-200\ndevice=dev-*|KV-500\naction=scan|0\naction=copy|1\n",
        "press.conf", true);
    ASSERT_TRUE(read.settings) << read.error.Describe();
    settings_ = *read.settings;
    PosixHostConfig config;
    config.event_folder = events_;
    host_ = std::make_unique<PosixHost>(config);
    listener_ = std::make_unique<Listener>(event_, settings_, *host_, options);
    listener_->Start();
    ASSERT_TRUE(RunUntil([&] { return Logged("listening on the system bus"); }, 5000))
        << Log();
  }
  void TearDown() override {
    listener_.reset();
    sd_event_unref(event_);
    ::sigprocmask(SIG_SETMASK, &old_mask_, nullptr);
    ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  }

  // Turns the listener's loop until the predicate holds, at most timeout_ms.
  bool RunUntil(const std::function<bool()>& predicate, long timeout_ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!predicate()) {
      if (std::chrono::steady_clock::now() >= end) return false;
      sd_event_run(event_, 20000);
    }
    return true;
  }
  // Runs the stand-in for scanbd (as `as_user`, a uid, when given) while the loop turns.
  void Send(const std::vector<std::string>& args, const std::string& as_user = "") {
    std::vector<std::string> argv;
    if (!as_user.empty()) {
      argv = {"/usr/bin/setpriv", "--reuid=" + as_user, "--regid=" + as_user, "--clear-groups"};
    }
    argv.push_back(PSL_TRIGGER_SENDER);
    argv.insert(argv.end(), args.begin(), args.end());
    const pid_t sender = test::StartProgram(argv, {"DBUS_SYSTEM_BUS_ADDRESS=" + bus_.address()});
    int status = -1;
    RunUntil([&] { return ::waitpid(sender, &status, WNOHANG) == sender; }, 10000);
    EXPECT_EQ(status, 0) << Log();
  }
  // Lets what is under way arrive: the loop turns for `ms`.
  void Settle(long ms) { RunUntil([] { return false; }, ms); }
  int Starts() const {
    const std::string text = ReadFile(starts_);
    return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
  }
  bool Logged(const std::string& part) const {
    for (const std::string& line : log_) {
      if (line.find(part) != std::string::npos) return true;
    }
    return false;
  }
  std::string Log() const {
    std::string all;
    for (const std::string& line : log_) all += line + "\n";
    return all;
  }
  // The listener's own connection's name, as its log of a straight send needs it.
  std::string ListenerName() {
    // The listener is the only other client: ask the bus who is on it.
    const test::RunResult r = RunProgram(
        {"/usr/bin/busctl", "--address=" + bus_.address(), "list", "--no-legend", "--unique"},
        {}, 5000, tmp_.path() + "/names");
    (void)r;
    return ReadFile(tmp_.path() + "/names");
  }
  // The event files the listener's presses wrote; none when the folder cannot be read.
  std::optional<std::vector<std::string>> EventFiles() const {
    const std::optional<std::vector<std::string>> names = host_->scandir(events_);
    if (!names) return std::nullopt;
    std::vector<std::string> files;
    for (const std::string& name : *names) {
      if (name.rfind("KOLT.", 0) == 0) files.push_back(name);
    }
    return files;
  }
  // Every unique name the bus lists, the listener's own among them, as an attacker who guesses
  // would send to.
  std::vector<std::string> UniqueNames() {
    const std::string names = ListenerName();
    std::vector<std::string> unique;
    for (std::size_t at = 0; (at = names.find(":1.", at)) != std::string::npos;) {
      const std::size_t end = names.find_first_of(" \n", at);
      unique.push_back(names.substr(at, end - at));
      at = end;
    }
    return unique;
  }
  // A forged trigger: the stand-in's arguments, its uid ("" for root's) and what the log says.
  struct Forgery {
    const char* name;
    std::vector<std::string> args;
    const char* as_user;
    const char* logged;
  };
  // Sends each forgery while a stand-in run with `owner_flags` holds the name for the whole
  // test: none starts anything or counts as a press, and the log says why.
  void ExpectForgeriesDropped(const std::vector<std::string>& owner_flags,
                              const std::vector<Forgery>& forgeries) {
    std::vector<std::string> argv = {PSL_TRIGGER_SENDER};
    argv.insert(argv.end(), owner_flags.begin(), owner_flags.end());
    argv.insert(argv.end(), {"--own", "--count", "0", "--hold-ms", "20000"});
    const pid_t owner = test::StartProgram(argv, {"DBUS_SYSTEM_BUS_ADDRESS=" + bus_.address()});
    Settle(300);
    for (const Forgery& f : forgeries) {
      SCOPED_TRACE(f.name);
      log_.clear();
      Send(f.args, f.as_user);
      Settle(300);
      EXPECT_EQ(Starts(), 0) << Log();
      EXPECT_TRUE(Logged(f.logged)) << Log();
      EXPECT_FALSE(Logged("press: ")) << Log();
    }
    test::EndChild(owner);
  }

  ScopedTempDir tmp_{"psl-listen"};
  PrivateBus bus_{tmp_.path()};
  std::string starts_ = tmp_.path() + "/starts";
  std::string launcher_ = tmp_.path() + "/launcher";
  std::string events_ = tmp_.path() + "/events";
  press::Settings settings_;
  std::unique_ptr<PosixHost> host_;
  sd_event* event_ = nullptr;
  std::unique_ptr<Listener> listener_;
  std::vector<std::string> log_;
  sigset_t old_mask_{};
};

TEST_F(ListenerOnABus, ScanbdsPressStartsTheLauncherOnce) {
  Send({"--own", "--hold-ms", "300"});
  ASSERT_TRUE(RunUntil([&] { return Starts() == 1; }, 5000)) << Log();
  EXPECT_TRUE(Logged("press: scan on pslbtn:libusb:001:004 -> KV-200 (scan type 0), " +
                     events_ + "/KOLT.")) << Log();
  EXPECT_TRUE(Logged("plan: ")) << Log();
  // The event file is the user's, and hands the program the manager's name of the scanner.
  const std::optional<std::vector<std::string>> files = EventFiles();
  ASSERT_TRUE(files);
  ASSERT_EQ(files->size(), 1u);
  EXPECT_NE(ReadFile(events_ + "/" + (*files)[0]).find("net:localhost:pslbtn:libusb:001:004"),
            std::string::npos);
}

TEST_F(ListenerOnABus, DropsWhatScanbdsOwnerDidNotBroadcast) {
  // The owner holds the name for the whole test; the forgers come while it does.
  ExpectForgeriesDropped({}, {
                                 {"a broadcast of another connection of root's", {}, "",
                                  "which does not own"},
                                 {"a broadcast of another user", {}, "65534", "which does not own"},
                             });
}

TEST_F(ListenerOnABus, DropsATriggerSentStraightToIt) {
  // The one connection of the bus besides the driver and the sender is the listener's: send to
  // every unique name the bus lists, as an attacker who guesses would.
  const std::vector<std::string> unique = UniqueNames();
  ASSERT_FALSE(unique.empty()) << ListenerName();
  for (const std::string& name : unique) {
    // From the owner of the name itself, even: scanbd broadcasts, so a straight one is forged.
    Send({"--own", "--to", name, "--hold-ms", "100"});
  }
  Settle(300);
  EXPECT_EQ(Starts(), 0) << Log();
  EXPECT_TRUE(Logged("sent straight to this listener")) << Log();
}

TEST_F(ListenerOnABus, DropsTheTriggerOfAnOwnerOfAnotherUid) {
  Send({"--own", "--hold-ms", "300"}, "65534");
  Settle(300);
  EXPECT_EQ(Starts(), 0) << Log();
  EXPECT_TRUE(Logged("runs as uid 65534, not as scanbd's user (uid 0)")) << Log();
}

TEST_F(ListenerOnABus, AHeldButtonIsOnePressAndANameWithoutALineStartsNothing) {
  // scanbd's repeats of a held copy button, 150 ms apart: one press.
  Send({"--own", "--action", "copy", "--count", "4", "--interval-us", "150000", "--hold-ms",
        "100"});
  ASSERT_TRUE(RunUntil([&] { return Starts() == 1; }, 5000)) << Log();
  EXPECT_TRUE(Logged("press: copy on pslbtn:libusb:001:004 -> KV-200 (scan type 1)")) << Log();
  Send({"--own", "--action", "preview", "--hold-ms", "100"});
  Settle(300);
  EXPECT_EQ(Starts(), 1) << Log();
  EXPECT_TRUE(Logged("nothing started: no action= line matches the action \"preview\""))
      << Log();
}

TEST_F(ListenerOnABus, FollowsScanbdThroughARestartAndTheBusThroughOne) {
  Send({"--own", "--device", "dev-a", "--hold-ms", "100"});
  ASSERT_TRUE(RunUntil([&] { return Starts() == 1; }, 5000)) << Log();
  // scanbd again: a new connection owns the name.
  Send({"--own", "--device", "dev-b", "--hold-ms", "100"});
  ASSERT_TRUE(RunUntil([&] { return Starts() == 2; }, 5000)) << Log();
  // The bus itself restarts: the listener comes back on its own.
  bus_.Stop();
  ASSERT_TRUE(RunUntil([&] { return Logged("the system bus went away"); }, 5000)) << Log();
  Settle(1500);  // the listener tries, and fails, while no bus is there
  ASSERT_TRUE(bus_.Start());
  const auto back = std::chrono::steady_clock::now();
  ASSERT_TRUE(RunUntil([&] { return Logged("connected to the system bus again"); }, 5000))
      << Log();
  EXPECT_LT(std::chrono::steady_clock::now() - back, std::chrono::seconds(5));
  Send({"--own", "--device", "dev-c", "--hold-ms", "100"});
  ASSERT_TRUE(RunUntil([&] { return Starts() == 3; }, 5000)) << Log();
}

TEST_F(ListenerOnABus, NamesWhoseFilesHoldEveryNameOfTheLookBack) {
  // Another user's files at every name the launcher would look at, around now.
  const std::time_t now = std::time(nullptr);
  for (std::time_t t = now - 8; t <= now + 8; ++t) {
    const std::string name = EventFilePath(events_, LocalDateTimeOf(t));
    WriteFile(name, "");
    ASSERT_EQ(::chown(name.c_str(), 65534, 65534), 0);
  }
  Send({"--own", "--hold-ms", "100"});
  ASSERT_TRUE(RunUntil([&] { return Logged("no event file: "); }, 5000)) << Log();
  EXPECT_TRUE(Logged("no free name the launcher still looks at: ")) << Log();
  EXPECT_TRUE(Logged("holds a file of user nobody (65534)")) << Log();
  EXPECT_EQ(Starts(), 0);
}

TEST_F(ListenerOnABus, TheServicesPressStartsTheLauncherWithItsDeviceThroughTheManager) {
  Send({"--pressed", "--own", "--device", "pslbtn:0", "--hold-ms", "300"});
  ASSERT_TRUE(RunUntil([&] { return Starts() == 1; }, 5000)) << Log();
  EXPECT_TRUE(Logged("press: scan on pslbtn:0 -> KV-200 (scan type 0)")) << Log();
  const std::optional<std::vector<std::string>> files = EventFiles();
  ASSERT_TRUE(files);
  ASSERT_EQ(files->size(), 1u);
  // The service serves its scanners to the programs at net:localhost.
  EXPECT_NE(ReadFile(events_ + "/" + (*files)[0]).find("net:localhost:pslbtn:0"),
            std::string::npos);
}

TEST_F(ListenerOnABus, EveryPressOfTheServiceCountsAndItsButtonNameIsTheAction) {
  // The service sends once a press: two presses of copy 150 ms apart are two, not one held.
  Send({"--pressed", "--own", "--device", "pslbtn:0", "--action", "copy", "--count", "2",
        "--interval-us", "150000", "--hold-ms", "100"});
  ASSERT_TRUE(RunUntil([&] { return Starts() == 2; }, 5000)) << Log();
  EXPECT_TRUE(Logged("press: copy on pslbtn:0 -> KV-200 (scan type 1)")) << Log();
  Send({"--pressed", "--own", "--device", "pslbtn:0", "--action", "preview", "--hold-ms", "100"});
  Settle(300);
  EXPECT_EQ(Starts(), 2) << Log();
  EXPECT_TRUE(Logged("nothing started: no action= line matches the action \"preview\""))
      << Log();
}

TEST_F(ListenerOnABus, DropsAPressedThatTheServicesOwnerDidNotBroadcast) {
  // The service holds its name for the whole test; the forgers come while it does.
  ExpectForgeriesDropped({"--pressed"}, {
                                            {"a broadcast of another connection of root's",
                                             {"--pressed"}, "",
                                             "which does not own org.pushscan.Scanners"},
                                            {"a broadcast of another user", {"--pressed"},
                                             "65534", "which does not own org.pushscan.Scanners"},
                                        });
}

TEST_F(ListenerOnABus, DropsAPressedSentStraightOrByAnOwnerOfAnotherUid) {
  const std::vector<std::string> unique = UniqueNames();
  ASSERT_FALSE(unique.empty()) << ListenerName();
  for (const std::string& name : unique) {
    Send({"--pressed", "--own", "--to", name, "--hold-ms", "100"});
  }
  Settle(300);
  EXPECT_EQ(Starts(), 0) << Log();
  EXPECT_TRUE(Logged("dropped a Pressed that ")) << Log();
  EXPECT_TRUE(Logged("sent straight to this listener")) << Log();
  log_.clear();
  Send({"--pressed", "--own", "--hold-ms", "300"}, "65534");
  Settle(300);
  EXPECT_EQ(Starts(), 0) << Log();
  EXPECT_TRUE(Logged("runs as uid 65534, not as pushscan-scannerd's user (uid 0)")) << Log();
}

// The program itself, in a mount namespace of its own: a private /tmp (the test's scratch folder
// laid back into it) for its event files, and an empty /run/systemd, so that no logind state
// plays a part and it acts.
class ListenerProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    // The listener runs in a mount namespace of its own, with a private /tmp.
    if (const std::string why = test::NoPrivateMounts(); !why.empty()) GTEST_SKIP() << why;
    ASSERT_TRUE(bus_.Start());
    WriteFile(settings_, "scanbd_user=root\nlauncher=/bin/true\ndevice=dev-*|KV-200\naction=scan|0\n");
    ::chmod(settings_.c_str(), 0644);
    const std::string& dir = tmp_.path();
    pid_ = test::StartProgram(
        {"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh", "-c",
         "mount --bind \"$0\" /mnt && mount -t tmpfs tmpfs /tmp && "
         "mount -t tmpfs tmpfs /run/systemd && mkdir -p \"$0\" && mount --move /mnt \"$0\" && "
         "exec \"$1\" --settings \"$0/press.conf\" --scanbd-conf /nonexistent",
         dir, PSL_LISTEN},
        {"DBUS_SYSTEM_BUS_ADDRESS=" + bus_.address()}, "", log_);
    ASSERT_TRUE(test::WaitUntil([&] { return Count("listening on the system bus") == 1; }, 5000))
        << ReadFile(log_);
  }
  void TearDown() override {
    if (pid_ > 0) test::EndChild(pid_);
  }
  int Count(const std::string& part) const {
    const std::string text = ReadFile(log_);
    int n = 0;
    for (std::size_t at = 0; (at = text.find(part, at)) != std::string::npos; at += part.size()) {
      ++n;
    }
    return n;
  }
  long ResidentKiB() const {
    const std::string status = ReadFile("/proc/" + std::to_string(pid_) + "/status");
    const std::size_t at = status.find("VmRSS:");
    return at == std::string::npos ? -1 : std::strtol(status.c_str() + at + 6, nullptr, 10);
  }
  void Send(const std::string& device, long count) {
    const test::RunResult sent = RunProgram(
        {PSL_TRIGGER_SENDER, "--own", "--device", device, "--count", std::to_string(count),
         "--interval-us", "300", "--hold-ms", "100"},
        {"DBUS_SYSTEM_BUS_ADDRESS=" + bus_.address()}, 60000);
    ASSERT_EQ(sent.status, 0);
  }

  ScopedTempDir tmp_{"psl-listen"};
  PrivateBus bus_{tmp_.path()};
  std::string settings_ = tmp_.path() + "/press.conf";
  std::string log_ = tmp_.path() + "/listen.log";
  pid_t pid_ = -1;
};

// A sanitizer build keeps freed memory in quarantine and runs several times slower: its resident
// figure says nothing of the listener's, so only the plain build counts it.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kPlainMemory = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kPlainMemory = false;
#else
constexpr bool kPlainMemory = true;
#endif
#else
constexpr bool kPlainMemory = true;
#endif

TEST_F(ListenerProgram, HoldsNoMoreMemoryAfterTenThousandPressesThanAfterTen) {
  if (!kPlainMemory) GTEST_SKIP() << "a sanitizer build's resident memory is not the listener's";
  Send("dev-a{n}", 10);
  ASSERT_TRUE(test::WaitUntil([&] { return Count("plan: ") == 10; }, 10000)) << ReadFile(log_);
  const long after_ten = ResidentKiB();
  // Each its own scanner, so that every one is a press: an event file, a launcher, a plan.
  Send("dev-b{n}", 10000);
  ASSERT_TRUE(test::WaitUntil([&] { return Count("press: ") == 10010; }, 60000))
      << Count("press: ");
  ASSERT_TRUE(test::WaitUntil([&] { return Count("plan: ") == 10010; }, 10000));
  const long after_ten_thousand = ResidentKiB();
  EXPECT_LE(after_ten_thousand - after_ten, 256) << after_ten << " KiB, then "
                                                  << after_ten_thousand << " KiB";
  // Every launcher and every plan was reaped: what is left is the one standby for the next
  // press, a fork of the listener that has not become anything yet.
  const std::vector<std::string> listener = test::CommandLineOf(pid_);
  EXPECT_TRUE(test::WaitUntil(
      [&] {
        const std::vector<pid_t> children = test::ChildrenOf(pid_);
        return children.size() == 1 && test::CommandLineOf(children[0]) == listener;
      },
      5000))
      << test::ChildrenOf(pid_).size() << " children";
  RecordProperty("rss_after_10_kib", std::to_string(after_ten));
  RecordProperty("rss_after_10010_kib", std::to_string(after_ten_thousand));
  std::printf("resident: %ld KiB after 10 presses, %ld KiB after 10,010\n", after_ten,
              after_ten_thousand);
}

TEST_F(ListenerProgram, ASecondListenerOfTheUserSaysSoAndEndsWithZero) {
  const std::string second = tmp_.path() + "/second.log";
  // The same runtime folder as the first: the lock is there.
  const test::RunResult r = RunProgram(
      {"/usr/bin/nsenter", "-t", std::to_string(pid_), "-m", "-r", "-w", PSL_LISTEN, "--settings",
       settings_},
      {"DBUS_SYSTEM_BUS_ADDRESS=" + bus_.address()}, 5000, second, second);
  EXPECT_EQ(r.status, 0) << ReadFile(second);
  EXPECT_NE(ReadFile(second).find("another listener of uid 0 runs already"), std::string::npos)
      << ReadFile(second);
  EXPECT_EQ(Count("listening on the system bus"), 1);
}

}  // namespace
}  // namespace psl::listen

#endif  // PSL_TEST_LISTEN
