// Rewriting the process-info record: a slot that is not the writer's keeps its id only while
// that id still names its instance, judged against the file's time before the rewrite.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "instance/instance_slot.h"
#include "instance/process_info.h"
#include "platform/posix_host.h"
#include "tests/test_support.h"

namespace psl {
namespace {

pid_t Sleeper() {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::pause();
    ::_exit(0);
  }
  return pid;
}

void End(pid_t pid) {
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

std::optional<FileTime> ModifiedTime(const std::string& path) {
  PosixHost host(PosixHostConfig{});
  std::optional<FileTime> modified;
  FileRef file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.valid()) modified = host.GetForkModificationTime(file);
  return modified;
}

ProcessInfo Read(const std::string& path) {
  ProcessInfo info;
  std::ifstream in(path, std::ios::binary);
  in.read(reinterpret_cast<char*>(&info), sizeof info);
  return info;
}

// The sequence, run as process 1 of a pid namespace of its own with its own /proc, so that the
// next id can be set (ns_last_pid) and a dead instance's id handed to a stranger exactly. Gives
// an empty text on success, else what went wrong.
std::string ReusedIdSequence(const std::string& path, bool instance_ends) {
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      ::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) {
    return "cannot mount a /proc of the namespace";
  }
  PosixHost host(PosixHostConfig{});
  // The UI instance starts and reports itself.
  const pid_t ui = Sleeper();
  if (!SetInstanceSlot(path, Mode::kUI, ui, false)) return "cannot write the record";
  const std::optional<FileTime> written = ModifiedTime(path);
  if (CheckInstanceProcess(host, ui, written) != ProcessCheck::kRunning) {
    return "the fresh UI instance does not pass the check";
  }
  // Past the check's clock slack, so that a stranger started now counts as started after.
  std::this_thread::sleep_for(std::chrono::milliseconds(1300));
  pid_t stranger = 0;
  if (instance_ends) {
    End(ui);  // killed: it never clears its slot
    std::ofstream last("/proc/sys/kernel/ns_last_pid");
    last << ui - 1;
    last.close();
    if (!last) return "cannot set ns_last_pid";
    stranger = Sleeper();
    if (stranger != ui) {
      End(stranger);
      return "the id was not reused (" + std::to_string(stranger) + " instead of " +
             std::to_string(ui) + ")";
    }
    // Before the rewrite the launcher does not take the stranger for the instance.
    if (CheckInstanceProcess(host, ui, written) != ProcessCheck::kStartedAfterWrite) {
      End(stranger);
      return "the stranger passes the check before the rewrite";
    }
  }
  // A push-scan instance starts and reports itself, rewriting the record.
  const pid_t push = Sleeper();
  const bool rewritten = SetInstanceSlot(path, Mode::kPushScan, push, false);
  const ProcessInfo after = Read(path);
  std::string problem;
  if (!rewritten) problem = "cannot rewrite the record";
  const std::int32_t expected_ui = instance_ends ? 0 : ui;
  if (after.uiModePid != expected_ui) {
    problem = "uiModePid is " + std::to_string(after.uiModePid) + ", not " +
              std::to_string(expected_ui);
  } else if (after.pushScanPid != push) {
    problem = "pushScanPid is " + std::to_string(after.pushScanPid);
  } else if (instance_ends &&
             CheckInstanceProcess(host, ui, ModifiedTime(path)) != ProcessCheck::kRunning) {
    // Shows what keeping the id would have done: against the new time the stranger passes.
    problem = "the stranger would not have passed after the rewrite; the sequence proves nothing";
  }
  End(push);
  End(stranger != 0 ? stranger : ui);
  return problem;
}

TEST(InstanceSlotRewriteTest, KeepsTheOtherSlotOnlyWhileItNamesItsInstance) {
  if (::geteuid() != 0) GTEST_SKIP() << "a pid namespace and ns_last_pid need root";
  // The namespace's own /proc is mounted in a private mount namespace.
  const std::string no_mounts = test::NoPrivateMounts();
  if (!no_mounts.empty()) GTEST_SKIP() << no_mounts;
  struct Case {
    const char* name;
    bool instance_ends;
  };
  const Case cases[] = {
      {"the UI instance still runs: its id is kept", false},
      {"the UI instance ended and a stranger took its id: the slot becomes 0", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::ScopedTempDir dir;
    const std::string path = dir.path() + "/" + gProcessInfoFileName;
    const std::string report = dir.path() + "/report";
    const pid_t outer = ::fork();
    if (outer == 0) {
      // The namespace takes effect for the children of the caller: the sequence runs in one.
      if (::unshare(CLONE_NEWPID | CLONE_NEWNS) != 0) ::_exit(3);
      const pid_t inner = ::fork();
      if (inner == 0) {
        const std::string problem = ReusedIdSequence(path, c.instance_ends);
        std::ofstream(report) << problem;
        ::_exit(problem.empty() ? 0 : 1);
      }
      int status = 0;
      ::waitpid(inner, &status, 0);
      ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 2);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(outer, &status, 0), outer);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 3) GTEST_SKIP() << "no pid namespace can be made here";
    EXPECT_EQ(WEXITSTATUS(status), 0) << test::ReadFile(report);
  }
}

}  // namespace
}  // namespace psl
