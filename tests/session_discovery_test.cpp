// Finding a user's session from outside it: which values may pass, how the service manager's
// quoting is read, which X sockets are trusted, and which of a user's processes speaks for the
// session, against a /proc and a socket folder laid out in a scratch folder.
#include "session/session_discovery.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/test_support.h"

namespace psl {
namespace {

bool Has(const std::vector<std::string>& list, const std::string& entry) {
  return std::find(list.begin(), list.end(), entry) != list.end();
}

// Any entry of `list` for the variable `name`.
bool HasVariable(const std::vector<std::string>& list, const std::string& name) {
  return std::any_of(list.begin(), list.end(),
                     [&](const std::string& e) { return e.rfind(name + "=", 0) == 0; });
}

TEST(SessionValues, OnlyAllowedNamesWithPrintableValuesPass) {
  struct Case {
    const char* name;
    std::string value;
    bool passes;
  };
  const Case cases[] = {
      {"LANG", "de_DE.UTF-8", true},
      {"LC_TIME", "de_DE.UTF-8", true},
      {"LC_ALL", "C", true},
      {"LC_", "C", false},
      {"LC_time", "C", false},
      {"LD_PRELOAD", "/tmp/evil.so", false},
      {"PATH", "/tmp", false},
      {"HOME", "/tmp", false},
      {"XAUTHORITY", "/run/user/1000/gdm/Xauthority", true},
      {"XDG_CURRENT_DESKTOP", "ubuntu:GNOME", true},
      {"XDG_CURRENT_DESKTOP", "GNOME\x1b[2J", false},
      {"LANGUAGE", "de\nLANG=C", false},
      {"LANGUAGE", "de\tfr", false},
      {"LANGUAGE", "de\x7f", false},
      {"LANGUAGE", "de\xc2\x85", false},  // NEL, a C1 control in UTF-8
      {"LANGUAGE", "\xc0\xaf", false},    // an overlong "/"
      {"GTK_IM_MODULE", "ibus", true},
      {"XMODIFIERS", "@im=ibus", true},
      {"SANE_CONFIG_DIR", "/etc/sane.d", true},
      {"SANE_DEFAULT_DEVICE", "test:0", false},
      {"LANGUAGE", "d\xc3\xa9", true},
      {"LANGUAGE", "d\xc3", false},
      {"LANGUAGE", "", false},
      {"LANGUAGE", std::string(kMaxSessionValueBytes, 'a'), true},
      {"LANGUAGE", std::string(kMaxSessionValueBytes + 1, 'a'), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + "=" + c.value);
    std::vector<std::string> dropped;
    const SessionEnvironment kept = FilterSessionEnvironment({{c.name, c.value}}, &dropped);
    EXPECT_EQ(kept.count(c.name), c.passes ? 1u : 0u);
    // Only an allowed name is reported as dropped, so that a report never lists the rest.
    EXPECT_EQ(dropped.size(), !c.passes && IsSessionVariable(c.name) ? 1u : 0u);
  }
}

TEST(SessionValues, NamesTheSettingsAddPassCheckedLikeTheOthers) {
  std::vector<std::string> dropped;
  const SessionEnvironment kept = FilterSessionEnvironment(
      {{"PSL_MORE", "1"}, {"PSL_BAD", "a\nb"}, {"PSL_OTHER", "1"}}, &dropped,
      {"PSL_MORE", "PSL_BAD"});
  EXPECT_EQ(kept, (SessionEnvironment{{"PSL_MORE", "1"}}));
  EXPECT_EQ(dropped, std::vector<std::string>{"PSL_BAD"});
  for (const char* name : {"PATH", "HOME", "USER", "LOGNAME", "SHELL", "LD_PRELOAD", "LD_LIBRARY_PATH",
                           "", "1ABC", "A-B", "A=B"}) {
    EXPECT_FALSE(IsExtraSessionVariableName(name)) << name;
  }
  EXPECT_TRUE(IsExtraSessionVariableName("GDK_SCALE"));
}

TEST(SessionValues, ServiceManagerQuotingIsDecodedBeforeItIsJudged) {
  struct Case {
    const char* line;
    const char* name;
    const char* value;  // nullptr: left out
  };
  const Case cases[] = {
      {"LANG=de_DE.UTF-8", "LANG", "de_DE.UTF-8"},
      {"DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/1000/bus", "DBUS_SESSION_BUS_ADDRESS",
       "unix:path=/run/user/1000/bus"},
      {"XAUTHORITY=$'/home/a b/.Xauthority'", "XAUTHORITY", "/home/a b/.Xauthority"},
      {"LANGUAGE=$'it\\'s'", "LANGUAGE", "it's"},
      {"LANGUAGE=$'back\\\\slash'", "LANGUAGE", "back\\slash"},
      {"LANGUAGE=$'\\x41\\102'", "LANGUAGE", "AB"},
      {"LANGUAGE=$'a'b'", "LANGUAGE", nullptr},
      {"LANGUAGE=$'trailing\\'", "LANGUAGE", nullptr},
      {"LANGUAGE=$'\\q'", "LANGUAGE", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // Beside a plain variable, so that the answer stays a manager's when the entry is left out.
    const std::optional<SessionEnvironment> shown =
        ParseManagerEnvironment("PATH=/usr/bin\n" + std::string(c.line) + "\n");
    ASSERT_TRUE(shown.has_value());
    const SessionEnvironment& env = *shown;
    if (c.value == nullptr) {
      EXPECT_EQ(env.count(c.name), 0u);
    } else {
      ASSERT_EQ(env.count(c.name), 1u);
      EXPECT_EQ(env.at(c.name), c.value);
    }
  }
  // A control character written in octal is decoded, and so refused by the filter.
  const SessionEnvironment escaped =
      ParseManagerEnvironment("LC_PAPER=$'de\\033[0m'\n").value_or(SessionEnvironment{});
  ASSERT_EQ(escaped.count("LC_PAPER"), 1u);
  EXPECT_EQ(escaped.at("LC_PAPER"), "de\x1b[0m");
  EXPECT_TRUE(FilterSessionEnvironment(escaped).empty());
}

// A manager has variables and prints nothing else; anything else that ends with status 0 (in a
// chroot, systemctl says so and does nothing) is no manager.
TEST(SessionValues, OnlyAServiceManagersAnswerCounts) {
  struct Case {
    const char* name;
    const char* text;
    int variables;  // -1: no manager's answer
  };
  const Case cases[] = {
      {"a manager's answer", "HOME=/home/alice\nLANG=de_DE.UTF-8\nPATH=/usr/bin:/bin\n", 3},
      {"without a last newline", "LANG=C", 1},
      {"an entry left out, the others kept", "LANG=C\nLANGUAGE=$'\\q'\n", 1},
      {"a chroot's answer", "Running in chroot, ignoring command\n", -1},
      {"nothing", "", -1},
      {"blank lines only", "\n\n", -1},
      {"variables, then a line of something else", "LANG=C\nFailed to connect to bus\n", -1},
      {"a name that no variable has", "1LANG=C\n", -1},
      {"a line without an equals sign", "LANG=C\nno equals sign\n", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<SessionEnvironment> env = ParseManagerEnvironment(c.text);
    if (c.variables < 0) {
      EXPECT_FALSE(env.has_value());
    } else {
      ASSERT_TRUE(env.has_value());
      EXPECT_EQ(env->size(), static_cast<std::size_t>(c.variables));
    }
  }
}

TEST(SessionValues, EnvironmentBlockKeepsWholeEntriesOnly) {
  const std::string block("DISPLAY=:1\0LANG=de_DE.UTF-8\0junk\0DISPLAY=:9\0LANGUAGE=cut", 55);
  const SessionEnvironment env = ParseEnvironmentBlock(block);
  EXPECT_EQ(env.at("DISPLAY"), ":1");  // the first of two, as getenv() gives it
  EXPECT_EQ(env.at("LANG"), "de_DE.UTF-8");
  EXPECT_EQ(env.count("LANGUAGE"), 0u);  // cut short by the bound of the read
  EXPECT_EQ(env.count("junk"), 0u);
}

TEST(SessionValues, DisplayNames) {
  struct Case {
    const char* text;
    bool valid;
    const char* host;
    int number, screen;
  };
  const Case cases[] = {
      {":0", true, "", 0, 0},       {":1.0", true, "", 1, 0},
      {"unix:3", true, "unix", 3, 0}, {"localhost:10.2", true, "localhost", 10, 2},
      {":", false, "", 0, 0},       {":abc", false, "", 0, 0},
      {":0;id", false, "", 0, 0},   {"/tmp/launch/org.x:0", false, "", 0, 0},
      {":12345", false, "", 0, 0},  {"wayland-0", false, "", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::optional<XDisplayName> name = ParseXDisplayName(c.text);
    ASSERT_EQ(name.has_value(), c.valid);
    if (!name) continue;
    EXPECT_EQ(name->host, c.host);
    EXPECT_EQ(name->number, c.number);
    EXPECT_EQ(name->screen, c.screen);
  }
}

TEST(SessionValues, LogindListsAndProperties) {
  const auto list = ParseSessionList(
      "SESSION  UID USER  SEAT  TTY\n"
      "      3 1000 alice seat0 tty2\n"
      "     c1  120 gdm   seat0 tty1\n"
      "   x;y  1000 alice\n"
      "\n"
      "2 sessions listed.\n");
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0], std::make_pair(std::string("3"), 1000L));
  EXPECT_EQ(list[1], std::make_pair(std::string("c1"), 120L));

  struct Case {
    const char* name;
    const char* properties;
    bool counts;
  };
  const Case cases[] = {
      {"active local wayland",
       "User=1000\nType=wayland\nClass=user\nState=active\nActive=yes\nRemote=no\n", true},
      {"active local x11",
       "User=1000\nType=x11\nClass=user\nState=active\nActive=yes\nRemote=no\nDisplay=:1\n",
       true},
      {"a text console", "User=1000\nType=tty\nClass=user\nState=active\nActive=yes\nRemote=no\n",
       false},
      {"in the background",
       "User=1000\nType=x11\nClass=user\nState=online\nActive=no\nRemote=no\n", false},
      {"remote", "User=1000\nType=x11\nClass=user\nState=active\nActive=yes\nRemote=yes\n",
       false},
      {"the greeter",
       "User=120\nType=wayland\nClass=greeter\nState=active\nActive=yes\nRemote=no\n", false},
      {"nothing said", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const LoginSession session = ParseSessionProperties("3", c.properties);
    EXPECT_EQ(IsActiveLocalGraphicalSession(session), c.counts);
  }
  EXPECT_EQ(ParseSessionProperties("3", "User=1000\nDisplay=:1\n").display, ":1");
}

TEST(SessionCommands, StalledFailedOrFloodingCommandsGiveNothing) {
  const std::vector<std::string> env = {"PATH=/usr/bin:/bin"};
  EXPECT_EQ(RunForOutput({"/bin/sh", "-c", "echo hello"}, env, 10000, 1024), "hello\n");
  struct Case {
    const char* name;
    std::string script;
  };
  const Case cases[] = {
      {"fails", "echo partial; exit 3"},
      {"stalls, with a child of its own", "sleep 60 & sleep 60"},
      {"closes its output and stays", "exec >&-; sleep 60"},
      {"writes without end", "yes"},
      {"relative program", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::string> argv =
        c.script.empty() ? std::vector<std::string>{"sh", "-c", "true"}
                         : std::vector<std::string>{"/bin/sh", "-c", c.script};
    EXPECT_EQ(RunForOutput(argv, env, 500, 64 * 1024), std::nullopt);
  }
  // What it starts sees none of our descriptors (ls lists its own 3) and no environment but the
  // one given.
  ::setenv("PSL_LEAK_MARKER", "1", 1);
  const int held = ::dup(STDOUT_FILENO);
  const std::optional<std::string> seen = RunForOutput(
      {"/bin/sh", "-c", "ls /proc/self/fd; echo \"given=$GIVEN leak=${PSL_LEAK_MARKER-none}\""},
      {"GIVEN=1"}, 10000, 4096);
  ::close(held);
  ::unsetenv("PSL_LEAK_MARKER");
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(*seen, "0\n1\n2\n3\ngiven=1 leak=none\n");
}

// A /proc of our own making, a socket folder, and a runtime root in one scratch folder.
class SessionSearchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    proc_ = dir_.path() + "/proc";
    sockets_ = dir_.path() + "/X11-unix";
    runtime_root_ = dir_.path() + "/run-user";
    test::MakeFolders(proc_);
    test::MakeFolders(runtime_root_);
    ASSERT_EQ(::mkdir(sockets_.c_str(), 0755), 0);
    request_.user = "alice";
    request_.uid = ::geteuid();
    request_.home = "/home/alice";
    request_.shell = "/bin/bash";
    request_.search_path = dir_.path() + "/no-tools";  // neither loginctl nor systemctl
    request_.proc_root = proc_;
    request_.x11_socket_folder = sockets_;
    request_.user_runtime_root = runtime_root_;
  }
  // A process in session `sid` (the id of its session leader).
  void AddProcess(int pid, long uid, unsigned long long start, const std::string& environ,
                  long sid = 1) {
    const std::string dir = proc_ + "/" + std::to_string(pid);
    test::MakeFolders(dir);
    test::WriteFile(dir + "/status", "Name:\tx\nUid:\t" + std::to_string(uid) + "\t" +
                                         std::to_string(uid) + "\t0\t0\n");
    std::string stat = std::to_string(pid) + " (a (b) c) S";
    for (int field = 4; field <= 21; ++field) stat += field == 6 ? " " + std::to_string(sid) : " 1";
    test::WriteFile(dir + "/stat", stat + " " + std::to_string(start) + " 0 0\n");
    test::WriteFile(dir + "/environ", environ);
  }
  // A listening socket XNUMBER in the socket folder.
  // An X server's socket for display `number`, of root's (the test's), and, as a server that
  // listens locally holds it, the abstract name of the same path.
  void AddXSocket(int number, bool abstract_name = true) {
    const std::string path = sockets_ + "/X" + std::to_string(number);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    struct sockaddr_un address {};
    address.sun_family = AF_UNIX;
    ASSERT_LT(path.size(), sizeof address.sun_path);
    path.copy(address.sun_path, path.size());
    ASSERT_EQ(::bind(fd, reinterpret_cast<struct sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(fd, 8), 0);
    sockets_held_.push_back(fd);
    if (abstract_name) Listen(path, true, ::geteuid());
  }
  // A server at a Unix socket address (in the abstract namespace, or a socket file) whose
  // listener, as a client that connects sees it, is the user `as`. Needs root for another user.
  void Listen(const std::string& name, bool abstract, uid_t as) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockets_held_.push_back(fd);
    struct sockaddr_un address {};
    address.sun_family = AF_UNIX;
    const std::size_t offset = abstract ? 1 : 0;
    ASSERT_LT(name.size() + offset, sizeof address.sun_path);
    name.copy(address.sun_path + offset, name.size());
    const socklen_t length =
        static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + offset + name.size());
    ASSERT_EQ(::bind(fd, reinterpret_cast<struct sockaddr*>(&address), length), 0);
    // The kernel records the listener's credentials when it starts to listen.
    const uid_t me = ::geteuid();
    ASSERT_EQ(::seteuid(as), 0);
    const int listened = ::listen(fd, 8);
    ASSERT_EQ(::seteuid(me), 0);
    ASSERT_EQ(listened, 0);
  }
  void TearDown() override {
    for (const int fd : sockets_held_) ::close(fd);
  }

  test::ScopedTempDir dir_;
  std::string proc_, sockets_, runtime_root_;
  std::vector<int> sockets_held_;
  SessionRequest request_;
};

// The desktop starts before the programs started in it: a program started later from a terminal
// with another language does not speak for the session.
TEST_F(SessionSearchTest, EarliestProcessOfTheUserWithAUsableDisplaySpeaksForTheSession) {
  AddXSocket(5);
  AddXSocket(6);
  const long me = static_cast<long>(::geteuid());
  using std::string_literals::operator""s;
  AddProcess(100, me, 500, "DISPLAY=:7\0LANG=it_IT.UTF-8\0"s);       // no server on :7
  AddProcess(200, me, 600, "DISPLAY=:6\0LANG=fr_FR.UTF-8\0XDG_CURRENT_DESKTOP=XFCE\0"s);
  AddProcess(300, me + 1, 550, "DISPLAY=:5\0LANG=ja_JP.UTF-8\0"s);   // another user's
  AddProcess(400, me, 900, "DISPLAY=:5\0LANG=de_DE.UTF-8\0"s);       // a terminal's program
  AddProcess(500, me, 590, "TERM=xterm\0LANG=es_ES.UTF-8\0"s);       // no display at all

  SessionAnswer answer = FindUserSession(request_);
  ASSERT_TRUE(answer.found) << answer.description;
  EXPECT_EQ(answer.description, "process 200 of alice");
  EXPECT_TRUE(Has(answer.environment, "DISPLAY=:6"));
  EXPECT_TRUE(Has(answer.environment, "LANG=fr_FR.UTF-8"));
  EXPECT_TRUE(Has(answer.environment, "XDG_CURRENT_DESKTOP=XFCE"));
  EXPECT_TRUE(Has(answer.environment, "HOME=/home/alice"));
  EXPECT_TRUE(Has(answer.environment, "SHELL=/bin/bash"));
  EXPECT_FALSE(answer.service_manager);
  // The runtime folder is neither guessed nor made when the system has none for the user.
  EXPECT_FALSE(HasVariable(answer.environment, "XDG_RUNTIME_DIR"));

  // Its display gone, the next one with a server counts.
  ASSERT_EQ(::unlink((sockets_ + "/X6").c_str()), 0);
  answer = FindUserSession(request_);
  ASSERT_TRUE(answer.found) << answer.description;
  EXPECT_EQ(answer.description, "process 400 of alice");
  EXPECT_TRUE(Has(answer.environment, "LANG=de_DE.UTF-8"));
}

// A systemctl that ends with status 0 but answers as no manager does (a chroot's: one line on
// standard error and no variable) is no service manager: the search goes on as without one, so
// that nothing is handed to systemd-run, which would fail there.
TEST_F(SessionSearchTest, SystemctlThatAnswersWithoutVariablesIsNoServiceManager) {
  AddXSocket(5);
  using std::string_literals::operator""s;
  AddProcess(100, static_cast<long>(::geteuid()), 500, "DISPLAY=:5\0LANG=de_DE.UTF-8\0"s);
  // The user asks his own manager through his runtime folder.
  const std::string runtime = runtime_root_ + "/" + std::to_string(::geteuid());
  ASSERT_EQ(::mkdir(runtime.c_str(), 0700), 0);
  const SessionAnswer without = FindUserSession(request_);
  ASSERT_TRUE(without.found) << without.description;
  ASSERT_FALSE(without.service_manager);

  const std::string tools = dir_.path() + "/tools";
  test::MakeFolders(tools);
  request_.search_path = tools;
  struct Case {
    const char* name;
    const char* answer;  // the body of the stand-in, after it has logged its arguments
    bool manager;
  };
  const Case cases[] = {
      {"a chroot's: one line on standard error, status 0",
       "echo 'Running in chroot, ignoring command' >&2\n", false},
      {"the same line on standard output", "echo 'Running in chroot, ignoring command'\n", false},
      {"nothing at all, status 0", "", false},
      {"a manager's variables", "printf 'LANG=fr_FR.UTF-8\\nPATH=/usr/bin\\n'\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string log = tools + "/systemctl.log";
    ::unlink(log.c_str());
    test::WriteFile(tools + "/systemctl",
                    "#!/bin/sh\nprintf '%s\\n' \"$*\" >>'" + log + "'\n" + c.answer + "exit 0\n");
    ASSERT_EQ(::chmod((tools + "/systemctl").c_str(), 0755), 0);
    const SessionAnswer answer = FindUserSession(request_);
    EXPECT_EQ(test::ReadFile(log), "--user show-environment --no-pager\n") << "asked once";
    ASSERT_TRUE(answer.found) << answer.description;
    EXPECT_EQ(answer.service_manager, c.manager);
    EXPECT_EQ(answer.description, without.description);
    EXPECT_EQ(answer.environment, without.environment);
    const bool noted = std::any_of(answer.notes.begin(), answer.notes.end(), [](const auto& note) {
      return note.find("systemctl answered with no variables") != std::string::npos;
    });
    EXPECT_EQ(noted, !c.manager);
  }
}

// Where logind names the session's leader, the processes of its session (the desktop it
// started) speak for it before an earlier leftover of another session and before later ones.
TEST_F(SessionSearchTest, LogindSessionLeadersOwnProcessesComeFirst) {
  AddXSocket(5);
  const long me = static_cast<long>(::geteuid());
  const std::string tools = dir_.path() + "/tools";
  test::MakeFolders(tools);
  test::WriteFile(tools + "/loginctl",
                  "#!/bin/sh\n"
                  "case \"$1\" in\n"
                  "  list-sessions) echo '3 " + std::to_string(me) + " alice seat0 tty2' ;;\n"
                  "  show-session) printf 'User=" + std::to_string(me) +
                      "\\nType=x11\\nClass=user\\nState=active\\nActive=yes\\nRemote=no\\n"
                      "Display=:5\\nLeader=150\\n' ;;\n"
                  "  *) exit 1 ;;\n"
                  "esac\n");
  ASSERT_EQ(::chmod((tools + "/loginctl").c_str(), 0755), 0);
  request_.search_path = tools;
  using std::string_literals::operator""s;
  AddProcess(120, me, 100, "DISPLAY=:5\0LANG=it_IT.UTF-8\0"s, 120);  // earlier, another session
  AddProcess(150, me, 200, "TERM=linux\0LANG=C\0"s, 150);            // the leader, no display
  AddProcess(160, me, 300, "DISPLAY=:5\0LANG=de_DE.UTF-8\0"s, 150);  // the desktop it started
  AddProcess(170, me, 400, "DISPLAY=:5\0LANG=en_US.UTF-8\0"s, 170);  // a terminal's program

  const SessionAnswer answer = FindUserSession(request_);
  ASSERT_TRUE(answer.found) << answer.description;
  EXPECT_EQ(answer.description, "process 160 of alice");
  EXPECT_TRUE(Has(answer.environment, "LANG=de_DE.UTF-8"));
}

TEST_F(SessionSearchTest, SettingsAndTheSystemRuntimeFolderFillWhatTheSessionLacks) {
  using std::string_literals::operator""s;
  AddXSocket(5);
  AddProcess(100, static_cast<long>(::geteuid()), 500, "DISPLAY=:5\0"s);
  const std::string runtime = runtime_root_ + "/" + std::to_string(::geteuid());
  ASSERT_EQ(::mkdir(runtime.c_str(), 0700), 0);
  test::MakeFolders(runtime + "/gdm");
  test::WriteFile(runtime + "/gdm/Xauthority", "cookie");

  SessionAnswer answer = FindUserSession(request_);
  ASSERT_TRUE(answer.found) << answer.description;
  EXPECT_TRUE(Has(answer.environment, "XDG_RUNTIME_DIR=" + runtime));
  EXPECT_TRUE(Has(answer.environment, "XAUTHORITY=" + runtime + "/gdm/Xauthority"));
  EXPECT_TRUE(Has(answer.environment, "LANG=C.UTF-8"));
  EXPECT_FALSE(HasVariable(answer.environment, "DBUS_SESSION_BUS_ADDRESS"));  // no bus socket

  // A runtime folder others may enter is not the user's by the host's rule.
  ASSERT_EQ(::chmod(runtime.c_str(), 0755), 0);
  answer = FindUserSession(request_);
  ASSERT_TRUE(answer.found);
  EXPECT_FALSE(HasVariable(answer.environment, "XDG_RUNTIME_DIR"));
  EXPECT_FALSE(HasVariable(answer.environment, "XAUTHORITY"));

  // The settings win.
  request_.display = ":5";
  request_.xauthority = "none";
  request_.runtime_dir = "/srv/run";
  answer = FindUserSession(request_);
  ASSERT_TRUE(answer.found);
  EXPECT_TRUE(Has(answer.environment, "DISPLAY=:5"));
  EXPECT_TRUE(Has(answer.environment, "XDG_RUNTIME_DIR=/srv/run"));
  EXPECT_FALSE(HasVariable(answer.environment, "XAUTHORITY"));
}

TEST_F(SessionSearchTest, NoUsableSessionIsOneLineNamingTheUserAndThePlacesLookedAt) {
  using std::string_literals::operator""s;
  const long me = static_cast<long>(::geteuid());
  AddProcess(100, me, 500, "DISPLAY=:8\0"s);                    // no server on :8
  AddProcess(200, me, 600, "DISPLAY=localhost:10.0\0"s);        // forwarded from elsewhere
  AddProcess(300, me, 700, "WAYLAND_DISPLAY=/tmp/wayland-0\0XDG_RUNTIME_DIR=/run/user/1\0"s);
  AddProcess(400, me, 800, "WAYLAND_DISPLAY=wayland-0\0"s);     // no runtime folder for it
  const SessionAnswer answer = FindUserSession(request_);
  EXPECT_FALSE(answer.found);
  EXPECT_TRUE(answer.environment.empty());
  EXPECT_NE(answer.description.find("alice"), std::string::npos) << answer.description;
  EXPECT_NE(answer.description.find("logind"), std::string::npos) << answer.description;
  EXPECT_NE(answer.description.find("4 naming DISPLAY or WAYLAND_DISPLAY"), std::string::npos)
      << answer.description;
  EXPECT_EQ(answer.description.find('\n'), std::string::npos);

  // "none" needs no session; a named display needs only a server of the user's or root's.
  request_.display = "none";
  EXPECT_TRUE(FindUserSession(request_).found);
  request_.display = ":8";
  EXPECT_FALSE(FindUserSession(request_).found);
  AddXSocket(8);
  EXPECT_TRUE(FindUserSession(request_).found);
  request_.display = "remote.example:10";
  EXPECT_TRUE(FindUserSession(request_).found);
}

TEST_F(SessionSearchTest, XSocketsOfOthersAreNotTrusted) {
  if (::geteuid() != 0) GTEST_SKIP() << "gives sockets and folders to another user";
  constexpr uid_t kOther = 65534;
  AddXSocket(1);
  AddXSocket(2);
  ASSERT_EQ(::lchown((sockets_ + "/X2").c_str(), kOther, kOther), 0);
  test::WriteFile(sockets_ + "/X3", "");  // no socket at all
  AddXSocket(5, false);  // a server that holds no abstract name (Xvfb -nolisten local)
  const uid_t user = 1000;
  struct Case {
    const char* name;
    std::string folder;
    int number;
    XSocketTrust expected;
  };
  const std::string others_folder = dir_.path() + "/others";
  const std::string open_folder = dir_.path() + "/open";
  const std::string sticky_folder = dir_.path() + "/sticky";
  const std::string link = dir_.path() + "/link";
  for (const std::string& f : {others_folder, open_folder, sticky_folder}) {
    ASSERT_EQ(::mkdir(f.c_str(), 0755), 0);
  }
  ASSERT_EQ(::chown(others_folder.c_str(), kOther, kOther), 0);
  ASSERT_EQ(::chmod(open_folder.c_str(), 0777), 0);
  ASSERT_EQ(::chmod(sticky_folder.c_str(), 01777), 0);
  ASSERT_EQ(::symlink(sockets_.c_str(), link.c_str()), 0);
  const Case cases[] = {
      {"root's socket in root's folder", sockets_, 1, XSocketTrust::kTrusted},
      {"another user's socket", sockets_, 2, XSocketTrust::kSocketNotTrusted},
      {"a file in place of a socket", sockets_, 3, XSocketTrust::kSocketNotTrusted},
      {"no socket", sockets_, 4, XSocketTrust::kNoSocket},
      {"a server without its abstract name", sockets_, 5, XSocketTrust::kNoAbstractName},
      {"the folder is a link", link, 1, XSocketTrust::kNoFolder},
      {"another user's folder", others_folder, 1, XSocketTrust::kFolderNotTrusted},
      {"a folder anyone may change", open_folder, 1, XSocketTrust::kFolderNotTrusted},
      {"a shared sticky folder", sticky_folder, 1, XSocketTrust::kNoSocket},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CheckXDisplaySocket(c.folder, c.number, user), c.expected);
  }
  // The user's own socket is as good as root's.
  ASSERT_EQ(::lchown((sockets_ + "/X2").c_str(), user, user), 0);
  EXPECT_EQ(CheckXDisplaySocket(sockets_, 2, user), XSocketTrust::kTrusted);

  // And a process of the user naming another user's display is no session.
  using std::string_literals::operator""s;
  ASSERT_EQ(::lchown((sockets_ + "/X2").c_str(), kOther, kOther), 0);
  request_.uid = user;
  AddProcess(100, user, 500, "DISPLAY=:2\0LANG=de_DE.UTF-8\0"s);
  const SessionAnswer answer = FindUserSession(request_);
  EXPECT_FALSE(answer.found);
  EXPECT_NE(answer.description.find("belongs to another user"), std::string::npos)
      << answer.description;
  // The note names what was left out, never the value.
  EXPECT_NE(answer.description.find("left out DISPLAY of process 100"), std::string::npos)
      << answer.description;
  EXPECT_EQ(answer.description.find(":2"), std::string::npos) << answer.description;
}

// Whoever answers at a session's addresses must be the user (or root, for an X server): the
// display's abstract name, which the X library tries first, and its socket; the bus; the
// Wayland compositor. The runtime folder must be the user's private one.
TEST_F(SessionSearchTest, ServersOfAnotherUserBehindSessionValuesAreLeftOut) {
  if (::geteuid() != 0) GTEST_SKIP() << "listens as another user";
  constexpr uid_t kOther = 65534;
  using std::string_literals::operator""s;
  const uid_t me = ::geteuid();
  // :1 the file socket of root's, its abstract name taken by another user once the server went.
  AddXSocket(1, false);
  ::close(sockets_held_.back());
  sockets_held_.pop_back();
  Listen(sockets_ + "/X1", true, kOther);
  // :2 a socket file of root's, but the listener behind it another user.
  Listen(sockets_ + "/X2", false, kOther);
  // :3 root's abstract name and socket: the control.
  AddXSocket(3);
  struct DisplayCase {
    int number;
    XSocketTrust expected;
  };
  for (const DisplayCase& c : {DisplayCase{1, XSocketTrust::kServerNotTrusted},
                               DisplayCase{2, XSocketTrust::kServerNotTrusted},
                               DisplayCase{3, XSocketTrust::kTrusted}}) {
    SCOPED_TRACE(c.number);
    EXPECT_EQ(CheckXDisplaySocket(sockets_, c.number, me), c.expected);
  }
  AddProcess(100, me, 500, "DISPLAY=:1\0"s);
  SessionAnswer answer = FindUserSession(request_);
  EXPECT_FALSE(answer.found);
  EXPECT_NE(answer.description.find("the server that answers there is another user's"),
            std::string::npos)
      << answer.description;

  // The user's private runtime folder with a compositor of the user's, a bus of another user's.
  const std::string runtime = dir_.path() + "/run-me";
  ASSERT_EQ(::mkdir(runtime.c_str(), 0700), 0);
  Listen(runtime + "/wayland-0", false, me);
  Listen(runtime + "/wayland-9", false, kOther);
  Listen(runtime + "/bus", false, me);
  const std::string others_bus = dir_.path() + "/others-bus";
  const std::string shared = dir_.path() + "/shared";
  ASSERT_EQ(::mkdir(shared.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  Listen(shared + "/wayland-0", false, me);
  Listen(others_bus, true, kOther);
  struct Case {
    const char* name;
    std::string environ;
    bool found;
    std::vector<std::string> present;
    std::vector<std::string> absent;
    const char* note;
  };
  const Case cases[] = {
      {"the user's compositor and bus",
       "WAYLAND_DISPLAY=wayland-0\0XDG_RUNTIME_DIR="s + runtime +
           "\0DBUS_SESSION_BUS_ADDRESS=unix:path="s + runtime + "/bus,guid=0123\0"s,
       true,
       {"WAYLAND_DISPLAY=wayland-0", "DBUS_SESSION_BUS_ADDRESS=unix:path=" + runtime + "/bus,guid=0123"},
       {},
       nullptr},
      {"a bus of another user's abstract name",
       "WAYLAND_DISPLAY=wayland-0\0XDG_RUNTIME_DIR="s + runtime +
           "\0DBUS_SESSION_BUS_ADDRESS=unix:abstract="s + others_bus + "\0"s,
       true, {"WAYLAND_DISPLAY=wayland-0"}, {"DBUS_SESSION_BUS_ADDRESS"}, "another user's"},
      {"a bus that is no Unix socket",
       "WAYLAND_DISPLAY=wayland-0\0XDG_RUNTIME_DIR="s + runtime +
           "\0DBUS_SESSION_BUS_ADDRESS=tcp:host=localhost,port=1\0"s,
       true, {"WAYLAND_DISPLAY=wayland-0"}, {"DBUS_SESSION_BUS_ADDRESS"}, "unix:path="},
      {"another user's compositor",
       "WAYLAND_DISPLAY=wayland-9\0XDG_RUNTIME_DIR="s + runtime + "\0"s, false, {}, {},
       "compositor that answers at its socket is another user's"},
      {"a compositor that has gone",
       "WAYLAND_DISPLAY=wayland-5\0XDG_RUNTIME_DIR="s + runtime + "\0"s, false, {}, {},
       "no compositor answers"},
      {"a shared runtime folder", "WAYLAND_DISPLAY=wayland-0\0XDG_RUNTIME_DIR="s + shared + "\0"s,
       false, {}, {}, "no runtime folder to find it in"},  // though a compositor answers there
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::RemoveTree(proc_);
    test::MakeFolders(proc_);
    AddProcess(200, me, 600, c.environ);
    answer = FindUserSession(request_);
    ASSERT_EQ(answer.found, c.found) << answer.description;
    for (const std::string& entry : c.present) EXPECT_TRUE(Has(answer.environment, entry)) << entry;
    for (const std::string& name : c.absent) EXPECT_FALSE(HasVariable(answer.environment, name));
    if (c.note == nullptr) continue;
    std::string said = answer.description;
    for (const std::string& note : answer.notes) said += "\n" + note;
    EXPECT_NE(said.find(c.note), std::string::npos) << said;
  }
}

}  // namespace
}  // namespace psl
