// The process helpers that the tests and the benchmarks share: what a started program's
// environment holds, and that a child is ended and reaped by its id.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "tests/test_support.h"

namespace psl {
namespace {

// The environment a program started through Program gets, one entry a line.
std::vector<std::string> EnvironmentSeen(const std::vector<std::string>& env) {
  const test::ScopedTempDir dir;
  const std::string out = dir.path() + "/env";
  const test::Program program({"/usr/bin/env"}, env, {"/dev/null", out, ""});
  EXPECT_EQ(program.Run(10000).status, 0);
  std::vector<std::string> lines;
  std::istringstream text(test::ReadFile(out));
  for (std::string line; std::getline(text, line);) lines.push_back(line);
  return lines;
}

bool Holds(const std::vector<std::string>& env, const std::string& entry) {
  return std::find(env.begin(), env.end(), entry) != env.end();
}

TEST(ProgramTest, GetsExactlyTheEnvironmentGiven) {
  ::setenv("PSL_SUPPORT_KEPT", "ours", 1);
  ::setenv("PSL_SUPPORT_SET", "ours", 1);
  ::setenv("PSL_SUPPORT_DROPPED", "ours", 1);
  ::setenv("PSL_SUPPORT_PREFIX_A", "ours", 1);
  ::setenv("PSL_SUPPORT_PREFIX_B", "ours", 1);
  struct Case {
    const char* name;
    std::vector<std::string> set, drop;
    std::vector<std::string> present, absent;
  };
  const std::vector<Case> cases = {
      {"ours, untouched", {}, {}, {"PSL_SUPPORT_KEPT=ours", "PSL_SUPPORT_SET=ours"}, {}},
      {"a set entry replaces ours of its name",
       {"PSL_SUPPORT_SET=given"},
       {},
       {"PSL_SUPPORT_SET=given", "PSL_SUPPORT_KEPT=ours"},
       {"PSL_SUPPORT_SET=ours"}},
      {"a dropped name goes, a name that only begins like it stays",
       {},
       {"PSL_SUPPORT_DROPPED", "PSL_SUPPORT_PREFIX"},
       {"PSL_SUPPORT_PREFIX_A=ours", "PSL_SUPPORT_KEPT=ours"},
       {"PSL_SUPPORT_DROPPED=ours"}},
      {"a dropped prefix takes every name that begins with it",
       {"PSL_SUPPORT_PREFIX_C=given"},
       {"PSL_SUPPORT_PREFIX_*"},
       {"PSL_SUPPORT_PREFIX_C=given", "PSL_SUPPORT_DROPPED=ours"},
       {"PSL_SUPPORT_PREFIX_A=ours", "PSL_SUPPORT_PREFIX_B=ours"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::string> seen = EnvironmentSeen(test::EnvironmentWith(c.set, c.drop));
    for (const std::string& entry : c.present) EXPECT_TRUE(Holds(seen, entry)) << entry;
    for (const std::string& entry : c.absent) EXPECT_FALSE(Holds(seen, entry)) << entry;
  }
  // Nothing of ours reaches a program given an environment of its own.
  EXPECT_EQ(EnvironmentSeen({"ONLY=this"}), std::vector<std::string>{"ONLY=this"});
  for (const char* name : {"PSL_SUPPORT_KEPT", "PSL_SUPPORT_SET", "PSL_SUPPORT_DROPPED",
                           "PSL_SUPPORT_PREFIX_A", "PSL_SUPPORT_PREFIX_B"}) {
    ::unsetenv(name);
  }
}

// A child that ignores SIGTERM is killed once the grace is over, and reaped either way: the
// benchmark counts what is left of its children, and a zombie would count.
TEST(EndChildTest, EndsAndReapsAChildWhetherOrNotItHeedsTERM) {
  struct Case {
    const char* name;
    const char* script;
  };
  const Case cases[] = {
      {"heeds TERM", "exec /bin/sleep 30"},
      {"ignores TERM", "trap '' TERM; exec /bin/sleep 30"},  // ignored stays ignored across exec
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const test::Program program({"/bin/sh", "-c", c.script}, test::EnvironmentWith({}));
    const pid_t pid = program.Start();
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(test::WaitUntil(
        [&] { return test::ReadFile("/proc/" + std::to_string(pid) + "/cmdline").rfind(
                         "/bin/sleep", 0) == 0; },
        5000));
    const std::vector<pid_t> before = test::ChildrenOf(::getpid());
    EXPECT_NE(std::find(before.begin(), before.end(), pid), before.end());
    test::EndChild(pid, 200);
    const std::vector<pid_t> after = test::ChildrenOf(::getpid());
    EXPECT_EQ(std::find(after.begin(), after.end(), pid), after.end());
    errno = 0;
    EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
  }
}

}  // namespace
}  // namespace psl
