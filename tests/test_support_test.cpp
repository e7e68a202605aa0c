// The process helpers that the tests and the benchmarks share: what a started program's
// environment holds, that a child is ended and reaped by its id, and that what another user must
// run reaches that user from a folder only root enters.
#include <gtest/gtest.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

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

// A clone in a folder only root enters (/root on Debian): another user runs and reads the copies,
// and the originals keep their modes. A run of the original says why it failed.
TEST(ReachableCopyTest, WhatOnlyRootEntersIsRunAndReadByAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to run as another user";
  constexpr uid_t kOther = 65534;
  const test::ScopedTempDir dir;  // 0700, as mkdtemp makes it
  const std::string closed = dir.path();
  const auto write = [](const std::string& path, const std::string& text, mode_t mode) {
    test::WriteFile(path, text);
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
  };
  write(closed + "/tool", "#!/bin/sh\nexec cat \"${0%/*}/notes\"\n", 0700);
  write(closed + "/notes", "read beside the tool\n", 0600);
  test::MakeFolders(closed + "/bundle/Contents");
  write(closed + "/bundle/Contents/run", "#!/bin/sh\necho ran\n", 0700);
  ASSERT_EQ(::symlink("run", (closed + "/bundle/Contents/link").c_str()), 0);

  const auto as_other = [] {
    if (::setgroups(0, nullptr) != 0 || ::setgid(kOther) != 0 || ::setuid(kOther) != 0) {
      ::_exit(120);
    }
  };
  struct Case {
    const char* name;
    std::vector<std::string> copied;  // copied in this order; the first is run
    std::string run;                  // what is run, below the first copy
    const char* says;
  };
  const Case cases[] = {
      {"a script that reads the file beside it", {closed + "/tool", closed + "/notes"}, "",
       "read beside the tool\n"},
      {"a folder, run through a link in it", {closed + "/bundle"}, "/Contents/link", "ran\n"},
      {"the same path again", {closed + "/bundle", closed + "/bundle"}, "/Contents/run", "ran\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> copies;
    for (const std::string& path : c.copied) copies.push_back(test::ReachableCopy(path));
    EXPECT_EQ(copies[0].find(c.copied[0]), copies[0].size() - c.copied[0].size())
        << copies[0] << " does not keep the whole path";
    EXPECT_EQ(copies.back(), test::ReachableCopy(c.copied.back()));
    const test::CapturedRun run = test::RunCapturing({copies[0] + c.run}, as_other);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, c.says) << run.err;
  }
  struct stat st {};
  ASSERT_EQ(::lstat((test::ReachableCopy(closed + "/bundle") + "/Contents/link").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link was not copied as a link";
  for (const auto& [path, mode] : {std::pair<std::string, mode_t>{closed, 0700},
                                   {closed + "/notes", 0600}, {closed + "/tool", 0700}}) {
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, mode) << path;
  }
  const test::CapturedRun original = test::RunCapturing({closed + "/tool"}, as_other);
  EXPECT_EQ(original.status, 127);
  EXPECT_EQ(original.err, "cannot run " + closed + "/tool: EACCES\n");
}

}  // namespace
}  // namespace psl
