// Bringing the running instance to the front on a real X server: a private Xvfb display with
// openbox as its window manager, the real stand-in with its window, and the real launcher.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "instance/process_info.h"
#include "desktop/desktop.h"
#include "pushscan/push_scan_event.h"
#include "tests/desktop_support.h"
#include "tests/test_support.h"
#include "tests/x11_support.h"


namespace psl {
namespace {

using test::RunProgram;
using test::RunResult;
using test::ScopedTempDir;
using test::WaitUntil;
using test::WindowRoutesOnly;
#if defined(PSL_TEST_X11)
using test::Canonical;
using test::Child;
using test::HostName;
using test::RecentEventFileExists;
using test::XClient;
using test::XServer;
#endif

// Sets or clears one environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value != nullptr) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

TEST(X11ActivationNoDisplay, NothingToReachMeansFalse) {
  const auto self = static_cast<std::int32_t>(::getpid());
  {
    ScopedEnv display("DISPLAY", nullptr);
    const ActivationResult result =
        ActivateProcess(WindowRoutesOnly(self), SessionFactsFromEnvironment());
    EXPECT_FALSE(result.window_activated) << result.why;
    EXPECT_EQ(result.route, ActivationRoute::kNone);
  }
  {
    // A display number nobody serves.
    ScopedEnv display("DISPLAY", ":4711");
    const ActivationResult result =
        ActivateProcess(WindowRoutesOnly(self), SessionFactsFromEnvironment());
    EXPECT_FALSE(result.window_activated) << result.why;
    EXPECT_EQ(result.route, ActivationRoute::kNone);
  }
}

#if defined(PSL_TEST_X11)

class X11ActivationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    orlavo_before_ = test::ProcessesOf(orlavo_);
    std::string why;
    server_ = XServer::Start(dir_.path(), &why);
    if (!server_) GTEST_SKIP() << why;
    ASSERT_TRUE(server_->StartWindowManager());
    runtime_ = dir_.path() + "/run";
    ASSERT_EQ(::mkdir(runtime_.c_str(), 0700), 0);
  }
  void TearDown() override {
    stand_in_.reset();
    // Whatever instance the launcher may have started by mistake goes too.
    for (const pid_t pid : test::ProcessesOf(orlavo_)) {
      if (std::find(orlavo_before_.begin(), orlavo_before_.end(), pid) == orlavo_before_.end()) {
        ::kill(pid, SIGKILL);
      }
    }
    server_.reset();
  }

  XClient& x() { return server_->client(); }
  std::vector<std::string> Environment() const {
    return {"DISPLAY=" + server_->display(), "XDG_RUNTIME_DIR=" + runtime_, "ORLAVO_TIMEOUT=30"};
  }
  ProcessInfo ReadInstanceRecord() const {
    ProcessInfo info;
    std::ifstream in(runtime_ + "/Orlavo 2.2/" + gProcessInfoFileName, std::ios::binary);
    in.read(reinterpret_cast<char*>(&info), sizeof info);
    return info;
  }

  // Starts the stand-in in UI mode and gives its window once it is managed and its id reported.
  ::testing::AssertionResult StartStandIn(xcb_window_t* window) {
    stand_in_ = std::make_unique<Child>(std::vector<std::string>{orlavo_, "uimode"},
                                        Environment(), dir_.path() + "/orlavo.log");
    const pid_t pid = stand_in_->pid();
    if (!WaitUntil([&] { return ReadInstanceRecord().uiModePid == pid; }, 10000)) {
      return ::testing::AssertionFailure() << "the stand-in never reported its id";
    }
    std::optional<xcb_window_t> found;
    if (!WaitUntil([&] { return (found = x().WindowOfProcess(pid)).has_value(); }, 10000)) {
      return ::testing::AssertionFailure()
             << "no managed window of the stand-in: " << test::ReadFile(dir_.path() + "/orlavo.log");
    }
    *window = *found;
    return ::testing::AssertionSuccess();
  }

  // Puts a window of the test's own in front of everything and makes it the active one.
  ::testing::AssertionResult ActivateBlocker(xcb_window_t* blocker) {
    return test::ActivateOtherWindow(x(), blocker);
  }

  bool StacksAbove(xcb_window_t upper, xcb_window_t lower) {
    const std::vector<xcb_window_t> order = x().Stacking();  // bottom to top
    const auto u = std::find(order.begin(), order.end(), upper);
    const auto l = std::find(order.begin(), order.end(), lower);
    return u != order.end() && l != order.end() && u > l;
  }

  ScopedTempDir dir_;
  std::unique_ptr<XServer> server_;
  std::string runtime_;
  const std::string orlavo_ =
      Canonical(PSL_BUNDLE_DIR "/Contents/Resources/Orlavo.app/Contents/MacOS/Orlavo");
  std::vector<pid_t> orlavo_before_;
  std::unique_ptr<Child> stand_in_;
};

TEST_F(X11ActivationTest, LauncherBringsTheRunningInstanceToTheFront) {
  xcb_window_t stand_in = XCB_NONE, blocker = XCB_NONE;
  ASSERT_TRUE(StartStandIn(&stand_in));
  ASSERT_TRUE(ActivateBlocker(&blocker));
  ASSERT_TRUE(WaitUntil([&] { return StacksAbove(blocker, stand_in); }, 3000));
  EXPECT_TRUE(server_->Screenshot(PSL_BUILD_DIR "/x11-activation-before.png"));

  // Without a button press the run is in UI mode; an event file of another test would not be.
  ASSERT_TRUE(WaitUntil([] { return !RecentEventFileExists(); }, 15000));
  const std::vector<pid_t> running = test::ProcessesOf(orlavo_);
  ASSERT_EQ(std::count(running.begin(), running.end(), stand_in_->pid()), 1);

  const RunResult run = RunProgram({PSL_BUNDLE_DIR "/Contents/MacOS/Launcher"},
                                   {"DISPLAY=" + server_->display(), "XDG_RUNTIME_DIR=" + runtime_},
                                   15000);
  EXPECT_EQ(run.status, 0);
  EXPECT_LT(run.elapsed_ms, 3000);

  EXPECT_TRUE(WaitUntil([&] { return x().Active() == stand_in; }, 3000))
      << "active window is " << x().Active() << ", the stand-in's is " << stand_in;
  EXPECT_TRUE(WaitUntil([&] { return StacksAbove(stand_in, blocker); }, 3000));
  EXPECT_TRUE(server_->Screenshot(PSL_BUILD_DIR "/x11-activation-after.png"));

  // The instance that ran was reached; none was started beside it.
  EXPECT_EQ(test::ProcessesOf(orlavo_), running);
  EXPECT_EQ(ReadInstanceRecord().uiModePid, stand_in_->pid());
}

TEST_F(X11ActivationTest, InstanceOnAnotherDesktopIsFollowedThere) {
  xcb_window_t stand_in = XCB_NONE, blocker = XCB_NONE;
  ASSERT_TRUE(StartStandIn(&stand_in));
  x().RequestDesktopOf(stand_in, 1);
  ASSERT_TRUE(WaitUntil([&] { return x().DesktopOf(stand_in) == 1u; }, 3000));
  x().RequestCurrentDesktop(0);
  ASSERT_TRUE(WaitUntil([&] { return x().CurrentDesktop() == 0u; }, 3000));
  ASSERT_TRUE(ActivateBlocker(&blocker));

  ScopedEnv display("DISPLAY", server_->display().c_str());
  const ActivationResult result =
      ActivateProcess(WindowRoutesOnly(stand_in_->pid()), SessionFactsFromEnvironment());
  EXPECT_TRUE(result.window_activated) << result.why;
  EXPECT_EQ(result.route, ActivationRoute::kX11);
  EXPECT_TRUE(WaitUntil([&] { return x().CurrentDesktop() == 1u; }, 3000));
  EXPECT_TRUE(WaitUntil([&] { return x().Active() == stand_in; }, 3000));
  EXPECT_EQ(x().DesktopOf(stand_in), 1u);  // the user goes to the window, not the reverse
}

TEST_F(X11ActivationTest, OnlyWindowsOfThatProcessOnThisMachineCount) {
  xcb_window_t blocker = XCB_NONE;
  ASSERT_TRUE(ActivateBlocker(&blocker));
  ScopedEnv display("DISPLAY", server_->display().c_str());

  // A live process with no window at all: the X server itself.
  const ActivationResult windowless =
      ActivateProcess(WindowRoutesOnly(server_->pid()), SessionFactsFromEnvironment());
  EXPECT_FALSE(windowless.window_activated) << windowless.why;
  EXPECT_EQ(windowless.route, ActivationRoute::kNone);
  EXPECT_EQ(x().Active(), blocker);
  // The explain view sees the same, and brings nothing up.
  SessionFacts session;
  session.display = server_->display();
  std::vector<PlannedRoute> plan = PlanActivation(session, server_->pid(), true, "");
  ASSERT_FALSE(plan.empty());
  EXPECT_EQ(plan.front().route, ActivationRoute::kX11);
  EXPECT_EQ(plan.front().window, PlannedRoute::Window::kNotSeen) << plan.front().window_why;
  EXPECT_EQ(FirstRoute(plan).route, ActivationRoute::kNotification);

  // The same id claimed by a window of another machine is someone else's process.
  const xcb_window_t remote = x().CreateWindow("Remote", 100, 100, 200, 150, 0x404040);
  x().Label(remote, server_->pid(), "elsewhere.invalid");
  ASSERT_TRUE(WaitUntil(
      [&] {
        const std::vector<xcb_window_t> clients = x().ClientList();
        return std::find(clients.begin(), clients.end(), remote) != clients.end();
      },
      5000));
  x().RequestActive(blocker);
  ASSERT_TRUE(WaitUntil([&] { return x().Active() == blocker; }, 3000));
  const ActivationResult elsewhere =
      ActivateProcess(WindowRoutesOnly(server_->pid()), SessionFactsFromEnvironment());
  EXPECT_FALSE(elsewhere.window_activated) << elsewhere.why;
  EXPECT_EQ(elsewhere.route, ActivationRoute::kNone);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(x().Active(), blocker);

  // Once it names this machine it is that process's window.
  x().Label(remote, server_->pid(), HostName());
  plan = PlanActivation(session, server_->pid(), true, "");
  EXPECT_EQ(FirstRoute(plan).route, ActivationRoute::kX11);
  EXPECT_EQ(FirstRoute(plan).window, PlannedRoute::Window::kSeen) << FirstRoute(plan).window_why;
  EXPECT_EQ(x().Active(), blocker);
  const ActivationResult here =
      ActivateProcess(WindowRoutesOnly(server_->pid()), SessionFactsFromEnvironment());
  EXPECT_TRUE(here.window_activated) << here.why;
  EXPECT_EQ(here.route, ActivationRoute::kX11);
  EXPECT_TRUE(WaitUntil([&] { return x().Active() == remote; }, 3000));
}

TEST(X11ActivationNoWindowManager, ClientListWithoutAManagerIsNotTrusted) {
  ScopedTempDir dir;
  std::string why;
  std::unique_ptr<XServer> server = XServer::Start(dir.path(), &why);
  if (!server) GTEST_SKIP() << why;
  XClient& x = server->client();
  const xcb_window_t w = x.CreateWindow("Unmanaged", 0, 0, 200, 150, 0x404040);
  x.Label(w, ::getpid(), HostName());
  // A list as a window manager would keep it, but nobody announced to act on requests.
  x.FakeClientList({w});
  ASSERT_EQ(x.ClientList(), std::vector<xcb_window_t>{w});
  ScopedEnv display("DISPLAY", server->display().c_str());
  const ActivationResult result = ActivateProcess(
      WindowRoutesOnly(static_cast<std::int32_t>(::getpid())), SessionFactsFromEnvironment());
  EXPECT_FALSE(result.window_activated) << result.why;
  EXPECT_EQ(result.route, ActivationRoute::kNone);
}

// A window manager of the test's own on a bare server: it takes the activation's client message
// and either makes the window active or, as mutter does with a window elsewhere, does not. The
// request must carry the server's time, and the route counts only what the manager then shows.
TEST(X11ActivationLook, DoneOnlyWhenTheManagerNamesTheWindowActive) {
  ScopedTempDir dir;
  std::string why;
  std::unique_ptr<XServer> server = XServer::Start(dir.path(), &why);
  if (!server) GTEST_SKIP() << why;
  struct Row {
    const char* name;
    bool manager_activates;
  };
  for (const Row& row : {Row{"the manager makes it active", true},
                         Row{"the manager only marks it", false}}) {
    SCOPED_TRACE(row.name);
    xcb_connection_t* c = xcb_connect(server->display().c_str(), nullptr);
    ASSERT_EQ(xcb_connection_has_error(c), 0);
    const xcb_window_t root = server->client().root();
    const auto atom = [&](const char* name) {
      std::unique_ptr<xcb_intern_atom_reply_t, test::FreeDeleter> reply(xcb_intern_atom_reply(
          c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(std::strlen(name)), name),
          nullptr));
      return reply ? reply->atom : XCB_ATOM_NONE;
    };
    const xcb_atom_t check = atom("_NET_SUPPORTING_WM_CHECK");
    const xcb_atom_t active = atom("_NET_ACTIVE_WINDOW");
    const xcb_window_t wm = xcb_generate_id(c);
    xcb_create_window(c, XCB_COPY_FROM_PARENT, wm, root, 0, 0, 1, 1, 0,
                      XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, 0, nullptr);
    for (const xcb_window_t on : {root, wm}) {
      xcb_change_property(c, XCB_PROP_MODE_REPLACE, on, check, XCB_ATOM_WINDOW, 32, 1, &wm);
    }
    const std::uint32_t mask =
        XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
    xcb_change_window_attributes(c, root, XCB_CW_EVENT_MASK, &mask);
    const xcb_window_t none = XCB_NONE;
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, root, active, XCB_ATOM_WINDOW, 32, 1, &none);
    xcb_flush(c);
    XClient& x = server->client();
    const xcb_window_t target = x.CreateWindow("Target", 0, 0, 200, 150, 0x404040);
    x.Label(target, ::getpid(), HostName());
    x.FakeClientList({target});

    ScopedEnv display("DISPLAY", server->display().c_str());
    ActivationResult result;
    std::thread press([&] {
      result = ActivateProcess(WindowRoutesOnly(static_cast<std::int32_t>(::getpid())),
                               SessionFactsFromEnvironment());
    });
    std::optional<std::uint32_t> time;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (!time && std::chrono::steady_clock::now() < until) {
      std::unique_ptr<xcb_generic_event_t, test::FreeDeleter> event(xcb_poll_for_event(c));
      if (!event) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        continue;
      }
      if ((event->response_type & 0x7f) != XCB_CLIENT_MESSAGE) continue;
      const auto* message = reinterpret_cast<xcb_client_message_event_t*>(event.get());
      if (message->type != active || message->window != target) continue;
      time = message->data.data32[1];
      if (row.manager_activates) {
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, root, active, XCB_ATOM_WINDOW, 32, 1,
                            &target);
        xcb_flush(c);
      }
    }
    press.join();
    ASSERT_TRUE(time.has_value()) << result.why;
    EXPECT_NE(*time, 0u) << "the request carries no time";
    EXPECT_EQ(result.window_activated, row.manager_activates) << result.why;
    EXPECT_EQ(result.route,
              row.manager_activates ? ActivationRoute::kX11 : ActivationRoute::kNone);
    if (!row.manager_activates) {
      EXPECT_NE(result.why.find("did not make it active"), std::string::npos) << result.why;
    }
    xcb_disconnect(c);
  }
}

// A DISPLAY that names no display: the plan passes the X11 route by, as the act would.
TEST(X11ActivationNoDisplay, PlanPassesADisplayThatIsNotThere) {
  SessionFacts session;
  session.display = ":1999";
  // A bus address and a helper as the notification needs them (neither is talked to).
  session.session_bus = "unix:path=" + std::string(PSL_BUILD_DIR) + "/no-such-bus";
  const std::vector<PlannedRoute> plan =
      PlanActivation(session, static_cast<std::int32_t>(::getpid()), true, "/bin/true");
  ASSERT_FALSE(plan.empty());
  EXPECT_EQ(plan.front().route, ActivationRoute::kX11);
  EXPECT_FALSE(plan.front().usable);
  EXPECT_NE(plan.front().why.find("no X display at :1999"), std::string::npos)
      << plan.front().why;
  EXPECT_EQ(FirstRoute(plan).route, ActivationRoute::kNotification);
}

#else

TEST(X11Activation, NeedsXcb) {
  GTEST_SKIP() << "built without the X11 route (PSL_X11_ROUTE=OFF, or xcb missing: "
                  "scripts/install-deps.sh x11 installs it)";
}

#endif

}  // namespace
}  // namespace psl
