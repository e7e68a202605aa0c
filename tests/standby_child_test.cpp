// A standby child: forked ahead, it becomes the program it is told when it is told, with the
// environment of that moment, and while it waits it ends with its starter or when let go of.
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/bounded_child.h"
#include "tests/test_support.h"

namespace psl {
namespace {

using test::ReadFile;
using test::ScopedTempDir;

ChildSetup LauncherLike() {
  ChildSetup setup;
  setup.grouping = ChildSetup::Grouping::kOwnSession;
  setup.input_from_null = true;
  return setup;
}

// Gone, or a zombie that nobody has reaped yet.
bool Ended(pid_t pid) {
  const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  const std::size_t end = stat.rfind(')');
  return stat.empty() || (end != std::string::npos && stat.compare(end + 2, 1, "Z") == 0);
}

TEST(StandbyChild, BecomesTheProgramItIsToldWithTheEnvironmentOfThatMoment) {
  struct Case {
    const char* what;
    std::vector<std::string> argv;  // {out} stands for the output file
    int status;
    std::string output;
  };
  const Case cases[] = {
      {"arguments as told, the environment as it is when told",
       {"/bin/sh", "-c", "printf '%s|%s|%s' \"$1\" \"$PSL_STANDBY_LATE\" \"$PSL_STANDBY_GONE\" >{out}",
        "sh", "two words"},
       0, "two words|set after the fork|"},
      {"a program that cannot be started", {"/nonexistent/launcher"}, 127, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScopedTempDir dir;
    const std::string out = dir.path() + "/out";
    ::setenv("PSL_STANDBY_GONE", "set before the fork", 1);
    StandbyChild standby(LauncherLike());
    ASSERT_TRUE(standby.ready());
    // Changed while it waits: the program sees the caller's environment of the start, as a
    // child forked then would.
    ::setenv("PSL_STANDBY_LATE", "set after the fork", 1);
    ::unsetenv("PSL_STANDBY_GONE");
    std::vector<std::string> argv = c.argv;
    for (std::string& arg : argv) {
      const std::size_t at = arg.find("{out}");
      if (at != std::string::npos) arg.replace(at, 5, out);
    }
    const pid_t waiting = standby.pid();
    const pid_t pid = standby.Run(argv);
    ::unsetenv("PSL_STANDBY_LATE");
    EXPECT_EQ(pid, waiting);
    EXPECT_FALSE(standby.ready());
    EXPECT_EQ(test::AwaitProgram(pid, 5000).status, c.status);
    EXPECT_EQ(ReadFile(out), c.output);
  }
}

TEST(StandbyChild, OneLetGoOfOrGoneIsToldNothingAndEnds) {
  {
    StandbyChild standby(LauncherLike());
    const pid_t pid = standby.pid();
    standby.Release();
    EXPECT_EQ(test::AwaitProgram(pid, 5000).status, 0);
  }
  {
    StandbyChild standby(LauncherLike());
    const pid_t pid = standby.pid();
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    EXPECT_EQ(test::AwaitProgram(pid, 5000).status, 128 + SIGKILL);
    EXPECT_EQ(standby.Run({"/bin/true"}), -1);
    EXPECT_FALSE(standby.ready());
  }
}

TEST(StandbyChild, DiesWithItsStarterWhileWaitingButTheProgramItBecameDoesNot) {
  ScopedTempDir dir;
  const std::string alive = dir.path() + "/alive";
  // A starter that makes two standbys, tells one a program that outlives it, and ends at once,
  // without letting go of the other (as a starter that is killed would).
  const BoundedChildRun starter = RunBoundedChild(
      [&](int out) -> int {
        StandbyChild used(LauncherLike()), unused(LauncherLike());
        const pid_t program = used.Run(
            {"/bin/sh", "-c", "sleep 0.3; echo $$ >" + alive + ".part && mv " + alive +
                                  ".part " + alive});
        const std::string ids = std::to_string(program) + " " + std::to_string(unused.pid());
        if (::write(out, ids.data(), ids.size()) != static_cast<ssize_t>(ids.size())) ::_exit(1);
        ::_exit(0);
      },
      SteadyNanoseconds() + 5000000000);
  ASSERT_EQ(starter.end, BoundedChildRun::End::kExited);
  const std::size_t space = starter.output.find(' ');
  ASSERT_NE(space, std::string::npos) << starter.output;
  const pid_t program = std::stoi(starter.output.substr(0, space));
  const pid_t unused = std::stoi(starter.output.substr(space + 1));
  ASSERT_GT(program, 0);
  ASSERT_GT(unused, 0);
  EXPECT_TRUE(test::WaitUntil([&] { return Ended(unused); }, 5000));
  ASSERT_TRUE(test::WaitUntil([&] { return test::Exists(alive); }, 5000));
  EXPECT_EQ(ReadFile(alive), std::to_string(program) + "\n");
}

}  // namespace
}  // namespace psl
