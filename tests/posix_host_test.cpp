// The real host's idle wait: it sleeps its ticks, and wakes early when the watched folder changes.
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "instance/process_info.h"
#include "tests/test_support.h"

namespace psl {
namespace {

using test::ScopedTempDir;
using test::ScratchLayout;

TEST(IdleWaitTest, WakesWhenTheInstanceFolderChanges) {
  ScopedTempDir dir;
  ScratchLayout layout(dir.path());
  PosixHost host(layout.Config());
  FSSpec spec;
  ASSERT_TRUE(GetProcessInfoSpec(host, &spec));

  // Nothing watched, nothing changes: the full sleep, and no event.
  EXPECT_FALSE(host.WaitNextEvent(highLevelEventMask, 3));

  host.WatchFolderForEvents(spec);
  EXPECT_FALSE(host.WaitNextEvent(highLevelEventMask, 3));

  // A report renamed into place wakes the wait long before its bound.
  std::thread writer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    test::WriteFile(layout.InstanceFolder() + "/tmp", std::string(8, '\1'));
    ::rename((layout.InstanceFolder() + "/tmp").c_str(),
             (layout.InstanceFolder() + "/process info").c_str());
  });
  EXPECT_TRUE(host.WaitNextEvent(highLevelEventMask, 60 * 30));
  writer.join();
  EXPECT_NE(ReadProcessInfo(host, spec).uiModePid, 0);
}

}  // namespace
}  // namespace psl
