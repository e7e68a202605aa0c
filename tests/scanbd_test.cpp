// The scanbd action script, run as root as scanbd runs it, against a throw-away user: a press
// must reach that user's session as that user, and a press it cannot map must reach nothing.
#include <dirent.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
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

constexpr const char kScript[] = PSL_SOURCE_DIR "/contrib/scanbd/pushscan-scanbd";

using test::ThrowawayUser;

std::vector<std::string> Split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::istringstream in(text);
  for (std::string part; std::getline(in, part, separator);) parts.push_back(part);
  return parts;
}

// The real user id of a process, from its status file.
long RealUid(pid_t pid) {
  std::istringstream status(test::ReadFile("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("Uid:", 0) == 0) return std::strtol(line.c_str() + 4, nullptr, 10);
  }
  return -1;
}

class ScanbdScriptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "runs the script as scanbd does, as root";
    if (::access("/usr/sbin/useradd", X_OK) != 0 || ::access("/usr/bin/setpriv", X_OK) != 0) {
      GTEST_SKIP() << "needs useradd and setpriv";
    }
    user_ = std::make_unique<ThrowawayUser>(dir_.path(), "pslscan");
    ASSERT_TRUE(user_->ok()) << test::ReadFile(dir_.path() + "/useradd.log");
    // The user must reach the bundle copy and the event tool through the scratch folder.
    ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
    bundle_ = dir_.path() + "/Launcher.app";
    ASSERT_EQ(RunProgram({"/bin/cp", "-a", PSL_BUNDLE_DIR, bundle_}, {}, 10000).status, 0);
    event_tool_ = dir_.path() + "/pushscan-event";
    ASSERT_EQ(RunProgram({"/bin/cp", PSL_BUILD_DIR "/pushscan-event", event_tool_}, {}, 10000).status, 0);
    orlavo_ = bundle_ + "/Contents/Resources/Orlavo.app/Contents/MacOS/Orlavo";
    // The user's runtime folder, as a login would make it.
    runtime_ = dir_.path() + "/run";
    ASSERT_EQ(::mkdir(runtime_.c_str(), 0700), 0);
    ASSERT_EQ(::chown(runtime_.c_str(), user_->uid(), user_->gid()), 0);
    conf_ = dir_.path() + "/scanbd.conf";
  }
  void TearDown() override {
    if (!user_) return;
    test::EndProcessesOf(orlavo_);
    // Event files the user left in /tmp; nothing else of /tmp is touched.
    for (const std::string& file : UsersTmpFiles()) ::unlink(file.c_str());
    user_.reset();
  }

  std::string BaseConfig() const {
    return "# test settings\nuser=" + user_->name() + "\nruntime_dir=" + runtime_ +
           "\ndisplay=none\nxauthority=none\nlauncher=" + bundle_ +
           "/Contents/MacOS/Launcher\npushscan_event=" + event_tool_ +
           "\ndevice=genesys:libusb:*|KV-200\n  device = net:*|KV-500|network\n"
           "action=scan|0\naction=copy|1\n";
  }
  void WriteConfig(const std::string& text, mode_t mode = 0644) const {
    test::WriteFile(conf_, text);
    ::chmod(conf_.c_str(), mode);
  }
  RunResult RunScript(const std::string& device, const std::string& action) {
    // Set in scanbd's environment; must not reach the user's programs.
    return RunProgram({kScript, conf_},
                      {"SCANBD_DEVICE=" + device, "SCANBD_ACTION=" + action, "PSL_LEAK_MARKER=1"},
                      30000, dir_.path() + "/script.log", dir_.path() + "/script.log");
  }
  std::string Log() const { return test::ReadFile(dir_.path() + "/script.log"); }
  // Regular files of the user in /tmp: the event files a press wrote.
  std::vector<std::string> UsersTmpFiles() const {
    std::vector<std::string> files;
    if (DIR* tmp = ::opendir("/tmp")) {
      while (const struct dirent* e = ::readdir(tmp)) {
        const std::string path = std::string("/tmp/") + e->d_name;
        struct stat st {};
        if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == user_->uid()) {
          files.push_back(path);
        }
      }
      ::closedir(tmp);
    }
    return files;
  }

  test::ScopedTempDir dir_;
  std::unique_ptr<ThrowawayUser> user_;
  std::string bundle_, event_tool_, orlavo_, runtime_, conf_;
};

TEST_F(ScanbdScriptTest, PressStartsTheScanningApplicationAsTheUser) {
  WriteConfig(BaseConfig());
  // A device name holding shell code is only ever compared, never run.
  const std::string pwned = dir_.path() + "/pwned";
  const std::string device = "genesys:libusb:001:004;$(touch " + pwned + ")`touch " + pwned + "`";
  const RunResult run = RunScript(device, "copy");
  ASSERT_EQ(run.status, 0) << Log();
  EXPECT_EQ(::access(pwned.c_str(), F_OK), -1);

  ASSERT_TRUE(test::WaitUntil([&] { return test::ProcessesOf(orlavo_).size() == 1; }, 10000))
      << Log();
  const pid_t pid = test::ProcessesOf(orlavo_)[0];
  EXPECT_EQ(RealUid(pid), static_cast<long>(user_->uid()));

  const std::vector<std::string> argv =
      Split(test::ReadFile("/proc/" + std::to_string(pid) + "/cmdline"), '\0');
  ASSERT_EQ(argv.size(), 5u) << Log();
  EXPECT_EQ(argv[0], orlavo_);
  EXPECT_EQ(argv[1], "driver:Korva KV-200 Flatbed");
  EXPECT_EQ(argv[2], "scantype:1");
  EXPECT_EQ(argv[3], "eventtype:0");
  ASSERT_EQ(argv[4].rfind("kolt:/tmp/", 0), 0u) << argv[4];
  // The event file is the user's own, as the launcher requires.
  struct stat st {};
  ASSERT_EQ(::stat(argv[4].substr(5).c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, user_->uid());
  // scanbd's device travels with the press, as text only.
  EXPECT_NE(test::ReadFile(argv[4].substr(5))
                .find("<key>SANEDevice</key>\n\t<string>" + device + "</string>"),
            std::string::npos)
      << test::ReadFile(argv[4].substr(5));

  // The session's runtime folder reached it, and nothing of the daemon's environment did.
  const std::vector<std::string> env =
      Split(test::ReadFile("/proc/" + std::to_string(pid) + "/environ"), '\0');
  EXPECT_NE(std::find(env.begin(), env.end(), "XDG_RUNTIME_DIR=" + runtime_), env.end());
  EXPECT_NE(std::find(env.begin(), env.end(), "USER=" + user_->name()), env.end());
  for (const std::string& entry : env) {
    EXPECT_NE(entry.rfind("SCANBD_", 0), 0u) << entry;
    EXPECT_NE(entry, "PSL_LEAK_MARKER=1");
  }
  // And it reported itself where the user's launcher looks next time.
  EXPECT_TRUE(test::WaitUntil(
      [&] {
        ProcessInfo info;
        std::ifstream in(runtime_ + "/Orlavo 2.2/" + gProcessInfoFileName, std::ios::binary);
        in.read(reinterpret_cast<char*>(&info), sizeof info);
        return info.pushScanPid == pid;
      },
      5000));
}

TEST_F(ScanbdScriptTest, PressThatCannotBeMappedReachesNothing) {
  const std::string base = BaseConfig();
  struct Case {
    const char* name;
    std::string config;
    mode_t mode;
    std::string device, action;
    const char* says;
  };
  const Case cases[] = {
      {"device of no device= line", base, 0644, "epson2:libusb:001:002", "scan", "no device= line"},
      {"action of no action= line", base, 0644, "genesys:libusb:001:004", "preview",
       "no action= line"},
      {"no device at all", base, 0644, "", "scan", "SCANBD_DEVICE"},
      {"device with a line break", base, 0644, "genesys:libusb:001:004\nuser=root", "scan",
       "SCANBD_DEVICE"},
      {"settings others may write", base, 0666, "genesys:libusb:001:004", "scan", "writable"},
      {"unknown setting", base + "shell=/bin/sh\n", 0644, "genesys:libusb:001:004", "scan",
       "unknown setting"},
      {"root as the desktop user", base + "user=root\n", 0644, "genesys:libusb:001:004", "scan",
       "not root"},
      {"user name with shell code", base + "user=$(id)\n", 0644, "genesys:libusb:001:004", "scan",
       "not a login name"},
      {"scan type out of range", base + "action=email|7\n", 0644, "genesys:libusb:001:004",
       "email", "action:"},
      {"relative launcher", base + "launcher=Launcher\n", 0644, "genesys:libusb:001:004", "scan",
       "not an absolute path"},
      {"display that is no display", base + "display=:0;id\n", 0644, "genesys:libusb:001:004",
       "scan", "display:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteConfig(c.config, c.mode);
    const RunResult run = RunScript(c.device, c.action);
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(Log().find(c.says), std::string::npos) << Log();
    EXPECT_TRUE(UsersTmpFiles().empty());
    EXPECT_TRUE(test::ProcessesOf(orlavo_).empty());
  }
}

}  // namespace
}  // namespace psl
