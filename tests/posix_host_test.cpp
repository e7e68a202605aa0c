// The real host: which check refused a file, and the idle wait, which sleeps its ticks and wakes
// early when the watched folder changes.
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "instance/process_info.h"
#include "tests/test_support.h"

namespace psl {
namespace {

using test::ScopedTempDir;
using test::ScratchLayout;

TEST(ReadFileTest, SaysWhichCheckRefusedTheFile) {
  ScopedTempDir dir;
  ScratchLayout layout(dir.path());
  PosixHost host(layout.Config());
  const std::string root = dir.path();
  test::WriteFile(root + "/good.plist", "<plist><string>x</string></plist>");
  test::WriteFile(root + "/big.plist", std::string(65, ' '));
  test::WriteFile(root + "/latin1.plist", "<plist><string>\xE9</string></plist>");
  test::WriteFile(root + "/garbage.plist", "<plist><string>");
  ASSERT_EQ(::symlink("good.plist", (root + "/link.plist").c_str()), 0);
  ASSERT_EQ(::mkfifo((root + "/fifo.plist").c_str(), 0600), 0);

  const ReadPolicy strict{64, false, true};
  const struct {
    const char* name;
    FileReadFailure expected;
  } cases[] = {
      {"good.plist", FileReadFailure::kNone},
      {"absent.plist", FileReadFailure::kMissing},
      {"link.plist", FileReadFailure::kNotRegular},
      {"fifo.plist", FileReadFailure::kNotRegular},
      {"big.plist", FileReadFailure::kTooLarge},
      {"latin1.plist", FileReadFailure::kNotUTF8},
      {"garbage.plist", FileReadFailure::kNotPropertyList},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FileReadFailure why = FileReadFailure::kUnreadable;
    const bool read = ReadPropertyListFile(host, root + "/" + c.name, strict, &why).has_value();
    EXPECT_EQ(read, c.expected == FileReadFailure::kNone);
    EXPECT_EQ(why, c.expected);
  }
}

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
