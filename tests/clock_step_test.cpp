// The real launcher with its wall clock stepped (libfaketime on the wall clock only): a running
// instance is still found by the program it runs, and a reused id of another program is not.
#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "instance/process_info.h"
#include "platform/posix_host.h"
#include "tests/test_support.h"

namespace psl {
namespace {

using test::RunProgram;
using test::RunResult;
using test::Exists;
using test::ScopedTempDir;

constexpr const char kFakeTime[] = "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1";

// libfaketime cannot be preloaded into a program built with AddressSanitizer: its clock calls
// recurse into the sanitizer's start-up and the program hangs. The plain build runs these rows.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kCanStepTheClock = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kCanStepTheClock = false;
#else
constexpr bool kCanStepTheClock = true;
#endif
#else
constexpr bool kCanStepTheClock = true;
#endif
constexpr const char kNoClockStep[] = "libfaketime cannot be preloaded into a sanitizer build";

// A copy of the built launcher bundle with a runtime folder of its own; whatever it started is
// ended with it.
class Scene {
 public:
  Scene() {
    bundle_ = dir_.path() + "/Launcher.app";
    EXPECT_TRUE(test::CopyBundle(PSL_BUNDLE_DIR, bundle_));
    runtime_ = dir_.path() + "/run";
    test::MakeFolders(runtime_);
    launcher_ = bundle_ + "/Contents/MacOS/Launcher";
    stand_in_ = bundle_ + "/Contents/Resources/Orlavo.app/Contents/MacOS/Orlavo";
  }
  ~Scene() {
    test::EndProcessesOf(stand_in_);
    if (!program_.empty() && !script_) test::EndProcessesOf(program_);
    for (const pid_t pid : ScriptStarts()) {
      if (pid > 0) ::kill(pid, SIGKILL);
    }
  }

  // The bundle's scanning application becomes one made by pushscan-wrap around program_.
  void WrapProgramAsTheApplication() {
    const std::string wrapped = dir_.path() + "/wrapped";
    test::MakeFolders(wrapped);
    ASSERT_EQ(RunProgram({PSL_BUILD_DIR "/pushscan-wrap", "--exec", program_, wrapped}, {}, 10000)
                  .status,
              0);
    const std::string resources = bundle_ + "/Contents/Resources";
    test::RemoveTree(resources + "/Orlavo.app");
    ASSERT_EQ(::symlink((wrapped + "/Orlavo.app").c_str(), (resources + "/Orlavo.app").c_str()), 0);
  }

  // The scanning application becomes a bundle made by pushscan-wrap around a copy of the
  // stand-in's executable (which runs until killed and, silent, records nothing itself).
  void WrapTheStandIn() {
    program_ = dir_.path() + "/programs/scan-program";
    test::MakeFolders(dir_.path() + "/programs");
    ASSERT_EQ(RunProgram({"/bin/cp", stand_in_, program_}, {}, 10000).status, 0);
    WrapProgramAsTheApplication();
  }

  // The scanning application becomes a bundle made by pushscan-wrap around a shell script: the
  // process that runs it is the wrapper's, but its executable is the shell, not the program the
  // bundle names. Each start appends the script's id to starts().
  void WrapAScript() {
    program_ = dir_.path() + "/programs/scan-script";
    test::MakeFolders(dir_.path() + "/programs");
    test::WriteFile(program_, "#!/bin/sh\necho $$ >> '" + starts() +
                                  "'\nwhile :; do sleep 1; done\n");
    ASSERT_EQ(::chmod(program_.c_str(), 0755), 0);
    WrapProgramAsTheApplication();
    script_ = true;
  }
  std::string starts() const { return dir_.path() + "/starts"; }
  std::vector<pid_t> ScriptStarts() const {
    std::vector<pid_t> pids;
    std::istringstream lines(test::ReadFile(starts()));
    for (std::string line; std::getline(lines, line);) pids.push_back(std::atoi(line.c_str()));
    return pids;
  }

  // The environment of a run; with a step, the wall clock is that far off ("+1h", "-1h") while
  // the monotonic and boot clocks and the files' times stay true.
  std::vector<std::string> Environment(const std::string& step) const {
    std::vector<std::string> env{"XDG_RUNTIME_DIR=" + runtime_, "ORLAVO_TIMEOUT=60",
                                 "ORLAVO_SILENT=" + std::string(program_.empty() ? "0" : "1")};
    if (!step.empty()) {
#ifdef PSL_PRELOADABLE_LAUNCHER
      // The bundle's launcher is static and would ignore the preloaded library: its dynamic twin,
      // built from the same objects, takes its place (at its path, which locates the bundle).
      if (!preloadable_) {
        EXPECT_EQ(RunProgram({"/bin/cp", PSL_PRELOADABLE_LAUNCHER, launcher_}, {}, 10000).status,
                  0);
        preloadable_ = true;
      }
#endif
      env.push_back(std::string("LD_PRELOAD=") + kFakeTime);
      env.push_back("FAKETIME=" + step);
      env.push_back("FAKETIME_DONT_FAKE_MONOTONIC=1");
      env.push_back("NO_FAKE_STAT=1");
      // A sanitizer build must let the preloaded library come first.
      const char* asan = std::getenv("ASAN_OPTIONS");
      env.push_back(std::string("ASAN_OPTIONS=") + (asan ? asan : "") +
                    ":verify_asan_link_order=0");
    }
    return env;
  }

  // What pushscan-explain says of the bundle, its clock stepped like the launcher's.
  std::string Explain(const std::string& step) const {
    const std::string out = dir_.path() + "/explain.out";
    RunProgram({PSL_BUILD_DIR "/pushscan-explain", "--bundle", bundle_}, Environment(step), 20000,
               out);
    return test::ReadFile(out);
  }

  // Runs the launcher; with a step, its wall clock is that far off ("+1h", "-1h") while its
  // monotonic and boot clocks and the files' times stay true.
  RunResult RunLauncher(const std::string& step = {}) {
    return RunProgram({launcher_}, Environment(step), 20000);
  }

  std::string InstanceProgram() const { return program_.empty() ? stand_in_ : program_; }
  std::string ProcessInfoPath() const {
    // The one folder the runtime folder holds: the instance folder of whichever bundle runs.
    for (const std::string name : {"Orlavo 2.2", "Orlavo 1.0"}) {
      const std::string path = runtime_ + "/" + name + "/" + gProcessInfoFileName;
      if (Exists(path)) return path;
    }
    return {};
  }

  const std::string& stand_in() const { return stand_in_; }

 private:
  ScopedTempDir dir_;
  std::string bundle_, runtime_, launcher_, stand_in_, program_;
  bool script_ = false;
#ifdef PSL_PRELOADABLE_LAUNCHER
  mutable bool preloadable_ = false;  // the dynamic twin is in place
#endif
};

TEST(ClockStepTest, RunningInstanceIsFoundWhateverTheWallClockSays) {
  if (!kCanStepTheClock) GTEST_SKIP() << kNoClockStep;
  ASSERT_TRUE(Exists(kFakeTime)) << "libfaketime is missing (Debian package faketime)";
  struct Case {
    const char* name;
    bool wrapped;
    const char* step;
  };
  const Case cases[] = {
      {"stand-in, clock an hour ahead", false, "+1h"},
      {"stand-in, clock an hour behind", false, "-1h"},
      {"wrapped program, clock an hour ahead", true, "+1h"},
      {"wrapped program, clock an hour behind", true, "-1h"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scene scene;
    if (c.wrapped) scene.WrapTheStandIn();
    // A UI-mode run with the true clock starts the instance and waits for its report.
    ASSERT_EQ(scene.RunLauncher().status, 0);
    const std::vector<pid_t> running = test::ProcessesOf(scene.InstanceProgram());
    ASSERT_EQ(running.size(), 1u);
    ASSERT_FALSE(scene.ProcessInfoPath().empty());

    const RunResult stepped = scene.RunLauncher(c.step);
    EXPECT_EQ(stepped.status, 0);
    EXPECT_EQ(test::ProcessesOf(scene.InstanceProgram()), running)
        << "a second instance was started";
  }
}

TEST(ClockStepTest, ReusedIdOfAnotherProgramIsNotTheInstance) {
  Scene scene;
  ASSERT_EQ(scene.RunLauncher().status, 0);
  ASSERT_EQ(test::ProcessesOf(scene.stand_in()).size(), 1u);
  test::EndProcessesOf(scene.stand_in());
  // The record names an id that another program of ours, started after the record, now has.
  const pid_t other = test::StartSleeper();
  const std::string info = scene.ProcessInfoPath();
  ASSERT_FALSE(info.empty());
  const std::int32_t ids[2] = {static_cast<std::int32_t>(other), 0};
  std::ofstream(info, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(ids), sizeof ids);
  // The record is older than the process that now has the id.
  const struct timeval past[2] = {{::time(nullptr) - 60, 0}, {::time(nullptr) - 60, 0}};
  ASSERT_EQ(::utimes(info.c_str(), past), 0);

  for (const char* step : {"", "+1h"}) {
    SCOPED_TRACE(*step ? step : "true clock");
    if (*step && !kCanStepTheClock) continue;
    EXPECT_EQ(scene.RunLauncher(step).status, 0);
    EXPECT_EQ(test::ProcessesOf(scene.stand_in()).size(), 1u)
        << "the stranger was taken for the instance";
    test::EndProcessesOf(scene.stand_in());
    std::ofstream(info, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(ids), sizeof ids);
    ASSERT_EQ(::utimes(info.c_str(), past), 0);
  }
  ::kill(other, SIGKILL);
  ::waitpid(other, nullptr, 0);
  if (!kCanStepTheClock) GTEST_SKIP() << "the row with a stepped clock: " << kNoClockStep;
}

// The id the instance recorded, and the start recorded beside it, decide whatever the clocks
// say: with the clock an hour behind, a process that reused the id looks older than the record
// but is not the instance; with the clock an hour ahead, a wrapped program that a shell runs
// (its executable is not the program) looks younger but is the instance. The explain tool names
// the rule that decided.
TEST(ClockStepTest, RecordedStartDecidesWhateverTheClock) {
  if (!kCanStepTheClock) GTEST_SKIP() << kNoClockStep;
  ASSERT_TRUE(Exists(kFakeTime)) << "libfaketime is missing (Debian package faketime)";
  {
    SCOPED_TRACE("reused id, clock an hour behind");
    Scene scene;
    ASSERT_EQ(scene.RunLauncher().status, 0);
    const std::vector<pid_t> first = test::ProcessesOf(scene.stand_in());
    ASSERT_EQ(first.size(), 1u);
    const std::string info = scene.ProcessInfoPath();
    ASSERT_FALSE(info.empty());
    const std::string identity_path =
        info.substr(0, info.rfind('/') + 1) + gProcessIdentityFileName;
    const ProcessIdentities recorded = ParseProcessIdentities(test::ReadFile(identity_path));
    const ProcessIdentity* instance = FindProcessIdentity(recorded, first[0]);
    ASSERT_NE(instance, nullptr) << "the stand-in recorded no start";
    test::EndProcessesOf(scene.stand_in());
    // Another program of the user's takes the id: the record names it, with the start of the
    // instance that had the id before. Started in the instance's clock tick (10 ms), it would be
    // the instance by the rule (no id is reused that fast), so it starts a tick later at least.
    PosixHost host(PosixHostConfig{});
    pid_t other = test::StartSleeper();
    for (int tries = 0; tries < 5 && host.GetProcessStart(other) == instance->start; ++tries) {
      ::kill(other, SIGKILL);
      ::waitpid(other, nullptr, 0);
      ::usleep(20000);
      other = test::StartSleeper();
    }
    ASSERT_FALSE(host.GetProcessStart(other) == instance->start) << "no later start";
    const std::int32_t ids[2] = {static_cast<std::int32_t>(other), 0};
    std::ofstream(info, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(ids), sizeof ids);
    test::WriteFile(identity_path,
                    FormatProcessIdentities({{static_cast<std::int32_t>(other), instance->start}}));

    EXPECT_NE(scene.Explain("-1h").find("the id was reused"), std::string::npos)
        << scene.Explain("-1h");
    EXPECT_EQ(scene.RunLauncher("-1h").status, 0);
    EXPECT_EQ(test::ProcessesOf(scene.stand_in()).size(), 1u)
        << "the process that reused the id was taken for the instance";
    ::kill(other, SIGKILL);
    ::waitpid(other, nullptr, 0);
  }
  {
    SCOPED_TRACE("wrapped script, clock an hour ahead");
    Scene scene;
    scene.WrapAScript();
    ASSERT_EQ(scene.RunLauncher().status, 0);
    ASSERT_TRUE(test::WaitUntil([&] { return scene.ScriptStarts().size() == 1; }, 5000));
    EXPECT_NE(scene.Explain("+1h").find("its start, in clock ticks since boot"), std::string::npos)
        << scene.Explain("+1h");
    EXPECT_EQ(scene.RunLauncher("+1h").status, 0);
    ::usleep(300000);  // a second copy, if one was started, has recorded its start by now
    EXPECT_EQ(scene.ScriptStarts().size(), 1u) << "a second copy was started";
  }
}

}  // namespace
}  // namespace psl
