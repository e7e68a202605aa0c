// The reasons that the launcher's own functions give an observer: the first failed check of each
// event file and of each device file, the database's problems, and how each entry compared.
#include "launcher/run_observer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "launcher/launch_sequence.h"
#include "pushscan/device_database.h"
#include "pushscan/push_scan_event.h"
#include "tests/test_support.h"

namespace psl {
namespace {

using test::DeviceFileXML;
using test::EventFileXML;
using test::FakeHost;
using test::MakeFolders;
using test::RemoveTree;
using test::ScopedTempDir;
using test::ScratchLayout;
using test::WriteFile;

// Writes down every report, in order, as short lines, plus the structured reasons.
class RecordingObserver : public RunObserver {
 public:
  // Only the four event-file callbacks append here, so this list proves the order among those
  // reports; device, database and launch reports go to the typed vectors below, and their order
  // relative to the events is not kept.
  std::vector<std::string> lines;
  std::vector<EventRejection> rejections;
  std::vector<std::pair<std::string, DeviceSkip>> skips;
  std::vector<std::string> entries;  // PLATEN of each entry, in order
  std::vector<DeviceMatch> matches;
  std::vector<DatabaseProblem> problems;
  std::vector<InstanceLookupFailure> lookup_failures;
  std::vector<std::vector<std::string>> launches;

  void EventCandidates(const std::vector<std::string>& paths) override {
    lines.push_back("candidates " + std::to_string(paths.size()));
  }
  void EventMissing(const std::string& path) override { lines.push_back("missing " + path); }
  // Both lists grow together, so the i-th "rejected" line and rejections[i] describe the same
  // file.
  void EventRejected(const std::string& path, const EventRejection& why) override {
    lines.push_back("rejected " + path);
    rejections.push_back(why);
  }
  void EventAccepted(const PushScanInfo& info) override {
    lines.push_back("accepted " + info.eventFilePath);
  }
  void DatabaseUnavailable(DatabaseProblem problem) override { problems.push_back(problem); }
  void DeviceFileSkipped(const std::string& path, const DeviceSkip& why) override {
    // Keeps the bare file name, so expectations need not know the scratch folder: ".../g-folder"
    // becomes "g-folder". Without any slash, npos + 1 wraps to 0 and the whole path is kept.
    skips.emplace_back(path.substr(path.find_last_of('/') + 1), why);
  }
  void DeviceFileEntry(const std::string& /*path*/, const DeviceEntry& entry) override {
    entries.push_back(entry.TwainDSName);
  }
  // The entry is dropped, so a match can be tied to its device only by position: matches[i]
  // belongs to the i-th entry compared.
  void DeviceCompared(const DeviceEntry& /*entry*/, DeviceMatch match) override {
    matches.push_back(match);
  }
  void InstanceLookupFailed(InstanceLookupFailure failure) override {
    lookup_failures.push_back(failure);
  }
  void Launching(const std::vector<std::string>& argv) override { launches.push_back(argv); }
};

// An EventData value that passes the event checks in these tests. The length matters as well as
// the bytes: the table below shows 15 bytes being refused.
std::vector<std::uint8_t> Block() {
  std::vector<std::uint8_t> block(16, 0);
  block[0] = 0x23;
  block[1] = 0x02;
  return block;
}

// The name is pasted in without XML escaping, so callers must pass text free of characters such as
// & and <.
std::string NameXML(const std::string& name) {
  return "<key>DeviceName</key><string>" + name + "</string>";
}

class RunObserverTest : public ::testing::Test {
 protected:
  RunObserverTest() : layout(tmp.path()), host(layout.Config()) {
    // The one device every test starts with: it is named D1 and has no Network key, so it matches
    // a lookup of D1 with the network flag false. Tests that need more entries add files named
    // from b onwards, which keeps this one first in the expected results.
    layout.AddDevice("a.plist", DeviceFileXML("Korva D1 Driver", NameXML("D1")));
    // Clock 2008-01-01 12:00:01: the newest name.
    event = layout.events + "/KOLT.20080101120001.plist";
  }
  // Members are built in declaration order, and the constructor feeds tmp into layout and layout
  // into host, so these three must stay in this order. Destruction runs backwards, so tmp goes
  // last.
  ScopedTempDir tmp;
  ScratchLayout layout;
  FakeHost host;
  std::string event;
};

struct EventCase {
  const char* name;
  std::function<void(const std::string& path)> make;
  // When this is kUnreadable, read says why the file could not be read; for the other checks in
  // the table it is kNone.
  EventCheck check;
  FileReadFailure read;
};

// Each case spoils one thing and keeps the earlier checks passing, so the reported check names the
// spoiled part. A case that broke two things would show only the one tested first.
TEST_F(RunObserverTest, EachEventFileTellsTheFirstCheckItFailed) {
  const auto content = [](const std::string& bytes) {
    // The bytes are captured by value because the maker runs later, in the loop, when the
    // temporary string passed to content is already gone.
    return [bytes](const std::string& path) { WriteFile(path, bytes); };
  };
  const std::string valid = EventFileXML("KorvaQX_PushScan", "D1", "", Block());
  std::vector<EventCase> cases = {
      {"a folder", [](const std::string& p) { MakeFolders(p); }, EventCheck::kUnreadable,
       FileReadFailure::kNotRegular},
      {"a symbolic link to a valid file",
       [&](const std::string& p) {
         // The target holds a fully valid event, so the rejection can come only from the path
         // being a link and not from what it leads to.
         WriteFile(tmp.path() + "/target", valid);
         ASSERT_EQ(::symlink((tmp.path() + "/target").c_str(), p.c_str()), 0);
       },
       EventCheck::kUnreadable, FileReadFailure::kNotRegular},
      {"over 64 KiB", content(valid + std::string(64 * 1024, '\n')), EventCheck::kUnreadable,
       FileReadFailure::kTooLarge},
      {"not UTF-8", content("<plist>\xff\xfe</plist>"), EventCheck::kUnreadable,
       FileReadFailure::kNotUTF8},
      {"no property list", content("<plist><dict>"), EventCheck::kNotPropertyList,
       FileReadFailure::kNone},
      {"root is an array", content("<plist><array/></plist>"), EventCheck::kRootNotDictionary,
       FileReadFailure::kNone},
      {"FileID with a trailing blank",
       content(EventFileXML("KorvaQX_PushScan ", "D1", "", Block())), EventCheck::kFileID,
       FileReadFailure::kNone},
      {"DeviceName is a number",
       content("<plist><dict><key>FileID</key><string>KorvaQX_PushScan</string>"
               "<key>DeviceName</key><integer>1</integer></dict></plist>"),
       EventCheck::kDeviceName, FileReadFailure::kNone},
      {"unknown device", content(EventFileXML("KorvaQX_PushScan", "D9", "Network", Block())),
       EventCheck::kNoMatchingDevice, FileReadFailure::kNone},
      {"EventData of 15 bytes",
       content(EventFileXML("KorvaQX_PushScan", "D1", "", std::vector<std::uint8_t>(15, 1))),
       EventCheck::kEventData, FileReadFailure::kNone},
  };
  // Without root the chown call would fail, so this case is added only when it can be set up. The
  // content is valid, which leaves ownership as the sole reason to refuse it.
  if (::geteuid() == 0) {  // only root can give a file away
    cases.push_back({"another user's file",
                     [&](const std::string& p) {
                       WriteFile(p, valid);
                       ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
                     },
                     EventCheck::kUnreadable, FileReadFailure::kNotOurs});
  }
  for (const EventCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A previous case may have left a folder or a link under the same event name, so the events
    // folder is rebuilt before each maker runs.
    RemoveTree(layout.events);
    MakeFolders(layout.events);
    c.make(event);
    RecordingObserver observer;
    PushScanInfo info;
    EXPECT_FALSE(FindPushScanEvent(host, &info, &observer));
    // Only the newest candidate name exists on disk. The others are reported as missing, not as
    // rejected, so exactly one reason is expected.
    ASSERT_EQ(observer.rejections.size(), 1u);
    EXPECT_EQ(observer.rejections[0].check, c.check);
    EXPECT_EQ(observer.rejections[0].read, c.read);
    ASSERT_FALSE(observer.lines.empty());
    EXPECT_EQ(observer.lines[1], "rejected " + event);
  }
}

// Looks up D9 with the network flag false. The first entry has another DeviceName; the second has
// the right fallback name, "Korva D9", but is a network device; the third has no DeviceName and
// its PLATEN is not the fallback. The fourth differs in both name (D8) and flag, yet reports the
// flag, which shows that the flag is compared before the name. It also shows that the string YES
// counts as a true flag, like <true/>.
TEST_F(RunObserverTest, NoMatchSaysWhatWasLookedUpAndHowEachEntryCompared) {
  layout.AddDevice("b.plist", DeviceFileXML("Korva D9", "", "<key>Network</key><true/>"));
  layout.AddDevice("c.plist", DeviceFileXML("Korva Other", ""));
  layout.AddDevice("d.plist", DeviceFileXML("Korva D9 Net", NameXML("D8"),
                                            "<key>Network</key><string>YES</string>"));
  WriteFile(event, EventFileXML("KorvaQX_PushScan", "D9", "", Block()));
  RecordingObserver observer;
  PushScanInfo info;
  EXPECT_FALSE(FindPushScanEvent(host, &info, &observer));
  ASSERT_EQ(observer.rejections.size(), 1u);
  EXPECT_EQ(observer.rejections[0].device_name, "D9");
  EXPECT_FALSE(observer.rejections[0].network);
  EXPECT_EQ(observer.matches,
            (std::vector<DeviceMatch>{DeviceMatch::kOtherDeviceName, DeviceMatch::kOtherNetworkFlag,
                                      DeviceMatch::kNotFallbackName,
                                      DeviceMatch::kOtherNetworkFlag}));
  // The description must quote both the name from the event and the fallback name tried against
  // PLATEN, so that a reader of the message can see what a device file would have to contain.
  EXPECT_NE(Describe(observer.rejections[0]).find("\"D9\""), std::string::npos);
  EXPECT_NE(Describe(observer.rejections[0]).find("\"Korva D9\""), std::string::npos);
}

TEST_F(RunObserverTest, ComparisonStopsAtTheFirstMatch) {
  // This entry would match D1 as well. A single recorded match proves that it was never compared,
  // and so that the first file wins when two devices share a name.
  layout.AddDevice("b.plist", DeviceFileXML("Korva D1 Second", NameXML("D1")));
  RecordingObserver observer;
  const std::optional<std::string> driver =
      ResolveDriverName(GetDeviceEntries(host), "D1", false, &observer);
  EXPECT_EQ(driver, "Korva D1 Driver");
  EXPECT_EQ(observer.matches, std::vector<DeviceMatch>{DeviceMatch::kMatches});
}

TEST_F(RunObserverTest, LookBackReportsEveryNameNewestFirstUntilOneIsAccepted) {
  // 12:00:01 missing, 12:00:00 a wrong FileID, 11:59:59 valid, older ones not tried.
  WriteFile(layout.events + "/KOLT.20080101120000.plist",
            EventFileXML("Other", "D1", "", Block()));
  // One second before 12:00:00 is 11:59:59, so the step back has to borrow across the hour;
  // subtracting 1 from the digits 120000 would give the wrong name 119999.
  WriteFile(layout.events + "/KOLT.20080101115959.plist",
            EventFileXML("KorvaQX_PushScan", "D1", "", Block()));
  RecordingObserver observer;
  PushScanInfo info;
  ASSERT_TRUE(FindPushScanEvent(host, &info, &observer));
  // Five candidates give only three further lines, because the search ends at the accepted file
  // and reports nothing about the two older names.
  EXPECT_EQ(observer.lines,
            (std::vector<std::string>{"candidates 5", "missing " + event,
                                      "rejected " + layout.events + "/KOLT.20080101120000.plist",
                                      "accepted " + layout.events + "/KOLT.20080101115959.plist"}));
  EXPECT_EQ(info.driverName, "Korva D1 Driver");
}

TEST_F(RunObserverTest, EmptyDatabaseRejectsTheEventAndSaysWhy) {
  // Removes the device folder but leaves the scanning application's bundle in place, which is why
  // the problem is kCannotList here and kNoBundle when the bundle itself is gone.
  RemoveTree(layout.database);
  WriteFile(event, EventFileXML("KorvaQX_PushScan", "D1", "", Block()));
  RecordingObserver observer;
  PushScanInfo info;
  EXPECT_FALSE(FindPushScanEvent(host, &info, &observer));
  ASSERT_EQ(observer.rejections.size(), 1u);
  EXPECT_EQ(observer.rejections[0].check, EventCheck::kNoDeviceDatabase);
  EXPECT_EQ(observer.problems, std::vector<DatabaseProblem>{DatabaseProblem::kCannotList});
}

// Covers every way a listed name can fail to become an entry. One bad file must not stop the rest:
// a.plist still yields its entry, while each other name yields exactly one skip.
TEST_F(RunObserverTest, EachDeviceFileTellsItsEntryOrWhyItWasSkipped) {
  layout.AddDevice("b-array.plist", "<plist><array/></plist>");
  layout.AddDevice("c-no-device.plist", "<plist><dict><key>Other</key><dict/></dict></plist>");
  layout.AddDevice("d-platen-number.plist",
                   "<plist><dict><key>Device</key><dict><key>PLATEN</key><integer>3</integer>"
                   "</dict></dict></plist>");
  // The length is 8 letters and digits plus 3 raw bytes, 11 in all. Byte 0xd1 opens a two-byte
  // UTF-8 sequence that 0x01 cannot continue, so the file fails as text before any parsing.
  layout.AddDevice("e-binary.plist", std::string("bplist00\xd1\x01\x02", 11));
  // The .txt ending does not exclude a file: it is read like the others and is skipped only
  // because its content does not parse.
  layout.AddDevice("f-text.txt", "just words, not a list (");
  MakeFolders(layout.database + "/g-folder");
  // One byte above the limit is the smallest size that must be refused.
  layout.AddDevice("h-big.plist", std::string(kDeviceFileReadPolicy.max_bytes + 1, ' '));
  RecordingObserver observer;
  const DeviceList entries = GetDeviceEntries(host, &observer);
  EXPECT_EQ(entries.size(), 1u);
  EXPECT_EQ(observer.entries, std::vector<std::string>{"Korva D1 Driver"});

  struct Expected {
    const char* name;
    DeviceCheck check;
    FileReadFailure read;
  };
  // The order is part of the check, since skips are compared by index. The folder's own "." and
  // ".." entries are listed too and are skipped as not regular; a.plist is absent because it
  // became an entry.
  const std::vector<Expected> expected = {
      {".", DeviceCheck::kUnreadable, FileReadFailure::kNotRegular},
      {"..", DeviceCheck::kUnreadable, FileReadFailure::kNotRegular},
      {"b-array.plist", DeviceCheck::kRootNotDictionary, FileReadFailure::kNone},
      {"c-no-device.plist", DeviceCheck::kNoDevice, FileReadFailure::kNone},
      {"d-platen-number.plist", DeviceCheck::kNoPlaten, FileReadFailure::kNone},
      {"e-binary.plist", DeviceCheck::kUnreadable, FileReadFailure::kNotUTF8},
      {"f-text.txt", DeviceCheck::kUnreadable, FileReadFailure::kNotPropertyList},
      {"g-folder", DeviceCheck::kUnreadable, FileReadFailure::kNotRegular},
      {"h-big.plist", DeviceCheck::kUnreadable, FileReadFailure::kTooLarge},
  };
  // Must be an ASSERT: the loop indexes skips by the size of expected and would read past its end
  // if fewer skips had been reported.
  ASSERT_EQ(observer.skips.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(expected[i].name);
    EXPECT_EQ(observer.skips[i].first, expected[i].name);
    EXPECT_EQ(observer.skips[i].second.check, expected[i].check);
    EXPECT_EQ(observer.skips[i].second.read, expected[i].read);
  }
}

// The database and the instance lookup each need the bundle and each report its absence, so one
// cause gives two reports. The event file is there to make the run consult the database. The run
// still returns 0, so the status alone does not tell that nothing was started.
TEST_F(RunObserverTest, MissingScanningApplicationIsReportedByDatabaseAndInstanceLookup) {
  RemoveTree(layout.child_bundle);
  WriteFile(event, EventFileXML("KorvaQX_PushScan", "D1", "", Block()));
  RecordingObserver observer;
  EXPECT_EQ(RunLaunchSequence(host, &observer), 0);
  EXPECT_EQ(observer.problems, std::vector<DatabaseProblem>{DatabaseProblem::kNoBundle});
  EXPECT_EQ(observer.lookup_failures,
            std::vector<InstanceLookupFailure>{InstanceLookupFailure::kNoBundle});
  EXPECT_TRUE(observer.launches.empty());
  EXPECT_TRUE(host.started.empty());
}

TEST_F(RunObserverTest, AnObservedRunDoesWhatAnUnobservedOneDoes) {
  WriteFile(event, EventFileXML("KorvaQX_PushScan", "D1", "", Block()));
  RecordingObserver observer;
  EXPECT_EQ(RunLaunchSequence(host, &observer), 0);
  // The second host works on the same scratch folders as the first, so the runs agree only if the
  // first one leaves the event file where the second can find it.
  FakeHost plain(layout.Config());
  EXPECT_EQ(RunLaunchSequence(plain), 0);
  ASSERT_EQ(host.started.size(), 1u);
  EXPECT_EQ(host.started, plain.started);
  EXPECT_EQ(host.waits, plain.waits);
  // Launching must report the exact argument vector handed to the host, once for each start.
  EXPECT_EQ(observer.launches, host.started);
}

}  // namespace
}  // namespace psl
