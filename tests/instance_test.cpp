// The instance folder's name, OpenFolder, the process-info read and activation.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "instance/process_identity.h"
#include "instance/process_info.h"
#include "tests/test_support.h"

namespace psl {
namespace {

using test::FakeHost;
using test::ScopedTempDir;
using test::ScratchLayout;
using test::WriteFile;

TEST(InstanceFolderTest, VersionTextFromShortVersionString) {
  struct Case {
    const char* name;
    std::string info_value_xml;  // the Info.plist value of the key; empty for no key
    std::string expected;
  };
  // Every result here follows from parsing the last five bytes as two numbers around a dot.
  // "12.3.4" is cut to "2.3.4" and gives 2.3, while "2.2.10" is cut to ".2.10", which starts with
  // no number and gives 0.0. The numbers are printed back as integers, so "1.05" becomes 1.5. An
  // empty result means there was no string at all; a string that does not parse gives "0.0"
  // instead.
  const Case cases[] = {
      {"patch dropped", "<string>2.2.5</string>", "2.2"},
      {"major and minor", "<string>2.2</string>", "2.2"},
      {"major only", "<string>2</string>", "2.0"},
      {"leading zero of minor", "<string>1.05</string>", "1.5"},
      {"two-digit minor", "<string>2.10</string>", "2.10"},
      {"six bytes: last five parsed", "<string>12.3.4</string>", "2.3"},
      {"six bytes starting with a dot", "<string>2.2.10</string>", "0.0"},
      {"seven bytes", "<string>10.4.11</string>", "0.0"},
      {"beta suffix", "<string>2.2.5b3</string>", "2.5"},
      {"letter first", "<string>V2.2</string>", "0.0"},
      {"empty string", "<string></string>", "0.0"},
      {"signed numbers", "<string>-1.-2</string>", "-1.-2"},
      {"blank after the dot", "<string>3. 4</string>", "3.4"},
      // Does not fit the 20-byte conversion buffer: converts to nothing, parses as nothing.
      {"twenty bytes", "<string>1.2.3.4.5.6.7.8.9.00</string>", "0.0"},
      {"nineteen bytes fits", "<string>1.2.3.4.5.6.7.8.9.0</string>", "8.9"},
      {"key missing", "", ""},
      {"number instead of string", "<integer>2</integer>", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedTempDir dir;
    // The scratch folder itself is the bundle, with Info.plist at its top. An empty info_value_xml
    // leaves the dictionary without the key.
    WriteFile(dir.path() + "/Info.plist",
              "<plist><dict>" +
                  (c.info_value_xml.empty()
                       ? std::string()
                       : "<key>CFBundleShortVersionString</key>" + c.info_value_xml) +
                  "</dict></plist>");
    PosixHost host(PosixHostConfig{});
    EXPECT_EQ(GetChildAPPVersion(host, Url{dir.path()}), c.expected);
  }
}

TEST(InstanceFolderTest, VersionTextEndsAtItsFirstNul) {
  // The plain-text form can carry a NUL in a string; the C-string conversion stops there.
  ScopedTempDir dir;
  // The doubled backslash puts the characters \000 into the file, so the NUL arises when the
  // property list is parsed, not when this literal is compiled.
  WriteFile(dir.path() + "/Info.plist", "{ CFBundleShortVersionString = \"2.2\\0009.8\"; }");
  PosixHost host(PosixHostConfig{});
  BundleRef bundle = host.CFBundleCreate(Url{dir.path()});
  ASSERT_NE(bundle, nullptr);
  const plist::Value* value =
      host.CFBundleGetValueForInfoDictionaryKey(*bundle, "CFBundleShortVersionString");
  ASSERT_TRUE(value != nullptr && value->AsString() != nullptr);
  // The explicit length, 3 + 1 + 3 bytes, keeps the NUL and what follows it in the expected value.
  // If the parser had already cut the string, the check below would prove nothing about the later
  // conversion.
  ASSERT_EQ(*value->AsString(), std::string("2.2\0" "9.8", 7));
  EXPECT_EQ(GetChildAPPVersion(host, Url{dir.path()}), "2.2");
}

TEST(InstanceFolderTest, VersionTextWithoutBundleOrInfo) {
  ScopedTempDir dir;
  PosixHost host(PosixHostConfig{});
  // Both calls give an empty text, not "0.0". An empty version leaves the version and its blank
  // out of the folder's name, as the "Orlavo" case of the next test shows.
  EXPECT_EQ(GetChildAPPVersion(host, Url{dir.path() + "/missing.app"}), "");
  EXPECT_EQ(GetChildAPPVersion(host, Url{dir.path()}), "");  // a folder without Info.plist
}

// The count constructor of std::string repeats a single byte only, and the é below takes two.
std::string Repeat(const std::string& text, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += text;
  return out;
}

TEST(InstanceFolderTest, FolderNameFromEntryNameAndVersion) {
  struct Case {
    std::string entry, version, expected;
  };
  const std::string long_base(70, 'x');
  // Only the last ".app" is taken off. The limit cases add up in bytes: " 2.2" takes 4 of the 63,
  // which leaves 59 for the base. In the é case the base is 2 + 31 * 2 = 64 bytes; 28 whole
  // characters end at byte 58 and the 29th would need bytes 59 and 60, so the cut falls back to 58
  // and the name has 62 bytes.
  const Case cases[] = {
      {"Orlavo.app", "2.2", "Orlavo 2.2"},
      {"Orlavo.app", "", "Orlavo"},
      {"Orlavo.beta.app", "3.0", "Orlavo.beta 3.0"},
      {"Orlavo", "2.2", "Orlavo 2.2"},
      {".app", "2.2", " 2.2"},
      {"", "2.2", " 2.2"},
      // Too long for a 63-byte name: the base gives up its end, the version stays.
      {long_base + ".app", "2.2", std::string(59, 'x') + " 2.2"},
      {long_base + ".app", "", std::string(63, 'x')},
      // A cut never splits a character: the 59-byte limit falls inside the 29th "é".
      {"ab" + Repeat("\xC3\xA9", 31) + ".app", "2.2", "ab" + Repeat("\xC3\xA9", 28) + " 2.2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry + " / " + c.version);
    const std::string name = GetInstanceFolderName(c.entry, c.version);
    EXPECT_EQ(name, c.expected);
    // Checked apart from the text, so that a new case with a wrong expectation still cannot let a
    // name past the limit.
    EXPECT_LE(name.size(), kMaxFSSpecNameLength);
  }
}

// OpenFolder against a real folder, reached through the host's user temporary folder.
class OpenFolderTest : public ::testing::Test {
 protected:
  // A constructor cannot hold a fatal ASSERT, hence EXPECT. A failure here leaves the ids at 0,
  // and the tests that follow then fail as well.
  OpenFolderTest() : layout_(dir_.path()), host_(layout_.Config()) {
    EXPECT_EQ(host_.FindFolder(kUserDomain, kTemporaryFolderType, kCreateFolder, &vrefnum_,
                               &temp_dir_id_),
              noErr);
  }
  // The two ids address the parent folder and the name is the item looked for in it. This is the
  // form OpenFolder takes; on success it rewrites the spec in place.
  FSSpec Named(const std::string& name) const {
    FSSpec spec;
    spec.vRefNum = vrefnum_;
    spec.parID = temp_dir_id_;
    spec.name = name;
    return spec;
  }

  // The order of these members matters: the layout is built inside dir_ and the host from the
  // layout's configuration. Destruction runs the other way, so the folder is still there while the
  // host goes.
  ScopedTempDir dir_;
  ScratchLayout layout_;
  PosixHost host_;
  std::int16_t vrefnum_ = 0;
  std::int32_t temp_dir_id_ = 0;
};

TEST_F(OpenFolderTest, MissingFolderIsCreatedOnlyWhenAsked) {
  FSSpec spec = Named("Orlavo 2.2");
  EXPECT_FALSE(OpenFolder(host_, &spec, false));
  // A failed call leaves the parent id alone, so the same spec can be used again with create set.
  EXPECT_EQ(spec.parID, temp_dir_id_);
  EXPECT_EQ(::access((layout_.runtime + "/Orlavo 2.2").c_str(), F_OK), -1);

  ASSERT_TRUE(OpenFolder(host_, &spec, true));
  struct stat st {};
  ASSERT_EQ(::stat((layout_.runtime + "/Orlavo 2.2").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // No permission bit for the group or for others may be set, whatever the umask of the test run.
  EXPECT_EQ(st.st_mode & 077, 0u);
  // On success parID is the opened folder's own id and the name is empty. The caller has only to
  // fill in a file name to address something inside.
  EXPECT_NE(spec.parID, temp_dir_id_);
  EXPECT_EQ(spec.name, "");

  // The FSSpec now addresses the folder's content.
  WriteFile(layout_.runtime + "/Orlavo 2.2/process info", std::string("\x07\0\0\0", 4));
  // The file holds just four bytes, the first field in little-endian order, which reads as 7.
  spec.name = gProcessInfoFileName;
  EXPECT_EQ(ReadProcessInfo(host_, spec).uiModePid, 7);
}

// Another run makes the folder between this run's look and its create.
class RacingHost : public PosixHost {
 public:
  using PosixHost::PosixHost;
  // Must be set before OpenFolder is called, because the override below makes exactly this path.
  std::string folder_made_meanwhile;
  // Doing the other run's mkdir inside the create call makes the race certain: OpenFolder has
  // already looked and found nothing, and the real create then meets an existing folder.
  OSErr FSpDirCreate(const FSSpec& spec, std::int16_t script, std::int32_t* id) override {
    ::mkdir(folder_made_meanwhile.c_str(), 0700);
    return PosixHost::FSpDirCreate(spec, script, id);
  }
};

TEST_F(OpenFolderTest, FolderMadeByAnotherRunMeanwhileIsLookedUp) {
  // The fixture's host_ has the plain create, so this test builds its own host over the same
  // layout and asks that one for the temporary folder's ids.
  RacingHost host(layout_.Config());
  host.folder_made_meanwhile = layout_.runtime + "/Orlavo 2.2";
  std::int16_t vrefnum = 0;
  std::int32_t temp_id = 0;
  ASSERT_EQ(host.FindFolder(kUserDomain, kTemporaryFolderType, kCreateFolder, &vrefnum, &temp_id),
            noErr);
  FSSpec spec;
  spec.vRefNum = vrefnum;
  spec.parID = temp_id;
  spec.name = "Orlavo 2.2";
  // The create cannot succeed here, so a true result means that the folder was looked up once more
  // after the failure.
  ASSERT_TRUE(OpenFolder(host, &spec, true));
  EXPECT_NE(spec.parID, temp_id);
  WriteFile(layout_.runtime + "/Orlavo 2.2/process info", std::string("\x09\0\0\0", 4));
  spec.name = gProcessInfoFileName;
  // Reading 9 through the spec shows that it leads into the folder the other run made, not merely
  // that some id was filled in.
  EXPECT_EQ(ReadProcessInfo(host, spec).uiModePid, 9);
}

TEST_F(OpenFolderTest, ExistingFolderIsOpened) {
  test::MakeFolders(layout_.runtime + "/Orlavo 2.2");
  FSSpec spec = Named("Orlavo 2.2");
  // Without create, so success comes from the lookup alone.
  ASSERT_TRUE(OpenFolder(host_, &spec, false));
  EXPECT_NE(spec.parID, temp_dir_id_);
  EXPECT_EQ(spec.name, "");
}

TEST_F(OpenFolderTest, PlainFileOfThatNameCountsAsTheFolderButGivesNoContent) {
  WriteFile(layout_.runtime + "/Orlavo 2.2", "not a folder");
  FSSpec spec = Named("Orlavo 2.2");
  // The name is taken, so nothing is created although create is set. That the item is no folder
  // shows only when something inside it is read.
  ASSERT_TRUE(OpenFolder(host_, &spec, true));
  spec.name = gProcessInfoFileName;
  const ProcessInfo info = ReadProcessInfo(host_, spec);
  EXPECT_EQ(info.uiModePid, 0);
  EXPECT_EQ(info.pushScanPid, 0);
  // Neither the lookup nor the read may replace or change a file that happens to have this name.
  EXPECT_EQ(test::ReadFile(layout_.runtime + "/Orlavo 2.2"), "not a folder");
}

TEST_F(OpenFolderTest, NameThatIsNoPlainNameFails) {
  for (const char* name : {"..", "a/b", "."}) {
    SCOPED_TRACE(name);
    FSSpec spec = Named(name);
    // With create set, a name that was merely absent would be made and give true. The false
    // therefore comes from the name itself, which would lead to another place than a direct child
    // of the temporary folder.
    EXPECT_FALSE(OpenFolder(host_, &spec, true));
  }
}

TEST_F(OpenFolderTest, ReadProcessInfoGivesZerosWhereTheFileGivesNone) {
  FSSpec spec = Named("Orlavo 2.2");
  ASSERT_TRUE(OpenFolder(host_, &spec, true));
  spec.name = gProcessInfoFileName;
  const std::string path = layout_.runtime + "/Orlavo 2.2/process info";
  struct Case {
    const char* name;
    std::string bytes;  // empty with present=false: no file
    bool present;
    std::int32_t ui, push;
  };
  // The length is given because the text holds NULs. In little-endian order 01 02 00 00 is 0x0201
  // and 03 04 00 00 is 0x0403.
  const std::string eight("\x01\x02\0\0\x03\x04\0\0", 8);
  // A short file fills the record from its start and the rest stays zero: three bytes of 01 give
  // 0x010101 and no second id. Bytes past the eighth are ignored. A negative id is passed on as it
  // is; ActivateInstance is what refuses it.
  const Case cases[] = {
      {"missing", "", false, 0, 0},
      {"empty", "", true, 0, 0},
      {"four bytes", std::string("\x05\0\0\0", 4), true, 5, 0},
      {"eight bytes", eight, true, 0x0201, 0x0403},
      {"twelve bytes", eight + std::string("\x09\x09\x09\x09", 4), true, 0x0201, 0x0403},
      {"three bytes", std::string("\x01\x01\x01", 3), true, 0x010101, 0},
      {"negative id", std::string("\xff\xff\xff\xff\0\0\0\0", 8), true, -1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(path.c_str());
    // The file of the case before is already removed, so "missing" finds none while "empty" gets a
    // file of length zero.
    if (c.present) WriteFile(path, c.bytes);
    const ProcessInfo info = ReadProcessInfo(host_, spec);
    EXPECT_EQ(info.uiModePid, c.ui);
    EXPECT_EQ(info.pushScanPid, c.push);
  }
}

TEST_F(OpenFolderTest, ReadProcessInfoNeverBlocksOnAFifoOrAFolder) {
  FSSpec spec = Named("Orlavo 2.2");
  ASSERT_TRUE(OpenFolder(host_, &spec, true));
  spec.name = gProcessInfoFileName;
  const std::string path = layout_.runtime + "/Orlavo 2.2/process info";
  // Opening a fifo for reading normally waits until a writer comes, and there is none here. A
  // launcher that did so would hang on its start.
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  auto start = std::chrono::steady_clock::now();
  ProcessInfo info = ReadProcessInfo(host_, spec);
  EXPECT_EQ(info.uiModePid, 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  ::unlink(path.c_str());

  // The same path as a folder: it may open, but reading it fails, and the record must stay zero.
  ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
  info = ReadProcessInfo(host_, spec);
  EXPECT_EQ(info.uiModePid, 0);
  EXPECT_EQ(info.pushScanPid, 0);
}

// The record is read back by every run: a line that does not read as "PID TICKS BOOT-ID" is left
// out, whatever else the file holds, and a good line is never lost to a bad one beside it.
TEST(ProcessIdentityRecordTest, ReadsOnlyWholeLinesOfThreeFields) {
  const std::string boot = "0c1d2e3f-aaaa-bbbb-cccc-0123456789ab";
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::int32_t> pids;  // the ids read, in order
  };
  // The numeric cases sit right at the limits: 2147483648 is 2^31, one more than a signed 32-bit
  // id can hold, and 18446744073709551616 is 2^64, one more than 64-bit ticks can hold. A bad line
  // is dropped alone: in "a fourth field" 42 is lost and 43 is still read.
  const std::vector<Case> cases = {
      {"one line", "42 1000 " + boot + "\n", {42}},
      {"no final newline", "42 1000 " + boot, {42}},
      {"tabs and runs of blanks", "42\t 1000  \t" + boot + " \r\n", {42}},
      {"two ids", "42 1000 " + boot + "\n43 1001 " + boot + "\n", {42, 43}},
      {"the first line of an id wins", "42 1000 " + boot + "\n42 7 " + boot + "\n", {42}},
      {"a fourth field", "42 1000 " + boot + " extra\n43 1 " + boot + "\n", {43}},
      {"two fields", "42 1000\n43 1 " + boot + "\n", {43}},
      {"a negative id", "-42 1000 " + boot + "\n", {}},
      {"id zero", "0 1000 " + boot + "\n", {}},
      {"an id past 32 bits", "2147483648 1000 " + boot + "\n", {}},
      {"digits then letters", "42x 1000 " + boot + "\n", {}},
      {"ticks past 64 bits", "42 18446744073709551616 " + boot + "\n", {}},
      {"negative ticks", "42 -1 " + boot + "\n", {}},
      {"a boot id that is no id", "42 1000 not/an/id\n", {}},
      {"a boot id too long", "42 1000 " + std::string(65, 'a') + "\n", {}},
      {"blank lines between", "\n\n42 1000 " + boot + "\n\n", {42}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ProcessIdentities read = ParseProcessIdentities(c.text);
    std::vector<std::int32_t> pids;
    for (const ProcessIdentity& identity : read) pids.push_back(identity.pid);
    EXPECT_EQ(pids, c.pids);
  }
  // The table compares ids only, so the ticks and the boot id are checked here on one plain line.
  const ProcessIdentities one = ParseProcessIdentities("42 1000 " + boot + "\n");
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].start.ticks, 1000u);
  EXPECT_EQ(one[0].start.boot_id, boot);

  // What is written reads back as it was; past a few ids, the rest is not ours.
  ProcessIdentities many;
  // Ids 1 to 20 get the ticks 101 to 120, so each entry can be told from its neighbours after the
  // round trip.
  for (std::int32_t pid = 1; pid <= 20; ++pid) many.push_back({pid, {100u + pid, boot}});
  const ProcessIdentities back = ParseProcessIdentities(FormatProcessIdentities(many));
  // Of the 20 entries the first eight come back, in their order. The check covers writing and
  // reading together and does not tell which of the two sets the limit.
  ASSERT_EQ(back.size(), 8u);
  for (std::size_t i = 0; i < back.size(); ++i) {
    EXPECT_EQ(back[i].pid, many[i].pid);
    EXPECT_EQ(back[i].start.ticks, many[i].start.ticks);
  }
}

TEST(GetProcessInfoSpecTest, CreatesTheInstanceFolderAndNamesTheFile) {
  ScopedTempDir dir;
  ScratchLayout layout(dir.path());
  FakeHost host(layout.Config());
  // One call goes the whole way the tests above take in steps: it finds the bundle, reads its
  // version, builds the folder's name, opens or creates the folder, and leaves the record's file
  // name in the spec.
  const InstanceFolder folder = GetProcessInfoSpec(host, /*create=*/true);
  ASSERT_FALSE(folder.failure) << Describe(*folder.failure);
  EXPECT_TRUE(folder.exists());
  EXPECT_EQ(folder.name, "Orlavo 2.2");
  const FSSpec& spec = folder.spec;
  EXPECT_EQ(spec.name, "process info");
  struct stat st {};
  ASSERT_EQ(::stat(layout.InstanceFolder().c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // The first read of a new folder finds no file.
  const ProcessInfo info = ReadProcessInfo(host, spec);
  EXPECT_EQ(info.uiModePid, 0);
  EXPECT_EQ(info.pushScanPid, 0);
}

TEST(GetProcessInfoSpecTest, BundleNameIsTakenAfterLinksAreResolved) {
  ScopedTempDir dir;
  ScratchLayout layout(dir.path(), "3.0");
  const std::string beta = layout.resources + "/Orlavo.beta.app";
  // The bundle gets a new name and its old path becomes a link to it, relative to the same folder.
  // Taking the name from the link would give "Orlavo 3.0", and two ways to one application would
  // then use two instance folders.
  ASSERT_EQ(std::rename(layout.child_bundle.c_str(), beta.c_str()), 0);
  ASSERT_EQ(::symlink("Orlavo.beta.app", layout.child_bundle.c_str()), 0);
  FakeHost host(layout.Config());
  const InstanceFolder folder = GetProcessInfoSpec(host, /*create=*/true);
  ASSERT_FALSE(folder.failure) << Describe(*folder.failure);
  EXPECT_EQ(folder.name, "Orlavo.beta 3.0");
  EXPECT_EQ(::access((layout.runtime + "/Orlavo.beta 3.0").c_str(), F_OK), 0);
}

TEST(GetProcessInfoSpecTest, FailsWithoutBundleOrTemporaryFolder) {
  {
    SCOPED_TRACE("no scanning application bundle");
    ScopedTempDir dir;
    ScratchLayout layout(dir.path());
    test::RemoveTree(layout.child_bundle);
    FakeHost host(layout.Config());
    EXPECT_EQ(GetProcessInfoSpec(host, /*create=*/true).failure, InstanceLookupFailure::kNoBundle);
  }
  {
    SCOPED_TRACE("temporary folder open to others");
    ScopedTempDir dir;
    ScratchLayout layout(dir.path());
    PosixHostConfig config = layout.Config();
    // Without a runtime folder in the configuration the lookup goes on to the fallback, which is
    // made unsuitable below.
    config.runtime_dir.clear();
    const std::string fallback = dir.path() + "/runtime-" + std::to_string(::geteuid());
    ASSERT_EQ(::mkdir(fallback.c_str(), 0777), 0);
    // The umask takes bits away from mkdir's mode, so 0777 could end as 0755. chmod sets the mode
    // exactly.
    ASSERT_EQ(::chmod(fallback.c_str(), 0777), 0);
    FakeHost host(config);
    EXPECT_EQ(GetProcessInfoSpec(host, /*create=*/true).failure,
              InstanceLookupFailure::kNoTemporaryFolder);
    // A refused folder is left untouched: no instance folder may be made in it before the refusal.
    EXPECT_EQ(::access((fallback + "/Orlavo 2.2").c_str(), F_OK), -1);
  }
}

TEST(UserTemporaryFolderTest, RuntimeDirOrPrivateFallback) {
  ScopedTempDir dir;
  const std::string uid = std::to_string(::geteuid());
  const std::string fallback = dir.path() + "/runtime-" + uid;
  const std::string good = dir.path() + "/good";
  const std::string open = dir.path() + "/open";
  ASSERT_EQ(::mkdir(good.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(open.c_str(), 0700), 0);
  ASSERT_EQ(::chmod(open.c_str(), 0755), 0);
  ASSERT_EQ(::symlink(good.c_str(), (dir.path() + "/link").c_str()), 0);

  struct Case {
    const char* name;
    std::string runtime_dir;
    std::string expected;  // empty: refused
  };
  // The cases share one root. No fallback exists at first; the second case is the first to need it
  // and has it made, and the later ones find it again.
  const Case cases[] = {
      {"private runtime dir", good, good},
      {"runtime dir open to others", open, fallback},
      {"relative runtime dir", "good", fallback},
      {"runtime dir missing", dir.path() + "/none", fallback},
      {"runtime dir is a link", dir.path() + "/link", fallback},
      {"unset", "", fallback},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PosixHostConfig config;
    config.runtime_dir = c.runtime_dir;
    config.temp_root = dir.path();
    // A root that does not exist rules out the session folder, so only the runtime folder and the
    // fallback can be the answer.
    config.user_runtime_root = dir.path() + "/none";
    EXPECT_EQ(UserTemporaryFolder(config, true).value_or(""), c.expected);
  }
  struct stat st {};
  // lstat looks at the item itself, so a link put in the fallback's place would not pass for a
  // private folder.
  ASSERT_EQ(::lstat(fallback.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(UserTemporaryFolderTest, UnsafeFallbackIsRefused) {
  using Fault = RefusedTemporaryFolder::Fault;
  struct Case {
    const char* name;
    std::function<void(const std::string& fallback, const std::string& root)> make;
    Fault fault;  // as the lookup tells it
    bool others;  // the item belongs to another user
  };
  // A link is refused even when it leads to a private folder of ours, and it is told as a link
  // before its owner is considered: the last case gives kLink, not kOtherOwner.
  const Case cases[] = {
      {"open to others",
       [](const std::string& f, const std::string&) {
         ::mkdir(f.c_str(), 0700);
         ::chmod(f.c_str(), 0770);
       },
       Fault::kOpenToOthers, false},
      {"symbolic link to a private folder",
       [](const std::string& f, const std::string& root) {
         ::mkdir((root + "/elsewhere").c_str(), 0700);
         ::symlink((root + "/elsewhere").c_str(), f.c_str());
       },
       Fault::kLink, false},
      {"plain file", [](const std::string& f, const std::string&) { WriteFile(f, ""); },
       Fault::kNotFolder, false},
      {"someone else's",
       [](const std::string& f, const std::string&) {
         ::mkdir(f.c_str(), 0700);
         ::chown(f.c_str(), 65534, 65534);
       },
       Fault::kOtherOwner, true},
      {"someone else's link to a private folder of ours",
       [](const std::string& f, const std::string& root) {
         ::mkdir((root + "/elsewhere").c_str(), 0700);
         ::symlink((root + "/elsewhere").c_str(), f.c_str());
         ::lchown(f.c_str(), 65534, 65534);
       },
       Fault::kLink, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Giving an item to another user needs root. The other cases still run without it.
    if (c.others && ::geteuid() != 0) continue;  // needs root
    ScopedTempDir dir;
    const std::string fallback = dir.path() + "/runtime-" + std::to_string(::geteuid());
    c.make(fallback, dir.path());
    PosixHostConfig config;
    config.temp_root = dir.path();
    config.user_runtime_root = dir.path() + "/none";
    EXPECT_FALSE(UserTemporaryFolder(config, true).has_value());
    // Why, for whoever explains it: the session folder missing, then the fallback.
    const TemporaryFolderLookup found = LookUpUserTemporaryFolder(config, true);
    EXPECT_TRUE(found.path.empty());
    // The configuration names no runtime folder, and that adds no entry. The two refusals stand in
    // the order in which the places were tried.
    ASSERT_EQ(found.refused.size(), 2u);
    EXPECT_EQ(found.refused[0].place, RefusedTemporaryFolder::Place::kSessionFolder);
    EXPECT_EQ(found.refused[0].fault, Fault::kMissing);
    EXPECT_EQ(found.refused[1].place, RefusedTemporaryFolder::Place::kFallback);
    EXPECT_EQ(found.refused[1].path, fallback);
    EXPECT_EQ(found.refused[1].fault, c.fault);
    // The owner is that of the item in the way. In the last case it is the link's, 65534, although
    // the folder behind the link is ours.
    EXPECT_EQ(found.refused[1].owner, c.others ? 65534u : ::geteuid());
  }
  // A fallback that cannot be made is told apart from one in the way.
  ScopedTempDir dir;
  PosixHostConfig config;
  // The parent of the fallback does not exist, so making the fallback fails with ENOENT. The last
  // check shows that the parent is not made to help it.
  config.temp_root = dir.path() + "/no-such-folder";
  config.user_runtime_root = dir.path() + "/none";
  const TemporaryFolderLookup found = LookUpUserTemporaryFolder(config, true);
  EXPECT_TRUE(found.path.empty());
  ASSERT_EQ(found.refused.size(), 2u);
  EXPECT_EQ(found.refused[1].fault, Fault::kUnreachable);
  EXPECT_EQ(found.refused[1].error, ENOENT);
  EXPECT_FALSE(test::Exists(config.temp_root));
}

TEST(UserTemporaryFolderTest, SessionRuntimeFolderComesBeforeTheFallback) {
  const std::string uid = std::to_string(::geteuid());
  struct Case {
    const char* name;
    std::function<void(const std::string& session, const std::string& root)> make;
    bool runtime_dir_set;
    const char* expected;  // "session", "runtime" or "fallback"
  };
  const auto private_folder = [](const std::string& f, const std::string&) {
    ::mkdir(f.c_str(), 0700);
  };
  // The order of choice is the configured runtime folder, then the session folder named by the
  // user id, then the fallback. An unsuitable session folder is passed over, not taken as an
  // error.
  const Case cases[] = {
      {"no $XDG_RUNTIME_DIR, private session folder", private_folder, false, "session"},
      {"$XDG_RUNTIME_DIR set and safe wins", private_folder, true, "runtime"},
      {"no session folder", [](const std::string&, const std::string&) {}, false, "fallback"},
      {"session folder open to others",
       [](const std::string& f, const std::string&) {
         ::mkdir(f.c_str(), 0700);
         ::chmod(f.c_str(), 0755);
       },
       false, "fallback"},
      {"session folder is a link",
       [](const std::string& f, const std::string& root) {
         ::mkdir((root + "/elsewhere").c_str(), 0700);
         ::symlink((root + "/elsewhere").c_str(), f.c_str());
       },
       false, "fallback"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedTempDir dir;
    // This folder exists in every case, so the cases without runtime_dir also show that it is used
    // only when the configuration names it.
    const std::string runtime = dir.path() + "/xdg";
    ASSERT_EQ(::mkdir(runtime.c_str(), 0700), 0);
    // The parent may be readable by others; only the folder of the user id below it has to be
    // private.
    ASSERT_EQ(::mkdir((dir.path() + "/user").c_str(), 0755), 0);
    const std::string session = dir.path() + "/user/" + uid;
    c.make(session, dir.path());
    PosixHostConfig config;
    config.runtime_dir = c.runtime_dir_set ? runtime : "";
    config.user_runtime_root = dir.path() + "/user";
    config.temp_root = dir.path();
    // The table can hold only a word, since each case has its own scratch folder and the real
    // paths are known only here.
    const std::string expected = std::string(c.expected) == "session"   ? session
                                 : std::string(c.expected) == "runtime" ? runtime
                                           : dir.path() + "/runtime-" + uid;
    EXPECT_EQ(UserTemporaryFolder(config, true).value_or(""), expected);
  }
}

TEST(ActivateInstanceTest, OnlyALiveProcessOfOursIsActivated) {
  PosixHost host(PosixHostConfig{});
  test::FakeActivation front;
  // Zero is what an empty slot of the record reads as. To kill() it would mean the caller's own
  // process group, and a negative id another group, so such ids must be refused before any signal
  // call.
  EXPECT_FALSE(ActivateInstance(host, front, 0));
  EXPECT_FALSE(ActivateInstance(host, front, -1));  // would address every process in kill()
  EXPECT_FALSE(ActivateInstance(host, front, -::getpid()));

  const pid_t live = test::StartSleeper();
  EXPECT_TRUE(ActivateInstance(host, front, live));
  EXPECT_EQ(front.fronted, std::vector<std::int32_t>{live});  // only the live one was shown

  ::kill(live, SIGKILL);
  // Not yet reaped: a zombie does not run any more.
  for (int i = 0; i < 200; ++i) {
    // kill returns before the process has ended, and waitid waits for that. WNOWAIT leaves the
    // zombie in place, so the id is still taken at the next check and can be reaped afterwards.
    // The loop repeats the call if it fails, as on an interruption.
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(live), &info, WEXITED | WNOWAIT) == 0) break;
  }
  // Signal 0 still succeeds on a zombie, so a check by kill alone would take this one for running.
  EXPECT_FALSE(ActivateInstance(host, front, live));
  ::waitpid(live, nullptr, 0);
  EXPECT_FALSE(ActivateInstance(host, front, live));
  // The two refused calls must not have brought anything to the front either.
  EXPECT_EQ(front.fronted.size(), 1u);
}

TEST(ActivateInstanceTest, ProcessOfAnotherUserCountsAsNotRunning) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to start a process as another user";
  const pid_t other = ::fork();
  if (other == 0) {
    // The group goes first: once the user id is given up, the process may no longer change its
    // group.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(1);
    ::pause();
    ::_exit(0);
  }
  // Until the child has changed its user it belongs to root like this test, and would rightly
  // count as ours. The pause gives it time for that.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  PosixHost host(PosixHostConfig{});
  test::FakeActivation front;
  // Root may signal any process, so a permitted signal says nothing about whose process it is. The
  // result has to come from comparing the owners.
  EXPECT_FALSE(ActivateInstance(host, front, other));
  EXPECT_TRUE(front.fronted.empty());
  ::kill(other, SIGKILL);
  ::waitpid(other, nullptr, 0);
}

}  // namespace
}  // namespace psl
