// pushscan-setup on a machine laid out as Debian ships it: this machine's own /etc, /usr, /var
// and /opt under overlays whose upper folders are the test's (setup-world.sh), in private
// mount, PID and network namespaces, with the package installed by dpkg, the tests' SANE backend
// installed as a backend is, and a stand-in for systemctl that runs the daemons there. The
// machine's own files are never touched: every change lands in an upper folder, and what the
// machine holds at a path is the upper folder's entry or, without one, the machine's own file.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "setup/sha256.h"
#include "tests/test_support.h"

namespace fs = std::filesystem;

namespace {

constexpr const char kWorld[] = PSL_SOURCE_DIR "/tests/setup/setup-world.sh";
constexpr const char kStandIn[] = PSL_SOURCE_DIR "/tests/setup/test-systemctl";
constexpr const char kDevice[] = "pslbtn:libusb:001:004";
const char* const kTrees[] = {"etc", "usr", "var", "opt"};

// What stands at one path of the machine: kind, mode, owner and the bytes' checksum.
std::string Describe(const std::string& at) {
  struct stat st {};
  if (::lstat(at.c_str(), &st) != 0) return "absent";
  // A whiteout (character device 0:0) in an upper folder: removed from the merged machine.
  if (S_ISCHR(st.st_mode) && st.st_rdev == makedev(0, 0)) return "absent";
  std::string what = std::to_string(st.st_mode) + " " + std::to_string(st.st_uid) + ":" +
                     std::to_string(st.st_gid);
  std::error_code error;
  if (S_ISLNK(st.st_mode)) return what + " -> " + fs::read_symlink(at, error).string();
  if (S_ISREG(st.st_mode)) return what + " " + psl::setup::Sha256Hex(psl::test::ReadFile(at));
  return what;
}

class SetupWorld {
 public:
  SetupWorld(const std::string& deb) : dir_("psl-setup-world") {
    ::chmod(dir_.path().c_str(), 0755);  // the desktop user's programs write into it
    unshare_ = psl::test::StartProgram(
        {"/usr/bin/unshare", "--mount", "--pid", "--fork", "--mount-proc", "--net", "/bin/bash",
         kWorld, dir_.path(), deb, PSL_SANE_PSLBTN},
        {}, dir_.path() + "/world.out", dir_.path() + "/world.out");
    for (int i = 0; i < 600 && !psl::test::Exists(dir_.path() + "/ready"); ++i) {
      if (psl::test::Exists(dir_.path() + "/failed")) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    const std::vector<pid_t> children = psl::test::ChildrenOf(unshare_);
    if (psl::test::Exists(dir_.path() + "/ready") && !children.empty()) inner_ = children[0];
  }
  ~SetupWorld() {
    if (inner_ > 0) ::kill(inner_, SIGTERM);
    psl::test::AwaitProgram(unshare_, 20000);
  }
  bool ready() const { return inner_ > 0; }
  std::string Log() const {
    return psl::test::ReadFile(dir_.path() + "/world.log") +
           psl::test::ReadFile(dir_.path() + "/world.out");
  }
  const std::string& dir() const { return dir_.path(); }

  // Runs a shell command inside, from /; its status, and its output and errors in *out.
  int Run(const std::string& command, std::string* out = nullptr, long timeout_ms = 120000) {
    const std::string file = dir_.path() + "/command.out";
    const psl::test::RunResult run = psl::test::RunProgram(
        {"/usr/bin/nsenter", "-t", std::to_string(inner_), "-m", "-p", "-n", "-r", "-w",
         "/bin/bash", "-c", "cd / && " + command},
        psl::test::EnvironmentWith({"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL=C"}, {}),
        timeout_ms, file, file);
    if (out) *out = psl::test::ReadFile(file);
    return run.status;
  }
  int Setup(const std::string& options, std::string* out) {
    return Run("pushscan-setup " + options + " --systemctl " + kStandIn, out);
  }

  // The machine at every path that any upper folder holds now or held at `base`.
  std::map<std::string, std::string> View() const {
    std::map<std::string, std::string> view;
    for (const char* tree : kTrees) {
      const std::string upper = dir_.path() + "/upper/" + tree;
      std::error_code error;
      for (auto it = fs::recursive_directory_iterator(upper, error);
           !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
        const std::string path = "/" + std::string(tree) + it->path().string().substr(upper.size());
        view[path] = Describe(it->path().string());
      }
    }
    return view;
  }
  // What the machine holds at `path` with the upper folders as in `view`.
  static std::string At(const std::map<std::string, std::string>& view, const std::string& path) {
    const auto it = view.find(path);
    return it != view.end() ? it->second : Describe(path);
  }
  // The paths whose content differs between two views of the machine, apart from what dpkg,
  // the bus and the daemons keep for themselves.
  static std::set<std::string> Changed(const std::map<std::string, std::string>& a,
                                       const std::map<std::string, std::string>& b) {
    std::set<std::string> paths;
    for (const auto* view : {&a, &b}) {
      for (const auto& [path, what] : *view) paths.insert(path);
    }
    std::set<std::string> changed;
    for (const std::string& path : paths) {
      if (path.rfind("/var/lib/dpkg", 0) == 0 || path.rfind("/var/cache", 0) == 0 ||
          path.rfind("/var/log", 0) == 0 || path.rfind("/var/lib/dbus", 0) == 0) {
        continue;
      }
      const std::string before = At(a, path), after = At(b, path);
      // A folder's own times and a copy-up do not count; what is in it does.
      if (before != after) changed.insert(path + ": " + before + " / " + after);
    }
    return changed;
  }

 private:
  psl::test::ScopedTempDir dir_;
  pid_t unshare_ = -1;
  pid_t inner_ = -1;
};

std::string Join(const std::set<std::string>& lines) {
  std::string out;
  for (const std::string& line : lines) out += line + "\n";
  return out;
}

class SetupOverlayTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (::geteuid() != 0 || ::access("/usr/sbin/scanbd", X_OK) != 0 ||
        ::access("/usr/bin/dpkg-deb", X_OK) != 0 || !psl::test::NoPrivateMounts().empty()) {
      return;
    }
    packaged_ = new psl::test::ScopedTempDir("psl-setup-deb");
    // cpack packs from the one build folder: one at a time (the tests of this file run side
    // by side, each its own process).
    const int lock = ::open(PSL_BUILD_DIR "/.psl-setup-cpack.lock", O_RDWR | O_CREAT | O_CLOEXEC,
                            0600);
    if (lock >= 0) ::flock(lock, LOCK_EX);
    const psl::test::RunResult run = psl::test::RunProgram(
        {PSL_CPACK_COMMAND, "--config", PSL_BUILD_DIR "/CPackConfig.cmake", "-G", "DEB", "-B",
         packaged_->path()},
        {}, 120000, packaged_->path() + "/cpack.log", packaged_->path() + "/cpack.log");
    for (const auto& entry : fs::directory_iterator(packaged_->path())) {
      if (entry.path().extension() == ".deb") deb_ = entry.path().string();
    }
    if (run.status != 0) deb_.clear();
    if (lock >= 0) ::close(lock);
  }
  static void TearDownTestSuite() {
    delete packaged_;
    packaged_ = nullptr;
  }
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "private namespaces need root";
    if (::access("/usr/sbin/scanbd", X_OK) != 0) GTEST_SKIP() << "scanbd is not installed";
    if (const std::string why = psl::test::NoPrivateMounts(); !why.empty()) GTEST_SKIP() << why;
    ASSERT_FALSE(deb_.empty()) << "cpack made no package";
    world_ = std::make_unique<SetupWorld>(deb_);
    ASSERT_TRUE(world_->ready()) << world_->Log();
    // The scanning program: a stand-in that notes the arguments it was started with.
    program_ = world_->dir() + "/scanning-program";
    psl::test::WriteFile(program_, "#!/bin/sh\necho \"$@\" >> " + world_->dir() +
                                       "/program-args\n");
    ::chmod(program_.c_str(), 0755);
    psl::test::WriteFile(world_->dir() + "/program-args", "");
    ::chmod((world_->dir() + "/program-args").c_str(), 0666);  // written as the desktop user
    baseline_ = world_->View();
  }

  // A press of the scanner's scan button, with the listener running as the desktop user, opens
  // the program on the pressed scanner through the daemon at localhost (the listener needs the
  // package to hold it).
  void ExpectAPressOpensTheProgram() {
#ifdef PSL_TEST_LISTEN
    const std::string press =
        "mkdir -p D/rt && chown psl-setup-user D/rt && chmod 700 D/rt; "
        "XDG_RUNTIME_DIR=D/rt setpriv --reuid psl-setup-user --regid psl-setup-user "
        "--init-groups /usr/bin/pushscan-listen >D/listen.log 2>&1 & listener=$!; "
        "sleep 1; mkdir -p D/state/libusb-001-004; touch D/state/libusb-001-004/scan; "
        // Held past two of scanbd's polls (500 ms), then let go: scanbd fires on the release.
        "sleep 1.5; rm -f D/state/libusb-001-004/scan; "
        "for i in $(seq 100); do [ -s D/program-args ] && break; sleep 0.1; done; "
        "kill $listener; wait $listener";
    std::string script = press;
    for (std::size_t at = script.find("D/"); at != std::string::npos; at = script.find("D/", at)) {
      script.replace(at, 1, world_->dir());
      at += world_->dir().size();
    }
    std::string out;
    world_->Run(script, &out);
    EXPECT_EQ(psl::test::ReadFile(world_->dir() + "/program-args"),
              "net:localhost:" + std::string(kDevice) + "\n")
        << psl::test::ReadFile(world_->dir() + "/listen.log") << out;
#endif
  }

  psl::test::ScopedEventFiles events_;
  std::unique_ptr<SetupWorld> world_;
  std::string program_;
  std::map<std::string, std::string> baseline_;
  static psl::test::ScopedTempDir* packaged_;
  static std::string deb_;
};

psl::test::ScopedTempDir* SetupOverlayTest::packaged_ = nullptr;
std::string SetupOverlayTest::deb_;

std::size_t Count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The lines of changes in a run's output: what follows the scanners' lines, up to the table.
std::string ChangeLines(const std::string& out) {
  std::string lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    if (line.empty()) break;
    if (line.rfind("scanner ", 0) != 0 && line.rfind("(dry run", 0) != 0) lines += line + "\n";
  }
  return lines;
}

TEST_F(SetupOverlayTest, ScanbdOneCommandThenPressAgainNothingThenUndoByteForByte) {
  std::string out, dry;
  // The dry run prints the changes the run then makes, and changes nothing.
  ASSERT_EQ(world_->Setup("--program " + program_ + " --via scanbd --dry-run", &dry), 0) << dry;
  EXPECT_EQ(Join(SetupWorld::Changed(baseline_, world_->View())), "");
  ASSERT_EQ(world_->Setup("--program " + program_ + " --via scanbd", &out), 0) << out;
  EXPECT_EQ(ChangeLines(dry), ChangeLines(out));
  EXPECT_NE(ChangeLines(out), "");
  EXPECT_EQ(Count(out, "FAIL:"), 0u) << out;
  EXPECT_EQ(Count(out, "ok:"), 10u) << out;
  const auto set_up = world_->View();
  EXPECT_FALSE(SetupWorld::Changed(baseline_, set_up).empty());

  // The drop-in passes systemd's own reading (no manager runs here to load it).
  std::string verify;
  world_->Run("systemd-analyze verify /lib/systemd/system/scanbm.socket", &verify);
  EXPECT_EQ(verify.find("pushscan"), std::string::npos) << verify;

  // scanbd's methods are closed to a desktop user, and open to root; its signals still reach
  // the listener (the press below).
  const std::string call = "dbus-send --system --print-reply --dest=de.kmux.scanbd.server "
                           "/de/kmux/scanbd/server de.kmux.scanbd.server.";
  for (const char* method : {"trigger int32:0 string:scan", "aquire", "release"}) {
    SCOPED_TRACE(method);
    world_->Run("setpriv --reuid psl-setup-user --regid psl-setup-user --init-groups " + call +
                    method,
                &out);
    EXPECT_NE(out.find("org.freedesktop.DBus.Error.AccessDenied"), std::string::npos) << out;
  }
  world_->Run(call + "release", &out);
  EXPECT_EQ(out.find("AccessDenied"), std::string::npos) << out;

  // A press opens the program on the pressed scanner, through the manager.
  ExpectAPressOpensTheProgram();

  // Again with the same options: nothing changes, file for file.
  const auto before_again = world_->View();
  ASSERT_EQ(world_->Setup("--program " + program_ + " --via scanbd", &out), 0) << out;
  EXPECT_NE(out.find("nothing to change: the machine is set up as asked"), std::string::npos) << out;
  EXPECT_EQ(Join(SetupWorld::Changed(before_again, world_->View())), "");

  // Undone: every file as before the set-up.
  ASSERT_EQ(world_->Setup("--undo", &out), 0) << out;
  EXPECT_EQ(Join(SetupWorld::Changed(baseline_, world_->View())), "") << out;
}

TEST_F(SetupOverlayTest, AFileChangedByHandIsLeftAloneAndNamed) {
  std::string out;
  ASSERT_EQ(world_->Setup("--program " + program_ + " --via scanbd", &out), 0) << out;
  ASSERT_EQ(world_->Run("echo '# mine' >> /etc/sane.d/net.conf"), 0);
  const std::string mine = SetupWorld::At(world_->View(), "/etc/sane.d/net.conf");
  world_->Setup("--undo", &out);
  EXPECT_NE(out.find("left alone: /etc/sane.d/net.conf was changed by someone else"),
            std::string::npos)
      << out;
  const auto now = world_->View();
  EXPECT_EQ(SetupWorld::At(now, "/etc/sane.d/net.conf"), mine);
  std::set<std::string> changed = SetupWorld::Changed(baseline_, now);
  std::set<std::string> expected;
  for (const std::string& line : changed) {
    if (line.rfind("/etc/sane.d/net.conf:", 0) == 0 || line.rfind("/var/lib/pushscan", 0) == 0) {
      expected.insert(line);
    }
  }
  EXPECT_EQ(Join(changed), Join(expected)) << "only that file and the record that keeps its original";
}

TEST_F(SetupOverlayTest, TheFourStatesAnEarlierCheckCalledFineEachFail) {
  std::string out;
  ASSERT_EQ(world_->Setup("--program " + program_ + " --via scanbd", &out), 0) << out;
  const std::string check = "pushscan-setup --check --systemctl " + std::string(kStandIn);
  struct Case {
    const char* name;
    std::string breaks, mends;
    const char* failure;
  };
  const Case cases[] = {
      {"plain saned on the SANE port", std::string(kStandIn) + " stop scanbm.socket && " +
                                           kStandIn + " start saned.socket",
       std::string(kStandIn) + " stop saned.socket && " + kStandIn + " start scanbm.socket",
       "FAIL: plain saned answers on the SANE port 6566"},
      {"scanbd.conf changed, scanbd not restarted", "sleep 0.1; touch /etc/scanbd/scanbd.conf",
       std::string(kStandIn) + " restart scanbd.service",
       "FAIL: scanbd runs on an older configuration: /etc/scanbd/scanbd.conf changed"},
      {"no scanning program linked into the bundle",
       "mv /usr/lib/pushscan/Launcher.app/Contents/Resources/Orlavo.app /root/linked",
       "mv /root/linked /usr/lib/pushscan/Launcher.app/Contents/Resources/Orlavo.app",
       "FAIL: no scanning program is linked into the launcher's bundle"},
      {"a scanner name the bundle does not know",
       "cp /etc/pushscan/press.conf /root/press.conf && sed -i 's/|PB-1$/|KV-200/' "
       "/etc/pushscan/press.conf",
       "cp /root/press.conf /etc/pushscan/press.conf",
       "FAIL: scanner pslbtn:libusb:001:004: DeviceName KV-200 (line"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(world_->Run(c.breaks, &out), 0) << out;
    EXPECT_EQ(world_->Run(check, &out), 1) << out;
    EXPECT_NE(out.find(c.failure), std::string::npos) << out;
    EXPECT_NE(out.find("To fix: "), std::string::npos) << out;
    ASSERT_EQ(world_->Run(c.mends, &out), 0) << out;
    EXPECT_EQ(world_->Run(check, &out), 0) << out;
  }
}

#ifdef PSL_TEST_LISTEN
TEST_F(SetupOverlayTest, TheListenerIsCheckedForEachUserLoggedInOnADesktop) {
  std::string out;
  ASSERT_EQ(world_->Setup("--program " + program_ + " --via scanbd", &out), 0) << out;
  // logind's state of a graphical session of the desktop user, as logind lays it out.
  ASSERT_EQ(world_->Run("mkdir -p /run/systemd/sessions && printf 'UID=%s\\nUSER=psl-setup-user\\n"
                        "ACTIVE=1\\nSTATE=active\\nTYPE=x11\\nCLASS=user\\nSEAT=seat0\\n' "
                        "$(id -u psl-setup-user) > /run/systemd/sessions/7",
                        &out),
            0)
      << out;
  const std::string check = "pushscan-setup --check --systemctl " + std::string(kStandIn);
  EXPECT_EQ(world_->Run(check, &out), 1) << out;
  EXPECT_NE(out.find("FAIL: no listener runs for psl-setup-user, who is logged in on the desktop"),
            std::string::npos)
      << out;
  const std::string rt = world_->dir() + "/rt";
  EXPECT_EQ(world_->Run("mkdir -p " + rt + " && chown psl-setup-user " + rt + " && chmod 700 " + rt +
                            " && (XDG_RUNTIME_DIR=" + rt +
                            " setpriv --reuid psl-setup-user --regid psl-setup-user --init-groups "
                            "/usr/bin/pushscan-listen >/dev/null 2>&1 & listener=$!; sleep 1; " +
                            check + "; status=$?; kill $listener; exit $status)",
                        &out),
            0)
      << out;
  EXPECT_NE(out.find("ok:   the listener runs for psl-setup-user"), std::string::npos) << out;
}
#endif

TEST_F(SetupOverlayTest, TheServiceFromScratchThenAPressThenAgainNothingThenUndoByteForByte) {
  // A profile by its name, as the man page's first example: xsane where it is installed. The
  // press then runs the stand-in program wrapped by a path, which notes its arguments.
  const std::string program = ::access("/usr/bin/xsane", X_OK) == 0 ? "xsane" : program_;
  std::string out;
  ASSERT_EQ(world_->Setup("--program " + program + " --via service", &out), 0) << out;
  if (program == "xsane") {
    EXPECT_NE(out.find("(/usr/bin/xsane wrapped, profile xsane, 1 device file(s))"),
              std::string::npos)
        << out;
  }
  EXPECT_EQ(Count(out, "FAIL:"), 0u) << out;
  EXPECT_NE(out.find("ok:   the SANE port 6566 answers the scanner service"), std::string::npos)
      << out;
  EXPECT_NE(out.find("stop and disable scanbd.service"), std::string::npos) << out;
  ASSERT_EQ(world_->Setup("--program " + program + " --via service", &out), 0) << out;
  EXPECT_NE(out.find("nothing to change"), std::string::npos) << out;

  // The same set-up with the stand-in program: only the wrap changes, the check holds, and a
  // press through the service opens it on the pressed scanner.
  if (program != program_) {
    ASSERT_EQ(world_->Setup("--program " + program_ + " --via service", &out), 0) << out;
    EXPECT_EQ(Count(out, "FAIL:"), 0u) << out;
  }
  const std::string check = "pushscan-setup --check --systemctl " + std::string(kStandIn);
  EXPECT_EQ(world_->Run(check, &out), 0) << out;
  ExpectAPressOpensTheProgram();
  // pushscan-press --check prints the same table.
  std::string press_check;
  EXPECT_EQ(world_->Run("/usr/lib/pushscan/pushscan-press --check", &press_check), 0)
      << press_check;
  EXPECT_EQ(press_check, out);

  ASSERT_EQ(world_->Setup("--undo", &out), 0) << out;
  EXPECT_EQ(Join(SetupWorld::Changed(baseline_, world_->View())), "") << out;
}

// Every example of the README, as written: those of the set-up and of "When nothing happens" on
// the machine laid out as Debian ships it, in the order a user meets them; the rest where it runs.
TEST_F(SetupOverlayTest, EveryReadmeExampleRunsAsWritten) {
  const std::vector<std::string> commands = psl::test::ShellExamples(PSL_SOURCE_DIR "/README.md");
  ASSERT_FALSE(commands.empty());
  // What runs elsewhere: the build and the package's making run before any test does (this
  // file's cpack packs the package), and the scripts are the suite's own entry points; the
  // packages the build needs are checked to be installed here.
  const std::vector<std::pair<std::string, std::string>> elsewhere = {
      {"cmake -S . -B build ", "the build these tests are part of"},
      {"(cd build && cpack -G DEB)", "SetUpTestSuite, the same cpack on the same build"},
      {"bash scripts/demo.sh", "scripts/demo.sh is its own check, step by step"},
      {"bash scripts/test.sh", "the suite itself"},
  };
  std::set<std::string> ran;
  const auto take = [&](const std::string& prefix) {
    for (const std::string& command : commands) {
      if (command.rfind(prefix, 0) == 0) ran.insert(command);
    }
    return std::find_if(commands.begin(), commands.end(), [&](const std::string& command) {
      return command.rfind(prefix, 0) == 0;
    });
  };
  for (const auto& [prefix, where] : elsewhere) {
    SCOPED_TRACE(prefix);
    EXPECT_NE(take(prefix), commands.end()) << "no longer in the README: " << where;
  }
  std::string out;
  const auto install_deps = take("apt-get install -y cmake ");
  ASSERT_NE(install_deps, commands.end());
  {
    std::istringstream words(install_deps->substr(std::string("apt-get install -y ").size()));
    for (std::string package; words >> package;) {
      EXPECT_EQ(
          world_->Run("dpkg-query -W -f='${Status}' " + package + " | grep -q 'ok installed'"),
          0)
          << package << " is named by the README but not installed here";
    }
  }
  // The package as the README installs it: cpack's file under the README's name, in ./build.
  const auto install = take("apt-get install -y ./build/");
  ASSERT_NE(install, commands.end());
  const std::string named = install->substr(install->rfind('/') + 1);
  ASSERT_EQ(named, fs::path(deb_).filename().string()) << "cpack names the package otherwise";
  ASSERT_EQ(world_->Run("mkdir -p /root/readme/build && cp " + world_->dir() +
                        "/package.deb /root/readme/build/" + named + " && cd /root/readme && " +
                        *install, &out),
            0)
      << out;
  if (::access("/usr/bin/xsane", X_OK) != 0) {
    GTEST_SKIP() << "xsane is not installed (scripts/install-deps.sh programs); the README's "
                    "set-up names it";
  }

  // The set-up's examples, each with the stand-in for systemctl, and the check after each.
  const std::vector<std::string> setups = {"pushscan-setup --program xsane",
                                           "pushscan-setup --program xsane --via scanbd"};
  for (const std::string& setup : setups) {
    SCOPED_TRACE(setup);
    ASSERT_NE(take(setup), commands.end()) << "the README's example changed";
    EXPECT_EQ(world_->Run(setup + " --systemctl " + kStandIn, &out), 0) << out;
    EXPECT_EQ(Count(out, "FAIL:"), 0u) << out;
    ASSERT_NE(take("pushscan-setup --check"), commands.end());
    EXPECT_EQ(world_->Run(std::string("pushscan-setup --check --systemctl ") + kStandIn, &out), 0)
        << out;
  }

  // "When nothing happens": a press, then the explanation as the desktop user. The press runs
  // the stand-in program (xsane cannot open a display in here), set up as the README's scanbd
  // example is.
  ASSERT_EQ(world_->Setup("--program " + program_ + " --via scanbd", &out), 0) << out;
  ExpectAPressOpensTheProgram();
  const auto explain = take("pushscan-explain --last");
  ASSERT_NE(explain, commands.end());
  EXPECT_EQ(world_->Run("XDG_RUNTIME_DIR=" + world_->dir() + "/rt setpriv --reuid psl-setup-user "
                        "--regid psl-setup-user --init-groups " + *explain, &out),
            0)
      << out;
  // It names the event file it read, the device it resolved and what it did.
  EXPECT_NE(out.find("/tmp/"), std::string::npos) << out;
  EXPECT_NE(out.find("PB-1"), std::string::npos) << out;
  EXPECT_NE(out.find(kDevice), std::string::npos) << out;

  // The logs: journalctl runs as written; no journal is kept in here, so what the README says
  // the listener's journal holds is checked in its output, which the unit leaves to the journal.
  for (const char* log : {"journalctl --user -u pushscan-listen", "journalctl -u pushscan-scannerd",
                          "journalctl -u scanbd"}) {
    SCOPED_TRACE(log);
    // Named in the README's text, inline, where a line may break inside it.
    std::string joined = psl::test::ReadFile(PSL_SOURCE_DIR "/README.md");
    for (char& c : joined) c = c == '\n' ? ' ' : c;
    for (std::size_t at = joined.find("  "); at != std::string::npos; at = joined.find("  ", at)) {
      joined.erase(at, 1);
    }
    EXPECT_NE(joined.find("`" + std::string(log) + "`"), std::string::npos) << "not in the README";
    EXPECT_EQ(world_->Run(std::string(log) + " --no-pager", &out), 0) << out;
  }
  const std::string listened = psl::test::ReadFile(world_->dir() + "/listen.log");
  EXPECT_EQ(Count(listened, "press: "), 1u) << listened;
  EXPECT_NE(listened.find("plan: "), std::string::npos) << listened;
  std::string unit;
  ASSERT_EQ(world_->Run("cat /usr/lib/systemd/user/pushscan-listen.service", &unit), 0) << unit;
  EXPECT_EQ(unit.find("StandardError="), std::string::npos) << unit;
  EXPECT_EQ(unit.find("StandardOutput="), std::string::npos) << unit;

  const auto undo = take("pushscan-setup --undo");
  ASSERT_NE(undo, commands.end());
  EXPECT_EQ(world_->Run(*undo + " --systemctl " + kStandIn, &out), 0) << out;
  EXPECT_EQ(Join(SetupWorld::Changed(baseline_, world_->View())), "") << out;

  // The GNOME extension's line runs in the GNOME Shell test
  // (GnomeSessions.*, the extension switched off, then on by the README's line).
  take("gnome-extensions enable ");
  std::string untested;
  for (const std::string& command : commands) {
    if (!ran.count(command)) untested += command + "\n";
  }
  EXPECT_EQ(untested, "") << "README examples that no test runs";
}

class SetupPackageTest : public SetupOverlayTest,
                         public ::testing::WithParamInterface<const char*> {};

TEST_P(SetupPackageTest, RemovingThePackageUndoesTheSetUpFirst) {
  std::string out;
  ASSERT_EQ(world_->Setup("--program " + program_ + " --via scanbd", &out), 0) << out;
  const auto set_up = world_->View();
  const std::set<std::string> by_setup = SetupWorld::Changed(baseline_, set_up);
  ASSERT_FALSE(by_setup.empty());
  // An upgrade (the package installed over itself) keeps the set-up.
  ASSERT_EQ(world_->Run("dpkg -i " + world_->dir() + "/package.deb", &out), 0) << out;
  EXPECT_EQ(Join(SetupWorld::Changed(set_up, world_->View())), "") << out;
  ASSERT_EQ(world_->Run(std::string("apt-get ") + GetParam() + " -y pushscan-launcher", &out), 0)
      << out;
  const auto removed = world_->View();
  // Every path the set-up changed is as before it; the package's own files are gone.
  std::string left;
  for (const std::string& line : by_setup) {
    const std::string path = line.substr(0, line.find(": "));
    if (SetupWorld::At(removed, path) != SetupWorld::At(baseline_, path) &&
        path.rfind("/usr/lib/pushscan", 0) != 0) {
      left += path + "\n";
    }
  }
  EXPECT_EQ(left, "") << out;
  EXPECT_EQ(SetupWorld::At(removed, "/var/lib/pushscan/setup-record"), "absent");
  EXPECT_NE(out.find("put back /etc/sane.d/net.conf"), std::string::npos) << out;
}

INSTANTIATE_TEST_SUITE_P(RemoveAndPurge, SetupPackageTest, ::testing::Values("remove", "purge"));

}  // namespace
