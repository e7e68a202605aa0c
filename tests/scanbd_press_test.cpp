// The root path's press program, run as root as scanbd runs its action script, against a
// throw-away user: a press must reach that user's own session (found, not named: its display, its
// language) as that user, and a press it cannot map, or that finds no session of the user's, must
// reach nothing. The session is a process of the user's whose environment names the display, on a
// real X server (Xvfb) on a display other than :0; logind, the user's service manager and
// systemd-run, which do not run here, are stand-ins put first on the program's search path.
#include <dirent.h>
#include <fcntl.h>
#include <linux/keyctl.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <termios.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <ctime>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "instance/process_info.h"
#include "tests/test_support.h"
#include "tests/x11_support.h"

namespace psl {
namespace {

using test::RunProgram;
using test::RunResult;

constexpr const char kScript[] = PSL_PUSHSCAN_PRESS;
// The settings of the one test that names the session instead of finding it.
constexpr const char kNamedSession[] = "display=none\nxauthority=none\n";
// Owner of what another local user leaves lying around.
constexpr uid_t kOtherUser = 65534;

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

std::vector<std::string> Environment(pid_t pid) {
  return Split(test::ReadFile("/proc/" + std::to_string(pid) + "/environ"), '\0');
}

bool Contains(const std::vector<std::string>& list, const std::string& entry) {
  return std::find(list.begin(), list.end(), entry) != list.end();
}

bool HasVariable(const std::vector<std::string>& env, const std::string& name) {
  return std::any_of(env.begin(), env.end(),
                     [&](const std::string& e) { return e.rfind(name + "=", 0) == 0; });
}

int CountLines(const std::string& text) {
  return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
}

#if defined(PSL_TEST_X11)
// The processes whose top-level windows are on `display`, by their _NET_WM_PID.
std::vector<pid_t> WindowOwnersOn(const std::string& display) {
  std::vector<pid_t> owners;
  xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
  if (xcb_connection_has_error(c) == 0) {
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    static constexpr char kName[] = "_NET_WM_PID";
    const std::unique_ptr<xcb_intern_atom_reply_t, test::FreeDeleter> atom_reply(
        xcb_intern_atom_reply(c, xcb_intern_atom(c, 1, sizeof kName - 1, kName), nullptr));
    const xcb_atom_t atom = atom_reply ? atom_reply->atom : xcb_atom_t{XCB_ATOM_NONE};
    std::unique_ptr<xcb_query_tree_reply_t, test::FreeDeleter> tree(
        xcb_query_tree_reply(c, xcb_query_tree(c, screen->root), nullptr));
    if (tree && atom != XCB_ATOM_NONE) {
      const xcb_window_t* children = xcb_query_tree_children(tree.get());
      for (int i = 0; i < xcb_query_tree_children_length(tree.get()); ++i) {
        test::PropertyReply pid(xcb_get_property_reply(
            c, xcb_get_property(c, 0, children[i], atom, XCB_ATOM_CARDINAL, 0, 1), nullptr));
        if (pid && xcb_get_property_value_length(pid.get()) == 4) {
          owners.push_back(static_cast<pid_t>(
              *static_cast<const std::uint32_t*>(xcb_get_property_value(pid.get()))));
        }
      }
    }
  }
  xcb_disconnect(c);
  return owners;
}
#endif

class ScanbdPressTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "runs the press program as scanbd does, as root";
    if (::access("/usr/sbin/useradd", X_OK) != 0 || ::access("/usr/bin/setpriv", X_OK) != 0) {
      GTEST_SKIP() << "needs useradd and setpriv";
    }
    user_ = std::make_unique<ThrowawayUser>(dir_.path(), "pslscan");
    ASSERT_TRUE(user_->ok()) << user_->why();
    // The user reaches the bundle copy through the scratch folder, the event tool as a copy open
    // to all.
    ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
    bundle_ = dir_.path() + "/Launcher.app";
    ASSERT_TRUE(test::CopyBundle(PSL_BUNDLE_DIR, bundle_));
    event_tool_ = test::ReachableCopy(PSL_BUILD_DIR "/pushscan-event");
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
    EndSessions();
    for (const auto& [fd, path] : fake_sockets_) {
      ::unlink(path.c_str());
      ::close(fd);
    }
    // Event files the user left in /tmp; nothing else of /tmp is touched.
    for (const std::string& file : UsersTmpFiles()) ::unlink(file.c_str());
    user_.reset();
  }

  // Settings with `session` for how the session is found: nothing named means all "auto".
  std::string Config(const std::string& session = "") const {
    // The explain tool runs as the user.
    return "# test settings\nuser=" + user_->name() + "\n" + session + "launcher=" + bundle_ +
           "/Contents/MacOS/Launcher\npushscan_event=" + event_tool_ +
           "\nsession_tool=" PSL_PUSHSCAN_SESSION "\nexplain=" + test::ReachableCopy(PSL_EXPLAIN) +
           "\ndevice=genesys:libusb:* | KV-200\n  device = net:*|KV-500|network\n"
           "action=scan|0\naction=copy|1\n";
  }
  std::string BaseConfig() const {
    return Config("runtime_dir=" + runtime_ + "\n" + kNamedSession);
  }

  // A process of the user's standing in for the desktop session: its environment is what a
  // session's programs hold. Ended by its id with the test.
  pid_t StartSession(const std::vector<std::string>& env) {
    std::vector<std::string> argv = {"/usr/bin/setpriv", "--reuid=" + std::to_string(user_->uid()),
                                     "--regid=" + std::to_string(user_->gid()), "--init-groups",
                                     "--", "/usr/bin/env", "-i"};
    argv.insert(argv.end(), env.begin(), env.end());
    argv.insert(argv.end(), {"/bin/sleep", "600"});
    const pid_t pid = test::StartProgram(argv, {}, "/dev/null", "/dev/null");
    sessions_.push_back(pid);
    // Ready once the user's program runs with that environment.
    const bool ready = test::WaitUntil(
        [&] { return RealUid(pid) == static_cast<long>(user_->uid()) && Environment(pid) == env; },
        10000);
    return ready ? pid : -1;
  }
  // Whether `pid` records itself (within 5 s) in the push-scan slot of the instance folder in
  // the session's runtime folder.
  bool ReportsInPushScanSlot(pid_t pid) const {
    return test::WaitUntil(
        [&] {
          ProcessInfo info;
          std::ifstream in(runtime_ + "/Orlavo 2.2/" + gProcessInfoFileName, std::ios::binary);
          in.read(reinterpret_cast<char*>(&info), sizeof info);
          return info.pushScanPid == pid;
        },
        5000);
  }
  // Back to no session between the rows of a table: the program, the sessions and what the
  // user's programs left in /tmp.
  void EndRow() {
    test::EndProcessesOf(orlavo_);
    EndSessions();
    for (const std::string& file : UsersTmpFiles()) ::unlink(file.c_str());
  }
  void EndSessions() {
    for (const pid_t pid : sessions_) {
      ::kill(pid, SIGTERM);
      test::AwaitProgram(pid, 5000);
    }
    sessions_.clear();
    // What those started (a compositor's own programs): every process of the throw-away user
    // is the test's, ended by its id.
    for (const pid_t pid : UsersProcesses()) ::kill(pid, SIGTERM);
    if (!test::WaitUntil([&] { return UsersProcesses().empty(); }, 3000)) {
      for (const pid_t pid : UsersProcesses()) ::kill(pid, SIGKILL);
    }
  }
  std::vector<pid_t> UsersProcesses() const {
    std::vector<pid_t> pids;
    if (DIR* proc = ::opendir("/proc")) {
      while (const struct dirent* e = ::readdir(proc)) {
        const pid_t pid = static_cast<pid_t>(std::strtol(e->d_name, nullptr, 10));
        if (pid <= 0 || RealUid(pid) != static_cast<long>(user_->uid())) continue;
        // A zombie has ended already; only its parent can take it away.
        const std::string stat = test::ReadFile("/proc/" + std::to_string(pid) + "/stat");
        const std::size_t close = stat.rfind(')');
        if (close != std::string::npos && stat.compare(close, 3, ") Z") == 0) continue;
        pids.push_back(pid);
      }
      ::closedir(proc);
    }
    return pids;
  }

  // A listening socket for display `number` in the shared X socket folder, owned by `owner`:
  // what another local user can leave there. Removed with the test.
  std::string FakeXDisplay(uid_t owner) {
    const std::string folder = "/tmp/.X11-unix";
    if (::mkdir(folder.c_str(), 01777) == 0) ::chmod(folder.c_str(), 01777);
    for (int number = 150; number < 200; ++number) {
      const std::string path = folder + "/X" + std::to_string(number);
      const std::string lock = "/tmp/.X" + std::to_string(number) + "-lock";
      if (::access(path.c_str(), F_OK) == 0 || ::access(lock.c_str(), F_OK) == 0) continue;
      const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      struct sockaddr_un address {};
      address.sun_family = AF_UNIX;
      path.copy(address.sun_path, sizeof address.sun_path - 1);
      if (fd < 0 || ::bind(fd, reinterpret_cast<struct sockaddr*>(&address), sizeof address) != 0 ||
          ::listen(fd, 1) != 0) {
        if (fd >= 0) ::close(fd);
        continue;
      }
      fake_sockets_.emplace_back(fd, path);
      if (::lchown(path.c_str(), owner, owner) != 0) return {};
      return ":" + std::to_string(number);
    }
    return {};
  }

  // A compositor's socket NAME in the user's runtime folder, listened on as the user: who
  // answers there is what the session search checks.
  void FakeCompositor(const std::string& name) {
    const std::string path = runtime_ + "/" + name;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    fake_sockets_.emplace_back(fd, path);
    struct sockaddr_un address {};
    address.sun_family = AF_UNIX;
    path.copy(address.sun_path, sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<struct sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::seteuid(user_->uid()), 0);  // the listener's credentials are taken now
    const int listened = ::listen(fd, 8);
    ASSERT_EQ(::seteuid(0), 0);
    ASSERT_EQ(listened, 0);
  }

  // A folder of root's with stand-ins for loginctl, systemctl and systemd-run, each a shell
  // script given here; each logs its arguments to NAME.log beside it.
  std::string StandIns(const std::string& loginctl, const std::string& systemctl) {
    const std::string folder = dir_.path() + "/tools";
    test::MakeFolders(folder);
    ::chmod(folder.c_str(), 0755);
    const auto write = [&](const std::string& name, const std::string& body) {
      const std::string path = folder + "/" + name;
      test::WriteFile(path, "#!/bin/sh\nprintf '%s\\n' \"$*\" >>'" + path + ".log'\n" + body);
      ::chmod(path.c_str(), 0755);
    };
    write("loginctl", loginctl);
    write("systemctl", systemctl);
    // Runs the command as the user, as the user's manager would, and waits for it, as a start of
    // a forking service does. Like the manager of systemd 252 (Debian 12), it expands "$NAME" and
    // "${NAME}" in the command line (to nothing: its environment has none of them) and "$$" to "$";
    // the service's environment is only what --setenv=NAME names, with systemd-run's own values.
    write("systemd-run",
          "[ \"$1\" = --version ] && { echo 'systemd 252 (252.30-1~deb12u2)'; exit 0; }\n"
          "user='' names=''\n"
          "while [ $# -gt 0 ]; do\n"
          "  case $1 in --machine=*) user=${1#--machine=}; user=${user%@} ;;\n"
          "    --setenv=*=*) echo 'a value on the command line' >&2; exit 1 ;;\n"
          "    --setenv=*) names=\"$names ${1#--setenv=}\" ;; --) shift; break ;; esac\n"
          "  shift\n"
          "done\n"
          "n=$#\n"
          "while [ $n -gt 0 ]; do\n"
          "  e=$(printf '%s' \"$1\" | sed -e 's/[$][$]/\\x01/g' -e 's/[$][{][A-Za-z_][A-Za-z0-9_]*[}]//g'"
          " -e 's/[$][A-Za-z_][A-Za-z0-9_]*//g' -e 's/\\x01/$/g'; echo x)\n"
          "  shift; n=$((n - 1)); set -- \"$@\" \"${e%x}\"\n"
          "done\n"
          "for name in $names; do eval \"value=\\${$name}\"; set -- \"$name=$value\" \"$@\"; done\n"
          "exec setpriv --reuid=\"$user\" --regid=\"$(id -g \"$user\")\" --init-groups -- "
          "/usr/bin/env -i \"$@\"\n");
    return folder;
  }

  // The scanning application as the press started it, with its environment.
  pid_t StartedProgram() {
    if (!test::WaitUntil([&] { return test::ProcessesOf(orlavo_).size() == 1; }, 10000)) return -1;
    return test::ProcessesOf(orlavo_)[0];
  }
  void WriteConfig(const std::string& text, mode_t mode = 0644) const {
    test::WriteFile(conf_, text);
    ::chmod(conf_.c_str(), mode);
  }
  // A folder of the user's, for a stand-in run as the user to write what it holds into.
  void MakeUsersFolder(const std::string& path) const {
    ASSERT_EQ(::mkdir(path.c_str(), 0755), 0);
    ASSERT_EQ(::chown(path.c_str(), user_->uid(), user_->gid()), 0);
  }
  // `script` as the launcher, named by the settings with `more` after. A copy, not a link: root
  // runs only a program of a path without a link on the way.
  void StandInLauncher(const std::string& script, const std::string& more = "") const {
    const std::string recorder = dir_.path() + "/record";
    test::WriteFile(recorder, script);
    ASSERT_EQ(::chmod(recorder.c_str(), 0755), 0);
    ASSERT_EQ(RunProgram({"/bin/cp", "-p", recorder, dir_.path() + "/launcher"}, {}, 10000).status,
              0);
    WriteConfig(Config() + "launcher=" + dir_.path() + "/launcher\n" + more);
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
  std::vector<pid_t> sessions_;
  std::vector<std::pair<int, std::string>> fake_sockets_;
};

TEST_F(ScanbdPressTest, PressStartsTheScanningApplicationAsTheUser) {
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

  const std::vector<std::string> argv = test::CommandLineOf(pid);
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
  // scanbd's device travels with the press, as text only, under the name through which the
  // desktop's SANE reaches it through scanbd's manager.
  EXPECT_NE(test::ReadFile(argv[4].substr(5))
                .find("<key>SANEDevice</key>\n\t<string>net:localhost:" + device + "</string>"),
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
  EXPECT_TRUE(ReportsInPushScanSlot(pid));
  // The last line says what the launcher was to do, as the explain tool saw it as the user.
  EXPECT_NE(Log().find("; The launcher would start a new push-scan instance"), std::string::npos)
      << Log();
}

TEST_F(ScanbdPressTest, PressThatReachesNoProgramWithTheScannerSaysSo) {
  struct Case {
    const char* name;
    std::string config;
    bool remove_program;
  };
  const Case cases[] = {
      // The bundle's database knows no such scanner: the program would open without it.
      {"a device name the database does not know",
       BaseConfig() + "device=genesys:libusb:001:*|KV-999\n", false},
      {"no scanning application behind the launcher", BaseConfig(), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string config = c.config;
    // The first matching line wins: put the row's own in front.
    if (!c.remove_program) config = "device=genesys:libusb:001:*|KV-999\n" + config;
    WriteConfig(config);
    const std::string slot = bundle_ + "/Contents/Resources/Orlavo.app";
    const std::string aside = dir_.path() + "/Orlavo.aside";
    if (c.remove_program) {
      ASSERT_EQ(::rename(slot.c_str(), aside.c_str()), 0);
    }
    const RunResult run = RunScript("genesys:libusb:001:004", "scan");
    if (c.remove_program) {
      ASSERT_EQ(::rename(aside.c_str(), slot.c_str()), 0);
    }
    EXPECT_EQ(run.status, 1) << Log();
    EXPECT_NE(Log().find("but the press reaches no scanning program with the pressed scanner"),
              std::string::npos)
        << Log();
    EndRow();
  }
}

// What a security review found in the old action script, one row each: what another local user
// (or the scanner) can put in the way of a press, and what the press does then.
TEST_F(ScanbdPressTest, TheRootPathsMendedPoints) {
  // A folder of another user's, with a program of hers and one of root's in it.
  const std::string others = dir_.path() + "/others";
  ASSERT_EQ(::mkdir(others.c_str(), 0755), 0);
  const std::string ran = dir_.path() + "/ran";
  const std::string hers = others + "/tool";
  const std::string roots_in_hers = others + "/roots-tool";
  for (const std::string& tool : {hers, roots_in_hers}) {
    test::WriteFile(tool, "#!/bin/sh\ntouch '" + ran + "'\n");
    ASSERT_EQ(::chmod(tool.c_str(), 0755), 0);
  }
  ASSERT_EQ(::chown(hers.c_str(), kOtherUser, kOtherUser), 0);
  ASSERT_EQ(::chown(others.c_str(), kOtherUser, kOtherUser), 0);
  // In her folder: her FIFO, and a link of hers to a file of root's. (In a shared sticky folder
  // the kernel's protected_fifos and protected_symlinks may refuse both before we look.)
  const std::string shared = others;
  const std::string fifo = shared + "/launcher.log";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0666), 0);
  ASSERT_EQ(::chmod(fifo.c_str(), 0666), 0);  // the user may write to it
  ASSERT_EQ(::lchown(fifo.c_str(), kOtherUser, kOtherUser), 0);
  const std::string roots_file = dir_.path() + "/roots-file";
  test::WriteFile(roots_file, "root's\n");
  const std::string link = shared + "/linked.log";
  ASSERT_EQ(::symlink(roots_file.c_str(), link.c_str()), 0);
  ASSERT_EQ(::lchown(link.c_str(), kOtherUser, kOtherUser), 0);
  const std::string device = "genesys:libusb:001:004";

  struct Case {
    const char* name;
    std::string config;  // added to the base settings
    std::string action;
    int status;
    std::string says;
  };
  const Case cases[] = {
      // It hung every press: the open waited for a reader.
      {"her FIFO at launcher_log", "launcher_log=" + fifo + "\n", "scan", 0,
       "the output file " + fifo + " is a FIFO or socket, not a regular file"},
      {"her link at launcher_log", "launcher_log=" + link + "\n", "scan", 0,
       "the output file " + link + " is a symbolic link"},
      // Root ran her program.
      {"her session_tool", "session_tool=" + hers + "\n", "scan", 1,
       "session_tool: " + hers + " must belong to root"},
      {"her pushscan_event", "pushscan_event=" + hers + "\n", "scan", 1, "pushscan_event: "},
      {"her explain", "explain=" + hers + "\n", "scan", 1, "explain: "},
      {"root's launcher in her folder", "launcher=" + roots_in_hers + "\n", "scan", 1,
       "launcher: " + others + ", above " + roots_in_hers + ", must belong to root"},
      // A byte that a terminal takes for the start of a control sequence reached the log raw.
      {"a C1 byte in the action's name", "", "scan\x9b" "31m", 1, "\"scan\\x9b31m\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteConfig(BaseConfig() + c.config);
    const RunResult run = RunScript(device, c.action);
    EXPECT_EQ(run.status, c.status) << Log();
    EXPECT_LT(run.elapsed_ms, 10000) << Log();
    EXPECT_NE(Log().find(c.says), std::string::npos) << Log();
    // Only printable UTF-8 in the log, line by line.
    EXPECT_EQ(Log().find('\x9b'), std::string::npos);
    EXPECT_EQ(Log().find('\x1b'), std::string::npos);
    EXPECT_NE(::access(ran.c_str(), F_OK), 0) << "root ran her program";
    EXPECT_EQ(test::ReadFile(roots_file), "root's\n");
    if (c.status == 0) {
      EXPECT_GT(StartedProgram(), 0) << Log();
    } else {
      EXPECT_TRUE(UsersTmpFiles().empty());
      EXPECT_TRUE(test::ProcessesOf(orlavo_).empty());
    }
    EndRow();
  }
}

// Another user may hold the event file's names in the shared /tmp, made before the press: root
// writes the user's file under a name of its own and takes the first name free, so the press still
// reaches the program, and the log says whose files held the others.
TEST_F(ScanbdPressTest, NamesAnotherUserMadeInAdvanceMakeNoPressFail) {
  WriteConfig(BaseConfig());
  const std::time_t now = std::time(nullptr);
  bool owned = false;
  const std::vector<std::string> planted =
      test::PlantEventNames(now, now + 3, kOtherUser, &owned);
  ASSERT_TRUE(owned);
  const RunResult run = RunScript("genesys:libusb:001:004", "scan");
  for (const std::string& name : planted) {
    EXPECT_EQ(test::ReadFile(name), "planted");
    ::unlink(name.c_str());
  }
  ASSERT_EQ(run.status, 0) << Log();
  EXPECT_NE(Log().find("skipped /tmp/KOLT."), std::string::npos) << Log();
  EXPECT_NE(Log().find("a file of user"), std::string::npos) << Log();
  const pid_t pid = StartedProgram();
  ASSERT_GT(pid, 0) << Log();
  const std::vector<std::string> argv = test::CommandLineOf(pid);
  ASSERT_EQ(argv.size(), 5u) << Log();
  const std::string event = argv[4].substr(5);
  EXPECT_EQ(std::find(planted.begin(), planted.end(), event), planted.end()) << event;
  struct stat st {};
  ASSERT_EQ(::lstat(event.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, user_->uid());
}

// The session's values reach the launcher as its environment only: no command line of any
// process on the way carries one.
TEST_F(ScanbdPressTest, SessionValuesNeverOnACommandLine) {
  const std::string out = dir_.path() + "/out";
  ASSERT_NO_FATAL_FAILURE(MakeUsersFolder(out));
  ASSERT_NO_FATAL_FAILURE(StandInLauncher(
      "#!/bin/sh\nfor f in /proc/[0-9]*/cmdline; do tr '\\0' ' ' <\"$f\"; "
      "echo; done >'" + out + "/cmdlines' 2>/dev/null\n"
      "printf '%s\\n' \"$PSL_SECRET\" >'" + out + "/env'\n",
      "pass_variables=PSL_SECRET\n"));
  FakeCompositor("wayland-1");
  const std::string secret = "only-in-the-environment-4711";
  ASSERT_GT(StartSession({"WAYLAND_DISPLAY=wayland-1", "XDG_RUNTIME_DIR=" + runtime_,
                          "PSL_SECRET=" + secret}),
            0);
  const RunResult run = RunScript("genesys:libusb:001:004", "scan");
  ASSERT_EQ(run.status, 0) << Log();
  EXPECT_EQ(test::ReadFile(out + "/env"), secret + "\n");
  const std::string cmdlines = test::ReadFile(out + "/cmdlines");
  EXPECT_NE(cmdlines.find("pushscan-press"), std::string::npos) << cmdlines;
  EXPECT_EQ(cmdlines.find(secret), std::string::npos) << cmdlines;
  EXPECT_EQ(cmdlines.find(runtime_), std::string::npos) << cmdlines;
}

// An X server that holds no abstract socket name (Xvfb -nolisten local) leaves that name for
// anyone to bind after the look, and the X library tries it first: such a display is no session,
// and one the settings name refuses the press; the log says why.
TEST_F(ScanbdPressTest, LocalXDisplayWithoutItsAbstractNameIsRefused) {
  const std::string xvfb = "/usr/bin/Xvfb";
  if (::access(xvfb.c_str(), X_OK) != 0) GTEST_SKIP() << "Xvfb is not installed";
  std::string display;
  pid_t server = -1;
  for (int number = 131; number < 171 && display.empty(); ++number) {
    const std::string socket = "/tmp/.X11-unix/X" + std::to_string(number);
    const std::string lock = "/tmp/.X" + std::to_string(number) + "-lock";
    if (::access(socket.c_str(), F_OK) == 0 || ::access(lock.c_str(), F_OK) == 0) continue;
    server = test::StartProgram({xvfb, ":" + std::to_string(number), "-nolisten", "tcp",
                                 "-nolisten", "local", "-noreset"},
                                {}, dir_.path() + "/xvfb.log", dir_.path() + "/xvfb.log");
    if (test::WaitUntil([&] { return ::access(socket.c_str(), F_OK) == 0; }, 10000)) {
      display = ":" + std::to_string(number);
    } else {
      test::EndChild(server);
    }
  }
  ASSERT_FALSE(display.empty()) << test::ReadFile(dir_.path() + "/xvfb.log");
  struct Case {
    const char* name;
    std::string settings;
    std::string says;
  };
  const Case cases[] = {
      {"found in the session", "", "its server holds no abstract socket name"},
      {"named in the settings", "display=" + display + "\nruntime_dir=" + runtime_ + "\n",
       "display=" + display + " of the settings is not " + user_->name() + "'s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_GT(StartSession({"DISPLAY=" + display, "XDG_RUNTIME_DIR=" + runtime_}), 0);
    WriteConfig(Config(c.settings));
    const RunResult run = RunScript("genesys:libusb:001:004", "scan");
    EXPECT_EQ(run.status, 1) << Log();
    EXPECT_NE(Log().find(c.says), std::string::npos) << Log();
    EXPECT_NE(Log().find("abstract socket name"), std::string::npos) << Log();
    EXPECT_TRUE(UsersTmpFiles().empty());
    EXPECT_TRUE(test::ProcessesOf(orlavo_).empty());
    EndRow();
  }
  test::EndChild(server);
}

TEST_F(ScanbdPressTest, PressThatCannotBeMappedReachesNothing) {
  const std::string base = BaseConfig();
  const std::string open_tools = dir_.path() + "/open-tools";
  const std::string linked_tools = dir_.path() + "/linked-tools";
  ASSERT_EQ(::mkdir(open_tools.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(open_tools.c_str(), 0777), 0);
  ASSERT_EQ(::symlink("/usr/bin", linked_tools.c_str()), 0);
  // Root's folders under a folder of the user's, who could swap them for her own; plain, and
  // sticky (she owns it, so she may still move what is in it).
  const std::string users_tools = dir_.path() + "/users/tools";
  const std::string sticky_tools = dir_.path() + "/users-sticky/tools";
  for (const std::string& tools : {users_tools, sticky_tools}) {
    test::MakeFolders(tools);
    ASSERT_EQ(::chmod(tools.c_str(), 0755), 0);
    const std::string above = tools.substr(0, tools.rfind('/'));
    ASSERT_EQ(::chown(above.c_str(), user_->uid(), user_->gid()), 0);
    ASSERT_EQ(::chmod(above.c_str(), tools == sticky_tools ? 01777 : 0755), 0);
  }
  struct Case {
    const char* name;
    std::string config;
    mode_t mode;
    std::string device, action;
    std::string says;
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
      {"more variables that the loader decides", base + "pass_variables=LANG LD_PRELOAD\n", 0644,
       "genesys:libusb:001:004", "scan", "pass_variables:"},
      {"relative launcher", base + "launcher=Launcher\n", 0644, "genesys:libusb:001:004", "scan",
       "not an absolute path"},
      {"display that is no display", base + "display=:0;id\n", 0644, "genesys:libusb:001:004",
       "scan", "display:"},
      {"search folder anyone may change", base + "tools_path=" + open_tools + "\n", 0644,
       "genesys:libusb:001:004", "scan", "tools_path:"},
      {"search folder that is a link", base + "tools_path=" + linked_tools + "\n", 0644,
       "genesys:libusb:001:004", "scan", "tools_path:"},
      {"root's search folder in a folder of the user's", base + "tools_path=" + users_tools + "\n",
       0644, "genesys:libusb:001:004", "scan", "above " + users_tools},
      {"root's search folder in a sticky folder of the user's",
       base + "tools_path=" + sticky_tools + "\n", 0644, "genesys:libusb:001:004", "scan",
       "above " + sticky_tools},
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
  // Settings that are a link to a file of root's are refused as such, not as missing.
  WriteConfig(base);
  const std::string link = dir_.path() + "/linked.conf";
  ASSERT_EQ(::symlink(conf_.c_str(), link.c_str()), 0);
  const RunResult run = RunProgram({kScript, link},
                                   {"SCANBD_DEVICE=genesys:libusb:001:004", "SCANBD_ACTION=scan"},
                                   30000, dir_.path() + "/script.log", dir_.path() + "/script.log");
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(Log().find(link + ": is a symbolic link"), std::string::npos) << Log();
  EXPECT_TRUE(test::ProcessesOf(orlavo_).empty());
}

#if defined(PSL_TEST_X11)
TEST_F(ScanbdPressTest, PressReachesTheUsersOwnXDisplayInTheUsersLanguage) {
  std::string why;
  const std::unique_ptr<test::XServer> x = test::XServer::Start(dir_.path(), &why);
  if (!x) GTEST_SKIP() << why;
  ASSERT_NE(x->display(), ":0");
  const pid_t session =
      StartSession({"DISPLAY=" + x->display(), "LANG=de_DE.UTF-8", "LC_TIME=de_DE.UTF-8",
                    "XDG_RUNTIME_DIR=" + runtime_, "XDG_CURRENT_DESKTOP=XFCE",
                    "XDG_SESSION_TYPE=x11", "TERM=xterm", "LD_PRELOAD=/nonexistent.so"});
  ASSERT_GT(session, 0);
  WriteConfig(Config());

  const RunResult run = RunScript("genesys:libusb:001:004", "scan");
  ASSERT_EQ(run.status, 0) << Log();
  const pid_t pid = StartedProgram();
  ASSERT_GT(pid, 0) << Log();
  EXPECT_EQ(RealUid(pid), static_cast<long>(user_->uid()));
  const std::vector<std::string> env = Environment(pid);
  for (const std::string& expected :
       {"DISPLAY=" + x->display(), std::string("LANG=de_DE.UTF-8"),
        std::string("LC_TIME=de_DE.UTF-8"), "XDG_RUNTIME_DIR=" + runtime_,
        std::string("XDG_CURRENT_DESKTOP=XFCE"), std::string("XDG_SESSION_TYPE=x11"),
        "USER=" + user_->name()}) {
    EXPECT_TRUE(Contains(env, expected)) << expected;
  }
  // Nothing off the list, and nothing of the daemon's.
  for (const char* absent : {"TERM", "LD_PRELOAD", "SCANBD_DEVICE", "PSL_LEAK_MARKER"}) {
    EXPECT_FALSE(HasVariable(env, absent)) << absent;
  }
  // Its window is on that display.
  EXPECT_TRUE(test::WaitUntil(
      [&] {
        const std::vector<pid_t> owners = WindowOwnersOn(x->display());
        return std::find(owners.begin(), owners.end(), pid) != owners.end();
      },
      10000));
  // It reported itself in the session's runtime folder, and no other folder was made.
  EXPECT_TRUE(ReportsInPushScanSlot(pid));
  EXPECT_NE(::access(("/tmp/runtime-" + std::to_string(user_->uid())).c_str(), F_OK), 0);
  EXPECT_NE(Log().find("in process " + std::to_string(session) + " of " + user_->name()),
            std::string::npos)
      << Log();
}
#else
TEST_F(ScanbdPressTest, PressReachesTheUsersOwnXDisplayInTheUsersLanguage) {
  GTEST_SKIP() << "built without the X11 route (PSL_X11_ROUTE=OFF, or xcb missing)";
}
#endif

TEST_F(ScanbdPressTest, PressReachesARealWaylandCompositorOfTheUser) {
  const std::string sway = "/usr/bin/sway";
  const std::string swaymsg = "/usr/bin/swaymsg";
  if (::access(sway.c_str(), X_OK) != 0 || ::access(swaymsg.c_str(), X_OK) != 0) {
    GTEST_SKIP() << "sway is not installed (scripts/install-deps.sh wayland)";
  }
  // sway as the user, headless, with a program of the session started from its configuration:
  // that program, not sway itself, holds the session's WAYLAND_DISPLAY and SWAYSOCK.
  const std::string config = dir_.path() + "/sway.conf";
  test::WriteFile(config, "xwayland disable\nexec /bin/sleep 600\n");
  const std::string sway_log = dir_.path() + "/sway.log";
  const std::string uid = std::to_string(user_->uid());
  const pid_t compositor = test::StartProgram(
      {"/usr/bin/setpriv", "--reuid=" + uid, "--regid=" + std::to_string(user_->gid()),
       "--init-groups", "--", "/usr/bin/env", "-i", "XDG_RUNTIME_DIR=" + runtime_,
       "HOME=" + dir_.path(), "LANG=de_DE.UTF-8", "WLR_BACKENDS=headless",
       "WLR_LIBINPUT_NO_DEVICES=1", "WLR_RENDERER=pixman", sway, "-c", config},
      {}, sway_log, sway_log);
  sessions_.push_back(compositor);
  pid_t session = -1;
  ASSERT_TRUE(test::WaitUntil(
      [&] {
        for (const pid_t pid : UsersProcesses()) {
          if (pid != compositor && HasVariable(Environment(pid), "WAYLAND_DISPLAY")) {
            session = pid;
            return true;
          }
        }
        return false;
      },
      15000))
      << test::ReadFile(sway_log);
  const std::vector<std::string> session_env = Environment(session);
  WriteConfig(Config());

  const RunResult run = RunScript("genesys:libusb:001:004", "scan");
  ASSERT_EQ(run.status, 0) << Log();
  const pid_t pid = StartedProgram();
  ASSERT_GT(pid, 0) << Log();
  const std::vector<std::string> env = Environment(pid);
  std::string swaysock;
  for (const std::string& entry : session_env) {
    if (entry.rfind("WAYLAND_DISPLAY=", 0) == 0 || entry.rfind("SWAYSOCK=", 0) == 0 ||
        entry.rfind("LANG=", 0) == 0) {
      EXPECT_TRUE(Contains(env, entry)) << entry;
    }
    if (entry.rfind("SWAYSOCK=", 0) == 0) swaysock = entry;
  }
  EXPECT_TRUE(Contains(env, "XDG_RUNTIME_DIR=" + runtime_));
  // What the program was given reaches that compositor, with the user's rights.
  ASSERT_FALSE(swaysock.empty());
  const RunResult asked = RunProgram(
      {"/usr/bin/setpriv", "--reuid=" + uid, "--regid=" + std::to_string(user_->gid()),
       "--init-groups", "--", "/usr/bin/env", "-i", swaysock, swaymsg, "-t", "get_version"},
      {}, 10000, dir_.path() + "/swaymsg.log", dir_.path() + "/swaymsg.log");
  EXPECT_EQ(asked.status, 0) << test::ReadFile(dir_.path() + "/swaymsg.log");
}

TEST_F(ScanbdPressTest, SessionValuesAreCheckedOneByOne) {
  FakeCompositor("wayland-1");
  const std::string runtime = "XDG_RUNTIME_DIR=" + runtime_;
  const std::string others_display = FakeXDisplay(kOtherUser);
  ASSERT_FALSE(others_display.empty());
  struct Case {
    const char* name;
    std::vector<std::string> session;
    bool starts;
    std::vector<std::string> present;  // in the program's environment
    std::vector<std::string> absent;   // variables it must not have
    const char* says;                  // in the script's messages
  };
  const Case cases[] = {
      {"a Wayland session passes its socket on",
       {"WAYLAND_DISPLAY=wayland-1", runtime, "LANG=de_DE.UTF-8", "XDG_SESSION_TYPE=wayland",
        "SWAYSOCK=" + runtime_ + "/sway-ipc.sock"},
       true,
       {"WAYLAND_DISPLAY=wayland-1", runtime, "LANG=de_DE.UTF-8", "XDG_SESSION_TYPE=wayland",
        "SWAYSOCK=" + runtime_ + "/sway-ipc.sock"},
       {"DISPLAY"},
       "in process "},
      {"a value with a control character is dropped",
       {"WAYLAND_DISPLAY=wayland-1", runtime, "XDG_CURRENT_DESKTOP=GNOME\x1b]0;pwned\x07",
        "LANGUAGE=de\nLANG=C"},
       true,
       {"WAYLAND_DISPLAY=wayland-1", "LANG=C.UTF-8"},
       {"XDG_CURRENT_DESKTOP", "LANGUAGE"},
       "left out XDG_CURRENT_DESKTOP"},
      {"another user's X display is not trusted",
       {"DISPLAY=" + others_display, runtime, "LANG=de_DE.UTF-8"},
       false,
       {},
       {},
       "belongs to another user"},
      {"another user's X display beside the user's Wayland socket",
       {"DISPLAY=" + others_display, "WAYLAND_DISPLAY=wayland-1", runtime},
       true,
       {"WAYLAND_DISPLAY=wayland-1"},
       {"DISPLAY"},
       "belongs to another user"},
      {"the session's input methods, its SANE settings and a name the settings add",
       {"WAYLAND_DISPLAY=wayland-1", runtime, "GTK_IM_MODULE=ibus", "QT_IM_MODULE=ibus",
        "XMODIFIERS=@im=ibus", "SANE_CONFIG_DIR=/etc/sane.d", "PSL_MORE=1", "PSL_OTHER=1"},
       true,
       {"GTK_IM_MODULE=ibus", "QT_IM_MODULE=ibus", "XMODIFIERS=@im=ibus",
        "SANE_CONFIG_DIR=/etc/sane.d", "PSL_MORE=1"},
       {"PSL_OTHER"},
       "in process "},
      {"a Wayland socket outside the runtime folder",
       {"WAYLAND_DISPLAY=/tmp/wayland-0", runtime},
       false,
       {},
       {},
       "not a plain socket name"},
  };
  WriteConfig(Config() + "pass_variables=PSL_MORE\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_GT(StartSession(c.session), 0);
    const RunResult run = RunScript("genesys:libusb:001:004", "scan");
    EXPECT_NE(Log().find(c.says), std::string::npos) << Log();
    EXPECT_EQ(Log().find("pwned"), std::string::npos) << Log();
    if (c.starts) {
      EXPECT_EQ(run.status, 0) << Log();
      const pid_t pid = StartedProgram();
      ASSERT_GT(pid, 0) << Log();
      const std::vector<std::string> env = Environment(pid);
      for (const std::string& entry : c.present) EXPECT_TRUE(Contains(env, entry)) << entry;
      for (const std::string& name : c.absent) EXPECT_FALSE(HasVariable(env, name)) << name;
    } else {
      EXPECT_EQ(run.status, 1) << Log();
      EXPECT_TRUE(UsersTmpFiles().empty());
      EXPECT_TRUE(test::ProcessesOf(orlavo_).empty());
    }
    EndRow();
  }
}

TEST_F(ScanbdPressTest, NoSessionFailsLoudlyAndStartsNothing) {
  // A display served by root is there, as :0 is on any machine with a desktop; the user is not
  // logged in on it, and so it is not the user's.
#if defined(PSL_TEST_X11)
  std::string why;
  const std::unique_ptr<test::XServer> x = test::XServer::Start(dir_.path(), &why);
  if (!x) GTEST_SKIP() << why;
#endif
  WriteConfig(Config());
  const RunResult run = RunScript("genesys:libusb:001:004", "scan");
  EXPECT_EQ(run.status, 1);
  const std::string log = Log();
  EXPECT_EQ(CountLines(log), 1) << log;
  for (const std::string& said : {user_->name(), std::string("logind"),
                                  std::string("processes"), std::string("display=")}) {
    EXPECT_NE(log.find(said), std::string::npos) << said << " in " << log;
  }
  EXPECT_TRUE(UsersTmpFiles().empty());
  EXPECT_TRUE(test::ProcessesOf(orlavo_).empty());
  EXPECT_NE(::access(("/tmp/runtime-" + std::to_string(user_->uid())).c_str(), F_OK), 0);
}

TEST_F(ScanbdPressTest, DescriptorsOfTheCallerDoNotReachTheUsersPrograms) {
  // A file only root may read, left open as descriptor 7 by whoever started the script.
  const std::string secret = dir_.path() + "/secret";
  test::WriteFile(secret, "root only\n");
  ASSERT_EQ(::chmod(secret.c_str(), 0600), 0);
  // A stand-in for the launcher that writes down what it holds.
  const std::string out = dir_.path() + "/out";
  ASSERT_NO_FATAL_FAILURE(MakeUsersFolder(out));
  ASSERT_NO_FATAL_FAILURE(
      StandInLauncher("#!/bin/sh\nls -l /proc/$$/fd/ >'" + out + "'/\"${0##*/}\".fds 2>&1\n"));
  FakeCompositor("wayland-1");
  ASSERT_GT(StartSession({"WAYLAND_DISPLAY=wayland-1", "XDG_RUNTIME_DIR=" + runtime_}), 0);

  const RunResult run = RunProgram(
      {"/bin/bash", "-c", "exec 7<\"$1\" && exec \"$2\" \"$3\"", "bash", secret, kScript, conf_},
      {"SCANBD_DEVICE=genesys:libusb:001:004", "SCANBD_ACTION=scan"}, 30000,
      dir_.path() + "/script.log", dir_.path() + "/script.log");
  ASSERT_EQ(run.status, 0) << Log();
  for (const char* name : {"launcher"}) {
    SCOPED_TRACE(name);
    const std::string fds = test::ReadFile(out + "/" + name + ".fds");
    ASSERT_FALSE(fds.empty());
    EXPECT_EQ(fds.find(" 7 -> "), std::string::npos) << fds;
    EXPECT_EQ(fds.find(secret), std::string::npos) << fds;
  }
}

TEST_F(ScanbdPressTest, RootsTerminalAndKeyringNeverReachTheUser) {
  if (::access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "needs python3 for the stand-in";
  // Root runs the script by hand in a terminal (a pseudo-terminal here, its controlling terminal
  // and descriptors 0 to 2) with a secret in its session keyring and every signal blocked, as
  // scanbd leaves them. The launcher is a stand-in, run as the user, that writes down what it
  // holds and tries to reach root's.
  const std::string out = dir_.path() + "/out";
  ASSERT_NO_FATAL_FAILURE(MakeUsersFolder(out));
  const std::string key_file = dir_.path() + "/key-id";
  ASSERT_NO_FATAL_FAILURE(StandInLauncher(R"(#!/usr/bin/python3
import ctypes, fcntl, os, sys, termios
name = os.path.basename(sys.argv[0])
lines = []
stat = open('/proc/self/stat').read()
lines.append('tty_nr ' + stat[stat.rfind(')') + 2:].split()[4])
for status in open('/proc/self/status'):
    if status.startswith('SigBlk:'):
        lines.append('blocked ' + status.split()[1])
for fd in (0, 1, 2):
    lines.append('fd%d %s %s' % (fd, os.isatty(fd), os.readlink('/proc/self/fd/%d' % fd)))
    try:
        fcntl.ioctl(fd, termios.TIOCSTI, b'X')
        lines.append('injected through fd%d' % fd)
    except OSError:
        pass
try:
    os.close(os.open('/dev/tty', os.O_RDWR))
    lines.append('opened /dev/tty')
except OSError:
    pass
libc = ctypes.CDLL(None, use_errno=True)
buf = ctypes.create_string_buffer(64)
key = int(open(')" + key_file + R"(').read())
lines.append('key ' + ('read' if libc.syscall(250, 11, key, buf, 64) >= 0 else 'denied'))
open(')" + out + R"(/' + name, 'w').write('\n'.join(lines) + '\n')
)"));
  FakeCompositor("wayland-1");
  ASSERT_GT(StartSession({"WAYLAND_DISPLAY=wayland-1", "XDG_RUNTIME_DIR=" + runtime_}), 0);

  int master = -1, slave = -1;
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  struct termios raw {};
  ASSERT_EQ(::tcgetattr(slave, &raw), 0);
  ::cfmakeraw(&raw);
  ASSERT_EQ(::tcsetattr(slave, TCSANOW, &raw), 0);
  const std::string log = dir_.path() + "/script.log";
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::setsid();
    ::ioctl(slave, TIOCSCTTY, 0);
    ::dup2(slave, 0);
    ::dup2(slave, 1);
    ::dup2(slave, 2);
    ::close(master);
    // root's own session keyring with a secret in it
    const long ring = ::syscall(SYS_keyctl, KEYCTL_JOIN_SESSION_KEYRING, "psl-root");
    const long key = ::syscall(SYS_add_key, "user", "psl-secret", "s3cret", 6,
                               KEY_SPEC_SESSION_KEYRING);
    if (ring < 0 || key < 0) ::_exit(90);
    test::WriteFile(key_file, std::to_string(key));
    // As scanbd starts its scripts: every signal blocked.
    sigset_t all;
    sigfillset(&all);
    ::sigprocmask(SIG_SETMASK, &all, nullptr);
    ::setenv("SCANBD_DEVICE", "genesys:libusb:001:004", 1);
    ::setenv("SCANBD_ACTION", "scan", 1);
    const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, 2);  // the script's messages, for the test; the terminal stays 0 and 1
    ::execl(kScript, kScript, conf_.c_str(), static_cast<char*>(nullptr));
    ::_exit(91);
  }
  const RunResult run = test::AwaitProgram(pid, 30000);
  EXPECT_EQ(run.status, 0) << Log();
  // The stand-in could read root's key with root's keyring: it was readable before the switch.
  for (const char* name : {"launcher"}) {
    SCOPED_TRACE(name);
    const std::string held = test::ReadFile(out + "/" + name);
    ASSERT_FALSE(held.empty()) << Log();
    EXPECT_NE(held.find("tty_nr 0\n"), std::string::npos) << held;
    EXPECT_EQ(held.find(" True "), std::string::npos) << held;
    EXPECT_EQ(held.find("/dev/pts"), std::string::npos) << held;
    EXPECT_EQ(held.find("injected"), std::string::npos) << held;
    EXPECT_EQ(held.find("opened /dev/tty"), std::string::npos) << held;
    EXPECT_NE(held.find("key denied"), std::string::npos) << held;
    EXPECT_NE(held.find("blocked 0000000000000000\n"), std::string::npos) << held;
  }
  // The launcher's output is no pipe of the script's, which ends first: /dev/null without a log.
  const std::string launcher = test::ReadFile(out + "/launcher");
  EXPECT_NE(launcher.find("fd1 False /dev/null\n"), std::string::npos) << launcher;
  EXPECT_NE(launcher.find("fd2 False /dev/null\n"), std::string::npos) << launcher;
  // Nothing was pushed into root's terminal.
  int queued = -1;
  ASSERT_EQ(::ioctl(slave, FIONREAD, &queued), 0);
  EXPECT_EQ(queued, 0);
  ::close(master);
  ::close(slave);
}

TEST_F(ScanbdPressTest, LogindAndTheServiceManagerThroughStandIns) {
  FakeCompositor("wayland-0");
  const std::string uid = std::to_string(user_->uid());
  const std::string name = user_->name();
  const std::string show_active =
      "User=" + uid + "\nType=wayland\nClass=user\nState=active\nActive=yes\nRemote=no\n";
  const std::string show_background =
      "User=" + uid + "\nType=wayland\nClass=user\nState=online\nActive=no\nRemote=no\n";
  const auto loginctl = [&](const std::string& shown) {
    return "case $1 in\n"
           "  list-sessions) printf '     1    0 root  -     tty1\\n    c4 " + uid + " " + name +
           " seat0 -\\n' ;;\n"
           "  show-session) [ \"$2\" = c4 ] || exit 1; printf '" + shown + "' ;;\n"
           "  *) exit 1 ;;\n"
           "esac\n";
  };
  const std::string manager =
      "[ \"$*\" = '--user --machine=" + name + "@ show-environment --no-pager' ] || exit 1\n"
      "cat <<'EOF'\n"
      "HOME=/somewhere/else\n"
      "LANG=de_DE.UTF-8\n"
      "LANGUAGE=$'de:en:$HOME:${HOME}:$$'\n"
      "LC_PAPER=$'de_DE.UTF-8\\033[0m'\n"
      "WAYLAND_DISPLAY=wayland-0\n"
      "XDG_CURRENT_DESKTOP=sway\n"
      "XDG_RUNTIME_DIR=" + runtime_ + "\n"
      "EOF\n";
  const std::string stalls = "sleep 60\n";
  // systemctl in a chroot: status 0, one line on standard error, no variable.
  const std::string chroot = "echo 'Running in chroot, ignoring command' >&2\n";
  struct Case {
    const char* name;
    std::string loginctl, systemctl;
    std::vector<std::string> session;  // a process of the user's, when not empty
    bool starts;
    bool through_manager;
    const char* says;
  };
  const Case cases[] = {
      {"the active session, its environment from the user's manager", loginctl(show_active),
       manager, {}, true, true, "in logind session c4 (wayland), environment of"},
      {"a session in the background is none", loginctl(show_background), manager, {}, false,
       false, "logind: no active local x11 or wayland session among 1"},
      {"logind and the manager stall; the user's processes still tell", stalls, stalls,
       {"WAYLAND_DISPLAY=wayland-0", "XDG_RUNTIME_DIR=" + runtime_, "LANG=de_DE.UTF-8"}, true,
       false, "in process "},
      {"a systemctl that answers as in a chroot is no manager: no systemd-run",
       loginctl(show_active), chroot,
       {"WAYLAND_DISPLAY=wayland-0", "XDG_RUNTIME_DIR=" + runtime_, "LANG=de_DE.UTF-8"}, true,
       false, "in process "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string tools = StandIns(c.loginctl, c.systemctl);
    for (const char* log : {"/loginctl.log", "/systemctl.log", "/systemd-run.log"}) {
      ::unlink((tools + log).c_str());
    }
    WriteConfig(Config("tools_path=" + tools + "\n"));
    if (!c.session.empty()) {
      ASSERT_GT(StartSession(c.session), 0);
    }

    const RunResult run = RunScript("genesys:libusb:001:004", "scan");
    EXPECT_NE(Log().find(c.says), std::string::npos) << Log();
    const std::string started = test::ReadFile(tools + "/systemd-run.log");
    if (c.starts) {
      EXPECT_EQ(run.status, 0) << Log();
      const pid_t pid = StartedProgram();
      ASSERT_GT(pid, 0) << Log();
      EXPECT_EQ(RealUid(pid), static_cast<long>(user_->uid()));
      const std::vector<std::string> env = Environment(pid);
      for (const char* entry : {"WAYLAND_DISPLAY=wayland-0", "LANG=de_DE.UTF-8"}) {
        EXPECT_TRUE(Contains(env, entry)) << entry;
      }
      EXPECT_TRUE(Contains(env, "HOME=/nonexistent"));  // the user database's, not the manager's
      EXPECT_FALSE(HasVariable(env, "LC_PAPER"));        // a control character once decoded
      if (c.through_manager) {
        // Each "$" arrives as it was, whatever the manager expands.
        EXPECT_TRUE(Contains(env, "LANGUAGE=de:en:$HOME:${HOME}:$$"));
        EXPECT_TRUE(Contains(env, "XDG_SESSION_TYPE=wayland"));
        EXPECT_NE(started.find("--user --machine=" + name + "@ --collect --quiet"),
                  std::string::npos)
            << started;
        // The values travel in systemd-run's environment; its command line only names them.
        EXPECT_NE(started.find("--setenv=LANGUAGE "), std::string::npos) << started;
        EXPECT_EQ(started.find("de:en:"), std::string::npos) << started;
        EXPECT_EQ(started.find(runtime_), std::string::npos) << started;
      } else {
        EXPECT_EQ(started, "");
      }
    } else {
      EXPECT_EQ(run.status, 1) << Log();
      EXPECT_EQ(CountLines(Log()), 1) << Log();
      EXPECT_EQ(started, "");
      EXPECT_TRUE(UsersTmpFiles().empty());
      EXPECT_TRUE(test::ProcessesOf(orlavo_).empty());
    }
    EndRow();
  }
}

TEST_F(ScanbdPressTest, SearchFolderOnlyFromSettingsOfRoot) {
  // The user's own settings, run by the user: they may name the session, not what root runs.
  WriteConfig(Config("tools_path=/usr/bin\n"));
  ASSERT_EQ(::chown(conf_.c_str(), user_->uid(), user_->gid()), 0);
  const RunResult run = RunProgram(
      {"/usr/bin/setpriv", "--reuid=" + std::to_string(user_->uid()),
       "--regid=" + std::to_string(user_->gid()), "--init-groups", "--",
       test::ReachableCopy(kScript), conf_},
      {"SCANBD_DEVICE=genesys:libusb:001:004", "SCANBD_ACTION=scan"}, 30000,
      dir_.path() + "/script.log", dir_.path() + "/script.log");
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(Log().find("tools_path: only in a settings file that belongs to root"),
            std::string::npos)
      << Log();
}

}  // namespace
}  // namespace psl
