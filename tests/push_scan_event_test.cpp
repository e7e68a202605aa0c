// Push-scan event files: their names, how one is decoded, which file of the last five seconds is
// taken, and how carefully a file in the shared event folder is read.
#include "pushscan/push_scan_event.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tests/test_support.h"

namespace psl {
namespace {

using test::DeviceFileXML;
using test::EventFileXML;
using test::FakeHost;
using test::MakeFolders;
using test::ReadFile;
using test::RemoveTree;
using test::ScopedTempDir;
using test::ScratchLayout;
using test::WriteFile;

constexpr char kFileID[] = "KorvaQX_PushScan";
// Both drivers answer to the device name D1 in the fixture's database; only the Network key of the
// second tells them apart, so the driver name in a result shows which entry was chosen.
constexpr char kLocalDriver[] = "Korva Local One";
constexpr char kNetDriver[] = "Korva Net One";

// Builds the bytes of EventData. The first byte packs two values, the second holds the event type,
// and fill goes into the bytes after them. The size checks let a test ask for a block too short to
// be valid, 0 or 1 byte included, without writing past its end.
std::vector<std::uint8_t> Block(std::uint8_t b0, std::uint8_t b1, std::size_t size = 16,
                                std::uint8_t fill = 0) {
  std::vector<std::uint8_t> block(size, fill);
  if (size > 0) block[0] = b0;
  if (size > 1) block[1] = b1;
  return block;
}

// An event that passes the checks when the database knows the device. With the default bytes 0x23
// and 0x02 it decodes to scan type 2, adf type 2 and event type 1.
std::string ValidEvent(const std::string& device = "D1", const std::string& connection = "",
                       std::uint8_t b0 = 0x23, std::uint8_t b1 = 0x02) {
  return EventFileXML(kFileID, device, connection, Block(b0, b1));
}

// An XML property list whose root dictionary holds the given keys with raw XML values.
std::string EventDict(const std::vector<std::pair<std::string, std::string>>& items) {
  std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n";
  // Values go in as raw XML and unescaped, so a case can give a key the wrong type; S wraps plain
  // text where a string is wanted.
  for (const auto& [key, value] : items) xml += "<key>" + key + "</key>" + value + "\n";
  return xml + "</dict>\n</plist>\n";
}

std::string S(const std::string& s) { return "<string>" + s + "</string>"; }
// Sixteen bytes of EventData as base64: 0x23 0x02 and fourteen zeros.
const std::string kDataXML = "<data>IwIAAAAAAAAAAAAAAAAAAA==</data>";

// `content` grown to exactly `size` bytes by blank lines after its root element, so that any
// prefix of it that is at least `content` is still a valid event file.
std::string PadTo(const std::string& content, std::size_t size) {
  // size must not be below content.size(): the subtraction is unsigned and would wrap to a huge
  // count.
  return content + std::string(size - content.size(), '\n');
}

DateTimeRec At(int year, int month, int day, int hour, int minute, int second) {
  DateTimeRec t;
  t.year = year;
  t.month = static_cast<std::int16_t>(month);
  t.day = static_cast<std::int16_t>(day);
  t.hour = static_cast<std::int16_t>(hour);
  t.minute = static_cast<std::int16_t>(minute);
  t.second = static_cast<std::int16_t>(second);
  return t;
}


// Sets TZ for the lifetime of the object, so that any use of the library's local time would
// meet a daylight-saving change.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* zone) {
    // The old value is copied before setenv runs, as the pointer from getenv need not stay valid
    // once the environment changes.
    if (const char* old = std::getenv("TZ")) saved_ = old;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  ~ScopedTimeZone() {
    // A TZ that was not there before is removed again, because unset and set are different states
    // for the C library. tzset then makes the library take up the change.
    if (saved_) {
      ::setenv("TZ", saved_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  std::optional<std::string> saved_;
};

// What one GetPushScanInfo call gave; the outputs start as markers that show an untouched value.
struct Decoded {
  OSErr err = 1;
  std::string driver = "(untouched)";
  // No decoding gives -7: the scan type runs from 0 to 4, the adf type to 15 and the event type to
  // 254.
  std::int32_t scan = -7, event = -7, adf = -7;
};

// The members host and layout come from ScratchHost. GoogleTest builds a new object for each test,
// so the counter host.scandirs starts afresh and a test may change or empty the database without
// touching the next one.
class PushScanEventTest : public ::testing::Test, protected test::ScratchHost {
 protected:
  PushScanEventTest() {
    layout.AddDevice("local.plist", DeviceFileXML(kLocalDriver, NameXML("D1")));
    layout.AddDevice("network.plist",
                     DeviceFileXML(kNetDriver, NameXML("D1"), "<key>Network</key><true/>"));
    // This entry has no DeviceName. It is found as a fallback through its driver name: an event
    // for D7 resolves to it, one for the full name Korva D7 does not, and neither does D7 with a
    // Network connection, as the entry is not a network one.
    layout.AddDevice("fallback.plist", DeviceFileXML("Korva D7", ""));
    layout.AddDevice("unicode.plist",
                     DeviceFileXML("Korva Sc\xC3\xA4nner Treiber", NameXML("Sc\xC3\xA4nner")));
  }

  static std::string NameXML(const std::string& name) {
    return "<key>DeviceName</key><string>" + name + "</string>";
  }

  // The event file's path for a stamp written out as YYYYMMDDhhmmss.
  std::string EventPath(const std::string& stamp) const {
    return layout.events + "/KOLT." + stamp + ".plist";
  }
  // Writing the same stamp again replaces the earlier file, which lets the table loops use one
  // name for all their cases.
  std::string WriteEvent(const std::string& stamp, const std::string& content) const {
    WriteFile(EventPath(stamp), content);
    return EventPath(stamp);
  }
  // Empties the folder between cases, so that a file left from the last one cannot fall into the
  // next one's five seconds.
  void ClearEvents() const {
    RemoveTree(layout.events);
    MakeFolders(layout.events);
  }

  Decoded Decode(const std::string& path, DeviceListCache* cache = nullptr) {
    Decoded d;
    d.err = GetPushScanInfo(host, path, &d.driver, &d.scan, &d.event, &d.adf, cache);
    return d;
  }

  // Looks for an event with the clock at `now`; the path found, or none.
  std::optional<std::string> Find(const DateTimeRec& now, PushScanInfo* info = nullptr) {
    host.now = now;
    const EventSearch search = FindPushScanEvent(host);
    // The pointer leads into search, which ends with this function, so the caller gets copies.
    const PushScanInfo* accepted = search.Accepted();
    if (accepted == nullptr) return std::nullopt;
    if (info != nullptr) *info = *accepted;
    return accepted->eventFilePath;
  }

};

// ---- Names ----

TEST(PushScanEventPathTest, StampIsFourteenDigitsOfLocalDateAndTime) {
  struct Case {
    const char* name;
    std::string folder;
    DateTimeRec t;
    std::string expected;
  };
  // Each field is filled with zeros to its width, four digits for the year: 999 becomes 0999. The
  // search looks for exact names, so a stamp that came out one digit short would hide its file.
  const Case cases[] = {
      {"all fields padded", "/tmp", At(2008, 1, 2, 3, 4, 5), "/tmp/KOLT.20080102030405.plist"},
      {"two-digit fields", "/tmp", At(2012, 12, 31, 23, 59, 58), "/tmp/KOLT.20121231235958.plist"},
      {"midnight", "/x/y", At(2008, 2, 29, 0, 0, 0), "/x/y/KOLT.20080229000000.plist"},
      {"short year padded", "/e", At(999, 1, 1, 0, 0, 0), "/e/KOLT.09990101000000.plist"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(EventFilePath(c.folder, c.t), c.expected);
  }
}

// ---- Decoding one file ----

struct DecodeSuccessCase {
  const char* name;
  std::string content;
  std::string driver;
};

TEST_F(PushScanEventTest, DecodesADeviceToItsDriver) {
  // Only the exact string Network selects the network entry; another case, a trailing blank,
  // another word or a value of another type leads to the local one and is no error. All cases
  // carry the bytes 0x23 0x02, so the three numbers expected below are the same throughout.
  const DecodeSuccessCase cases[] = {
      {"local device", ValidEvent("D1"), kLocalDriver},
      {"network connection", ValidEvent("D1", "Network"), kNetDriver},
      {"connection compares case", ValidEvent("D1", "network"), kLocalDriver},
      {"connection compares whole", ValidEvent("D1", "Network "), kLocalDriver},
      {"other connection", ValidEvent("D1", "USB"), kLocalDriver},
      {"connection not a string",
       EventDict({{"FileID", S(kFileID)}, {"DeviceName", S("D1")},
                  {"Connection", "<true/>"}, {"EventData", kDataXML}}),
       kLocalDriver},
      {"fallback entry", ValidEvent("D7"), "Korva D7"},
      {"non-ASCII device", ValidEvent("Sc\xC3\xA4nner"), "Korva Sc\xC3\xA4nner Treiber"},
      {"extra keys", EventDict({{"Version", "<integer>3</integer>"}, {"FileID", S(kFileID)},
                                {"DeviceName", S("D1")}, {"EventData", kDataXML},
                                {"Extra", "<array/>"}}),
       kLocalDriver},
      {"byte-order mark", "\xEF\xBB\xBF" + ValidEvent("D1"), kLocalDriver},
      {"plain-text form",
       "{ FileID = KorvaQX_PushScan; DeviceName = \"D1\"; Connection = Network;\n"
       "  EventData = <23020000 00000000 00000000 00000000>; }\n",
       kNetDriver},
  };
  for (const DecodeSuccessCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Decoded d = Decode(WriteEvent("20080101120000", c.content));
    EXPECT_EQ(d.err, noErr);
    EXPECT_EQ(d.driver, c.driver);
    EXPECT_EQ(d.scan, 2);
    EXPECT_EQ(d.event, 1);
    EXPECT_EQ(d.adf, 2);
  }
}

struct DecodeFailureCase {
  const char* name;
  std::string content;
  bool driver_written;  // the driver name is resolved before EventData is looked at
  bool database_read;   // false where the file itself could not be read as text
  EventCheck check;     // the first check that failed
  FileReadFailure read = FileReadFailure::kNone;
};

TEST_F(PushScanEventTest, EveryFailureIsFileNotFoundSaysWhyAndLeavesTheIntegers) {
  constexpr EventCheck kUnreadable = EventCheck::kUnreadable;
  // A byte that is no UTF-8 inside a comment: only the decoding can notice it.
  std::string not_utf8 = ValidEvent("D1");
  // The comment goes in right after the first line, the XML declaration, where XML allows one; but
  // for that byte the event stays valid.
  not_utf8.insert(not_utf8.find('\n') + 1, "<!-- \xFF -->\n");
  const auto event = [](const std::string& file_id_xml, const std::string& device_xml,
                        const std::string& data_xml) {
    std::vector<std::pair<std::string, std::string>> items;
    if (!file_id_xml.empty()) items.emplace_back("FileID", file_id_xml);
    if (!device_xml.empty()) items.emplace_back("DeviceName", device_xml);
    if (!data_xml.empty()) items.emplace_back("EventData", data_xml);
    return EventDict(items);
  };
  // The cases follow the order of the checks: readable text, property list, dictionary at the
  // root, FileID, DeviceName, a device to match, EventData. A failure at one step hides those
  // after it, so each text is good up to the step it names. The integer 8962 is 0x2302, the right
  // bytes in the wrong type. A text with zero bytes inside needs its explicit length, as a plain
  // literal would end at the first zero.
  const DecodeFailureCase cases[] = {
      {"invalid UTF-8", not_utf8, false, false, kUnreadable, FileReadFailure::kNotUTF8},
      {"UTF-16", std::string("\xFF\xFE<\0?\0x\0", 8), false, false, kUnreadable,
       FileReadFailure::kNotUTF8},
      {"empty file", "", false, true, EventCheck::kNotPropertyList},
      {"not a property list", "<html><body>hello</body></html>\n", false, true,
       EventCheck::kNotPropertyList},
      {"binary property list", std::string("bplist00\xD4\x01\x02\x03\x04", 13), false, false,
       kUnreadable, FileReadFailure::kNotUTF8},
      {"root is an array", "<plist><array>" + kDataXML + "</array></plist>", false, true,
       EventCheck::kRootNotDictionary},
      {"root is a string", "<plist><string>" + std::string(kFileID) + "</string></plist>",
       false, true, EventCheck::kRootNotDictionary},
      {"no FileID", event("", S("D1"), kDataXML), false, true, EventCheck::kFileID},
      {"FileID not a string", event("<data>S29ydmE=</data>", S("D1"), kDataXML), false, true,
       EventCheck::kFileID},
      {"FileID with trailing blank", event(S("KorvaQX_PushScan "), S("D1"), kDataXML), false, true,
       EventCheck::kFileID},
      {"FileID in other case", event(S("korvaqx_pushscan"), S("D1"), kDataXML), false, true,
       EventCheck::kFileID},
      {"FileID longer", event(S("KorvaQX_PushScanX"), S("D1"), kDataXML), false, true,
       EventCheck::kFileID},
      {"FileID shorter", event(S("KorvaQX_PushSca"), S("D1"), kDataXML), false, true,
       EventCheck::kFileID},
      {"no DeviceName", event(S(kFileID), "", kDataXML), false, true, EventCheck::kDeviceName},
      {"DeviceName an integer", event(S(kFileID), "<integer>1</integer>", kDataXML), false, true,
       EventCheck::kDeviceName},
      {"DeviceName in an array", event(S(kFileID), "<array>" + S("D1") + "</array>", kDataXML),
       false, true, EventCheck::kDeviceName},
      {"unknown device", ValidEvent("D9"), false, true, EventCheck::kNoMatchingDevice},
      {"device name in other case", ValidEvent("d1"), false, true, EventCheck::kNoMatchingDevice},
      {"device name decomposed", ValidEvent("Sca\xCC\x88nner"), false, true,
       EventCheck::kNoMatchingDevice},
      {"fallback name is no device name", ValidEvent("Korva D7"), false, true,
       EventCheck::kNoMatchingDevice},
      {"network connection without network entry", ValidEvent("D7", "Network"), false, true,
       EventCheck::kNoMatchingDevice},
      {"no EventData", event(S(kFileID), S("D1"), ""), true, true, EventCheck::kEventData},
      {"EventData a string", event(S(kFileID), S("D1"), S("IwIAAAAAAAAAAAAAAAAAAA==")), true, true,
       EventCheck::kEventData},
      {"EventData an integer", event(S(kFileID), S("D1"), "<integer>8962</integer>"), true, true,
       EventCheck::kEventData},
      {"EventData empty", EventFileXML(kFileID, "D1", "", {}), true, true, EventCheck::kEventData},
      {"EventData 1 byte", EventFileXML(kFileID, "D1", "", Block(0x23, 0, 1)), true, true,
       EventCheck::kEventData},
      {"EventData 15 bytes", EventFileXML(kFileID, "D1", "", Block(0x23, 0x02, 15)), true, true,
       EventCheck::kEventData},
  };
  for (const DecodeFailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = WriteEvent("20080101120000", c.content);
    const EventOutcome outcome = CheckPushScanEvent(host, path, nullptr);
    EXPECT_EQ(outcome.kind, EventOutcome::Kind::kRejected);
    ASSERT_TRUE(outcome.why);
    EXPECT_EQ(outcome.why->check, c.check);
    EXPECT_EQ(outcome.why->read, c.read);
    // The check above may have read the database too; the counter is set back so that it counts
    // only the Decode below.
    host.scandirs = 0;
    const Decoded d = Decode(path);
    EXPECT_EQ(d.err, fnfErr);
    // The driver name is not taken back when the block fails, while the three integers are written
    // only on success, so a caller has to go by the error code and not by the outputs.
    EXPECT_EQ(d.driver, c.driver_written ? kLocalDriver : "(untouched)");
    EXPECT_EQ(d.scan, -7);
    EXPECT_EQ(d.event, -7);
    EXPECT_EQ(d.adf, -7);
    if (!c.database_read) {
      EXPECT_EQ(host.scandirs, 0);
    }
  }
}

TEST_F(PushScanEventTest, MissingFileFailsWithoutReadingTheDatabase) {
  const Decoded d = Decode(EventPath("20080101120000"));
  EXPECT_EQ(d.err, fnfErr);
  EXPECT_EQ(d.driver, "(untouched)");
  EXPECT_EQ(host.scandirs, 0);
}

struct BlockCase {
  const char* name;
  std::vector<std::uint8_t> block;
  std::int32_t scan, event, adf;
};

TEST_F(PushScanEventTest, EventBlockDecoding) {
  // The low four bits of the first byte hold the scan type plus one; 1 to 5 count, and 0 or a
  // higher code gives 0. The high four bits are the adf type as it stands. The second byte is the
  // event type plus one, with 0 read as 0. So 0xF5 gives scan type 5 - 1 = 4 and adf type 15, and
  // a second byte of 0xFF gives 254. Bytes from the third on change nothing, and a block may be
  // longer than 16.
  const BlockCase cases[] = {
      {"0x23", Block(0x23, 0x00), 2, 0, 2},
      {"code 1", Block(0x01, 0x00), 0, 0, 0},
      {"code 2", Block(0x02, 0x00), 1, 0, 0},
      {"code 5", Block(0x05, 0x00), 4, 0, 0},
      {"code 6", Block(0x06, 0x00), 0, 0, 0},
      {"code 0", Block(0x00, 0x00), 0, 0, 0},
      {"code 15", Block(0x0F, 0x00), 0, 0, 0},
      {"0xF5", Block(0xF5, 0x00), 4, 0, 15},
      {"0xF0", Block(0xF0, 0x00), 0, 0, 15},
      {"0x1F", Block(0x1F, 0x00), 0, 0, 1},
      {"event 1", Block(0x01, 0x01), 0, 0, 0},
      {"event 2", Block(0x01, 0x02), 0, 1, 0},
      {"event 0x80", Block(0x01, 0x80), 0, 127, 0},
      {"event 0xFF", Block(0x01, 0xFF), 0, 254, 0},
      {"rest of the block ignored", Block(0x23, 0x02, 16, 0xFF), 2, 1, 2},
      {"17 bytes", Block(0x23, 0x02, 17, 0xFF), 2, 1, 2},
      {"64 bytes", Block(0x05, 0x03, 64, 0xA5), 4, 2, 0},
  };
  for (const BlockCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Decoded d = Decode(WriteEvent("20080101120000", EventFileXML(kFileID, "D1", "", c.block)));
    EXPECT_EQ(d.err, noErr);
    EXPECT_EQ(d.driver, kLocalDriver);
    EXPECT_EQ(d.scan, c.scan);
    EXPECT_EQ(d.event, c.event);
    EXPECT_EQ(d.adf, c.adf);
  }
}

TEST_F(PushScanEventTest, DriverNameOfUpTo99BytesIsPassedOnLongerFails) {
  struct Case {
    const char* name;
    std::string driver;
    bool accepted;
  };
  const std::string e_acute = "\xC3\xA9";
  // The limit counts bytes, not characters: 97 + 2 bytes make 99 and pass, 98 + 2 make 100 and
  // fail although that is only 99 characters. A name over the limit is not cut; it fails the
  // event, and the driver output stays untouched.
  const Case cases[] = {
      {"99 bytes", std::string(99, 'k'), true},
      {"100 bytes", std::string(100, 'k'), false},
      {"99 bytes ending in a two-byte character", std::string(97, 'k') + e_acute, true},
      {"100 bytes in 99 characters", std::string(98, 'k') + e_acute, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    layout.AddDevice("long.plist", DeviceFileXML(c.driver, NameXML("Long")));
    const Decoded d = Decode(WriteEvent("20080101120000", ValidEvent("Long")));
    if (c.accepted) {
      EXPECT_EQ(d.err, noErr);
      EXPECT_EQ(d.driver, c.driver);
      EXPECT_EQ(d.scan, 2);
    } else {
      EXPECT_EQ(d.err, fnfErr);
      EXPECT_EQ(d.driver, "(untouched)");
      EXPECT_EQ(d.scan, -7);
    }
  }
}

TEST_F(PushScanEventTest, EmptyDatabaseFailsEveryEvent) {
  RemoveTree(layout.database);
  MakeFolders(layout.database);
  for (const std::string& content : {ValidEvent("D1"), ValidEvent("D7"), ValidEvent("D1", "Network")}) {
    SCOPED_TRACE(content);
    const Decoded d = Decode(WriteEvent("20080101120000", content));
    EXPECT_EQ(d.err, fnfErr);
    EXPECT_EQ(d.driver, "(untouched)");
    EXPECT_EQ(d.scan, -7);
  }
  WriteEvent("20080101120001", ValidEvent("D1"));
  WriteEvent("20080101120000", ValidEvent("D7"));
  EXPECT_EQ(Find(At(2008, 1, 1, 12, 0, 1)), std::nullopt);
}

TEST_F(PushScanEventTest, CacheHoldsTheDeviceListOfARun) {
  const std::string path = WriteEvent("20080101120000", ValidEvent("D1"));
  DeviceListCache cache;
  EXPECT_EQ(Decode(path, &cache).driver, kLocalDriver);
  EXPECT_EQ(Decode(path, &cache).driver, kLocalDriver);
  // Two decodes, one reading of the database folder: the first fills the cache and the second uses
  // it.
  EXPECT_EQ(host.scandirs, 1);

  // A list already in the cache is used as it is.
  DeviceListCache given = DeviceScan{};
  // This driver is in no file of the database, so its name in the result can come only from the
  // cache.
  given->entries = {DeviceEntry{"Cached Driver", std::string("D1"), std::nullopt}};
  host.scandirs = 0;
  EXPECT_EQ(Decode(path, &given).driver, "Cached Driver");
  EXPECT_EQ(host.scandirs, 0);
}

// ---- Finding the file of the last five seconds ----

TEST_F(PushScanEventTest, CandidatesAreTheCurrentSecondAndTheFourBefore) {
  struct Case {
    const char* name;
    std::string stamp;
    bool found;
  };
  // At 00:00:02 on 1 January the window is 00:00:02, 00:00:01, 00:00:00, 23:59:59 and 23:59:58,
  // the last two in the year before. 00:00:03 and 23:59:57 are the nearest stamps outside it.
  const Case cases[] = {
      {"one second ahead", "20080101000003", false},
      {"this second", "20080101000002", true},
      {"one back", "20080101000001", true},
      {"two back", "20080101000000", true},
      {"three back, previous year", "20071231235959", true},
      {"four back", "20071231235958", true},
      {"five back", "20071231235957", false},
      {"a minute back", "20071231235902", false},
      {"a day back", "20071231000002", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClearEvents();
    WriteEvent(c.stamp, ValidEvent("D1", "", 0x05, 0x03));
    PushScanInfo info;
    const std::optional<std::string> found = Find(At(2008, 1, 1, 0, 0, 2), &info);
    if (!c.found) {
      EXPECT_EQ(found, std::nullopt);
      continue;
    }
    ASSERT_EQ(found, EventPath(c.stamp));
    EXPECT_EQ(info.driverName, kLocalDriver);
    EXPECT_EQ(info.scanType, 4);
    EXPECT_EQ(info.eventType, 2);
    EXPECT_EQ(info.adfType, 0);
  }
}

TEST_F(PushScanEventTest, SubtractionBorrowsThroughTheCalendarWithoutTimeZone) {
  struct Case {
    const char* name;
    DateTimeRec now;
    std::string stamp;
    bool found;
  };
  // Stamps are only text in a file name, so a date that never was, such as 31 April, can be put in
  // the folder; it must not be found, since one second back from 1 May 00:00:00 is 30 April
  // 23:59:59. 2100 is no leap year and 2000 is one: a century year has to be divisible by 400.
  const Case cases[] = {
      {"leap day", At(2008, 3, 1, 0, 0, 1), "20080229235959", true},
      {"no leap day in 2007", At(2007, 3, 1, 0, 0, 1), "20070228235959", true},
      {"no 29 February 2007", At(2007, 3, 1, 0, 0, 1), "20070229235959", false},
      {"no leap day in 2100", At(2100, 3, 1, 0, 0, 0), "21000228235959", true},
      {"leap day in 2000", At(2000, 3, 1, 0, 0, 0), "20000229235959", true},
      {"30-day month", At(2008, 5, 1, 0, 0, 0), "20080430235959", true},
      {"no 31 April", At(2008, 5, 1, 0, 0, 0), "20080431235959", false},
      {"hour borrow", At(2008, 6, 15, 10, 0, 1), "20080615095958", true},
      // In Central Europe clocks went from 02:00 to 03:00 that morning; 02:59:59 never showed on
      // a wall clock, but the stamp arithmetic knows nothing of that.
      {"spring forward", At(2008, 3, 30, 3, 0, 1), "20080330025959", true},
      {"spring forward, an hour back is not a candidate", At(2008, 3, 30, 3, 0, 1),
       "20080330015959", false},
      {"fall back", At(2008, 10, 26, 2, 0, 1), "20081026015959", true},
      {"fall back, the repeated hour is not a candidate", At(2008, 10, 26, 2, 0, 1),
       "20081026025959", false},
  };
  // Berlin changes its clocks on the two dates used above. If the step back went through local
  // time, 03:00:01 less two seconds on 30 March would come out as 01:59:59, one of the stamps that
  // must not be found.
  const ScopedTimeZone zone("Europe/Berlin");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClearEvents();
    WriteEvent(c.stamp, ValidEvent("D1"));
    EXPECT_EQ(Find(c.now), c.found ? std::optional<std::string>(EventPath(c.stamp)) : std::nullopt);
  }
}

TEST_F(PushScanEventTest, NewestUsableFileWins) {
  // The first bytes 0x01, 0x02 and 0x03 decode to scan types 0, 1 and 2, so the scan type in a
  // result shows which of the three files was read.
  WriteEvent("20080101120001", ValidEvent("D1", "", 0x01, 0x01));
  WriteEvent("20080101120003", ValidEvent("D1", "Network", 0x02, 0x01));
  WriteEvent("20080101120005", ValidEvent("D1", "", 0x03, 0x01));
  PushScanInfo info;
  EXPECT_EQ(Find(At(2008, 1, 1, 12, 0, 5), &info), EventPath("20080101120005"));
  EXPECT_EQ(info.scanType, 2);
  EXPECT_EQ(info.driverName, kLocalDriver);
  EXPECT_EQ(Find(At(2008, 1, 1, 12, 0, 4), &info), EventPath("20080101120003"));
  EXPECT_EQ(info.scanType, 1);
  EXPECT_EQ(info.driverName, kNetDriver);
}

// The clock is read once: a clock that moves on at every reading must not shift the window.
class TickingClockHost : public FakeHost {
 public:
  using FakeHost::FakeHost;
  int reads = 0;
  void GetTime(DateTimeRec* t) override {
    // Hands out the time and then moves it on, so a second reading in one search would see the
    // next second.
    ++reads;
    *t = now;
    ++now.second;  // the test starts well before a minute ends
  }
};

TEST_F(PushScanEventTest, ClockIsReadOnce) {
  TickingClockHost ticking(layout.Config());
  ticking.now = At(2008, 1, 1, 12, 0, 10);
  // This is the oldest of the five names for 12:00:10. Had the window been built from a second
  // reading, 12:00:11, it would end at 12:00:07 and miss this file.
  WriteEvent("20080101120006", ValidEvent("D1"));
  const EventSearch search = FindPushScanEvent(ticking);
  ASSERT_NE(search.Accepted(), nullptr);
  EXPECT_EQ(search.Accepted()->eventFilePath, EventPath("20080101120006"));
  EXPECT_EQ(search.candidates.size(), 5u);
  EXPECT_EQ(ticking.reads, 1);
}

// The newest name is taken by something that must not be accepted; an older valid file wins.
struct UnusableNewestCase {
  const char* name;
  std::function<void(const std::string& newest)> make;  // makes the item at the newest name
  EventOutcome::Kind kind;                               // what came of the newest name
  EventCheck check = EventCheck::kUnreadable;            // for a rejection
  FileReadFailure read = FileReadFailure::kNone;
};

class UnusableNewestTest : public PushScanEventTest {
 protected:
  // Puts the bad item at 12:00:05 and a good file at 12:00:02, then searches once. An ASSERT that
  // fails here returns from Check alone, so the caller's loop goes on to the next case, and the
  // trace names the one that failed.
  void Check(const UnusableNewestCase& c) {
    SCOPED_TRACE(c.name);
    ClearEvents();
    const std::string newest = EventPath("20080101120005");
    c.make(newest);
    WriteEvent("20080101120002", ValidEvent("D1", "", 0x23, 0x02));
    host.now = At(2008, 1, 1, 12, 0, 5);
    EventSearch search;
    // The search runs under a time limit because opening a FIFO for reading can wait for a writer,
    // and a search that waited would hang the whole test run.
    ASSERT_TRUE(test::FinishesPromptly([&] { search = FindPushScanEvent(host); }, newest))
        << "looking for an event blocked";
    // The search stops at the first file it accepts, so 12:00:01 gets no outcome: there is one for
    // the bad item, two for missing names and one for the good file.
    ASSERT_EQ(search.outcomes.size(), 4u);  // 12:00:05 to 12:00:02
    EXPECT_EQ(search.outcomes[0].kind, c.kind);
    EXPECT_EQ(search.outcomes[1].kind, EventOutcome::Kind::kMissing);
    EXPECT_EQ(search.outcomes[2].kind, EventOutcome::Kind::kMissing);
    if (c.kind == EventOutcome::Kind::kRejected) {
      ASSERT_TRUE(search.outcomes[0].why);
      EXPECT_EQ(search.outcomes[0].why->check, c.check);
      EXPECT_EQ(search.outcomes[0].why->read, c.read);
    }
    const PushScanInfo* info = search.Accepted();
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->eventFilePath, EventPath("20080101120002"));
    // Where the bad item is itself a valid event, it names the network driver and scan type 4, so
    // taking it by mistake would show here.
    EXPECT_EQ(info->driverName, kLocalDriver);
    EXPECT_EQ(info->scanType, 2);
  }
};

TEST_F(UnusableNewestTest, AnOlderValidFileWins) {
  // This file lies outside the event folder and is valid, so the case that links to it is refused
  // for being a link and not for its content.
  const std::string elsewhere = layout.root + "/elsewhere.plist";
  WriteFile(elsewhere, ValidEvent("D1", "Network", 0x05, 0x01));
  const auto content = [](std::string bytes) {
    // The bytes are captured by value, since the function made here is called after content has
    // returned.
    return [bytes](const std::string& p) { WriteFile(p, bytes); };
  };
  using Kind = EventOutcome::Kind;
  constexpr EventCheck kUnreadable = EventCheck::kUnreadable;
  // The 65537-byte file ends in blank lines: a reader that stopped at 64 KiB would see a complete,
  // valid event, so the size itself has to be the reason for the refusal. A link to a real file is
  // refused, while one that leads nowhere counts as missing, as if the name were free.
  const UnusableNewestCase cases[] = {
      {"wrong FileID", content(EventFileXML("Other", "D1", "", Block(1, 0))), Kind::kRejected,
       EventCheck::kFileID},
      {"not UTF-8", content(ValidEvent("D1\xFE")), Kind::kRejected, kUnreadable,
       FileReadFailure::kNotUTF8},
      {"unknown device", content(ValidEvent("D9")), Kind::kRejected,
       EventCheck::kNoMatchingDevice},
      {"short EventData", content(EventFileXML(kFileID, "D1", "", Block(5, 1, 8))),
       Kind::kRejected, EventCheck::kEventData},
      {"empty file", content(""), Kind::kRejected, EventCheck::kNotPropertyList},
      {"folder", [](const std::string& p) { MakeFolders(p); }, Kind::kRejected, kUnreadable,
       FileReadFailure::kNotRegular},
      {"symbolic link to a valid event file",
       [&](const std::string& p) { ASSERT_EQ(::symlink(elsewhere.c_str(), p.c_str()), 0); },
       Kind::kRejected, kUnreadable, FileReadFailure::kNotRegular},
      // Making a reference follows the link and finds nothing: as good as no file.
      {"dangling symbolic link",
       [&](const std::string& p) {
         ASSERT_EQ(::symlink((layout.root + "/none").c_str(), p.c_str()), 0);
       },
       Kind::kMissing},
      {"FIFO", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       Kind::kRejected, kUnreadable, FileReadFailure::kNotRegular},
      {"valid file of 64 KiB + 1", content(PadTo(ValidEvent("D1", "Network", 0x05, 0x01), 65537)),
       Kind::kRejected, kUnreadable, FileReadFailure::kTooLarge},
      {"valid file with a sparse 100 MiB tail",
       [](const std::string& p) {
         WriteFile(p, ValidEvent("D1", "Network", 0x05, 0x01));
         // 100 << 20 is 104857600 bytes. The tail is a hole that takes no disk space where the
         // file system has sparse files, but the size reported is the full one.
         ASSERT_EQ(::truncate(p.c_str(), 100 << 20), 0);
       },
       Kind::kRejected, kUnreadable, FileReadFailure::kTooLarge},
  };
  for (const UnusableNewestCase& c : cases) Check(c);
}

TEST_F(UnusableNewestTest, AnotherUsersFileIsPassedOver) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can give a file to another user";
  Check({"valid file owned by another user",
         [](const std::string& p) {
           WriteFile(p, ValidEvent("D1", "Network", 0x05, 0x01));
           ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
         },
         EventOutcome::Kind::kRejected, EventCheck::kUnreadable, FileReadFailure::kNotOurs});
}

TEST_F(PushScanEventTest, FileOfExactly64KiBIsAccepted) {
  // The largest size that is accepted, one byte less than the 65537 of the refused case.
  const std::string content = PadTo(ValidEvent("D1"), 64 * 1024);
  ASSERT_EQ(content.size(), 65536u);
  WriteEvent("20080101120005", content);
  EXPECT_EQ(Find(At(2008, 1, 1, 12, 0, 5)), EventPath("20080101120005"));
}

TEST_F(PushScanEventTest, EventFilesAreLeftAsTheyWere) {
  const std::string rejected = WriteEvent("20080101120005", ValidEvent("D9"));
  const std::string taken = WriteEvent("20080101120004", ValidEvent("D1"));
  // Both times are set to a fixed moment in the past, so a write to either file would show as a
  // newer modification time. Only that time is compared below; reading a file may change its
  // access time.
  const struct timespec old_times[2] = {{1000000000, 0}, {1000000000, 0}};
  for (const std::string& p : {rejected, taken}) {
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), old_times, 0), 0);
  }
  EXPECT_EQ(Find(At(2008, 1, 1, 12, 0, 5)), taken);
  for (const auto& [path, content] :
       {std::pair{rejected, ValidEvent("D9")}, std::pair{taken, ValidEvent("D1")}}) {
    SCOPED_TRACE(path);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, 1000000000);
    EXPECT_EQ(st.st_mtim.tv_nsec, 0);
    EXPECT_EQ(ReadFile(path), content);
  }
}

TEST_F(PushScanEventTest, DatabaseIsReadOnceForAllCandidatesOfARun) {
  // Of the four refused files two, the one for D9 and the one with the short block, get as far as
  // the device list, and so does the fifth, which is accepted. The search has to share one list
  // among them to keep the count at 1.
  WriteEvent("20080101120005", EventFileXML("Other", "D1", "", Block(1, 0)));
  WriteEvent("20080101120004", ValidEvent("D9"));
  WriteEvent("20080101120003", EventFileXML(kFileID, "D1", "", Block(5, 1, 8)));
  WriteEvent("20080101120002", "<plist><array/></plist>");
  WriteEvent("20080101120001", ValidEvent("D1", "Network", 0x05, 0x03));
  PushScanInfo info;
  EXPECT_EQ(Find(At(2008, 1, 1, 12, 0, 5), &info), EventPath("20080101120001"));
  EXPECT_EQ(info.driverName, kNetDriver);
  EXPECT_EQ(info.scanType, 4);
  EXPECT_EQ(info.eventType, 2);
  EXPECT_EQ(host.scandirs, 1);
}

TEST_F(PushScanEventTest, RunWithoutCandidatesReadsNoDatabase) {
  // Both files lie just outside the window, which runs from 12:00:05 down to 12:00:01. With no
  // name in it taken, there is no device to look up.
  WriteEvent("20080101115959", ValidEvent("D1"));  // six seconds back
  WriteEvent("20080101120006", ValidEvent("D1"));  // one second ahead
  EXPECT_EQ(Find(At(2008, 1, 1, 12, 0, 5)), std::nullopt);
  EXPECT_EQ(host.scandirs, 0);
}

}  // namespace
}  // namespace psl
