// pushscan-wrap and the wrapper it puts into a bundle: what the wrapper reports, what it runs,
// and what the tool refuses to make.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "instance/process_info.h"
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
    return RunProgram(argv, {}, 10000, dir_.path() + "/wrap.log");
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

TEST_F(WrapTest, WrapperReportsInTheSlotOfItsModeThenBecomesTheProgram) {
  const std::vector<std::string> push{"driver:Korva KV-200 Flatbed", "scantype:1", "eventtype:0",
                                      "kolt:/tmp/event file.plist"};
  const std::vector<std::string> ui_extra{"uimode", "extra"};
  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool pass_arguments;
    Mode mode;
  };
  const Case cases[] = {
      {"UI mode, arguments kept back", {"uimode"}, false, Mode::kUI},
      {"UI mode, arguments passed", {"uimode"}, true, Mode::kUI},
      {"push-scan, arguments kept back", push, false, Mode::kPushScan},
      {"push-scan, arguments passed", push, true, Mode::kPushScan},
      {"uimode not alone is a push-scan request", ui_extra, true, Mode::kPushScan},
      {"no arguments is a push-scan request", {}, false, Mode::kPushScan},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::RemoveTree(folder_ + "/Orlavo.app");
    ::unlink(report_.c_str());
    std::vector<std::string> options{"--exec", program_, "--version", "3.1.4"};
    if (c.pass_arguments) options.push_back("--pass-arguments");
    ASSERT_EQ(Wrap(options, folder_).status, 0) << WrapLog();
    // The other slot belongs to another instance and must survive.
    WriteRecord(c.mode == Mode::kUI ? ProcessInfo{0, 4242} : ProcessInfo{4242, 0});

    std::vector<std::string> argv{Wrapper()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const RunResult run = RunProgram(argv, {"XDG_RUNTIME_DIR=" + runtime_}, 10000);
    ASSERT_EQ(run.status, 0);

    const auto [pid, args] = Reported();
    ASSERT_GT(pid, 0) << "the program did not run";
    const ProcessInfo record = ReadRecord();
    EXPECT_EQ(GetInstancePid(record, c.mode), pid) << "the reported id is not the program's";
    EXPECT_EQ(GetInstancePid(record, c.mode == Mode::kUI ? Mode::kPushScan : Mode::kUI), 4242);
    EXPECT_EQ(args, c.pass_arguments ? c.args : std::vector<std::string>{});
    // The record was replaced whole: no temporary file is left beside it.
    EXPECT_EQ(Entries(runtime_ + "/Orlavo 3.1"), std::vector<std::string>{gProcessInfoFileName});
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
                                    dir_.path() + "/dump");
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
                                   {}, 10000, dir_.path() + "/wrap.log");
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
                                     dir_.path() + "/wrapper.log");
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
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> argv{kWrap};
    argv.insert(argv.end(), c.options.begin(), c.options.end());
    if (!c.dest.empty()) argv.push_back(c.dest);
    EXPECT_EQ(RunProgram(argv, {}, 10000, dir_.path() + "/wrap.log").status, c.status);
    EXPECT_NE(WrapLog().find(c.says), std::string::npos) << WrapLog();
    EXPECT_EQ(Entries(folder_), std::vector<std::string>{"scan program"});
  }
  EXPECT_EQ(Entries(taken), std::vector<std::string>{"Orlavo.app"});
  EXPECT_TRUE(Entries(taken + "/Orlavo.app").empty());
}

TEST_F(WrapTest, ProgramNamedWithoutAPathIsFoundInPath) {
  ASSERT_EQ(Wrap({"--exec", "sh"}, folder_).status, 0) << WrapLog();
  const std::string info = test::ReadFile(folder_ + "/Orlavo.app/Contents/Info.plist");
  // Stored absolute, as the wrapper requires.
  EXPECT_NE(info.find("<string>/"), std::string::npos);
  EXPECT_NE(info.find("/sh</string>"), std::string::npos) << info;
}

}  // namespace
}  // namespace psl
