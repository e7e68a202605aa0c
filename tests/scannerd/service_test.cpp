// The scanner service end to end: the real service on the tests' own backend, real scanimage
// through SANE's net backend, a private system bus and private namespaces.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "tests/scannerd/scannerd_world.h"
#include "tests/test_support.h"

namespace psl::test {
namespace {

constexpr int32_t kGood = 0, kInval = 4, kBusy = 3, kIoError = 9, kDenied = 11;
constexpr int32_t kResolution = 4;  // the backend's option numbers
const std::string kNetDevice = std::string("net:localhost:") + ScannerdWorld::kDevice;

class ScannerdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for its namespaces";
    if (const std::string why = ::psl::test::NoPrivateMounts(); !why.empty()) GTEST_SKIP() << why;
    const std::string laid = world_.Lay();
    ASSERT_EQ(laid, "");
  }
  void Serve() { ASSERT_TRUE(world_.StartService()) << world_.ServiceLog(); }
  // A press of `button` held for hold_ms, and the signal it gave (if any) within 2 s.
  std::optional<BusPress> PressAndWait(const std::string& button, long hold_ms = 300) {
    world_.Hold(button);
    const auto press = world_.NextPress(hold_ms + 2000);
    std::this_thread::sleep_for(std::chrono::milliseconds(hold_ms));
    world_.Let(button);
    // At rest for two polls, so that the next press is one.
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    return press;
  }
  // A client that holds the scanner open; nothing when the service refused.
  std::unique_ptr<RawClient> Holder(int32_t* handle) {
    auto client = std::make_unique<RawClient>();
    if (client->Init() != kGood || client->Open(ScannerdWorld::kDevice, handle) != kGood) return nullptr;
    return client;
  }

  ScannerdWorld world_;
};

TEST_F(ScannerdTest, ScanimageThroughTheServiceGivesTheDirectScanByteForByte) {
  world_.SetImage(640, 480);  // more than one record
  ASSERT_EQ(world_.Scanimage({"-d", ScannerdWorld::kDevice, "--format=pnm"}, false, "direct.pnm").status, 0);
  Serve();
  const RunResult net = world_.Scanimage({"-d", kNetDevice, "--format=pnm"}, true, "net.pnm");
  ASSERT_EQ(net.status, 0) << ReadFile(world_.root() + "/net.pnm.err") << world_.ServiceLog();
  const std::string direct = ReadFile(world_.root() + "/direct.pnm");
  EXPECT_GT(direct.size(), size_t{640 * 480});
  EXPECT_TRUE(ReadFile(world_.root() + "/net.pnm") == direct);
  // The same over IPv6 loopback, its data connection included.
  const RunResult v6 = RunProgram({"/usr/bin/scanimage", "-d", std::string("net:[::1]:") + ScannerdWorld::kDevice,
                                   "--format=pnm"},
                                  {"SANE_CONFIG_DIR=" + world_.root() + "/cli6"}, 30000,
                                  world_.root() + "/net6.pnm", world_.root() + "/net6.err");
  ASSERT_EQ(v6.status, 0) << ReadFile(world_.root() + "/net6.err");
  EXPECT_TRUE(ReadFile(world_.root() + "/net6.pnm") == direct);
  // The listing names the service's own devices behind the net backend.
  ASSERT_EQ(world_.Scanimage({"-L"}, true, "list").status, 0);
  EXPECT_NE(ReadFile(world_.root() + "/list").find(kNetDevice), std::string::npos);
  EXPECT_NE(world_.ServiceLog().find("(uid 0)"), std::string::npos) << "one line per session";
}

// SANE's own test backend has every kind of option (string lists, ranges, word lists, buttons,
// gamma tables) and every kind of frame; through the service each gives what it gives directly.
TEST_F(ScannerdTest, SanesTestBackendGivesTheSameOptionsAndImagesThroughTheService) {
  if (!Exists("/usr/lib/x86_64-linux-gnu/sane/libsane-test.so.1") || !Exists("/etc/sane.d/test.conf")) {
    GTEST_SKIP() << "SANE's test backend is not installed (libsane1)";
  }
  WriteFile(world_.root() + "/svc/dll.conf", "pslbtn\ntest\n");
  WriteFile(world_.root() + "/svc/test.conf", ReadFile("/etc/sane.d/test.conf"));
  struct Case {
    const char* name;
    std::vector<std::string> options;
  };
  const Case cases[] = {
      {"every option and its value", {"-A"}},
      {"three frames", {"--mode", "Color", "--three-pass=yes", "--three-pass-order=BGR", "--format=pnm"}},
      // After the program before it set three frames, an option only colour makes active: the
      // next program that asks for colour must not get three frames.
      {"colour, 16 bits", {"--mode", "Color", "--depth", "16", "--resolution", "150", "--format=pnm"}},
      {"unknown length (hand scanner)", {"--hand-scanner=yes", "--format=pnm"}},
      {"1 bit, short reads", {"--depth", "1", "--read-limit=yes", "--read-limit-size=100", "--format=pnm"}},
      {"a string option set", {"--test-picture", "Color pattern", "--mode", "Color", "--format=pnm"}},
  };
  std::vector<std::string> direct;
  for (const Case& c : cases) {
    std::vector<std::string> args = {"-d", "test:0"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    ASSERT_EQ(world_.Scanimage(args, false, "direct").status, 0) << c.name;
    direct.push_back(ReadFile(world_.root() + "/direct"));
  }
  Serve();
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    std::vector<std::string> args = {"-d", "net:localhost:test:0"};
    args.insert(args.end(), cases[i].options.begin(), cases[i].options.end());
    ASSERT_EQ(world_.Scanimage(args, true, "net").status, 0) << ReadFile(world_.root() + "/net.err");
    std::string got = ReadFile(world_.root() + "/net");
    for (size_t at = got.find("net:localhost:"); at != std::string::npos; at = got.find("net:localhost:")) {
      got.erase(at, 14);
    }
    EXPECT_GT(got.size(), 1000u);
    const auto differ = std::mismatch(got.begin(), got.end(), direct[i].begin(), direct[i].end());
    EXPECT_TRUE(got == direct[i]) << got.size() << " bytes against " << direct[i].size()
                                  << ", first difference at byte " << (differ.first - got.begin());
  }
}

TEST_F(ScannerdTest, APressFiresOnceWhetherOrNotAProgramHoldsTheScanner) {
  Serve();
  struct Case {
    const char* name;
    bool held;
    const char* button;
    const char* value;
  };
  const Case cases[] = {
      {"idle, bool button", false, "scan", "true"},
      {"idle, string button", false, "copy", "copy"},
      {"held by a program between scans", true, "scan", "true"},
      {"held, string button", true, "email", "email"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int32_t handle = -1;
    std::unique_ptr<RawClient> holder;
    if (c.held) {
      holder = Holder(&handle);
      ASSERT_TRUE(holder);
    }
    const auto press = PressAndWait(c.button, 400);  // four polls held
    ASSERT_TRUE(press) << world_.ServiceLog();
    EXPECT_EQ(press->device, ScannerdWorld::kDevice);
    EXPECT_EQ(press->button, c.button);
    EXPECT_EQ(press->value, c.value);
    EXPECT_FALSE(world_.NextPress(300)) << "a held button fires once; its release not at all";
  }
  // The press's one log line.
  EXPECT_NE(world_.ServiceLog().find("press: pslbtn:libusb:001:004 copy=copy"), std::string::npos);
}

TEST_F(ScannerdTest, OneProgramAtATimeEachGivenTheBackendsDefaults) {
  Serve();
  int32_t first_handle = -1, handle = -1;
  auto first = Holder(&first_handle);
  ASSERT_TRUE(first);
  RawClient second;
  ASSERT_EQ(second.Init(), kGood);
  EXPECT_EQ(second.Open(ScannerdWorld::kDevice, &handle), kBusy);
  EXPECT_EQ(second.Open("pslbtn:no-such", &handle), kInval);
  // A program that only reads leaves the handle as it is; one that set an option gets the next
  // program a fresh open (the backend records it).
  int32_t value = 0;
  EXPECT_EQ(first->GetInt(first_handle, kResolution, &value), kGood);
  EXPECT_EQ(value, 75);
  const std::string before = world_.Record();
  EXPECT_EQ(first->Close(first_handle), 0);
  EXPECT_EQ(world_.Record(), before) << "no reopen after a program that changed nothing";
  ASSERT_EQ(second.Open(ScannerdWorld::kDevice, &handle), kGood);
  EXPECT_EQ(second.SetInt(handle, kResolution, 75), kGood);
  EXPECT_EQ(second.SetInt(handle, kResolution, 300), kInval);
  EXPECT_EQ(second.Close(handle), 0);
  ASSERT_TRUE(WaitUntil([&] { return world_.Record().size() > before.size(); }, 2000));
  const std::string after = world_.Record().substr(before.size());
  const std::string pid = std::to_string(world_.service());
  EXPECT_EQ(after, "close " + pid + "\nopen " + pid + "\n");
}

TEST_F(ScannerdTest, RootAndTheUserInFrontAreServedOthersRefused) {
  constexpr uid_t kFront = 64991, kOther = 64992;
  world_.SetFront(kFront);
  Serve();
  ASSERT_EQ(world_.Scanimage({"-L"}, true, "front.list", kFront).status, 0);
  EXPECT_NE(ReadFile(world_.root() + "/front.list").find(kNetDevice), std::string::npos)
      << ReadFile(world_.root() + "/front.list") << ReadFile(world_.root() + "/front.list.err") << world_.ServiceLog();
  const RunResult other =
      world_.Scanimage({"-d", kNetDevice, "--format=pnm"}, true, "other.pnm", kOther);
  EXPECT_NE(other.status, 0);
  EXPECT_EQ(ReadFile(world_.root() + "/other.pnm"), "");
  const std::string log = world_.ServiceLog();
  EXPECT_NE(log.find("(uid " + std::to_string(kOther) + "): 1 request(s)"), std::string::npos) << log;
  EXPECT_NE(log.find("refused"), std::string::npos);
  // The one in front changes: the same user is refused now.
  world_.SetFront(kOther);
  ASSERT_EQ(world_.Scanimage({"-L"}, true, "front2.list", kFront).status, 0);
  EXPECT_EQ(ReadFile(world_.root() + "/front2.list").find(kNetDevice), std::string::npos);
}

// The data port of a scan is open on loopback for a moment: another user who connects first gets
// nothing, and the program still gets its image.
TEST_F(ScannerdTest, OnlyTheProgramsOwnConnectionTakesTheImage) {
  Serve();
  int32_t handle = -1;
  auto program = Holder(&handle);
  ASSERT_TRUE(program);
  uint32_t port = 0;
  ASSERT_EQ(program->Start(handle, &port), kGood);
  const std::string stranger = world_.root() + "/stranger";
  RunProgram(
      {"/usr/bin/setpriv", "--reuid", "64994", "--regid", "64994", "--clear-groups", "--",
       "/bin/bash", "-c", "exec 3<>/dev/tcp/127.0.0.1/" + std::to_string(port) + " && cat <&3"},
      {}, 5000, stranger);
  EXPECT_EQ(ReadFile(stranger), "");
  EXPECT_NE(world_.ServiceLog().find("from uid 64994 refused"), std::string::npos) << world_.ServiceLog();
  RawClient data(static_cast<int>(port));
  ASSERT_TRUE(data.connected());
  size_t image = 0;
  for (;;) {
    const auto length = data.Word();
    ASSERT_TRUE(length);
    if (*length == 0xFFFFFFFFu) break;
    ASSERT_TRUE(data.Bytes(*length));
    image += *length;
  }
  const auto status = data.Bytes(1);
  ASSERT_TRUE(status);
  EXPECT_EQ((*status)[0], 5) << "SANE_STATUS_EOF";
  EXPECT_EQ(image, size_t{32 * 24});
}

std::vector<uint8_t> WordsOf(std::initializer_list<uint32_t> words) {
  scannerd::Writer w;
  for (uint32_t word : words) w.Word(word);
  return w.Take();
}

TEST_F(ScannerdTest, AHostileClientLosesItsConnectionAndNothingElse) {
  Serve();
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    const char* logged;
    long dribble_ms;  // > 0: one byte every dribble_ms
  };
  std::vector<uint8_t> noise(200000);
  for (size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<uint8_t>(i * 2654435761u >> 13);
  noise[0] = 0;
  noise[1] = 0;
  noise[2] = 0;
  noise[3] = 5;  // CONTROL_OPTION, then garbage
  const Case cases[] = {
      {"device name of 2 GiB", WordsOf({2, 0x7fffffff}), "string of 2147483647 bytes", 0},
      {"option value of 16 MiB", WordsOf({5, 0, 4, 1, 1, 16u << 20}), "value of", 0},
      {"unknown value type", WordsOf({5, 0, 4, 1, 7, 4, 1, 75}), "value type 7", 0},
      {"array length against the size", WordsOf({5, 0, 4, 1, 1, 4, 1000}), "word array", 0},
      {"unknown procedure", WordsOf({42}), "procedure 42", 0},
      {"200 kB of noise", noise, "malformed", 0},
      {"a request a byte a second", WordsOf({5, 0, 4, 0, 1, 4, 1, 75}), "not finished within 5000 ms", 900},
  };
  RawClient bystander;
  ASSERT_EQ(bystander.Init(), kGood);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int32_t handle = -1;
    auto hostile = Holder(&handle);
    ASSERT_TRUE(hostile);
    if (c.dribble_ms > 0) {
      for (size_t i = 0; i < c.bytes.size() && hostile->Send({c.bytes[i]}); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(c.dribble_ms));
        if (i >= 6) break;  // past the deadline by now
      }
    } else {
      hostile->Send(c.bytes);
    }
    EXPECT_TRUE(hostile->ClosedWithin(2000));
    EXPECT_NE(world_.ServiceLog().find(c.logged), std::string::npos) << world_.ServiceLog();
    // The scanner is free again, the buttons go on, the other program is still served.
    RawClient next;
    ASSERT_EQ(next.Init(), kGood);
    EXPECT_EQ(next.Open(ScannerdWorld::kDevice, &handle), kGood);
    EXPECT_EQ(bystander.DeviceCount(), 1);
    const auto press = PressAndWait("scan", 150);
    EXPECT_TRUE(press);
  }
  EXPECT_TRUE(world_.ServiceAlive());
  // Connections that never say INIT end after the deadline, and one user cannot hold more than
  // 32 connections (the bystander is one).
  std::vector<std::unique_ptr<RawClient>> silent;
  for (int i = 0; i < 32; ++i) silent.push_back(std::make_unique<RawClient>());
  EXPECT_TRUE(silent.back()->ClosedWithin(1000)) << "the 33rd connection of one user";
  EXPECT_FALSE(silent.front()->ClosedWithin(3000));
  EXPECT_TRUE(silent.front()->ClosedWithin(4000));
  EXPECT_NE(world_.ServiceLog().find("no INIT within 5000 ms"), std::string::npos);
  EXPECT_NE(world_.ServiceLog().find("32 open already"), std::string::npos);
  EXPECT_EQ(bystander.DeviceCount(), 1) << "an idle session after INIT never times out";
  silent.clear();
  // A connection that only drops halfway through a request frees the scanner too.
  int32_t handle = -1;
  {
    auto dropping = Holder(&handle);
    ASSERT_TRUE(dropping);
    dropping->Send(WordsOf({5, 0}));
  }
  RawClient after;
  ASSERT_EQ(after.Init(), kGood);
  EXPECT_TRUE(WaitUntil([&] { return after.Open(ScannerdWorld::kDevice, &handle) == kGood; }, 1000));
}

TEST_F(ScannerdTest, AProgramKilledMidScanGivesTheButtonsBackWithinASecond) {
  world_.SetImage(8000, 8000);  // 64 MB: far more than the sockets and the pipe hold
  Serve();
  // scanimage writes the image into a pipe the test never reads: it stops mid-scan.
  const std::string fifo = world_.root() + "/image.fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  const pid_t scanimage = StartProgram({"/usr/bin/scanimage", "-d", kNetDevice, "--format=pnm"},
                                       world_.ClientEnv(true), fifo, world_.root() + "/scan.err");
  pollfd image{reader, POLLIN, 0};
  ASSERT_EQ(poll(&image, 1, 10000), 1) << "scanimage never wrote";
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // While the image goes out no button is read.
  world_.Hold("scan");
  EXPECT_FALSE(world_.NextPress(400)) << "a button read during a scan";
  world_.Let("scan");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const int64_t killed = MonotonicNs();
  kill(scanimage, SIGKILL);
  world_.Hold("scan");
  const auto press = world_.NextPress(3000);
  world_.Let("scan");
  AwaitProgram(scanimage, 2000);
  close(reader);
  ASSERT_TRUE(press) << world_.ServiceLog();
  const int64_t ms = (press->received_ns - killed) / 1000000;
  EXPECT_LT(ms, 1000);
  RecordProperty("kill_to_press_ms", std::to_string(ms));
  int32_t handle = -1;
  RawClient next;
  ASSERT_EQ(next.Init(), kGood);
  EXPECT_EQ(next.Open(ScannerdWorld::kDevice, &handle), kGood);
}

TEST_F(ScannerdTest, AScannerUnpluggedWhileOpenGivesAnIoErrorAndTheServiceStays) {
  Serve();
  int32_t handle = -1;
  auto holder = Holder(&handle);
  ASSERT_TRUE(holder);
  world_.Unplug(true);
  int32_t value = 0;
  EXPECT_EQ(holder->GetInt(handle, kResolution, &value), kIoError);
  uint32_t port = 0;
  EXPECT_EQ(holder->Start(handle, &port), kIoError);
  // The failing button reads make the service ask the backends again.
  RawClient lister;
  ASSERT_EQ(lister.Init(), kGood);
  EXPECT_TRUE(WaitUntil([&] { return lister.DeviceCount() == 0; }, 3000)) << world_.ServiceLog();
  EXPECT_EQ(holder->GetInt(handle, kResolution, &value), kIoError);
  EXPECT_EQ(holder->Close(handle), 0);
  EXPECT_TRUE(world_.ServiceAlive());
  // Plugged in again: learnt on the next listing (udev's event, here SIGHUP).
  world_.Unplug(false);
  kill(world_.service(), SIGHUP);
  EXPECT_TRUE(WaitUntil([&] { return lister.DeviceCount() == 1; }, 3000)) << world_.ServiceLog();
  EXPECT_TRUE(PressAndWait("scan", 200));
}

TEST_F(ScannerdTest, AProgramBackBeforeItsScannerKeepsItsOldHandleAndTheNextGetsANewOne) {
  Serve();
  int32_t handle = -1;
  auto holder = Holder(&handle);
  ASSERT_TRUE(holder);
  world_.Unplug(true);
  RawClient lister;
  ASSERT_EQ(lister.Init(), kGood);
  ASSERT_TRUE(WaitUntil([&] { return lister.DeviceCount() == 0; }, 3000));
  world_.Unplug(false);
  kill(world_.service(), SIGHUP);
  ASSERT_TRUE(WaitUntil([&] { return lister.DeviceCount() == 1; }, 3000));
  // The tests' backend, like a USB scanner, does not bring an old handle back to life.
  int32_t old = 0;
  EXPECT_EQ(holder->GetInt(handle, kResolution, &old), kIoError);
  EXPECT_EQ(holder->Close(handle), 0);
  int32_t value = 0;
  ASSERT_EQ(lister.Open(ScannerdWorld::kDevice, &handle), kGood);
  EXPECT_EQ(lister.GetInt(handle, kResolution, &value), kGood) << "a handle from before the unplug";
}

TEST_F(ScannerdTest, AnIdleProgramKeepsItsScannerPastTheRequestDeadline) {
  Serve();
  int32_t handle = -1;
  auto holder = Holder(&handle);
  ASSERT_TRUE(holder);
  std::this_thread::sleep_for(std::chrono::milliseconds(6000));
  int32_t value = 0;
  EXPECT_EQ(holder->GetInt(handle, kResolution, &value), kGood);
  EXPECT_TRUE(PressAndWait("scan", 200));
  RawClient other;
  ASSERT_EQ(other.Init(), kGood);
  EXPECT_EQ(other.Open(ScannerdWorld::kDevice, &handle), kBusy);
}

// Two scanners: while a program holds one, the other's buttons fire, and the press names its own
// scanner.
TEST_F(ScannerdTest, APressOnAScannerNotHeldFiresWhileAProgramHoldsAnother) {
  WriteFile(world_.root() + "/svc/pslbtn.conf", "state " + world_.root() +
                                                    "/state\ndevice libusb:001:004 PB-1\n"
                                                    "device libusb:001:005 PB-2\n");
  MakeFolders(world_.root() + "/state/libusb-001-005");
  Serve();
  int32_t handle = -1;
  auto holder = Holder(&handle);
  ASSERT_TRUE(holder);
  WriteFile(world_.root() + "/state/libusb-001-005/scan", "");
  const auto press = world_.NextPress(2000);
  unlink((world_.root() + "/state/libusb-001-005/scan").c_str());
  ASSERT_TRUE(press) << world_.ServiceLog();
  EXPECT_EQ(press->device, "pslbtn:libusb:001:005");
  const auto held = PressAndWait("scan", 200);
  ASSERT_TRUE(held);
  EXPECT_EQ(held->device, ScannerdWorld::kDevice);
  RawClient second;
  ASSERT_EQ(second.Init(), kGood);
  EXPECT_EQ(second.DeviceCount(), 2);
  int32_t other = -1;
  EXPECT_EQ(second.Open("pslbtn:libusb:001:005", &other), kGood);
  EXPECT_NE(other, handle);
}

// A scanner plugged in after the start is learnt from udev's event, not by listing again and
// again: without the event it stays unknown.
TEST_F(ScannerdTest, AScannerPluggedInLaterIsServedAfterUdevsEvent) {
  world_.Unplug(true);
  Serve();
  RawClient lister;
  ASSERT_EQ(lister.Init(), kGood);
  EXPECT_EQ(lister.DeviceCount(), 0);
  world_.Unplug(false);
  std::this_thread::sleep_for(std::chrono::milliseconds(2000));
  EXPECT_EQ(lister.DeviceCount(), 0) << "the service lists devices without an event";
  const int64_t plugged = MonotonicNs();
  ASSERT_TRUE(world_.SendUdevEvent("add"));
  EXPECT_TRUE(WaitUntil([&] { return lister.DeviceCount() == 1; }, 5000)) << world_.ServiceLog();
  RecordProperty("event_to_listed_ms", std::to_string((MonotonicNs() - plugged) / 1000000));
  EXPECT_LT((MonotonicNs() - plugged) / 1000000, 5000);
  // Watched too: its buttons fire.
  EXPECT_TRUE(PressAndWait("scan", 200));
  world_.Unplug(true);
  ASSERT_TRUE(world_.SendUdevEvent("remove"));
  EXPECT_TRUE(WaitUntil([&] { return lister.DeviceCount() == 0; }, 5000));
}

// xsane as the desktop user keeps the scanner open from its start to its end; the buttons fire
// all the while, and when xsane dies the scanner is free again at once.
TEST_F(ScannerdTest, XsaneHoldsTheScannerAndItsButtonsStillFire) {
  if (!Exists("/usr/bin/xsane") || !Exists("/usr/bin/Xvfb") || !Exists("/usr/bin/xwininfo")) {
    GTEST_SKIP() << "needs xsane, Xvfb and xwininfo";
  }
  int display = 0;
  for (int n = 71; n < 99 && !display; ++n) {
    const std::string x = std::to_string(n);
    if (!Exists("/tmp/.X11-unix/X" + x) && !Exists("/tmp/.X" + x + "-lock")) display = n;
  }
  ASSERT_NE(display, 0) << "no free X display";
  constexpr uid_t kUser = 64993;
  world_.SetFront(kUser);
  Serve();
  const std::string home = world_.root() + "/home", name = ":" + std::to_string(display);
  MakeFolders(home);
  ASSERT_EQ(chown(home.c_str(), kUser, kUser), 0);
  const pid_t xvfb = StartProgram({"/usr/bin/Xvfb", name, "-nolisten", "tcp"}, {},
                                  world_.root() + "/xvfb.log", world_.root() + "/xvfb.log");
  ASSERT_TRUE(WaitUntil([&] { return Exists("/tmp/.X11-unix/X" + std::to_string(display)); }, 5000));
  std::vector<std::string> env = world_.ClientEnv(true);
  env.insert(env.end(), {"DISPLAY=" + name, "HOME=" + home, "NO_AT_BRIDGE=1"});
  const pid_t xsane = StartProgram({"/usr/bin/setpriv", "--reuid", std::to_string(kUser), "--regid",
                                    std::to_string(kUser), "--clear-groups", "--", "/usr/bin/xsane",
                                    kNetDevice},
                                   env, world_.root() + "/xsane.log", world_.root() + "/xsane.log");
  // Its main window, named after the device, comes once it has the device open.
  const auto windows = [&] {
    RunProgram({"/usr/bin/xwininfo", "-root", "-tree"}, {"DISPLAY=" + name}, 5000,
               world_.root() + "/windows");
    return ReadFile(world_.root() + "/windows");
  };
  const bool opened = WaitUntil([&] { return windows().find("\"xsane 0.999 ") != std::string::npos; }, 30000);
  if (opened) {
    int32_t handle = -1;
    RawClient other;
    EXPECT_EQ(other.Init(), kGood);
    EXPECT_EQ(other.Open(ScannerdWorld::kDevice, &handle), kBusy) << "xsane holds it";
    for (const char* button : {"scan", "copy", "scan"}) {
      SCOPED_TRACE(button);
      const auto press = PressAndWait(button, 200);
      ASSERT_TRUE(press) << world_.ServiceLog();
      EXPECT_EQ(press->button, button);
    }
  }
  const int64_t killed = MonotonicNs();
  kill(xsane, SIGKILL);
  AwaitProgram(xsane, 5000);
  EndChild(xvfb);
  ASSERT_TRUE(opened) << windows() << ReadFile(world_.root() + "/xsane.log") << world_.ServiceLog();
  int32_t handle = -1;
  RawClient next;
  ASSERT_EQ(next.Init(), kGood);
  EXPECT_TRUE(WaitUntil([&] { return next.Open(ScannerdWorld::kDevice, &handle) == kGood; }, 1000));
  EXPECT_LT((MonotonicNs() - killed) / 1000000, 1000);
  EXPECT_NE(world_.ServiceLog().find("(uid " + std::to_string(kUser) + ")"), std::string::npos);
}

// simple-scan as the user in front: it lists through the service, scans when asked (its own
// scan_single action on its session bus, as its Scan button does), and then keeps the scanner
// open without a word; the buttons fire all the while.
TEST_F(ScannerdTest, SimpleScanScansThroughTheServiceAndTheButtonsStayAlive) {
  for (const char* program : {"/usr/bin/simple-scan", "/usr/bin/Xvfb", "/usr/bin/gdbus",
                              "/usr/bin/dbus-daemon"}) {
    if (!Exists(program)) GTEST_SKIP() << "needs " << program;
  }
  int display = 0;
  for (int n = 71; n < 99 && !display; ++n) {
    const std::string x = std::to_string(n);
    if (!Exists("/tmp/.X11-unix/X" + x) && !Exists("/tmp/.X" + x + "-lock")) display = n;
  }
  ASSERT_NE(display, 0) << "no free X display";
  // The session bus wants a user the system knows.
  ThrowawayUser user(world_.root(), "pslsd");
  ASSERT_TRUE(user.ok());
  world_.SetFront(user.uid());
  Serve();
  const std::string home = world_.root() + "/home", name = ":" + std::to_string(display);
  const std::string bus = world_.root() + "/session";
  MakeFolders(home);
  ASSERT_EQ(chown(home.c_str(), user.uid(), user.gid()), 0);
  ASSERT_EQ(chown(world_.root().c_str(), user.uid(), user.gid()), 0);  // the session bus socket
  const std::vector<std::string> as_user = {"/usr/bin/setpriv", "--reuid", std::to_string(user.uid()),
                                            "--regid", std::to_string(user.gid()), "--clear-groups", "--"};
  const auto run_as = [&](std::vector<std::string> argv) {
    argv.insert(argv.begin(), as_user.begin(), as_user.end());
    return argv;
  };
  const pid_t xvfb = StartProgram({"/usr/bin/Xvfb", name, "-nolisten", "tcp"}, {},
                                  world_.root() + "/xvfb.log", world_.root() + "/xvfb.log");
  const pid_t session = StartProgram(
      run_as({"/usr/bin/dbus-daemon", "--session", "--nofork", "--address=unix:path=" + bus}), {},
      world_.root() + "/session.log", world_.root() + "/session.log");
  ASSERT_TRUE(WaitUntil([&] { return Exists(bus) && Exists("/tmp/.X11-unix/X" + std::to_string(display)); }, 5000));
  std::vector<std::string> env = world_.ClientEnv(true);
  env.insert(env.end(), {"DISPLAY=" + name, "HOME=" + home, "NO_AT_BRIDGE=1",
                         "DBUS_SESSION_BUS_ADDRESS=unix:path=" + bus});
  const pid_t simple_scan = StartProgram(run_as({"/usr/bin/simple-scan", kNetDevice}), env,
                                         world_.root() + "/simple-scan.log",
                                         world_.root() + "/simple-scan.log");
  const auto action = [&](const std::string& method, const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"/usr/bin/gdbus", "call", "--session", "--dest",
                                     "org.gnome.SimpleScan", "--object-path", "/org/gnome/SimpleScan",
                                     "--method", "org.gtk.Actions." + method};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProgram(run_as(argv), {"DBUS_SESSION_BUS_ADDRESS=unix:path=" + bus}, 5000,
                      world_.root() + "/gdbus.out", world_.root() + "/gdbus.out").status == 0;
  };
  const std::string scanned = "scanned " + std::to_string(world_.service());
  bool ready = WaitUntil([&] { return action("List", {}); }, 20000);
  if (ready) ready = action("Activate", {"scan_single", "[]", "{}"});
  const bool scanned_page = ready && WaitUntil([&] { return world_.Record().find(scanned) != std::string::npos; }, 20000);
  if (scanned_page) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    int32_t handle = -1;
    RawClient other;
    EXPECT_EQ(other.Init(), kGood);
    EXPECT_EQ(other.Open(ScannerdWorld::kDevice, &handle), kBusy) << "simple-scan keeps it after its scan";
    for (const char* button : {"scan", "email"}) {
      SCOPED_TRACE(button);
      const auto press = PressAndWait(button, 200);
      EXPECT_TRUE(press) << world_.ServiceLog();
    }
  }
  kill(simple_scan, SIGKILL);
  AwaitProgram(simple_scan, 5000);
  const int64_t killed = MonotonicNs();
  int32_t handle = -1;
  RawClient next;
  const bool freed = next.Init() == kGood &&
                     WaitUntil([&] { return next.Open(ScannerdWorld::kDevice, &handle) == kGood; }, 1000);
  const int64_t freed_ms = (MonotonicNs() - killed) / 1000000;
  EndChild(session);
  EndChild(xvfb);
  user.EndProcesses();
  ASSERT_TRUE(ready) << ReadFile(world_.root() + "/gdbus.out") << ReadFile(world_.root() + "/simple-scan.log");
  ASSERT_TRUE(scanned_page) << world_.Record() << world_.ServiceLog();
  EXPECT_TRUE(freed);
  EXPECT_LT(freed_ms, 1000);
}

// The service as the unit runs it (saned:scanner) on a bus policed as Debian's, with the
// package's policy: it owns its name, its presses come from that owner, and nobody else may own
// the name or call into it.
TEST(ScannerdPolicyTest, OnlySanedOwnsTheNameAndNobodyCallsIn) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for its namespaces";
  if (const std::string why = ::psl::test::NoPrivateMounts(); !why.empty()) GTEST_SKIP() << why;
  const passwd* saned = getpwnam("saned");
  const group* scanner = getgrnam("scanner");
  if (!saned || !scanner) GTEST_SKIP() << "no saned user or scanner group (sane-utils)";
  ScannerdWorld world;
  ASSERT_EQ(world.Lay(true), "");
  ASSERT_TRUE(world.StartService(100, saned->pw_uid, scanner->gr_gid)) << world.ServiceLog();
  sd_bus* bus = world.bus();
  const char* owner = nullptr;
  sd_bus_message* reply = nullptr;
  sd_bus_error error = SD_BUS_ERROR_NULL;
  ASSERT_TRUE(WaitUntil([&] {
    sd_bus_error_free(&error);
    sd_bus_message_unref(reply);
    reply = nullptr;
    return sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                              "org.freedesktop.DBus", "GetNameOwner", &error, &reply, "s",
                              "org.pushscan.Scanners") >= 0;
  }, 3000)) << world.ServiceLog();
  ASSERT_GE(sd_bus_message_read(reply, "s", &owner), 0);
  const std::string unique = owner;
  sd_bus_message_unref(reply);
  reply = nullptr;
  uint32_t uid = 0;
  ASSERT_GE(sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                               "org.freedesktop.DBus", "GetConnectionUnixUser", &error, &reply,
                               "s", unique.c_str()), 0);
  sd_bus_message_read(reply, "u", &uid);
  sd_bus_message_unref(reply);
  reply = nullptr;
  EXPECT_EQ(uid, saned->pw_uid);

  world.Hold("scan");
  const auto press = world.NextPress(2000);
  world.Let("scan");
  ASSERT_TRUE(press) << world.ServiceLog();
  EXPECT_EQ(press->sender, unique);

  // Root is no exception: the name is saned's alone.
  EXPECT_LT(sd_bus_request_name(bus, "org.pushscan.Scanners", 0), 0);
  const int called = sd_bus_call_method(bus, "org.pushscan.Scanners", "/org/pushscan/Scanners",
                                        "org.pushscan.Scanners", "Press", &error, &reply, "");
  EXPECT_LT(called, 0);
  EXPECT_TRUE(sd_bus_error_has_name(&error, SD_BUS_ERROR_ACCESS_DENIED)) << error.name;
  sd_bus_error_free(&error);
  sd_bus_message_unref(reply);
  // The service as saned still serves programs.
  RawClient client;
  EXPECT_EQ(client.Init(), kGood);
  EXPECT_EQ(client.DeviceCount(), 1);
}

}  // namespace
}  // namespace psl::test
