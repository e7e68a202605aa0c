// pushscan-wrap and the wrapper it puts into a bundle: what the wrapper reports, what it runs,
// and what the tool refuses to make.
#include <dirent.h>
#include <grp.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "instance/process_info.h"
#include "launcher/child_app.h"
#include "pushscan/device_database.h"
#include "platform/posix_host.h"
#include "tools/wrap/arg_templates.h"
#include "tests/test_support.h"

namespace psl {
namespace {

using test::RunProgram;
using test::RunResult;

constexpr const char kWrap[] = PSL_BUILD_DIR "/pushscan-wrap";

class WrapTest : public ::testing::Test {
 protected:
  WrapTest() {
    // Blanks, quotes and XML's own characters in every path the bundle stores.
    folder_ = dir_.path() + "/Scans & <more> 'x'";
    test::MakeFolders(folder_);
    runtime_ = dir_.path() + "/run";
    test::MakeFolders(runtime_);
    // Writes its process id and its arguments, then ends: the wrapped program.
    program_ = folder_ + "/scan program";
    report_ = dir_.path() + "/report";
    test::WriteFile(program_, "#!/bin/sh\necho $$ > '" + report_ +
                                  "'\nfor a in \"$@\"; do echo \"arg $a\"; done >> '" + report_ +
                                  "'\n");
    ::chmod(program_.c_str(), 0755);
  }

  RunResult Wrap(const std::vector<std::string>& options, const std::string& dest) {
    std::vector<std::string> argv{kWrap};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back(dest);
    return RunProgram(argv, {}, 10000, dir_.path() + "/wrap.log", dir_.path() + "/wrap.log");
  }
  std::string WrapLog() const { return test::ReadFile(dir_.path() + "/wrap.log"); }
  std::string Wrapper() const { return folder_ + "/Orlavo.app/Contents/MacOS/Orlavo"; }
  std::string ProcessInfoPath() const {
    return runtime_ + "/Orlavo 3.1/" + gProcessInfoFileName;
  }
  ProcessInfo ReadRecord() const {
    ProcessInfo info;
    std::ifstream in(ProcessInfoPath(), std::ios::binary);
    in.read(reinterpret_cast<char*>(&info), sizeof info);
    return info;
  }
  void WriteRecord(const ProcessInfo& info) const {
    test::MakeFolders(runtime_ + "/Orlavo 3.1");
    test::WriteFile(ProcessInfoPath(), std::string(reinterpret_cast<const char*>(&info), sizeof info));
  }
  // The id the program wrote and the arguments it was given.
  std::pair<std::int32_t, std::vector<std::string>> Reported() const {
    std::istringstream lines(test::ReadFile(report_));
    std::pair<std::int32_t, std::vector<std::string>> out{0, {}};
    std::string line;
    if (std::getline(lines, line)) out.first = std::atoi(line.c_str());
    while (std::getline(lines, line)) {
      if (line.rfind("arg ", 0) == 0) out.second.push_back(line.substr(4));
    }
    return out;
  }
  std::vector<std::string> Entries(const std::string& folder) const {
    std::vector<std::string> names;
    if (DIR* dir = ::opendir(folder.c_str())) {
      while (const struct dirent* e = ::readdir(dir)) {
        if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.push_back(e->d_name);
      }
      ::closedir(dir);
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  test::ScopedTempDir dir_;
  std::string folder_, runtime_, program_, report_;
};

// An id that names no process: a child of the test that has ended and been reaped.
std::int32_t EndedProcessId() {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  ::waitpid(pid, nullptr, 0);
  return static_cast<std::int32_t>(pid);
}

TEST_F(WrapTest, WrapperReportsItsIdThenBecomesTheProgram) {
  const std::vector<std::string> push{"driver:Korva KV-200 Flatbed", "scantype:1", "eventtype:0",
                                      "kolt:/tmp/event file.plist"};
  const std::vector<std::string> ui_extra{"uimode", "extra"};
  // The other slot's instance: one that runs since before the record was written, or one that
  // has ended.
  const pid_t live = test::StartSleeper();
  const std::int32_t ended = EndedProcessId();
  enum class Slots { kBoth, kPerModeOtherLive, kPerModeOtherEnded };
  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool pass_arguments;
    Slots slots;
    Mode mode;
  };
  const Case cases[] = {
      {"UI mode, both slots", {"uimode"}, false, Slots::kBoth, Mode::kUI},
      {"push-scan, both slots", push, false, Slots::kBoth, Mode::kPushScan},
      {"UI mode, arguments passed", {"uimode"}, true, Slots::kBoth, Mode::kUI},
      {"push-scan, arguments passed", push, true, Slots::kBoth, Mode::kPushScan},
      {"per mode: a running other instance is kept", {"uimode"}, false, Slots::kPerModeOtherLive,
       Mode::kUI},
      {"per mode: an ended other instance is cleared", push, false, Slots::kPerModeOtherEnded,
       Mode::kPushScan},
      {"uimode not alone is a push-scan request", ui_extra, true, Slots::kPerModeOtherLive,
       Mode::kPushScan},
      {"no arguments is a push-scan request", {}, false, Slots::kPerModeOtherEnded, Mode::kPushScan},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::RemoveTree(folder_ + "/Orlavo.app");
    ::unlink(report_.c_str());
    std::vector<std::string> options{"--exec", program_, "--version", "3.1.4"};
    if (c.pass_arguments) options.push_back("--pass-arguments");
    if (c.slots != Slots::kBoth) options.push_back("--per-mode");
    ASSERT_EQ(Wrap(options, folder_).status, 0) << WrapLog();
    const std::int32_t other = c.slots == Slots::kPerModeOtherEnded ? ended : live;
    WriteRecord(c.mode == Mode::kUI ? ProcessInfo{0, other} : ProcessInfo{other, 0});

    std::vector<std::string> argv{Wrapper()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const RunResult run = RunProgram(argv, {"XDG_RUNTIME_DIR=" + runtime_}, 10000);
    ASSERT_EQ(run.status, 0);

    const auto [pid, args] = Reported();
    ASSERT_GT(pid, 0) << "the program did not run";
    const ProcessInfo record = ReadRecord();
    const Mode other_mode = c.mode == Mode::kUI ? Mode::kPushScan : Mode::kUI;
    EXPECT_EQ(GetInstancePid(record, c.mode), pid) << "the reported id is not the program's";
    switch (c.slots) {
      case Slots::kBoth: EXPECT_EQ(GetInstancePid(record, other_mode), pid); break;
      case Slots::kPerModeOtherLive: EXPECT_EQ(GetInstancePid(record, other_mode), live); break;
      case Slots::kPerModeOtherEnded: EXPECT_EQ(GetInstancePid(record, other_mode), 0); break;
    }
    EXPECT_EQ(args, c.pass_arguments ? c.args : std::vector<std::string>{});
    // The record and the starts beside it were replaced whole: no temporary file is left.
    EXPECT_EQ(Entries(runtime_ + "/Orlavo 3.1"),
              (std::vector<std::string>{gProcessIdentityFileName, gProcessInfoFileName,
                                        kStartedDeviceFileName}));
    // The start of the reported id is recorded beside it (the program has ended by now, so its
    // start can no longer be read back; the record holds one for its id).
    const ProcessIdentities identities = ParseProcessIdentities(
        test::ReadFile(runtime_ + "/Orlavo 3.1/" + gProcessIdentityFileName));
    EXPECT_NE(FindProcessIdentity(identities, pid), nullptr);
  }
  ::kill(live, SIGKILL);
  ::waitpid(live, nullptr, 0);
}

// What the templates make of one press, as the wrapper computes it and as the program gets it.
TEST_F(WrapTest, TemplatesMakeTheProgramsArgumentVector) {
  const std::string events = dir_.path() + "/events";
  test::MakeFolders(events);
  // A press as pushscan-event writes it, with or without the SANE device.
  int presses = 0;
  const auto press = [&](const std::vector<std::string>& extra) {
    std::vector<std::string> argv{PSL_PUSHSCAN_EVENT, "--device", "KV-200", "--folder", events};
    argv.insert(argv.end(), extra.begin(), extra.end());
    const std::string out = dir_.path() + "/event-path";
    EXPECT_EQ(RunProgram(argv, {}, 10000, out, out).status, 0) << test::ReadFile(out);
    std::string path = test::ReadFile(out);
    path.pop_back();
    // Renamed, so that two presses in one second do not share a file.
    const std::string kept = events + "/press" + std::to_string(++presses) + ".plist";
    EXPECT_EQ(std::rename(path.c_str(), kept.c_str()), 0);
    return kept;
  };
  const std::string with_sane = press({"--sane-device", "test:0"});
  const std::string with_dash = press({"--sane-device", "-x"});
  const std::string without = press({});
  const std::string link = events + "/link.plist";
  ASSERT_EQ(::symlink(with_sane.c_str(), link.c_str()), 0);
  const auto request = [](const std::string& event, int adf) {
    return MakeChildAPPArguments({Mode::kPushScan, {event, "Korva KV-200 Flatbed", 2, 7, adf}});
  };
  const std::vector<std::string> every{"--device={device}", "{driver}",      "s{scan-type}",
                                       "a{adf-type}",       "e{event-type}", "{event-file}",
                                       "{sane-device}",     "{{x}}",         "--sane={sane-device}"};
  struct Case {
    const char* name;
    std::vector<std::string> options;
    std::vector<std::string> launcher_args;
    std::vector<std::string> expected;  // after the program's path
    std::string device = "";            // the SANE device an argument gives it
  };
  const Case cases[] = {
      {"xsane: the bare device", {"--profile", "xsane"}, request(with_sane, 0), {"test:0"},
       "test:0"},
      {"simple-scan: the bare device", {"--profile", "simple-scan"}, request(with_sane, 0),
       {"test:0"}, "test:0"},
      {"gscan2pdf", {"--profile", "gscan2pdf"}, request(with_sane, 0), {"--device=test:0"},
       "test:0"},
      {"skanlite", {"--profile", "skanlite"}, request(with_sane, 0), {"-d=test:0"}, "test:0"},
      {"a profile in UI mode: nothing", {"--profile", "xsane"}, {"uimode"}, {}},
      {"a press without a SANE device: left out", {"--profile", "xsane"}, request(without, 0), {}},
      {"every placeholder",
       {"--push-arg", every[0], "--push-arg", every[1], "--push-arg", every[2], "--push-arg",
        every[3], "--push-arg", every[4], "--push-arg", every[5], "--push-arg", every[6],
        "--push-arg", every[7], "--push-arg", every[8]},
       request(with_sane, 3),
       {"--device=KV-200", "Korva KV-200 Flatbed", "s2", "a3", "e7", with_sane, "test:0", "{x}",
        "--sane=test:0"},
       "test:0"},
      {"a value with a leading dash never stands as a whole argument",
       {"--push-arg", "{sane-device}", "--push-arg", "--sane={sane-device}"}, request(with_dash, 0),
       {"--sane=-x"}, "-x"},
      {"a profile, then more templates", {"--profile", "xsane", "--push-arg", "--fixed"},
       request(with_sane, 0), {"test:0", "--fixed"}, "test:0"},
      {"a brace that only looks like the placeholder gives no device",
       {"--push-arg", "{{sane-device}}"}, request(with_sane, 0), {"{sane-device}"}, ""},
      {"UI templates: literal ones stay, placeholders go",
       {"--ui-arg", "--ui", "--ui-arg", "{sane-device}", "--push-arg", "--push"}, {"uimode"},
       {"--ui"}},
      {"an event file reached by a link is not read",
       {"--push-arg", "{sane-device}", "--push-arg", "{driver}"}, request(link, 0),
       {"Korva KV-200 Flatbed"}},
      {"arguments that are not the launcher's give no values",
       {"--push-arg", "{driver}", "--push-arg", "--literal"}, {"driver:D", "kolt:" + with_sane},
       {"--literal"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::RemoveTree(folder_ + "/Orlavo.app");
    ::unlink(report_.c_str());
    std::vector<std::string> options{"--exec", program_, "--version", "3.1.4"};
    options.insert(options.end(), c.options.begin(), c.options.end());
    ASSERT_EQ(Wrap(options, folder_).status, 0) << WrapLog();

    PosixHost host(PosixHostConfig{});
    std::string why;
    // The settings as the wrapper and the explain tool read them, and the start they make.
    const std::optional<pswrap::WrapSettings> settings =
        pswrap::ReadWrapSettings(host, Url{folder_ + "/Orlavo.app"}, &why);
    ASSERT_TRUE(settings.has_value()) << why;
    const pswrap::WrappedStart start = pswrap::StartFor(host, *settings, c.launcher_args);
    std::vector<std::string> expected{program_};
    expected.insert(expected.end(), c.expected.begin(), c.expected.end());
    EXPECT_EQ(start.program, program_);
    EXPECT_EQ(start.argv, expected);
    EXPECT_EQ(start.sane_device, c.device);

    std::vector<std::string> argv{Wrapper()};
    argv.insert(argv.end(), c.launcher_args.begin(), c.launcher_args.end());
    ASSERT_EQ(RunProgram(argv, {"XDG_RUNTIME_DIR=" + runtime_}, 10000).status, 0);
    const auto [pid, args] = Reported();
    EXPECT_EQ(args, c.expected) << "the program got other arguments";
    // Beside the id, the device the program was started with; the earlier cases' programs have
    // ended, so their lines are gone.
    EXPECT_EQ(test::ReadFile(runtime_ + "/Orlavo 3.1/" + kStartedDeviceFileName),
              std::to_string(pid) + " " + c.device + "\n");
  }
}

TEST(ArgumentTemplateTest, ChecksAndExpandsOneArgumentEach) {
  const pswrap::TemplateValues values{{"sane-device", "net:host:{x} y"}, {"driver", ""},
                                      {"device", "-KV"}, {"scan-type", "0"}};
  struct Case {
    const char* text;
    bool valid;
    std::optional<std::string> expanded;
  };
  const Case cases[] = {
      {"{sane-device}", true, "net:host:{x} y"},  // braces and blanks in a value stay as they are
      {"x{device}", true, "x-KV"},
      {"{device}", true, std::nullopt},            // would be read as an option
      {"{driver}", true, std::nullopt},            // empty: no value
      {"{event-file}", true, std::nullopt},        // missing
      {"-s{scan-type}", true, "-s0"},
      {"{{{scan-type}}}", true, "{0}"},
      {"", true, ""},
      {"{nope}", false, std::nullopt},
      {"{sane-device", false, std::nullopt},
      {"x}", false, std::nullopt},
      {"{SANE-DEVICE}", false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string why;
    EXPECT_EQ(pswrap::CheckTemplate(c.text, &why), c.valid);
    if (!c.valid) {
      EXPECT_FALSE(why.empty());
    }
    EXPECT_EQ(pswrap::ExpandTemplate(c.text, values), c.expanded);
  }
}

TEST_F(WrapTest, BundleHoldsVersionDatabaseAndWrapper) {
  const std::string database = dir_.path() + "/devices";
  test::MakeFolders(database + "/nested");
  test::WriteFile(database + "/KV-200.plist", test::DeviceFileXML("Flatbed", "<key>DeviceName</key><string>KV-200</string>"));
  test::WriteFile(database + "/KV-9.plist", "{ Device = { DeviceName = KV-9; }; }");
  ASSERT_EQ(Wrap({"--exec", program_, "--version", "3.1.4", "--database", database}, folder_).status, 0)
      << WrapLog();
  const std::string contents = folder_ + "/Orlavo.app/Contents";
  EXPECT_EQ(Entries(contents), (std::vector<std::string>{"Info.plist", "MacOS", "PlugIns", "Resources"}));
  // Regular files only; the nested folder is left out with a note.
  EXPECT_EQ(Entries(contents + "/PlugIns/Database"),
            (std::vector<std::string>{"KV-200.plist", "KV-9.plist"}));
  EXPECT_NE(WrapLog().find("nested"), std::string::npos);
  EXPECT_EQ(test::ReadFile(contents + "/PlugIns/Database/KV-9.plist"),
            "{ Device = { DeviceName = KV-9; }; }");
  EXPECT_EQ(test::ReadFile(Wrapper()), test::ReadFile(PSL_BUILD_DIR "/pushscan-wrapper"));
  struct stat st {};
  ASSERT_EQ(::stat(Wrapper().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  // Read as the launcher reads it (the plist-dump tool uses the same reader).
  const RunResult dump = RunProgram({PSL_PLIST_DUMP, contents + "/Info.plist"}, {}, 10000,
                                    dir_.path() + "/dump", dir_.path() + "/dump");
  ASSERT_EQ(dump.status, 0);
  const std::string json = test::ReadFile(dir_.path() + "/dump");
  EXPECT_NE(json.find("\"CFBundleShortVersionString\":\"3.1.4\""), std::string::npos) << json;
  EXPECT_NE(json.find("\"PushScanPassArguments\":false"), std::string::npos) << json;
}

TEST_F(WrapTest, BundleIsReadableByEveryoneWhateverTheUmask) {
  const std::string database = dir_.path() + "/devices";
  test::MakeFolders(database);
  test::WriteFile(database + "/KV-9.plist", "{ Device = { DeviceName = KV-9; }; }");
  // Made by root for every user of the desktop, often under a strict umask.
  const RunResult run = RunProgram({"/bin/sh", "-c", "umask 077 && exec \"$0\" \"$@\"", kWrap,
                                    "--exec", program_, "--database", database, folder_},
                                   {}, 10000, dir_.path() + "/wrap.log", dir_.path() + "/wrap.log");
  ASSERT_EQ(run.status, 0) << WrapLog();
  const std::string bundle = folder_ + "/Orlavo.app";
  const struct {
    std::string path;
    mode_t mode;
  } entries[] = {
      {bundle, 0755},
      {bundle + "/Contents", 0755},
      {bundle + "/Contents/MacOS", 0755},
      {bundle + "/Contents/MacOS/Orlavo", 0755},
      {bundle + "/Contents/Info.plist", 0644},
      {bundle + "/Contents/Resources", 0755},
      {bundle + "/Contents/PlugIns/Database", 0755},
      {bundle + "/Contents/PlugIns/Database/KV-9.plist", 0644},
  };
  for (const auto& e : entries) {
    SCOPED_TRACE(e.path);
    struct stat st {};
    ASSERT_EQ(::stat(e.path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, e.mode);
  }
}

TEST_F(WrapTest, WrapperThatCannotRunTheProgramReportsNothing) {
  ASSERT_EQ(Wrap({"--exec", program_, "--version", "3.1.4"}, folder_).status, 0) << WrapLog();
  const std::string info = folder_ + "/Orlavo.app/Contents/Info.plist";
  const std::string original = test::ReadFile(info);
  struct Case {
    const char* name;
    std::string program;  // as the Info.plist names it, XML-escaped
  };
  const std::string plain = dir_.path() + "/plain";
  test::WriteFile(plain, "#!/bin/sh\n");
  ::chmod(plain.c_str(), 0644);
  const Case cases[] = {
      {"relative path", "bin/sh"},
      {"missing file", dir_.path() + "/gone"},
      {"not executable", plain},
      {"a folder", dir_.path()},
      {"empty", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string changed = original;
    const std::size_t key = changed.find("<key>PushScanExecutable</key>");
    ASSERT_NE(key, std::string::npos);
    const std::size_t open = changed.find("<string>", key) + 8;
    const std::size_t close = changed.find("</string>", open);
    changed.replace(open, close - open, c.program);
    test::WriteFile(info, changed);
    test::RemoveTree(runtime_ + "/Orlavo 3.1");
    const RunResult run = RunProgram({Wrapper(), "uimode"}, {"XDG_RUNTIME_DIR=" + runtime_}, 10000,
                                     dir_.path() + "/wrapper.log", dir_.path() + "/wrapper.log");
    EXPECT_EQ(run.status, 127);
    EXPECT_NE(test::ReadFile(dir_.path() + "/wrapper.log").find("pushscan wrapper: "),
              std::string::npos);
    // No id was reported for a program that never ran.
    EXPECT_EQ(::access(ProcessInfoPath().c_str(), F_OK), -1);
  }
}

TEST_F(WrapTest, RefusalsMakeNothing) {
  const std::string plain = dir_.path() + "/plain";
  test::WriteFile(plain, "#!/bin/sh\n");
  ::chmod(plain.c_str(), 0644);
  const std::string taken = dir_.path() + "/taken";
  test::MakeFolders(taken + "/Orlavo.app");
  struct Case {
    const char* name;
    std::vector<std::string> options;
    std::string dest;
    int status;
    const char* says;
  };
  const Case cases[] = {
      {"no program", {}, folder_, 2, "--exec is required"},
      {"no destination", {"--exec", program_}, "", 2, "DEST is required"},
      {"unknown option", {"--exec", program_, "--force"}, folder_, 2, "unknown option"},
      {"version with letters", {"--exec", program_, "--version", "1.x"}, folder_, 2, "--version"},
      {"version of four parts", {"--exec", program_, "--version", "1.2.3.4"}, folder_, 2, "--version"},
      {"program not in PATH", {"--exec", "no-such-scanner-program"}, folder_, 1, "in PATH"},
      {"program not executable", {"--exec", plain}, folder_, 1, "not an executable"},
      {"program is a folder", {"--exec", dir_.path()}, folder_, 1, "not an executable"},
      {"database not a folder", {"--exec", program_, "--database", plain}, folder_, 1, "not a folder"},
      {"destination not a folder", {"--exec", program_}, plain, 1, "not a folder"},
      {"bundle already there", {"--exec", program_}, taken, 1, "exists already"},
      {"unknown placeholder", {"--exec", program_, "--push-arg", "{scanner}"}, folder_, 2,
       "no placeholder {scanner}"},
      {"unclosed placeholder", {"--exec", program_, "--ui-arg", "{device"}, folder_, 2,
       "never closed"},
      {"unknown profile", {"--exec", program_, "--profile", "vuescan"}, folder_, 2, "no profile"},
      {"two profiles", {"--exec", program_, "--profile", "xsane", "--profile", "xsane"}, folder_,
       2, "only one --profile"},
      {"arguments passed and templates", {"--exec", program_, "--pass-arguments", "--profile", "xsane"},
       folder_, 2, "takes no"},
      {"device name with a line break", {"--exec", program_, "--device", "KV\n200"}, folder_, 2,
       "--device needs a name"},
      {"DEST whose parent is missing", {"--exec", program_}, dir_.path() + "/no/scan", 1,
       "its parent folder"},
      {"two devices of one file", {"--exec", program_, "--device", "KV 200", "--device", "KV/200"},
       folder_, 1, "would replace"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> argv{kWrap};
    argv.insert(argv.end(), c.options.begin(), c.options.end());
    if (!c.dest.empty()) argv.push_back(c.dest);
    EXPECT_EQ(RunProgram(argv, {}, 10000, dir_.path() + "/wrap.log", dir_.path() + "/wrap.log").status,
              c.status);
    EXPECT_NE(WrapLog().find(c.says), std::string::npos) << WrapLog();
    // Nothing made, not even the bundle's temporary folder.
    EXPECT_EQ(Entries(folder_), std::vector<std::string>{"scan program"});
    EXPECT_EQ(::access((dir_.path() + "/no").c_str(), F_OK), -1);
  }
  EXPECT_EQ(Entries(taken), std::vector<std::string>{"Orlavo.app"});
  EXPECT_TRUE(Entries(taken + "/Orlavo.app").empty());
}

// A bundle without a device is made, with a warning, since every press would be refused; a
// bundle wrapped again with --replace takes the old one's place whole, its database read from
// the old one first, as pushscan-explain's fix does it.
TEST_F(WrapTest, EmptyDatabaseIsWarnedOfAndReplaceWrapsAgain) {
  ASSERT_EQ(Wrap({"--exec", program_}, folder_).status, 0) << WrapLog();
  EXPECT_NE(WrapLog().find("warning: the bundle's device database is empty"), std::string::npos)
      << WrapLog();
  EXPECT_EQ(Wrap({"--exec", program_}, folder_).status, 1);
  EXPECT_NE(WrapLog().find("exists already; remove it first, or give --replace"),
            std::string::npos)
      << WrapLog();

  test::RemoveTree(folder_ + "/Orlavo.app");
  ASSERT_EQ(Wrap({"--exec", program_, "--device", "KV-200"}, folder_).status, 0) << WrapLog();
  EXPECT_EQ(WrapLog().find("warning"), std::string::npos) << WrapLog();
  const std::string database = folder_ + "/Orlavo.app/Contents/PlugIns/Database";
  ASSERT_EQ(Wrap({"--replace", "--profile", "xsane", "--database", database, "--exec", program_},
                 folder_)
                .status,
            0)
      << WrapLog();
  EXPECT_EQ(Entries(database), std::vector<std::string>{"KV-200.plist"});
  EXPECT_NE(test::ReadFile(folder_ + "/Orlavo.app/Contents/Info.plist").find("{sane-device}"),
            std::string::npos);
  // Neither the new bundle's temporary folder nor the old bundle is left beside it.
  EXPECT_EQ(Entries(folder_), (std::vector<std::string>{"Orlavo.app", "scan program"}));
}

TEST_F(WrapTest, ProgramNamedWithoutAPathIsFoundInPath) {
  ASSERT_EQ(Wrap({"--exec", "sh"}, folder_).status, 0) << WrapLog();
  const std::string info = test::ReadFile(folder_ + "/Orlavo.app/Contents/Info.plist");
  // Stored absolute, as the wrapper requires.
  EXPECT_NE(info.find("<string>/"), std::string::npos);
  EXPECT_NE(info.find("/sh</string>"), std::string::npos) << info;
}

// A device named on the command line resolves as the launcher resolves a press, and DEST is
// made when only it is missing.
TEST_F(WrapTest, NamedDevicesResolveInTheNewBundle) {
  const std::string dest = dir_.path() + "/new dest";
  ASSERT_EQ(Wrap({"--exec", program_, "--device", "KV-200", "--network-device", "KV-500",
                  "--device", "Z\xC3\xBCrich <&>"},
                 dest)
                .status,
            0)
      << WrapLog();
  const std::string database = dest + "/Orlavo.app/Contents/PlugIns/Database";
  EXPECT_EQ(Entries(database), (std::vector<std::string>{"KV-200.plist", "KV-500-network.plist",
                                                         "Z__rich____.plist"}));
  PosixHost host(PosixHostConfig{});
  DeviceList devices;
  for (const std::string& name : Entries(database)) {
    SCOPED_TRACE(name);
    const DeviceFileCheck read = ReadDeviceEntry(host, database + "/" + name);
    ASSERT_TRUE(read.entry.has_value()) << Describe(read.skip);
    devices.push_back(*read.entry);
  }
  struct Case {
    const char* device;
    bool network;
    std::optional<std::string> driver;
  };
  const Case cases[] = {
      {"KV-200", false, "KV-200"},
      {"KV-500", true, "KV-500"},
      {"Z\xC3\xBCrich <&>", false, "Z\xC3\xBCrich <&>"},
      {"KV-500", false, std::nullopt},  // a network device is no local one
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.device);
    const std::optional<std::string> driver = ResolveDriverName(devices, c.device, c.network);
    if (c.driver) {
      EXPECT_EQ(driver, c.driver);
    } else {
      // The launcher's fallback names a driver of its own for a device without an entry.
      EXPECT_NE(driver, std::optional<std::string>("KV-500"));
    }
  }
}

// The tool is run as root on a folder a user may own: what it copies is what it checked, and
// nothing in the folder can make root read a file for the user.
TEST_F(WrapTest, DatabaseCopyFollowsNoLinkAndWidensNoMode) {
  const std::string database = dir_.path() + "/devices";
  test::MakeFolders(database);
  const std::string secret = dir_.path() + "/secret";
  test::WriteFile(secret, "root's secret");
  ::chmod(secret.c_str(), 0600);
  const std::string device = test::DeviceFileXML("Flatbed", "<key>DeviceName</key><string>D</string>");
  struct Entry {
    const char* name;
    enum { kFile, kLink, kFIFO } kind;
    mode_t mode;
    std::optional<mode_t> copied;  // none: left out
  };
  const Entry entries[] = {
      {"a.plist", Entry::kFile, 0644, 0644},
      {"b.plist", Entry::kFile, 0666, 0644},  // never wider than rw-r--r--
      {"c.plist", Entry::kFile, 0600, 0600},  // never wider than the original
      {"d.plist", Entry::kFile, 0755, 0644},
      {"zz.plist", Entry::kLink, 0, std::nullopt},  // to root's secret file
      {"fifo.plist", Entry::kFIFO, 0644, std::nullopt},  // opened without blocking, left out
  };
  for (const Entry& e : entries) {
    const std::string path = database + "/" + e.name;
    switch (e.kind) {
      case Entry::kFile:
        test::WriteFile(path, device);
        ASSERT_EQ(::chmod(path.c_str(), e.mode), 0);
        break;
      case Entry::kLink: ASSERT_EQ(::symlink(secret.c_str(), path.c_str()), 0); break;
      case Entry::kFIFO: ASSERT_EQ(::mkfifo(path.c_str(), e.mode), 0); break;
    }
  }
  ASSERT_EQ(Wrap({"--exec", program_, "--database", database}, folder_).status, 0) << WrapLog();
  const std::string copied = folder_ + "/Orlavo.app/Contents/PlugIns/Database";
  for (const Entry& e : entries) {
    SCOPED_TRACE(e.name);
    struct stat st {};
    const std::string path = copied + "/" + e.name;
    if (!e.copied) {
      EXPECT_NE(::lstat(path.c_str(), &st), 0);
      EXPECT_NE(WrapLog().find(database + "/" + e.name), std::string::npos) << WrapLog();
      continue;
    }
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, *e.copied);
    EXPECT_EQ(test::ReadFile(path), device);
  }
}

// As root, a file of another user in the folder is refused, and the failed run leaves neither
// a bundle nor its temporary folder.
TEST_F(WrapTest, AsRootAnotherUsersDatabaseFileIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can make a file of another user";
  constexpr uid_t kOtherUser = 65534;
  const std::string database = dir_.path() + "/devices";
  test::MakeFolders(database);
  test::WriteFile(database + "/a.plist", "{ Device = { PLATEN = A; }; }");
  test::WriteFile(database + "/planted.plist", "{ Device = { PLATEN = B; }; }");
  ASSERT_EQ(::chown((database + "/planted.plist").c_str(), kOtherUser, kOtherUser), 0);
  struct Case {
    const char* name;
    std::vector<std::string> env;
    int status;
  };
  const Case cases[] = {
      {"run by root itself", {}, 1},
      {"run through sudo by another user", {"SUDO_UID=1234"}, 1},
      {"run through sudo by that user", {"SUDO_UID=65534"}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::RemoveTree(folder_ + "/Orlavo.app");
    const RunResult run = RunProgram({kWrap, "--exec", program_, "--database", database, folder_},
                                     c.env, 10000, dir_.path() + "/wrap.log", dir_.path() + "/wrap.log");
    EXPECT_EQ(run.status, c.status) << WrapLog();
    if (c.status == 0) {
      EXPECT_EQ(Entries(folder_), (std::vector<std::string>{"Orlavo.app", "scan program"}));
    } else {
      EXPECT_NE(WrapLog().find("refusing " + database + "/planted.plist"), std::string::npos)
          << WrapLog();
      EXPECT_EQ(Entries(folder_), std::vector<std::string>{"scan program"});
    }
  }
}

// As root, the tool acts only in a DEST that nobody but root and the invoking user can change,
// reads only a database folder reached without a link, and copies only a wrapper of root's.
class WrapAsRootTest : public WrapTest {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, to make another user";
    user_ = std::make_unique<test::ThrowawayUser>(dir_.path(), "pslwrap");
    if (!user_->ok()) GTEST_SKIP() << "cannot make a throw-away user";
    // The other user reaches her folders in the scratch folder.
    ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
  }
  // A folder of the given owner and mode, made afresh.
  std::string Folder(const std::string& name, uid_t owner, mode_t mode) const {
    const std::string path = dir_.path() + "/" + name;
    test::MakeFolders(path);
    EXPECT_EQ(::chown(path.c_str(), owner, owner), 0);
    EXPECT_EQ(::chmod(path.c_str(), mode), 0);
    return path;
  }
  std::string Sudo() const { return "SUDO_UID=" + std::to_string(user_->uid()); }
  RunResult WrapAs(const std::vector<std::string>& options, const std::string& dest,
                   const std::vector<std::string>& env) {
    std::vector<std::string> argv{kWrap, "--exec", program_};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back(dest);
    return RunProgram(argv, env, 10000, dir_.path() + "/wrap.log", dir_.path() + "/wrap.log");
  }
  std::unique_ptr<test::ThrowawayUser> user_;
};

TEST_F(WrapAsRootTest, DestinationThatOthersCanChangeIsRefused) {
  const uid_t other = user_->uid();
  const std::string others = Folder("others", other, 0755);
  const std::string root_in_others = Folder("others/root", 0, 0755);
  const std::string open = Folder("open", 0, 0777);
  const std::string sticky = Folder("sticky", 0, 01777);
  const std::string group = Folder("group", 0, 0775);
  const std::string linked = dir_.path() + "/linked";
  ASSERT_EQ(::symlink(others.c_str(), linked.c_str()), 0);
  struct Case {
    const char* name;
    std::string dest;
    std::vector<std::string> env;
    const char* says;  // null: made
  };
  const Case cases[] = {
      {"another user's folder", others, {}, "belongs to user"},
      {"root's folder inside another user's", root_in_others, {}, "belongs to user"},
      {"missing, in another user's folder", others + "/new", {}, "belongs to user"},
      {"a link to another user's folder", linked, {}, "belongs to user"},
      {"writable by everyone", open, {}, "may change it"},
      {"writable by its group", group, {}, "may change it"},
      {"sticky, writable by everyone", sticky, {}, nullptr},
      {"the invoking user's own folder", others, {Sudo()}, nullptr},
      {"root's folder inside the invoking user's", root_in_others, {Sudo()}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::string> before = Entries(c.dest);
    const RunResult run = WrapAs({}, c.dest, c.env);
    if (c.says == nullptr) {
      EXPECT_EQ(run.status, 0) << WrapLog();
      EXPECT_TRUE(test::Exists(c.dest + "/Orlavo.app/Contents/MacOS/Orlavo")) << WrapLog();
      test::RemoveTree(c.dest + "/Orlavo.app");
    } else {
      EXPECT_EQ(run.status, 1);
      EXPECT_NE(WrapLog().find(c.says), std::string::npos) << WrapLog();
      EXPECT_EQ(Entries(c.dest), before);
    }
  }
  EXPECT_FALSE(test::Exists(others + "/new"));
}

// A link given as DEST, or met on the way to it, leads root only when root or the invoking user
// made it: another user's link would have root build in a folder of that user's choosing, here
// one of root's that nobody else may enter.
TEST_F(WrapAsRootTest, LinkToDestinationCountsOnlyFromRootOrTheInvokingUser) {
  const uid_t other = user_->uid();
  const std::string secret = Folder("secret", 0, 0700);
  const std::string tmp = Folder("tmp", 0, 01777);
  const auto link = [&](const std::string& name, const std::string& target, uid_t owner) {
    const std::string path = tmp + "/" + name;
    EXPECT_EQ(::symlink(target.c_str(), path.c_str()), 0) << path;
    EXPECT_EQ(::lchown(path.c_str(), owner, owner), 0) << path;
    return path;
  };
  const std::string theirs = link("theirs", secret, other);
  const std::string roots = link("roots", secret, 0);
  const std::string chain = link("chain", theirs, 0);
  const std::string above = link("above", dir_.path(), other);
  const std::string to_new = link("new", secret + "/new", other);
  const std::string relative = link("relative", "../secret", other);
  const std::string refused = "is a symbolic link of user " + std::to_string(other);
  struct Case {
    const char* name;
    std::string dest;
    std::vector<std::string> env;
    bool made;
  };
  const Case cases[] = {
      {"another user's link, run by root itself", theirs, {}, false},
      {"another user's link, run through sudo by a third user", theirs, {"SUDO_UID=1234"}, false},
      {"another user's relative link", relative, {}, false},
      {"another user's link to a folder still to be made", to_new, {}, false},
      {"root's link to another user's link", chain, {}, false},
      {"another user's link above DEST", above + "/secret", {}, false},
      {"root's link", roots, {}, true},
      {"the invoking user's link, through sudo", theirs, {Sudo()}, true},
      {"the invoking user's link above DEST, through sudo", above + "/secret", {Sudo()}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RunResult run = WrapAs({}, c.dest, c.env);
    if (c.made) {
      EXPECT_EQ(run.status, 0) << WrapLog();
      EXPECT_TRUE(test::Exists(secret + "/Orlavo.app/Contents/MacOS/Orlavo")) << WrapLog();
      test::RemoveTree(secret + "/Orlavo.app");
    } else {
      EXPECT_EQ(run.status, 1) << WrapLog();
      EXPECT_NE(WrapLog().find("refusing DEST " + c.dest + ": "), std::string::npos) << WrapLog();
      EXPECT_NE(WrapLog().find(refused), std::string::npos) << WrapLog();
    }
    EXPECT_EQ(Entries(secret), std::vector<std::string>{}) << "nothing left behind";
  }
}

// The database folder is named through a link, or is a link itself, to a folder of root's that
// nobody else may read; or it is another user's.
TEST_F(WrapAsRootTest, DatabaseThroughALinkOrOfAnotherUserIsRefused) {
  const std::string secret = Folder("secret", 0, 0700);
  test::MakeFolders(secret + "/db");
  test::WriteFile(secret + "/db/KV-9.plist", "{ Device = { DeviceName = secret; }; }");
  const std::string users = Folder("users", user_->uid(), 0755);
  const std::string link_folder = users + "/to-secret";
  ASSERT_EQ(::symlink(secret.c_str(), link_folder.c_str()), 0);
  const std::string link_db = users + "/db";
  ASSERT_EQ(::symlink((secret + "/db").c_str(), link_db.c_str()), 0);
  const std::string own = Folder("users/own", user_->uid(), 0755);
  test::WriteFile(own + "/KV-1.plist", "{ Device = { DeviceName = one; }; }");
  ASSERT_EQ(::chown((own + "/KV-1.plist").c_str(), user_->uid(), user_->gid()), 0);
  struct Case {
    const char* name;
    std::string database;
    std::vector<std::string> env;
    const char* says;  // null: made
  };
  const Case cases[] = {
      {"a link on the way", link_folder + "/db", {Sudo()}, "is a symbolic link"},
      {"the folder itself a link", link_db, {Sudo()}, "is a symbolic link"},
      {"the folder of a user who did not invoke the tool", own, {}, "belongs to user"},
      {"the invoking user's folder", own, {Sudo()}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::RemoveTree(folder_ + "/Orlavo.app");
    const RunResult run = WrapAs({"--database", c.database}, folder_, c.env);
    if (c.says == nullptr) {
      EXPECT_EQ(run.status, 0) << WrapLog();
      EXPECT_EQ(Entries(folder_ + "/Orlavo.app/Contents/PlugIns/Database"),
                std::vector<std::string>{"KV-1.plist"});
    } else {
      EXPECT_EQ(run.status, 1);
      EXPECT_NE(WrapLog().find(c.says), std::string::npos) << WrapLog();
      EXPECT_EQ(Entries(folder_), std::vector<std::string>{"scan program"});
    }
  }
}

// A copy of the tool away from the build tree takes only the wrapper installed beside it, and
// as root only one that belongs to root and that only root may change.
TEST_F(WrapAsRootTest, WrapperOnlyBesideTheToolAndOnlyRoots) {
  const std::string prefix = dir_.path() + "/prefix";
  test::MakeFolders(prefix + "/bin");
  test::MakeFolders(prefix + "/lib/pushscan");
  const std::string tool = prefix + "/bin/pushscan-wrap";
  test::WriteFile(tool, test::ReadFile(kWrap));
  ASSERT_EQ(::chmod(tool.c_str(), 0755), 0);
  const std::string wrapper = prefix + "/lib/pushscan/pushscan-wrapper";
  struct Case {
    const char* name;
    bool installed;
    uid_t owner;
    mode_t mode;
    const char* says;  // null: made
  };
  const Case cases[] = {
      {"none installed: the build tree's is not taken", false, 0, 0, "cannot find the wrapper"},
      {"another user's", true, user_->uid(), 0755, "refusing the wrapper"},
      {"writable by its group", true, 0, 0775, "refusing the wrapper"},
      {"root's", true, 0, 0755, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(wrapper.c_str());
    test::RemoveTree(folder_ + "/Orlavo.app");
    if (c.installed) {
      test::WriteFile(wrapper, test::ReadFile(PSL_BUILD_DIR "/pushscan-wrapper"));
      ASSERT_EQ(::chown(wrapper.c_str(), c.owner, c.owner), 0);
      ASSERT_EQ(::chmod(wrapper.c_str(), c.mode), 0);
    }
    const RunResult run = RunProgram({tool, "--exec", program_, folder_}, {}, 10000,
                                     dir_.path() + "/wrap.log", dir_.path() + "/wrap.log");
    if (c.says == nullptr) {
      EXPECT_EQ(run.status, 0) << WrapLog();
    } else {
      EXPECT_EQ(run.status, 1);
      EXPECT_NE(WrapLog().find(c.says), std::string::npos) << WrapLog();
      EXPECT_EQ(Entries(folder_), std::vector<std::string>{"scan program"});
    }
  }
}

// The attack on a DEST of the invoking user: while root builds the bundle, she moves root's
// temporary folder away and puts a link to a folder of root's in its place. Root, stopped at
// that moment and then let go, must touch nothing through the link: the folder of root's keeps
// what it held, and the tool fails instead of naming someone else's folder its bundle.
TEST_F(WrapAsRootTest, SwappedBundleFolderLeadsRootNowhere) {
  const uid_t uid = user_->uid();
  const gid_t gid = user_->gid();
  const std::string dest = Folder("dest", uid, 0755);
  const std::string roots = Folder("roots", 0, 0700);
  test::WriteFile(roots + "/keep", "root's");
  test::MakeFolders(roots + "/Contents");
  // A large device file keeps root copying for a while.
  const std::string database = Folder("devices", uid, 0755);
  test::WriteFile(database + "/big.plist", std::string(32 << 20, 'x'));
  ASSERT_EQ(::chown((database + "/big.plist").c_str(), uid, gid), 0);

  bool played = false;
  for (int attempt = 0; attempt < 5 && !played; ++attempt) {
    SCOPED_TRACE("attempt " + std::to_string(attempt));
    test::RemoveTree(dest + "/Orlavo.app");
    const int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, dest.c_str(), IN_CREATE), 0);
    const pid_t tool = test::StartProgram({kWrap, "--exec", program_, "--database", database, dest},
                                          {Sudo()}, dir_.path() + "/wrap.log",
                                          dir_.path() + "/wrap.log");
    ASSERT_GT(tool, 0);
    std::string name;
    test::WaitUntil(
        [&] {
          alignas(struct inotify_event) char buffer[4096];
          const ssize_t n = ::read(watch, buffer, sizeof buffer);
          for (ssize_t at = 0; at < n;) {
            const auto* event = reinterpret_cast<const struct inotify_event*>(buffer + at);
            if (event->len > 0 && std::string(event->name).rfind(".Orlavo.app.", 0) == 0) {
              ::kill(tool, SIGSTOP);
              name = event->name;
            }
            at += static_cast<ssize_t>(sizeof *event + event->len);
          }
          return !name.empty();
        },
        5000);
    ::close(watch);
    if (!name.empty()) {
      // Still building when stopped: the bundle is not in place yet.
      played = !test::Exists(dest + "/Orlavo.app") && test::Exists(dest + "/" + name);
      const pid_t attacker = ::fork();
      if (attacker == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) ::_exit(1);
        const std::string at = dest + "/" + name;
        if (::rename(at.c_str(), (dest + "/moved").c_str()) != 0) ::_exit(2);
        ::_exit(::symlink(roots.c_str(), at.c_str()) == 0 ? 0 : 3);
      }
      int status = -1;
      ::waitpid(attacker, &status, 0);
      EXPECT_EQ(status, 0);
    }
    ::kill(tool, SIGCONT);
    const RunResult run = test::AwaitProgram(tool, 30000);
    if (!played) continue;
    EXPECT_EQ(run.status, 1) << WrapLog();
    EXPECT_NE(WrapLog().find("moved or replaced"), std::string::npos) << WrapLog();
    EXPECT_FALSE(test::Exists(dest + "/Orlavo.app"));
    // What root had built went with the folder it holds, and nothing else.
    EXPECT_TRUE(Entries(dest + "/moved").empty());
    EXPECT_EQ(Entries(roots), (std::vector<std::string>{"Contents", "keep"}));
    EXPECT_TRUE(Entries(roots + "/Contents").empty());
    EXPECT_EQ(test::ReadFile(roots + "/keep"), "root's");
    struct stat st {};
    ASSERT_EQ(::stat(roots.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(st.st_uid, 0u);
  }
  EXPECT_TRUE(played) << "the tool was never caught while it built";
}

}  // namespace
}  // namespace psl
