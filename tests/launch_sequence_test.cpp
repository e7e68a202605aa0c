// The launch sequence with a fake clock, idle wait, process table and start, over real folders.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "launcher/launch_sequence.h"
#include "pushscan/push_scan_event.h"
#include "tests/test_support.h"

namespace psl {
namespace {

using test::FakeHost;
using test::ScopedTempDir;
using test::ScratchLayout;

class LaunchSequenceTest : public ::testing::Test {
 protected:
  LaunchSequenceTest() : layout_(dir_.path()), host_(layout_.Config()) {
    layout_.AddDevice("KV-200.plist",
                      test::DeviceFileXML("Korva KV-200 Flatbed",
                                          "<key>DeviceName</key><string>KV-200</string>"));
  }

  // An event file stamped at the fake clock's second.
  void PressScanButton(std::uint8_t byte0 = 0x12, std::uint8_t byte1 = 0x01) {
    std::vector<std::uint8_t> block(16, 0);
    block[0] = byte0;
    block[1] = byte1;
    test::WriteFile(EventFilePath(layout_.events, host_.now),
                    test::EventFileXML("KorvaQX_PushScan", "KV-200", "", block));
  }

  std::string Executable() const { return layout_.resources + "/Orlavo.app/Contents/MacOS/Orlavo"; }

  ScopedTempDir dir_;
  ScratchLayout layout_;
  FakeHost host_;
};

TEST_F(LaunchSequenceTest, UIModeStartsAndWaitsTheWholeBoundWhenNobodyReports) {
  EXPECT_EQ(RunLaunchSequence(host_), 0);
  ASSERT_EQ(host_.started.size(), 1u);
  EXPECT_EQ(host_.started[0], (std::vector<std::string>{Executable(), "uimode"}));
  // One poll a second; the tenth second ends it.
  EXPECT_EQ(host_.waits, 10);
  EXPECT_EQ(host_.ticks, 600);
  EXPECT_TRUE(host_.fronted.empty());
}

TEST_F(LaunchSequenceTest, WaitEndsAtTheFirstPollThatSeesTheSlotFilled) {
  host_.after_wait = [&](int wait) {
    if (wait == 3) layout_.WriteProcessInfo(4242, 0);
  };
  EXPECT_EQ(RunLaunchSequence(host_), 0);
  EXPECT_EQ(host_.started.size(), 1u);
  EXPECT_EQ(host_.waits, 3);
}

TEST_F(LaunchSequenceTest, OtherModesSlotDoesNotEndTheWait) {
  host_.after_wait = [&](int) { layout_.WriteProcessInfo(0, 777); };
  EXPECT_EQ(RunLaunchSequence(host_), 0);
  EXPECT_EQ(host_.waits, 10);
}

TEST_F(LaunchSequenceTest, RunningInstanceOfTheModeIsActivatedAndNothingStarts) {
  struct Case {
    const char* name;
    bool push_scan;
    std::int32_t ui, push;
    std::vector<std::int32_t> live;
    bool expect_start;
  };
  const Case cases[] = {
      {"UI instance runs", false, 100, 0, {100}, false},
      {"push-scan instance runs", true, 0, 200, {200}, false},
      {"only a UI instance, push-scan run", true, 100, 0, {100}, true},
      {"only a push-scan instance, UI run", false, 0, 200, {200}, true},
      {"stale id", false, 300, 0, {}, true},
      {"negative id", false, -5, 0, {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedTempDir dir;
    ScratchLayout layout(dir.path());
    layout.AddDevice("KV-200.plist",
                     test::DeviceFileXML("Korva KV-200 Flatbed",
                                         "<key>DeviceName</key><string>KV-200</string>"));
    FakeHost host(layout.Config());
    host.live_pids.insert(c.live.begin(), c.live.end());
    layout.WriteProcessInfo(c.ui, c.push);
    if (c.push_scan) {
      test::WriteFile(EventFilePath(layout.events, host.now),
                      test::EventFileXML("KorvaQX_PushScan", "KV-200", "",
                                         std::vector<std::uint8_t>(16, 1)));
    }
    EXPECT_EQ(RunLaunchSequence(host), 0);
    EXPECT_EQ(host.started.size(), c.expect_start ? 1u : 0u);
    if (!c.expect_start) {
      EXPECT_EQ(host.fronted, std::vector<std::int32_t>{c.push_scan ? c.push : c.ui});
      EXPECT_EQ(host.waits, 0);
    }
  }
}

TEST_F(LaunchSequenceTest, StaleIdStillInTheFileEndsTheWaitAtTheFirstPoll) {
  layout_.WriteProcessInfo(300, 0);
  EXPECT_EQ(RunLaunchSequence(host_), 0);
  EXPECT_EQ(host_.started.size(), 1u);
  EXPECT_EQ(host_.waits, 1);
}

TEST_F(LaunchSequenceTest, PushScanEventStartsWithTheRequest) {
  PressScanButton(0x23, 0x02);
  EXPECT_EQ(RunLaunchSequence(host_), 0);
  ASSERT_EQ(host_.started.size(), 1u);
  const std::string event = EventFilePath(layout_.events, host_.now);
  EXPECT_EQ(host_.started[0],
            (std::vector<std::string>{Executable(), "driver:Korva KV-200 Flatbed", "scantype:2",
                                      "eventtype:1", "adftype:2", "kolt:" + event}));
  // The event file stays where it is.
  EXPECT_EQ(::access(event.c_str(), F_OK), 0);
}

TEST_F(LaunchSequenceTest, MissingScanningApplicationEndsTheRunAtOnce) {
  test::RemoveTree(layout_.child_bundle);
  EXPECT_EQ(RunLaunchSequence(host_), 0);
  EXPECT_TRUE(host_.started.empty());
  EXPECT_EQ(host_.waits, 0);
  EXPECT_EQ(::access(layout_.InstanceFolder("Orlavo").c_str(), F_OK), -1);
  EXPECT_EQ(::access(layout_.InstanceFolder().c_str(), F_OK), -1);
}

TEST_F(LaunchSequenceTest, RefusedTemporaryFolderEndsTheRunQuietly) {
  PosixHostConfig config = layout_.Config();
  config.runtime_dir.clear();
  const std::string fallback = layout_.root + "/runtime-" + std::to_string(::geteuid());
  ASSERT_EQ(::symlink(layout_.runtime.c_str(), fallback.c_str()), 0);
  FakeHost host(config);
  EXPECT_EQ(RunLaunchSequence(host), 0);
  EXPECT_TRUE(host.started.empty());
}

}  // namespace
}  // namespace psl
