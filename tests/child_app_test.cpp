// Finding the scanning application's bundle, its argument vectors, and a real background start.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "launcher/child_app.h"
#include "tests/test_support.h"

namespace psl {
namespace {

using test::FakeHost;
using test::ScopedTempDir;
using test::ScratchLayout;

// Each row is compared as a whole vector, so the order and the number of arguments count as much
// as their text. UI mode yields the single word uimode and drops its info, even though that row
// fills it with values. In push-scan rows adftype appears only for a non-zero ADF type, while a
// zero scantype or eventtype is still written out.
TEST(MakeChildAPPArgumentsTest, ArgumentVectors) {
  struct Case {
    const char* name;
    // The info part is filled by position: event file path, driver name, scan type, event type,
    // ADF type. So {event, "D", 4, 254, 15} becomes driver:D, scantype:4, eventtype:254,
    // adftype:15 and then kolt with the path, an order that differs from that of the fields.
    LaunchRequest request;
    std::vector<std::string> expected;
  };
  const std::string event = "/tmp/KOLT.20080101120000.plist";
  const Case cases[] = {
      {"UI mode", {Mode::kUI, {event, "ignored", 1, 2, 3}}, {"uimode"}},
      {"push-scan, no ADF",
       {Mode::kPushScan, {event, "Korva KV-200", 1, 2, 0}},
       {"driver:Korva KV-200", "scantype:1", "eventtype:2", "kolt:" + event}},
      {"push-scan with ADF, zeros written as digits",
       {Mode::kPushScan, {event, "D", 0, 0, 3}},
       {"driver:D", "scantype:0", "eventtype:0", "adftype:3", "kolt:" + event}},
      {"largest values",
       {Mode::kPushScan, {event, "D", 4, 254, 15}},
       {"driver:D", "scantype:4", "eventtype:254", "adftype:15", "kolt:" + event}},
      {"blanks and quotes stay in one argument",
       {Mode::kPushScan, {event, "Korva \"Pro\" 'X' $(y)", 2, 0, 0}},
       {"driver:Korva \"Pro\" 'X' $(y)", "scantype:2", "eventtype:0", "kolt:" + event}},
      {"empty driver name",
       {Mode::kPushScan, {event, "", 0, 0, 0}},
       {"driver:", "scantype:0", "eventtype:0", "kolt:" + event}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(MakeChildAPPArguments(c.request), c.expected);
  }
}

// The parser is the builder's inverse: every request the builder can be given comes back from
// its own arguments, and what the builder cannot have made is refused.
TEST(ParseChildAPPArgumentsTest, RoundTripsAndRefusesWhatWasNeverBuilt) {
  const std::string event = "/tmp/KOLT.20080101120000.plist";
  // Exactly at the limit, so the round trip must accept it; the refused table appends one more D
  // to go over by a single character.
  const std::string long_driver(kMaxDriverNameLength, 'D');
  // The 5 taken off is the length of "/tmp/", which makes the whole path exactly
  // kMaxEventFilePathLength long. The refused table adds one p to pass the limit.
  const std::string long_path = "/tmp/" + std::string(kMaxEventFilePathLength - 5, 'p');
  struct RoundTrip {
    const char* name;
    LaunchRequest request;
  };
  // The row with keywords inside the driver name gives one argument, "driver:kolt:x scantype:3
  // adftype:1". It comes back whole only if the parser takes everything after the first colon as
  // the name and does not search it for further keywords.
  const RoundTrip trips[] = {
      {"UI mode", {Mode::kUI, {}}},
      {"push-scan, no ADF", {Mode::kPushScan, {event, "Korva KV-200 Flatbed", 1, 2, 0}}},
      {"push-scan with ADF", {Mode::kPushScan, {event, "D", 0, 0, 3}}},
      {"largest values", {Mode::kPushScan, {event, "D", 4, 254, 15}}},
      {"empty driver name", {Mode::kPushScan, {event, "", 0, 0, 0}}},
      {"driver name holding keywords and colons",
       {Mode::kPushScan, {event, "kolt:x scantype:3 adftype:1", 2, 7, 0}}},
      {"a driver name and a path at their limits", {Mode::kPushScan, {long_path, long_driver, 3, 9, 1}}},
  };
  for (const RoundTrip& c : trips) {
    SCOPED_TRACE(c.name);
    const std::vector<std::string> args = MakeChildAPPArguments(c.request);
    const std::optional<LaunchRequest> parsed = ParseChildAPPArguments(args);
    // Fatal, because the lines below dereference the optional.
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->mode, c.request.mode);
    // The uimode vector carries no info, so there are no fields to compare for it.
    if (c.request.mode == Mode::kPushScan) {
      EXPECT_EQ(parsed->info.driverName, c.request.info.driverName);
      EXPECT_EQ(parsed->info.scanType, c.request.info.scanType);
      EXPECT_EQ(parsed->info.eventType, c.request.info.eventType);
      EXPECT_EQ(parsed->info.adfType, c.request.info.adfType);
      EXPECT_EQ(parsed->info.eventFilePath, c.request.info.eventFilePath);
    }
    // Building again from the parsed request must give the same vector, which also covers UI mode,
    // where the field checks above are skipped.
    EXPECT_EQ(MakeChildAPPArguments(*parsed), args);
  }

  const std::string kolt = "kolt:" + event;
  struct Refused {
    const char* name;
    std::vector<std::string> args;
  };
  // The numeric rows sit one step past the largest accepted values of the round trips: scantype 5
  // after 4, eventtype 255 after 254, adftype 16 after 15. The sign, leading zero and blank rows
  // hold spellings that a lenient number conversion would read as 1, so the parser has to insist
  // on the exact digits the builder writes.
  const Refused refused[] = {
      {"nothing", {}},
      {"uimode with more", {"uimode", "extra"}},
      {"another order", {"scantype:1", "driver:D", "eventtype:0", kolt}},
      {"no kolt", {"driver:D", "scantype:1", "eventtype:0", "adftype:2"}},
      {"kolt not last", {"driver:D", "scantype:1", "eventtype:0", kolt, "adftype:2"}},
      {"adftype 0 is never written", {"driver:D", "scantype:1", "eventtype:0", "adftype:0", kolt}},
      {"scan type out of range", {"driver:D", "scantype:5", "eventtype:0", kolt}},
      {"event type out of range", {"driver:D", "scantype:0", "eventtype:255", kolt}},
      {"adf type out of range", {"driver:D", "scantype:0", "eventtype:0", "adftype:16", kolt}},
      {"a sign", {"driver:D", "scantype:+1", "eventtype:0", kolt}},
      {"a leading zero", {"driver:D", "scantype:01", "eventtype:0", kolt}},
      {"a blank", {"driver:D", "scantype: 1", "eventtype:0", kolt}},
      {"no digits", {"driver:D", "scantype:", "eventtype:0", kolt}},
      {"keyword in capitals", {"DRIVER:D", "scantype:0", "eventtype:0", kolt}},
      {"driver name over its limit", {"driver:" + long_driver + "D", "scantype:0", "eventtype:0", kolt}},
      {"path over its limit", {"driver:D", "scantype:0", "eventtype:0", "kolt:" + long_path + "p"}},
      {"repeated keyword", {"driver:D", "driver:E", "scantype:0", "eventtype:0", kolt}},
  };
  for (const Refused& c : refused) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(ParseChildAPPArguments(c.args).has_value());
  }
}

TEST(GetChildAPPBundleTest, FoundInTheLaunchersResourcesOnly) {
  ScopedTempDir dir;
  ScratchLayout layout(dir.path());
  FakeHost host(layout.Config());
  BundleRef bundle = GetChildAPPBundle(host);
  ASSERT_TRUE(bundle);
  EXPECT_EQ(bundle->folder(), layout.child_bundle);

  // An Orlavo.app in the current folder does not count.
  test::RemoveTree(layout.child_bundle);
  // The decoy is created only after the real bundle is removed, so a lookup that fell back to the
  // current folder would now find this one and fail the test.
  test::MakeFolders(dir.path() + "/cwd/Orlavo.app/Contents");
  char old_cwd[4096];
  // The current folder belongs to the whole process, so it is saved here and put back at the end
  // for the tests that follow.
  ASSERT_NE(::getcwd(old_cwd, sizeof old_cwd), nullptr);
  ASSERT_EQ(::chdir((dir.path() + "/cwd").c_str()), 0);
  // Not a fatal check: if it fails, the test still goes on to restore the current folder.
  EXPECT_FALSE(GetChildAPPBundle(host));
  ASSERT_EQ(::chdir(old_cwd), 0);
}

// The name the notification shows: the bundle's display name, its name, else its folder's name.
TEST(PresentScanningAppTest, NameFallsBackToTheBundlesOwnName) {
  struct Case {
    const char* name;
    const char* keys;  // the Info dictionary's entries
    const char* shown;
  };
  // The names are chosen so that each source can be told apart: "Orlavo Scan" can only come from
  // the display name and "Orlavo Two" only from the bundle name, while the last three rows must
  // end at "Orlavo", the folder's name without its extension.
  const Case cases[] = {
      {"display name first", "<key>CFBundleDisplayName</key><string>Orlavo Scan</string>"
                             "<key>CFBundleName</key><string>Orlavo</string>", "Orlavo Scan"},
      {"then the name", "<key>CFBundleName</key><string>Orlavo Two</string>", "Orlavo Two"},
      {"empty names are passed over", "<key>CFBundleDisplayName</key><string></string>"
                                      "<key>CFBundleName</key><string></string>", "Orlavo"},
      {"a name that is no string", "<key>CFBundleName</key><integer>7</integer>", "Orlavo"},
      {"no names at all", "", "Orlavo"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedTempDir dir;
    ScratchLayout layout(dir.path());
    // The keys are pasted straight into the dictionary, so the row with none leaves a valid but
    // empty one.
    test::WriteFile(layout.child_bundle + "/Contents/Info.plist",
                    std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist "
                                "version=\"1.0\"><dict>") + c.keys + "</dict></plist>\n");
    FakeHost host(layout.Config());
    EXPECT_EQ(PresentScanningApp(host).name, c.shown);
  }
}

// A host whose Resources folder is a long path that need not exist, to reach the path limits.
class LongResourcesHost : public FakeHost {
 public:
  LongResourcesHost(PosixHostConfig config, std::string resources)
      : FakeHost(std::move(config)), resources_(std::move(resources)) {}
  // The answer is the same whatever bundle is asked about, so the length of this string alone sets
  // the length of the paths built on it.
  std::optional<Url> CFBundleCopyResourcesDirectoryURL(const Bundle&) override {
    return Url{resources_};
  }
  // This and FSPathMakeRef succeed for any path without looking at the disk. Otherwise a long
  // made-up path would be turned down for not existing, and the length limits would never be
  // reached.
  bool CFURLGetFSRef(const Url& url, FSRef* ref) override {
    ref->path = url.path;
    return true;
  }
  OSStatus FSPathMakeRef(const std::string& path, FSRef* ref) override {
    ref->path = path;
    return noErr;
  }
  BundleRef CFBundleCreate(const Url& url) override { return std::make_unique<Bundle>(url.path); }

 private:
  std::string resources_;
};

TEST(LaunchChildAPPTest, PathLimits) {
  struct Case {
    std::size_t resources_length;
    bool launched;
  };
  // sizeof counts the terminating zero of the literal, which is taken off to get the visible
  // length.
  const std::size_t app = sizeof(gAppPath) - 1;
  // A Resources path of kExecutablePathLimit - 1 - app plus the suffix comes to one less than the
  // limit, leaving one byte for the terminator. One character more fills the limit with text and
  // must be refused.
  const Case cases[] = {
      {100, true},
      {kExecutablePathLimit - 1 - app, true},  // exactly fits with its terminator
      {kExecutablePathLimit - app, false},
      {kExecutablePathLimit, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.resources_length);
    // The leading slash counts as one character, hence length - 1 letters after it.
    LongResourcesHost host(PosixHostConfig{}, "/" + std::string(c.resources_length - 1, 'r'));
    EXPECT_EQ(LaunchChildAPP(host, MakeChildAPPStart(host, LaunchRequest{})), c.launched);
    // A refused launch must start nothing at all, not merely return false.
    EXPECT_EQ(host.started.size(), c.launched ? 1u : 0u);
    if (c.launched) {
      // The first argument is the executable's path; its full length shows that it was not cut
      // short at the limit.
      EXPECT_EQ(host.started[0][0].size(), c.resources_length + app);
    }
  }
  // The bundle's path, Resources folder and suffix, must fit 2048 bytes with its terminator.
  const std::size_t suffix = sizeof(kChildAPPBundleSuffix) - 1;
  // The same boundary as above for the bundle's path: with the suffix added, the first row comes
  // to 2047 characters, which with the terminator fills the 2048 bytes, and the second is one too
  // long.
  for (const auto& [length, found] : {std::pair<std::size_t, bool>{kBundlePathLimit - 1 - suffix, true},
                                      {kBundlePathLimit - suffix, false},
                                      {kBundlePathLimit, false}}) {
    SCOPED_TRACE(length);
    LongResourcesHost host(PosixHostConfig{}, "/" + std::string(length - 1, 'r'));
    EXPECT_EQ(GetChildAPPBundle(host) != nullptr, found);
  }
}

TEST(LaunchChildAPPTest, UnstartableExecutableStillCountsAsStarted) {
  ScopedTempDir dir;
  ScratchLayout layout(dir.path());
  PosixHost host(layout.Config());  // the real start, of a file that does not exist
  // The true result therefore says only that a start was attempted; a caller cannot learn from it
  // whether the program really ran.
  EXPECT_TRUE(LaunchChildAPP(host, MakeChildAPPStart(host, LaunchRequest{})));
}

// Waits until a file has content, at most a few seconds.
std::string AwaitFile(const std::string& path) {
  // 500 rounds of 10 ms give about five seconds before giving up.
  for (int i = 0; i < 500; ++i) {
    const std::string content = test::ReadFile(path);
    // An fd line shows that the child has got as far as listing its descriptors. The file may
    // still be growing then, so after a short pause it is read again instead of returning the
    // content already held.
    if (content.find("\nfd ") != std::string::npos) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      return test::ReadFile(path);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // After a timeout the callers parse no lines, so their comparisons fail instead of the test
  // hanging.
  return {};
}

TEST(StartBackgroundProcessTest, ChildGetsItsArgumentsAndOnlyTheStandardDescriptors) {
  ScopedTempDir dir;
  const std::string orlavo =
      std::string(PSL_BUNDLE_DIR) + "/Contents/Resources/Orlavo.app/Contents/MacOS/Orlavo";
  const std::string report = dir.path() + "/report";
  ::setenv("ORLAVO_REPORT", report.c_str(), 1);
  ::setenv("ORLAVO_SILENT", "1", 1);
  ::setenv("ORLAVO_TIMEOUT", "2", 1);
  ::setenv("ORLAVO_ENV_MARKER", "inherited", 1);

  // Descriptors that a careless start would pass on: one inheritable, one close-on-exec.
  const int leaky = ::open("/dev/null", O_RDONLY);
  const int cloexec = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  // Were a standard descriptor closed in the test process, this one could take its number and a
  // leak would hide among the expected 0, 1 and 2.
  ASSERT_GE(leaky, 3);
  char old_cwd[4096];
  ASSERT_NE(::getcwd(old_cwd, sizeof old_cwd), nullptr);
  // The child is started from the scratch folder so that the folder it reports can be told from
  // the one the tests run in.
  ASSERT_EQ(::chdir(dir.path().c_str()), 0);

  PosixHost host(PosixHostConfig{});
  const bool started =
      host.StartBackgroundProcess({orlavo, "driver:Korva \"X\" 'y'", "kolt:/tmp/a b"});
  ASSERT_EQ(::chdir(old_cwd), 0);
  ::close(leaky);
  ::close(cloexec);
  for (const char* name : {"ORLAVO_REPORT", "ORLAVO_SILENT", "ORLAVO_TIMEOUT", "ORLAVO_ENV_MARKER"}) {
    ::unsetenv(name);
  }
  // Checked only after the folder, descriptors and environment are restored, since a fatal failure
  // leaves the test at once.
  ASSERT_TRUE(started);

  const std::string content = AwaitFile(report);
  std::istringstream lines(content);
  std::vector<std::string> args, fds;
  std::string line, cwd, stdin_target, env, ppid;
  // rfind with position 0 matches only at the start of a line, and substr then skips the keyword
  // and its blank. The arg and fd lines are collected in order; for the others the last one seen
  // counts.
  while (std::getline(lines, line)) {
    if (line.rfind("arg ", 0) == 0) args.push_back(line.substr(4));
    if (line.rfind("fd ", 0) == 0) fds.push_back(line.substr(3));
    if (line.rfind("cwd ", 0) == 0) cwd = line.substr(4);
    if (line.rfind("stdin ", 0) == 0) stdin_target = line.substr(6);
    if (line.rfind("env ", 0) == 0) env = line.substr(4);
    if (line.rfind("ppid ", 0) == 0) ppid = line.substr(5);
  }
  // Quotes and blanks arrive untouched and in one piece, which a start through a shell command
  // line would not give.
  EXPECT_EQ(args, (std::vector<std::string>{orlavo, "driver:Korva \"X\" 'y'", "kolt:/tmp/a b"}));
  EXPECT_EQ(cwd, dir.path());
  EXPECT_EQ(stdin_target, "/dev/null");
  EXPECT_EQ(env, "inherited");
  // An exact list, so it fails for a leaked descriptor and for a missing standard one alike.
  EXPECT_EQ(fds, (std::vector<std::string>{"0", "1", "2"}));
  // Not our child: it can never become our zombie.
  EXPECT_NE(ppid, std::to_string(::getpid()));
}

TEST(StartBackgroundProcessTest, ChildStartsCleanWhateverTheLauncherInherited) {
  const std::string orlavo =
      std::string(PSL_BUNDLE_DIR) + "/Contents/Resources/Orlavo.app/Contents/MacOS/Orlavo";
  struct Case {
    const char* name;
    bool stdin_closed;
  };
  // With descriptor 0 closed, the next one opened takes number 0, so a descriptor the start opens
  // for its own use may land where the child's standard input belongs.
  const Case cases[] = {{"descriptor 0 open", false}, {"descriptor 0 closed", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedTempDir dir;
    const std::string report = dir.path() + "/report";
    ::setenv("ORLAVO_REPORT", report.c_str(), 1);
    ::setenv("ORLAVO_SILENT", "1", 1);
    ::setenv("ORLAVO_TIMEOUT", "2", 1);
    // What a daemon may hand on: ignored interrupts and broken pipes, a blocked signal, no
    // standard input.
    struct sigaction ignore {}, old_int {}, old_pipe {};
    // Ignored signals and the blocked mask survive an exec, unlike handlers, which fall back to
    // the default. The child therefore inherits both unless the start resets them.
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGINT, &ignore, &old_int);
    ::sigaction(SIGPIPE, &ignore, &old_pipe);
    sigset_t blocked, old_mask;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR2);
    ::pthread_sigmask(SIG_BLOCK, &blocked, &old_mask);
    // Duplicated before the close, as there would be no other way to get the original input back
    // afterwards.
    const int saved_stdin = ::dup(STDIN_FILENO);
    if (c.stdin_closed) ::close(STDIN_FILENO);

    PosixHost host(PosixHostConfig{});
    const bool started = host.StartBackgroundProcess({orlavo, "uimode"});

    ::dup2(saved_stdin, STDIN_FILENO);
    ::close(saved_stdin);
    ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    ::sigaction(SIGINT, &old_int, nullptr);
    ::sigaction(SIGPIPE, &old_pipe, nullptr);
    for (const char* name : {"ORLAVO_REPORT", "ORLAVO_SILENT", "ORLAVO_TIMEOUT"}) ::unsetenv(name);
    // As in the test above, this waits until input, signals and environment are back, so that a
    // failure does not spoil later tests.
    ASSERT_TRUE(started);

    // Each case has its own folder and report, so a late write by the previous child cannot be
    // mistaken for this one's.
    std::istringstream lines(AwaitFile(report));
    std::string line, stdin_target, ignored, blocked_mask;
    while (std::getline(lines, line)) {
      if (line.rfind("stdin ", 0) == 0) stdin_target = line.substr(6);
      if (line.rfind("sigign ", 0) == 0) ignored = line.substr(7);
      if (line.rfind("sigblk ", 0) == 0) blocked_mask = line.substr(7);
    }
    EXPECT_EQ(stdin_target, "/dev/null");
    // Compared as text, so a report without this line fails too, because the variable then stays
    // empty.
    EXPECT_EQ(ignored, "0000000000000000");
    EXPECT_EQ(blocked_mask, "0000000000000000");
  }
}

}  // namespace
}  // namespace psl
