// The device database: which files give entries, in which order, with which fields; and how a
// device's driver name is resolved from the entries.
#include "pushscan/device_database.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <chrono>
#include <clocale>
#include <cstdio>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/test_support.h"

namespace psl {
namespace {

using plist::Value;
using test::DeviceFileXML;
using test::FakeHost;
using test::MakeFolders;
using test::ScopedTempDir;
using test::ScratchLayout;
using test::WriteFile;

// The name goes into the XML as it stands, without escaping, so a caller must pass text free of
// markup characters such as < and &. The result is a fragment for the second argument of
// DeviceFileXML.
std::string NameXML(const std::string& name) {
  return "<key>DeviceName</key><string>" + name + "</string>";
}

// A valid XML device file grown to exactly `size` bytes by blank lines after its root element,
// so that any prefix of it that holds the root element is still a valid device file.
std::string PaddedDeviceFile(const std::string& platen, std::size_t size) {
  // size must be at least the length of the unpadded file. The subtraction is unsigned, so a
  // smaller size would wrap to a huge count and the string constructor would throw.
  const std::string file = DeviceFileXML(platen, "");
  return file + std::string(size - file.size(), '\n');
}

// Keeps the order of the entries, so comparing the result with a list checks both which files gave
// an entry and in which order they were taken.
std::vector<std::string> DriverNames(const DeviceList& entries) {
  std::vector<std::string> names;
  for (const DeviceEntry& e : entries) names.push_back(e.TwainDSName);
  return names;
}


// Switches collation to a locale whose order differs from byte order, when one is installed.
class ScopedCollatingLocale {
 public:
  // A null locale argument asks for the current setting without changing it. The answer is copied
  // into a string because a later setlocale call may overwrite the buffer it points to.
  ScopedCollatingLocale() : saved_(std::setlocale(LC_ALL, nullptr)) {
    for (const char* name : {"en_US.UTF-8", "en_US.utf8", "de_DE.UTF-8", "en_GB.UTF-8"}) {
      // A failed setlocale leaves the locale as it was, so the loop can try one name after another
      // and stop at the first that is installed. If none is, active_ stays empty and the process
      // keeps its former locale.
      if (std::setlocale(LC_ALL, name) != nullptr) {
        active_ = name;
        break;
      }
    }
  }
  // The locale belongs to the whole process, so without this the collation chosen here would leak
  // into the tests that run afterwards.
  ~ScopedCollatingLocale() { std::setlocale(LC_ALL, saved_.c_str()); }
  const std::string& active() const { return active_; }

 private:
  std::string saved_;
  std::string active_;
};

// GoogleTest makes a new fixture object for each test, so no test sees device files that another
// one added. The host base is protected rather than private because each TEST_F body is a class
// derived from this one and uses layout and host directly.
class DeviceDatabaseTest : public ::testing::Test, protected test::ScratchHost {
 protected:
  std::string DevicePath(const std::string& name) const { return layout.database + "/" + name; }
};

TEST_F(DeviceDatabaseTest, EntriesFollowByteOrderOfFileNamesWhateverTheLocale) {
  const ScopedCollatingLocale locale;
  // Without such a locale, collation order and byte order could agree, and the test would pass
  // even for a reader that sorts by locale. It is therefore reported as skipped, not as passed.
  if (locale.active().empty()) {
    GTEST_SKIP() << "no locale whose collation differs from byte order is installed";
  }
  // Created in an order that matches neither byte order nor dictionary order.
  for (const std::string name :
       {"a.plist", "\xC3\xA4.plist", "_x.plist", "Z.plist", "B.plist", ".hidden.plist",
        "b.plist", "10.plist", "9.plist"}) {
    // The file name becomes part of the driver name, so the list of driver names read back shows
    // the order in which the files were taken.
    layout.AddDevice(name, DeviceFileXML("Korva " + name, ""));
  }
  // The order follows the first differing byte: '.' is 0x2E, '1' 0x31, '9' 0x39, 'B' 0x42, 'Z'
  // 0x5A, '_' 0x5F, 'a' 0x61, 'b' 0x62. So 10.plist comes before 9.plist, and capitals come before
  // small letters. The last name starts with 0xC3, which sorts at the end only if bytes are
  // compared as unsigned; as a signed char it would be negative and come first.
  EXPECT_EQ(DriverNames(GetDeviceEntries(host).entries),
            (std::vector<std::string>{"Korva .hidden.plist", "Korva 10.plist", "Korva 9.plist",
                                      "Korva B.plist", "Korva Z.plist", "Korva _x.plist",
                                      "Korva a.plist", "Korva b.plist",
                                      "Korva \xC3\xA4.plist"}));
}

struct ExpectedEntry {
  std::string platen;
  std::optional<std::string> device_name;
  std::optional<Value::Type> network_type;  // none: no Network kept
  // Compared only when network_type is set. It is separate from the type because a Network value
  // can be kept and still not count as true, as with an array or the integer 0.
  bool network_true = false;
};

struct DeviceFileCase {
  const char* name;
  std::string content;
  std::optional<ExpectedEntry> expected;  // none: the file gives no entry, for `skip`
  // Looked at only when expected is empty; rows that give an entry leave it at its default.
  DeviceSkip skip = {};
};

// A file that could not be read or parsed carries a second value telling why. The three further
// down are about files that did parse but have the wrong content, so they name the failed check
// alone.
constexpr DeviceSkip NotUTF8{DeviceCheck::kUnreadable, FileReadFailure::kNotUTF8};
constexpr DeviceSkip NotPropertyList{DeviceCheck::kUnreadable, FileReadFailure::kNotPropertyList};
constexpr DeviceSkip NoDevice{DeviceCheck::kNoDevice};
constexpr DeviceSkip NoPlaten{DeviceCheck::kNoPlaten};
constexpr DeviceSkip RootNotDictionary{DeviceCheck::kRootNotDictionary};

// Each file is read next to a good neighbour, which must come through whatever the file holds.
TEST_F(DeviceDatabaseTest, EachFileGivesItsEntryOrNoneAndNeighboursStillCount) {
  // Leaves the plist element open: each row that uses it adds its own root element and the closing
  // tag. This allows roots and Device values that DeviceFileXML is not used to build.
  const std::string xml_head = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">";
  const std::string valid = DeviceFileXML("Korva D1", NameXML("D1"));
  // The encoding rows fail on single bytes: in the binary list 0xD1 is followed by 0x01, and in
  // the Latin-1 file 0xE4 is followed by 'n', neither of which is a UTF-8 continuation byte. C0 AF
  // is a two-byte form of '/', which UTF-8 forbids. Rows with zero bytes need care: the UTF-16 row
  // passes its length, 6, because a plain C string would end at the first zero.
  const DeviceFileCase cases[] = {
      {"name and driver", valid, ExpectedEntry{"Korva D1", "D1", std::nullopt}},
      {"no device name", DeviceFileXML("Korva D1", ""),
       ExpectedEntry{"Korva D1", std::nullopt, std::nullopt}},
      {"empty device name is still a string",
       DeviceFileXML("Korva D1", "<key>DeviceName</key><string></string>"),
       ExpectedEntry{"Korva D1", "", std::nullopt}},
      {"integer device name is dropped",
       DeviceFileXML("Korva 7", "<key>DeviceName</key><integer>7</integer>"),
       ExpectedEntry{"Korva 7", std::nullopt, std::nullopt}},
      {"boolean device name is dropped",
       DeviceFileXML("Korva D1", "<key>DeviceName</key><true/>"),
       ExpectedEntry{"Korva D1", std::nullopt, std::nullopt}},
      {"dictionary device name is dropped",
       DeviceFileXML("Korva D1", "<key>DeviceName</key><dict><key>a</key><string>D1</string></dict>"),
       ExpectedEntry{"Korva D1", std::nullopt, std::nullopt}},
      {"network true", DeviceFileXML("N", NameXML("D1"), "<key>Network</key><true/>"),
       ExpectedEntry{"N", "D1", Value::Type::kBoolean, true}},
      {"network false is kept", DeviceFileXML("N", NameXML("D1"), "<key>Network</key><false/>"),
       ExpectedEntry{"N", "D1", Value::Type::kBoolean, false}},
      {"network string", DeviceFileXML("N", NameXML("D1"), "<key>Network</key><string>YES</string>"),
       ExpectedEntry{"N", "D1", Value::Type::kString, true}},
      {"network integer zero", DeviceFileXML("N", NameXML("D1"), "<key>Network</key><integer>0</integer>"),
       ExpectedEntry{"N", "D1", Value::Type::kInteger, false}},
      {"network integer", DeviceFileXML("N", NameXML("D1"), "<key>Network</key><integer>3</integer>"),
       ExpectedEntry{"N", "D1", Value::Type::kInteger, true}},
      {"network array", DeviceFileXML("N", NameXML("D1"), "<key>Network</key><array><true/></array>"),
       ExpectedEntry{"N", "D1", Value::Type::kArray, false}},
      {"network UID is kept and is not true",
       DeviceFileXML("N", NameXML("D1"), "<key>Network</key><dict><key>CF$UID</key><integer>1</integer></dict>"),
       ExpectedEntry{"N", "D1", Value::Type::kUID, false}},
      {"non-ASCII driver name kept as UTF-8", DeviceFileXML("Korva Sc\xC3\xA4nner", ""),
       ExpectedEntry{"Korva Sc\xC3\xA4nner", std::nullopt, std::nullopt}},
      {"byte-order mark", "\xEF\xBB\xBF" + valid, ExpectedEntry{"Korva D1", "D1", std::nullopt}},
      {"plain-text form",
       "{ Device = { PLATEN = \"Korva D1\"; DeviceName = D1; Network = YES; }; }\n",
       ExpectedEntry{"Korva D1", "D1", Value::Type::kString, true}},

      {"empty file", "", std::nullopt, NotPropertyList},
      {"no PLATEN", xml_head + "<dict><key>Device</key><dict>" + NameXML("D1") + "</dict></dict></plist>",
       std::nullopt, NoPlaten},
      {"PLATEN is an integer",
       xml_head + "<dict><key>Device</key><dict><key>PLATEN</key><integer>1</integer></dict></dict></plist>",
       std::nullopt, NoPlaten},
      {"PLATEN outside Device",
       xml_head + "<dict><key>PLATEN</key><string>Korva D1</string><key>Device</key><dict/></dict></plist>",
       std::nullopt, NoPlaten},
      {"no Device", xml_head + "<dict><key>Other</key><dict><key>PLATEN</key><string>X</string></dict></dict></plist>",
       std::nullopt, NoDevice},
      {"Device is a string", xml_head + "<dict><key>Device</key><string>Korva D1</string></dict></plist>",
       std::nullopt, NoDevice},
      {"Device is an array",
       xml_head + "<dict><key>Device</key><array><dict><key>PLATEN</key><string>X</string></dict></array></dict></plist>",
       std::nullopt, NoDevice},
      {"root is an array",
       xml_head + "<array><dict><key>Device</key><dict><key>PLATEN</key><string>X</string></dict></dict></array></plist>",
       std::nullopt, RootNotDictionary},
      {"root is a string", xml_head + "<string>Korva D1</string></plist>", std::nullopt,
       RootNotDictionary},
      {"binary property list",
       std::string("bplist00\xD1\x01\x02VDevice\xD1\x03\x04VPLATEN_\x10\x08Korva D1\x08\x0B\x12\x15\x1C") +
           std::string(26, '\0'),
       std::nullopt, NotUTF8},
      {"invalid UTF-8", DeviceFileXML("Korva \xFF", ""), std::nullopt, NotUTF8},
      {"overlong UTF-8", DeviceFileXML("Korva \xC0\xAF", ""), std::nullopt, NotUTF8},
      {"declared Latin-1 is still read as UTF-8",
       "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n<plist version=\"1.0\"><dict><key>Device</key>"
       "<dict><key>PLATEN</key><string>Korva Sc\xE4nner</string></dict></dict></plist>\n",
       std::nullopt, NotUTF8},
      {"UTF-16", std::string("\xFF\xFE{\0}\0", 6), std::nullopt, NotUTF8},
      {"truncated XML", valid.substr(0, valid.size() / 2), std::nullopt, NotPropertyList},
  };
  // The name m.plist sorts after a.plist, so the neighbour is the last entry and the second file
  // in every row, whether or not the file under test gives an entry.
  layout.AddDevice("m.plist", DeviceFileXML("Neighbour", NameXML("N1")));
  for (const DeviceFileCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row writes to the same name and so takes the place of the row before; the check for
    // exactly two files below would fail if old ones piled up.
    layout.AddDevice("a.plist", c.content);
    const DeviceScan scan = GetDeviceEntries(host);
    const DeviceList& entries = scan.entries;
    // This has to be an ASSERT, because front() and back() on an empty list are undefined.
    ASSERT_EQ(entries.size(), c.expected ? 2u : 1u);
    EXPECT_EQ(entries.back().TwainDSName, "Neighbour");
    EXPECT_EQ(entries.back().DeviceName, std::optional<std::string>("N1"));
    // The file list also holds files that gave no entry, so it has two items even when entries has
    // one. That is how a skipped file's reason can be found at index 0.
    ASSERT_EQ(scan.files.size(), 2u);
    EXPECT_EQ(scan.files[0].name, "a.plist");
    EXPECT_FALSE(scan.files[1].skip);
    if (!c.expected) {
      ASSERT_TRUE(scan.files[0].skip);
      // The reasons are compared through the text Describe gives, which is also what a failing row
      // prints.
      EXPECT_EQ(Describe(*scan.files[0].skip), Describe(c.skip));
      // With no entry from a.plist, front() would be the neighbour, and the field checks below
      // would look at the wrong device.
      continue;
    }
    EXPECT_FALSE(scan.files[0].skip);
    const DeviceEntry& e = entries.front();
    EXPECT_EQ(e.TwainDSName, c.expected->platen);
    EXPECT_EQ(e.DeviceName, c.expected->device_name);
    // Once both sides are known to agree on whether there is a Network, the block below can
    // dereference both the entry's value and the expected type.
    ASSERT_EQ(e.Network.has_value(), c.expected->network_type.has_value());
    if (e.Network) {
      EXPECT_EQ(e.Network->type(), *c.expected->network_type);
      EXPECT_EQ(plist::BoolValue(*e.Network), c.expected->network_true);
    }
  }
}

TEST_F(DeviceDatabaseTest, FilesUpToOneMebibyteAreReadLargerOnesSkipped) {
  layout.AddDevice("a.plist", PaddedDeviceFile("At limit", kDeviceFileReadPolicy.max_bytes));
  // One byte past the limit. As the padding comes after the root element, a reader that merely cut
  // the file off at the limit would still parse it and list "Over limit", so this row tells
  // skipping from truncating.
  layout.AddDevice("b.plist", PaddedDeviceFile("Over limit", kDeviceFileReadPolicy.max_bytes + 1));
  layout.AddDevice("c.plist", PaddedDeviceFile("Small", 4096));
  const DeviceScan scan = GetDeviceEntries(host);
  // The small file after the large one shows that a skipped file does not end the scan.
  EXPECT_EQ(DriverNames(scan.entries), (std::vector<std::string>{"At limit", "Small"}));
  ASSERT_EQ(scan.files.size(), 3u);
  ASSERT_TRUE(scan.files[1].skip);
  EXPECT_EQ(scan.files[1].skip->read, FileReadFailure::kTooLarge);
}

TEST_F(DeviceDatabaseTest, ItemsThatAreNoReadableRegularFilesAreSkippedWithoutBlocking) {
  // The letters a to g fix the order of the scan. The checks by index below rely on b.plist being
  // file 1 and c.plist file 2.
  layout.AddDevice("a.plist", DeviceFileXML("First", ""));
  const std::string fifo = DevicePath("b.plist");
  // Nothing writes to this FIFO, so an ordinary blocking open for reading would wait for a writer
  // without end.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // A folder holding a device file: the database is not searched below its own folder.
  MakeFolders(DevicePath("c.plist"));
  WriteFile(DevicePath("c.plist") + "/inner.plist", DeviceFileXML("Inside", ""));
  // A device node that would give endless bytes; making one needs privileges.
  const bool have_device_node =
      ::mknod(DevicePath("d.plist").c_str(), S_IFCHR | 0600, makedev(1, 5)) == 0;
  ::symlink("missing.plist", DevicePath("e.plist").c_str());
  layout.AddDevice("f.plist", DeviceFileXML("Unreadable", ""));
  // Mode 0 is set after the content is written, since an ordinary user could not open the file for
  // writing afterwards.
  ASSERT_EQ(::chmod(DevicePath("f.plist").c_str(), 0), 0);
  layout.AddDevice("g.plist", DeviceFileXML("Last", ""));

  DeviceList entries;
  // The first read runs under a time limit. If it blocks, the ASSERT leaves the test here, before
  // the direct call further down could hang the whole run.
  ASSERT_TRUE(test::FinishesPromptly([&] { entries = GetDeviceEntries(host).entries; }, fifo))
      << "reading the database blocked on a FIFO";
  std::vector<std::string> expected{"First", "Last"};
  // Permissions do not stop root, so the unreadable file can only be checked without it.
  if (::geteuid() == 0) expected.insert(expected.begin() + 1, "Unreadable");
  EXPECT_EQ(DriverNames(entries), expected);
  const DeviceScan scan = GetDeviceEntries(host);
  // A lower bound instead of an exact count, because d.plist exists only when the device node
  // could be made. Three files are enough for the indexes 1 and 2 used below.
  ASSERT_GE(scan.files.size(), 3u);
  for (const std::size_t i : {std::size_t{1}, std::size_t{2}}) {  // the FIFO and the folder
    SCOPED_TRACE(scan.files[i].name);
    ASSERT_TRUE(scan.files[i].skip);
    EXPECT_EQ(scan.files[i].skip->read, FileReadFailure::kNotRegular);
  }
  // Placed at the very end because GTEST_SKIP returns from the test: the checks on the other items
  // have already run, and the result still shows that the device node was not covered.
  if (!have_device_node) GTEST_SKIP() << "a device node needs privileges; the other items ran";
}

TEST_F(DeviceDatabaseTest, MissingFoldersGiveNoEntries) {
  // A valid device is added first, so the empty result below must come from the removal and not
  // from a folder that had nothing in it.
  layout.AddDevice("a.plist", DeviceFileXML("Korva D1", ""));
  test::RemoveTree(layout.database);
  const DeviceScan no_folder = GetDeviceEntries(host);
  EXPECT_TRUE(no_folder.entries.empty());
  EXPECT_EQ(no_folder.problem, DatabaseProblem::kCannotList);
  // With the bundle gone as well, the problem changes from kCannotList to kNoBundle, so a caller
  // can tell a missing bundle from a missing device folder inside it.
  test::RemoveTree(layout.child_bundle);
  const DeviceScan no_bundle = GetDeviceEntries(host);
  EXPECT_TRUE(no_bundle.entries.empty());
  EXPECT_EQ(no_bundle.problem, DatabaseProblem::kNoBundle);
}

TEST_F(DeviceDatabaseTest, EmptyFolderGivesNoEntries) {
  const DeviceScan scan = GetDeviceEntries(host);
  EXPECT_TRUE(scan.entries.empty());
  EXPECT_TRUE(scan.files.empty());
  // An empty folder is a normal state: unlike a missing one it reports no problem, though both
  // give an empty list of entries.
  EXPECT_FALSE(scan.problem);
}

// ---- Resolving a driver name through files as the database holds them ----

TEST_F(DeviceDatabaseTest, ResolveTakesTheFileFirstInByteOrder) {
  // No skip is needed here. 'B' (0x42) comes before 'a' (0x61) in byte order, so the expected
  // answer is the same under any locale; an installed dictionary-order locale just makes the test
  // stricter.
  const ScopedCollatingLocale locale;
  layout.AddDevice("a.plist", DeviceFileXML("From a", NameXML("D1")));
  layout.AddDevice("B.plist", DeviceFileXML("From B", NameXML("D1")));
  EXPECT_EQ(ResolveDriverName(GetDeviceEntries(host).entries, "D1", false),
            std::optional<std::string>("From B"));
}

TEST_F(DeviceDatabaseTest, ResolveMatchesANumericDeviceNameOnlyThroughTheFallback) {
  // The integer is dropped on reading, which leaves an entry without a name. Such an entry is
  // matched by its driver name against "Korva " plus the device name, and "Driver for 7" is not
  // "Korva 7".
  layout.AddDevice("a.plist", DeviceFileXML("Driver for 7", "<key>DeviceName</key><integer>7</integer>"));
  EXPECT_EQ(ResolveDriverName(GetDeviceEntries(host).entries, "7", false), std::nullopt);
  // The integer 8 is dropped too, so it does not count against the match: the driver name "Korva
  // 7" equals the fallback for device "7".
  layout.AddDevice("b.plist", DeviceFileXML("Korva 7", "<key>DeviceName</key><integer>8</integer>"));
  EXPECT_EQ(ResolveDriverName(GetDeviceEntries(host).entries, "7", false),
            std::optional<std::string>("Korva 7"));
}

TEST_F(DeviceDatabaseTest, ResolveReadsPlainTextNetworkYesAsNetwork) {
  // In the plain-text form YES arrives as a string, not as a boolean. It still counts as true, so
  // the entry answers a network request and is passed over for a local one.
  layout.AddDevice("a.plist", "{\n  Device = {\n    DeviceName = D1;\n    Network = YES;\n"
                              "    PLATEN = \"Korva Net\";\n  };\n}\n");
  const DeviceList entries = GetDeviceEntries(host).entries;
  EXPECT_EQ(ResolveDriverName(entries, "D1", true), std::optional<std::string>("Korva Net"));
  EXPECT_EQ(ResolveDriverName(entries, "D1", false), std::nullopt);
}

// ---- Resolving a driver name from a list ----

DeviceEntry Named(const std::string& platen, const std::string& name,
                  std::optional<Value> network = std::nullopt) {
  // The values are given by position: driver name, device name, network. The first two are both
  // text, so swapping them would compile without a warning.
  return DeviceEntry{platen, name, std::move(network)};
}

// An empty DeviceName is what sends an entry to the fallback comparison. It is not the same as an
// empty string, which counts as a name.
DeviceEntry Unnamed(const std::string& platen, std::optional<Value> network = std::nullopt) {
  return DeviceEntry{platen, std::nullopt, std::move(network)};
}

const Value kNetTrue = Value::MakeBoolean(true);
const Value kNetFalse = Value::MakeBoolean(false);

struct ResolveCase {
  const char* name;
  DeviceList entries;
  std::string device_name;
  bool network;
  std::optional<std::string> expected;
};

// The fallback is the exact text "Korva " plus the device name: for D1 it accepts "Korva D1" but
// not "KorvaD1", "korva D1" or "Korva D12". An entry that has a name is judged by that name alone,
// so "Korva D1" named D2 does not answer for D1. Entries are tried in list order, and a named
// match has no priority over an earlier fallback match.
TEST(ResolveDriverNameTest, MatchesByNameOrFallbackExactlyAndFirstMatchWins) {
  const ResolveCase cases[] = {
      {"empty list", {}, "D1", false, std::nullopt},
      {"named entry gives its driver", {Named("Any Driver", "D1")}, "D1", false, "Any Driver"},
      {"fallback entry gives the fallback", {Unnamed("Korva D1")}, "D1", false, "Korva D1"},
      {"fallback needs the blank", {Unnamed("KorvaD1")}, "D1", false, std::nullopt},
      {"fallback needs exactly one blank", {Unnamed("Korva  D1")}, "D1", false, std::nullopt},
      {"fallback counts case", {Unnamed("korva D1")}, "D1", false, std::nullopt},
      {"fallback with trailing blank", {Unnamed("Korva D1 ")}, "D1", false, std::nullopt},
      {"fallback of another device", {Unnamed("Korva D12")}, "D1", false, std::nullopt},
      {"named entry never falls back", {Named("Korva D1", "D2")}, "D1", false, std::nullopt},
      {"name counts case", {Named("Drv", "d1")}, "D1", false, std::nullopt},
      {"name is no prefix match", {Named("Drv", "D1 ")}, "D1", false, std::nullopt},
      {"name compares bytes, not canonical forms",
       {Named("Drv", "Sca\xCC\x88nner")}, "Sc\xC3\xA4nner", false, std::nullopt},
      {"skips non-matching entries", {Named("Drv2", "D2"), Unnamed("Korva D3"), Named("Drv1", "D1")},
       "D1", false, "Drv1"},
      {"first of two named", {Named("First", "D1"), Named("Second", "D1")}, "D1", false, "First"},
      {"fallback entry first", {Unnamed("Korva D1"), Named("Named", "D1")}, "D1", false, "Korva D1"},
      {"named entry first", {Named("Named", "D1"), Unnamed("Korva D1")}, "D1", false, "Named"},
      {"network flag picks the network entry",
       {Named("Local", "D1"), Named("Net", "D1", kNetTrue)}, "D1", true, "Net"},
      {"no network flag picks the local entry",
       {Named("Local", "D1"), Named("Net", "D1", kNetTrue)}, "D1", false, "Local"},
      {"no network flag skips a network entry first",
       {Named("Net", "D1", kNetTrue), Named("Local", "D1")}, "D1", false, "Local"},
      {"network false is local", {Named("A", "D1", kNetFalse), Named("B", "D1", kNetTrue)},
       "D1", false, "A"},
      {"network false is no network", {Named("A", "D1", kNetFalse), Named("B", "D1", kNetTrue)},
       "D1", true, "B"},
      {"network request without network entry", {Named("Local", "D1"), Unnamed("Korva D1")},
       "D1", true, std::nullopt},
      {"network fallback", {Unnamed("Korva D1"), Unnamed("Korva D1", kNetTrue)}, "D1", true,
       "Korva D1"},
  };
  for (const ResolveCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ResolveDriverName(c.entries, c.device_name, c.network), c.expected);
  }
}

struct NetworkValueCase {
  const char* name;
  Value network;
  bool is_network;
};

// An entry counts as a network entry by the truth value of whatever its Network holds.
TEST(CompareDeviceTest, EachEntrySaysHowItCompared) {
  struct Case {
    const char* name;
    DeviceEntry entry;
    std::string device_name;
    bool network;
    DeviceMatch expected;
  };
  // The last row differs in both flag and name, and expects the flag as the reason; this pins the
  // order of the two comparisons. In the row for device "D" the fallback is "Korva D", which is a
  // prefix of "Korva D1" but not equal to it.
  const Case cases[] = {
      {"same name", Named("Drv", "D1"), "D1", false, DeviceMatch::kMatches},
      {"other name", Named("Drv", "D8"), "D1", false, DeviceMatch::kOtherDeviceName},
      {"fallback name", Unnamed("Korva D1"), "D1", false, DeviceMatch::kMatches},
      {"not the fallback name", Unnamed("Korva Other"), "D1", false, DeviceMatch::kNotFallbackName},
      {"fallback name of a longer device", Unnamed("Korva D1"), "D", false,
       DeviceMatch::kNotFallbackName},
      {"network entry, local event", Named("Drv", "D1", kNetTrue), "D1", false,
       DeviceMatch::kOtherNetworkFlag},
      {"local entry, network event", Unnamed("Korva D1", kNetFalse), "D1", true,
       DeviceMatch::kOtherNetworkFlag},
      {"the flag is compared before the name", Named("Drv", "D8", kNetTrue), "D1", false,
       DeviceMatch::kOtherNetworkFlag},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CompareDevice(c.entry, c.device_name, c.network), c.expected);
  }
}

TEST(ResolveDriverNameTest, NetworkValueOfEveryKind) {
  const auto str = [](const char* s) { return Value::MakeString(s); };
  // The string rows fit one rule: skip leading blanks, at most one sign, then zeros, and look at
  // the next character; Y, y, T, t or 1 to 9 means true. So "00t" is true, while "+-1" stops at
  // the second sign and "0x1" at the x. Integer 256 guards against a conversion that keeps just
  // the low byte, which would be 0. In the unsigned row the second field marks the bits as
  // unsigned, as the value does not fit a signed 64-bit integer.
  const NetworkValueCase cases[] = {
      {"true", kNetTrue, true},
      {"false", kNetFalse, false},
      {"integer 0", Value::MakeInteger({0, false}), false},
      {"integer 1", Value::MakeInteger({1, false}), true},
      {"integer -1", Value::MakeInteger({-1, false}), true},
      {"integer 256", Value::MakeInteger({256, false}), true},
      {"unsigned above int64", Value::MakeInteger({static_cast<std::int64_t>(0x8000000000000000ULL), true}), true},
      {"real 0", Value::MakeReal(0.0), false},
      {"real 0.25", Value::MakeReal(0.25), true},
      {"string YES", str("YES"), true},
      {"string yes", str("yes"), true},
      {"string true", str("true"), true},
      {"string T", str("T"), true},
      {"string 1", str("1"), true},
      {"string 9", str("9"), true},
      {"string leading blanks", str("  \t\nYES"), true},
      {"string plus sign", str("+1"), true},
      {"string minus sign", str("-2"), true},
      {"string leading zeros", str("0007"), true},
      {"string sign and zeros", str("-0001"), true},
      {"string zeros then t", str("00t"), true},
      {"string NO", str("NO"), false},
      {"string false", str("false"), false},
      {"string 0", str("0"), false},
      {"string zeros only", str("000"), false},
      {"string sign only", str("+"), false},
      {"string two signs", str("+-1"), false},
      {"string empty", str(""), false},
      {"string blanks only", str("   "), false},
      {"string hex", str("0x1"), false},
      {"string decimal point", str(".5"), false},
      {"string blank inside zeros", str("0 1"), false},
      {"data", Value::MakeData({1}), false},
      {"array", Value::MakeArray({kNetTrue}), false},
      {"dictionary", Value::MakeDictionary({{"a", kNetTrue}}), false},
      {"date", Value::MakeDate({2008, 1, 1, 0, 0, 0}), false},
  };
  for (const NetworkValueCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The name always matches, so the network flag alone decides the result.
    const DeviceList entries{Named("Drv", "D1", c.network)};
    // The two requests must give opposite answers: an entry serves either network or local
    // requests, not both and not neither.
    EXPECT_EQ(ResolveDriverName(entries, "D1", true).has_value(), c.is_network);
    EXPECT_EQ(ResolveDriverName(entries, "D1", false).has_value(), !c.is_network);
  }
}

// The writer beside the reader: what DeviceFileText writes, the database reads back as the
// same device, and DeviceFileName keeps every name inside the folder.
TEST(DeviceFileWriter, WhatItWritesTheReaderReadsBack) {
  struct Case {
    const char* name;
    std::string device;
    bool network;
    std::string file;
  };
  // The file names show the replacement byte by byte. The two bytes of the accented letter become
  // two underscores, and the blank, <, &, > and blank after it become five. Only a dot in first
  // place is replaced, so "../../etc/passwd" gives "_._.._etc_passwd": its later dots stay, but
  // with no slash left it is a single name.
  const Case cases[] = {
      {"plain", "KV-200", false, "KV-200.plist"},
      {"network", "KV-500", true, "KV-500-network.plist"},
      {"markup and UTF-8", "Sc\xC3\xA4nner <&> 1", false, "Sc__nner_____1.plist"},
      {"a path", "../../etc/passwd", false, "_._.._etc_passwd.plist"},
      {"a leading dot", ".hidden", false, "_hidden.plist"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DeviceFileName(c.device, c.network), c.file);
    // The text is parsed in memory, without a file or a folder scan, so a failure here points at
    // the writer or the parser.
    const std::optional<plist::Value> root =
        plist::ParsePropertyListText(DeviceFileText(c.device, c.network));
    ASSERT_TRUE(root);
    const DeviceFileCheck read = DeviceEntryOf(*root);
    ASSERT_TRUE(read.entry);
    // The device name is written as both the driver name and the DeviceName, and both must come
    // back byte for byte. The underscores in the file name therefore lose nothing, as the real
    // name is in the content.
    EXPECT_EQ(read.entry->TwainDSName, c.device);
    EXPECT_EQ(read.entry->DeviceName, c.device);
    EXPECT_EQ(CompareDevice(*read.entry, c.device, c.network), DeviceMatch::kMatches);
    // Checking the opposite flag as well shows that the network setting was really written and
    // read: a reader that ignored it would match both ways.
    EXPECT_EQ(CompareDevice(*read.entry, c.device, !c.network), DeviceMatch::kOtherNetworkFlag);
  }
}

}  // namespace
}  // namespace psl
