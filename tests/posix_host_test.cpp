// The real host: which check refused a file, and the idle wait, which sleeps its ticks and wakes
// early when the watched file changes.
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <memory>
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

// Writes the instance folder's file `name` as a report does: aside, then renamed into place;
// or in place.
void WriteInFolder(const std::string& folder, const std::string& name, bool by_rename) {
  if (!by_rename) return test::WriteFile(folder + "/" + name, std::string(8, '\1'));
  test::WriteFile(folder + "/" + name + ".tmp", std::string(8, '\1'));
  ::rename((folder + "/" + name + ".tmp").c_str(), (folder + "/" + name).c_str());
}

TEST(IdleWaitTest, WakesEarlyOnlyForTheWatchedFile) {
  ScopedTempDir dir;
  ScratchLayout layout(dir.path());
  PosixHost host(layout.Config());
  FSSpec spec;
  ASSERT_TRUE(GetProcessInfoSpec(host, &spec));
  const std::string folder = layout.InstanceFolder();

  // No watch: the full sleep, and no early end.
  EXPECT_FALSE(host.WaitNextEvent(highLevelEventMask, 3, nullptr));

  struct Case {
    const char* name;
    std::string file;
    bool by_rename;
    bool wakes;
  };
  const Case cases[] = {
      {"report renamed into place", "process info", true, true},
      {"report written in place", "process info", false, true},
      {"other file renamed into place", "other", true, false},
      {"other file written", "process info 2", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::unique_ptr<FileWatch> watch = host.WatchFile(spec);
    ASSERT_NE(watch, nullptr);
    std::thread writer([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      WriteInFolder(folder, c.file, c.by_rename);
    });
    // A wake for the report comes long before the bound; anything else runs to the bound.
    EXPECT_EQ(host.WaitNextEvent(highLevelEventMask, c.wakes ? 60 * 30 : 30, watch.get()),
              c.wakes);
    writer.join();
  }
}

TEST(IdleWaitTest, FolderOthersWriteToAllTheTimeCostsLittleProcessorTime) {
  ScopedTempDir dir;
  ScratchLayout layout(dir.path());
  PosixHost host(layout.Config());
  FSSpec spec;
  ASSERT_TRUE(GetProcessInfoSpec(host, &spec));
  const std::unique_ptr<FileWatch> watch = host.WatchFile(spec);
  ASSERT_NE(watch, nullptr);

  std::atomic<bool> stop{false};
  long writes = 0;
  std::thread writer([&] {
    for (; !stop; ++writes) WriteInFolder(layout.InstanceFolder(), "busy", writes % 2 == 0);
  });
  // Only the waiting thread's own time counts, not the writer's.
  const auto cpu_ms = [] {
    struct rusage usage {};
    ::getrusage(RUSAGE_THREAD, &usage);
    return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000L +
           (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1000L;
  };
  const long before = cpu_ms();
  EXPECT_FALSE(host.WaitNextEvent(highLevelEventMask, 2 * 60, watch.get()));
  const long spent = cpu_ms() - before;
  stop = true;
  writer.join();
  EXPECT_GT(writes, 100);  // the folder really was busy
  // A wait that woke for every write would spend most of the two seconds on the processor.
  EXPECT_LT(spent, 200);
}

}  // namespace
}  // namespace psl
