// The plan of a run: the facts it rests on, the decision it takes, and that making it changes
// nothing while carrying it out does what it says.
#include "launcher/run_plan.h"

#include <sys/stat.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "launcher/launch_sequence.h"
#include "tests/test_support.h"

namespace psl {
namespace {

using test::EventFileXML;
using test::FakeHost;
using test::RemoveTree;
using test::Exists;
using test::WriteFile;

// ADF type 2, scan type 2, event type 1.
const std::vector<std::uint8_t> kBlock = test::EventBlock(0x23, 0x02);

// Shared ground for the tests below: a scratch installation with one registered device, D1, and a
// path where an event may be put. Each test plans against this host, or against one built from a
// changed copy of its configuration, and checks the plan's facts as well as its action.
class RunPlanTest : public ::testing::Test, protected test::ScratchHost {
 protected:
  RunPlanTest() {
    layout.AddD1Device("a.plist");
    // Clock 2008-01-01 12:00:01: the newest name.
    event = layout.events + "/KOLT.20080101120001.plist";
  }
  std::string Executable() const { return layout.resources + "/Orlavo.app/Contents/MacOS/Orlavo"; }

  // Only a path: the constructor writes nothing there, so a test has an event only after its own
  // WriteFile.
  std::string event;
};

// Each situation: the plan made first, then the run on a fresh host; the run does what the plan
// says, and the plan alone changed nothing.
TEST_F(RunPlanTest, TheRunDoesWhatThePlanSays) {
  struct Case {
    const char* name;
    std::function<void()> setup;
    RunPlan::Action action;
    Mode mode;
  };
  // The order matters: the last case removes the scanning application and nothing in the loop puts
  // it back, so any case placed after it would end too.
  const Case cases[] = {
      {"no event, nothing runs", [] {}, RunPlan::Action::kStart, Mode::kUI},
      {"an event, nothing runs",
       [&] { WriteFile(event, EventFileXML("KorvaQX_PushScan", "D1", "", kBlock)); },
       RunPlan::Action::kStart, Mode::kPushScan},
      {"the UI instance runs",
       [&] {
         test::MakeFolders(layout.InstanceFolder());
         layout.WriteProcessInfo(4242, 0);
         // The recorded UI process id must also be live for the plan to activate it; an id that
         // names no process leads to a start, as the next test shows with 777.
         host.live_pids = {4242};
       },
       RunPlan::Action::kActivate, Mode::kUI},
      {"no scanning application", [&] { RemoveTree(layout.child_bundle); },
       RunPlan::Action::kEnd, Mode::kUI},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A kStart run leaves this folder behind, so without the removal the next such case would not
    // find folder_missing set.
    RemoveTree(layout.InstanceFolder());
    c.setup();
    // Taken after setup, because the UI case makes the folder itself; the check is that planning
    // leaves it as it was, not that it is absent.
    const bool folder_before = Exists(layout.InstanceFolder());
    const RunPlan plan = PlanRun(host);
    EXPECT_EQ(plan.action, c.action);
    EXPECT_EQ(plan.mode(), c.mode);
    EXPECT_EQ(Exists(layout.InstanceFolder()), folder_before) << "the plan made a folder";
    EXPECT_TRUE(host.started.empty());
    EXPECT_TRUE(host.front.fronted.empty());

    // The run returns 0 for all three actions, kEnd included.
    EXPECT_EQ(RunLaunchSequence(host, host.front), 0);
    switch (c.action) {
      case RunPlan::Action::kStart:
        ASSERT_EQ(host.started.size(), 1u);
        EXPECT_EQ(host.started[0], plan.start.argv);
        // The plan is a snapshot from before the run, so it still says missing although the run
        // has since made the folder.
        EXPECT_TRUE(plan.instance.folder_missing);
        EXPECT_TRUE(Exists(layout.InstanceFolder()));
        break;
      case RunPlan::Action::kActivate:
        EXPECT_EQ(host.front.fronted, std::vector<std::int32_t>{plan.pid});
        EXPECT_TRUE(host.started.empty());
        break;
      case RunPlan::Action::kEnd:
        EXPECT_TRUE(host.started.empty());
        EXPECT_TRUE(host.front.fronted.empty());
        break;
    }
    // One host serves all cases. Without clearing, a second start would make started.size() 2, and
    // a leftover event file would turn a later kUI case into a push scan.
    host.started.clear();
    host.front.fronted.clear();
    host.live_pids.clear();
    RemoveTree(event);
  }
}

TEST_F(RunPlanTest, PlanCarriesTheFactsItRestsOn) {
  WriteFile(event, EventFileXML("KorvaQX_PushScan", "D1", "", kBlock));
  test::MakeFolders(layout.InstanceFolder());
  layout.WriteProcessInfo(0, 777);  // a push-scan id that names no process
  const RunPlan plan = PlanRun(host);

  ASSERT_EQ(plan.events.candidates.size(), 5u);
  EXPECT_EQ(plan.events.candidates[0], event);
  // Five candidates but one outcome: the newest is accepted, so the others are not tried.
  ASSERT_EQ(plan.events.outcomes.size(), 1u);
  ASSERT_NE(plan.events.Accepted(), nullptr);
  EXPECT_EQ(plan.events.Accepted()->driverName, "Korva D1 Driver");
  ASSERT_TRUE(plan.events.devices);
  EXPECT_EQ(plan.events.devices->entries.size(), 1u);

  EXPECT_EQ(plan.instance.name, std::optional<std::string>("Orlavo 2.2"));
  EXPECT_EQ(plan.instance_path, layout.InstanceFolder());
  EXPECT_TRUE(plan.instance.exists());
  ASSERT_TRUE(plan.recorded);
  // 777 is the push-scan id, chosen because the accepted event makes this a push-scan run.
  EXPECT_EQ(plan.pid, 777);
  EXPECT_EQ(plan.check, ProcessCheck::kNoSuchProcess);
  EXPECT_EQ(plan.action, RunPlan::Action::kStart);
  EXPECT_EQ(plan.start.argv,
            (std::vector<std::string>{Executable(), "driver:Korva D1 Driver", "scantype:2",
                                      "eventtype:1", "adftype:2", "kolt:" + event}));
}

TEST_F(RunPlanTest, MissingScanningApplicationEndsThePlanAndSaysWhereItWasMissed) {
  RemoveTree(layout.child_bundle);
  WriteFile(event, EventFileXML("KorvaQX_PushScan", "D1", "", kBlock));
  const RunPlan plan = PlanRun(host);
  // The event is the same as in the test above, yet no candidate is accepted without the device
  // database, so all five are tried and each leaves an outcome.
  ASSERT_EQ(plan.events.outcomes.size(), 5u);
  ASSERT_TRUE(plan.events.outcomes[0].why);
  EXPECT_EQ(plan.events.outcomes[0].why->check, EventCheck::kNoDeviceDatabase);
  ASSERT_TRUE(plan.events.devices);
  EXPECT_EQ(plan.events.devices->problem, DatabaseProblem::kNoBundle);
  EXPECT_EQ(plan.instance.failure, InstanceLookupFailure::kNoBundle);
  EXPECT_EQ(plan.action, RunPlan::Action::kEnd);
  EXPECT_EQ(plan.EndReason(), Describe(InstanceLookupFailure::kNoBundle));
}

TEST_F(RunPlanTest, MissingTemporaryFolderIsPlannedNotMade) {
  // No $XDG_RUNTIME_DIR and no session folder: the fallback in the scratch /tmp is missing.
  PosixHostConfig config = layout.Config();
  config.runtime_dir.clear();
  config.user_runtime_root.clear();
  config.temp_root = tmp.path() + "/tmp";
  // Only the root is made, so the per-user folder below it is what the plan finds missing.
  test::MakeFolders(config.temp_root);
  FakeHost fresh(config);
  const RunPlan plan = PlanRun(fresh);
  EXPECT_TRUE(plan.instance.temporary_folder_missing);
  EXPECT_TRUE(plan.instance.folder_missing);
  // Missing folders are facts for the run to act on, not failures: the plan still starts.
  EXPECT_FALSE(plan.instance.failure);
  EXPECT_EQ(plan.action, RunPlan::Action::kStart);
  // For effective user id 1000 the instance path ends in /tmp/runtime-1000/Orlavo 2.2.
  const std::string fallback = config.temp_root + "/runtime-" + std::to_string(::geteuid());
  EXPECT_EQ(plan.instance_path, fallback + "/Orlavo 2.2");
  EXPECT_FALSE(Exists(fallback));
}

TEST_F(RunPlanTest, NoMatchingDeviceCarriesWhatWasLookedUp) {
  WriteFile(event, EventFileXML("KorvaQX_PushScan", "D9", "Network", kBlock));
  const RunPlan plan = PlanRun(host);
  ASSERT_FALSE(plan.events.outcomes.empty());
  // A reference into the plan, which must outlive it; the assertion before it guards the index.
  const std::optional<EventRejection>& why = plan.events.outcomes[0].why;
  ASSERT_TRUE(why);
  EXPECT_EQ(why->check, EventCheck::kNoMatchingDevice);
  EXPECT_EQ(why->device_name, "D9");
  EXPECT_TRUE(why->network);
  EXPECT_NE(Describe(*why).find("\"D9\""), std::string::npos);
  // The message has to give the name looked up, "Korva D9", besides the event's own "D9".
  EXPECT_NE(Describe(*why).find("\"Korva D9\""), std::string::npos);
}

}  // namespace
}  // namespace psl
