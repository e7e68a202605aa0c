// Every kind of child this system starts begins in the same clean state, whatever the process
// that starts it inherited: a scanner-button daemon's script may block every signal and ignore
// several, and leave descriptors open.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/bounded_child.h"
#include "platform/posix_host.h"
#include "session/session_discovery.h"
#include "tests/test_support.h"

namespace psl {
namespace {

using test::ScopedTempDir;

// The caller's state as a daemon may hand it on, for as long as it stands.
class HostileSignalState {
 public:
  HostileSignalState() {
    sigset_t all;
    sigfillset(&all);
    ::pthread_sigmask(SIG_BLOCK, &all, &old_mask_);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    for (std::size_t i = 0; i < kIgnored.size(); ++i) {
      ::sigaction(kIgnored[i], &ignore, &old_actions_[i]);
    }
    leaked_ = ::open("/dev/null", O_RDONLY);  // inheritable on purpose
  }
  ~HostileSignalState() {
    ::close(leaked_);
    for (std::size_t i = 0; i < kIgnored.size(); ++i) {
      ::sigaction(kIgnored[i], &old_actions_[i], nullptr);
    }
    ::pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
  }
  int leaked() const { return leaked_; }

 private:
  static constexpr std::array<int, 5> kIgnored{SIGINT, SIGHUP, SIGPIPE, SIGTERM, SIGUSR1};
  sigset_t old_mask_;
  std::array<struct sigaction, 5> old_actions_{};
  int leaked_ = -1;
};

// The value of `key:` in a /proc status text.
std::string StatusField(const std::string& status, const std::string& key) {
  std::istringstream lines(status);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind(key + ":", 0) == 0) {
      const std::size_t start = line.find_first_not_of(" \t", key.size() + 1);
      return start == std::string::npos ? std::string() : line.substr(start);
    }
  }
  return "missing";
}

// Lists the descriptors it holds (ls holds its own 3, the folder it lists), then shows its
// status; as programs that were exec'd see themselves.
constexpr const char* kReport = "ls /proc/self/fd; exec cat /proc/self/status";

std::int64_t InSeconds(int seconds) {
  return SteadyNanoseconds() + static_cast<std::int64_t>(seconds) * 1000000000;
}

std::string FromProgram() {
  ChildSetup setup;
  setup.output = ChildSetup::Output::kStandardOutput;
  setup.dies_with_parent = true;
  setup.max_output = 64 * 1024;
  return RunProgram({"/bin/sh", "-c", kReport}, std::nullopt, setup, InSeconds(10)).output;
}

std::string FromCommand() {
  return RunForOutput({"/bin/sh", "-c", kReport}, {"PATH=/usr/bin:/bin"}, 10000, 64 * 1024)
      .value_or("");
}

std::string FromBackgroundProgram() {
  ScopedTempDir dir;
  const std::string done = dir.path() + "/report";
  const std::string script = "exec > " + done + ".part; ls /proc/self/fd; " +
                             "cat /proc/self/status; mv " + done + ".part " + done;
  PosixHost host(PosixHostConfig{});
  if (!host.StartBackgroundProcess({"/bin/sh", "-c", script})) return {};
  for (int i = 0; i < 500; ++i) {
    if (::access(done.c_str(), F_OK) == 0) return test::ReadFile(done);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return {};
}

// Made ready ahead and told its program later, as the listener starts its launcher.
std::string FromStandby() {
  ScopedTempDir dir;
  const std::string done = dir.path() + "/report";
  ChildSetup setup;
  setup.grouping = ChildSetup::Grouping::kOwnSession;
  setup.input_from_null = true;
  StandbyChild standby(setup);
  const pid_t pid = standby.Run({"/bin/sh", "-c",
                                 "exec > " + done + ".part; ls /proc/self/fd; " +
                                     "cat /proc/self/status; mv " + done + ".part " + done});
  if (pid <= 0 || test::AwaitProgram(pid, 10000).status != 0) return {};
  return test::ReadFile(done);
}

// In-process work reports itself: the descriptors it holds and its own status.
std::string FromWork() {
  return RunBoundedChild(
             [](int out) {
               std::string report;
               for (int fd = 0; fd < 1024; ++fd) {
                 if (::fcntl(fd, F_GETFD) != -1) report += std::to_string(fd) + "\n";
               }
               report += test::ReadFile("/proc/self/status");
               return ::write(out, report.data(), report.size()) ==
                              static_cast<ssize_t>(report.size())
                          ? 0
                          : 1;
             },
             InSeconds(10))
      .output;
}

TEST(ChildStateTest, EveryKindOfChildStartsWithDefaultSignalsAndOnlyTheStandardDescriptors) {
  struct Case {
    const char* kind;
    std::function<std::string()> report;
    const char* ignored;  // SigIgn
  };
  const Case cases[] = {
      {"a program with a deadline (the desktop helper)", FromProgram, "0000000000000000"},
      {"a command whose output is read (loginctl)", FromCommand, "0000000000000000"},
      {"a program started to outlive us (the scanning application)", FromBackgroundProgram,
       "0000000000000000"},
      {"a program a standby child becomes (the listener's launcher)", FromStandby,
       "0000000000000000"},
      // The work talks to peers itself and is told of a dropped one by an error, not a signal.
      {"in-process work with a deadline (a display's talk)", FromWork, "0000000000001000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    std::string report;
    int leaked = -1;
    {
      HostileSignalState hostile;
      leaked = hostile.leaked();
      report = c.report();
    }
    ASSERT_GT(leaked, 3);
    ASSERT_NE(report.find("SigBlk"), std::string::npos) << report;
    EXPECT_EQ(StatusField(report, "SigBlk"), "0000000000000000");
    EXPECT_EQ(StatusField(report, "SigIgn"), c.ignored);
    EXPECT_EQ(report.substr(0, report.find("Name:")), "0\n1\n2\n3\n");
  }
}

}  // namespace
}  // namespace psl
