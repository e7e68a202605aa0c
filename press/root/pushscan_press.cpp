// pushscan-press: the root path. scanbd, kept at `user = root` on purpose, runs this as its
// action script= when a scanner button fires; it turns the press into a push-scan event file and
// starts the launcher in the graphical session of the configured user, or fails loudly when that
// user has none.
//
//   pushscan-press [CONF]          a press: SCANBD_DEVICE and SCANBD_ACTION from scanbd
//   pushscan-press --check [CONF]  the set-up's wiring check (pushscan-setup --check), for CONF
//
// The settings are press.conf(5) (CONF, else $PUSHSCAN_PRESS_CONF, else /etc/pushscan/press.conf,
// or the old /etc/pushscan/scanbd.conf while that is missing), mapped with the press library
// that the listener in the user's session uses too. Everything that runs as the user runs in a
// child started by the one child start of platform/ (default signals, nothing inherited but its
// standard descriptors, a session of its own), which becomes the user before it does anything
// else; the session's values reach it as its environment, never on a command line. Root writes
// the event file itself and hands it to the user. What reaches scanbd's log is printable UTF-8.
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/bounded_child.h"
#include "platform/io.h"
#include "platform/os.h"
#include "platform/posix_host.h"
#include "press/press.h"
#include "press/root/root_path.h"
#include "press/settings.h"
#include "press/verdict.h"
#include "session/session_discovery.h"
#include "tools/run_as_user.h"
#if defined(PSL_PRESS_CHECK)
#include "setup/check.h"
#include "setup/host.h"
#endif

namespace {

using psl::press::LogText;

constexpr const char kMe[] = "pushscan-press";
// How long the launcher, and what starts it, may take: it waits up to 10 s for a new program to
// report, so a little more.
constexpr std::int64_t kLauncherBoundNs = 15'000'000'000;
constexpr std::int64_t kPlanBoundNs = 10'000'000'000;

// One line into scanbd's log.
void Say(const std::string& text) { std::cerr << kMe << ": " << LogText(text) << "\n"; }

[[noreturn]] void Fail(const std::string& text) {
  Say(text);
  std::exit(1);
}

std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

// The child's end in words, or "" when it exited with status 0.
std::string Ended(const psl::BoundedChildRun& run) {
  switch (run.end) {
    case psl::BoundedChildRun::End::kExited:
      return run.status == 0 ? "" : "ended with status " + std::to_string(run.status);
    case psl::BoundedChildRun::End::kDeadline: return "did not end in time and was ended";
    case psl::BoundedChildRun::End::kSignaled: return "was ended by a signal";
    case psl::BoundedChildRun::End::kNotStarted: return "could not be started";
  }
  return "";
}

// What a child wrote, into scanbd's log: line by line, printable, at most 20 lines.
void Relay(const std::string& output) {
  std::istringstream in(output);
  int count = 0;
  for (std::string line; std::getline(in, line) && count < 20; ++count) {
    std::cerr << LogText(line) << "\n";
  }
}

// A child of the user's: its session's environment as its whole environment, in its home folder.
struct UsersChild {
  std::string user;
  std::string home;
  std::vector<std::string> environment;
};

// Becomes the user in the child, with the child's environment, and runs `work` there.
int AsUser(const UsersChild& who, const std::function<int()>& work) {
  std::string error;
  if (!psl::SwitchToUser(who.user, &error)) {
    std::cerr << kMe << ": " << LogText(error) << "\n";
    return 126;
  }
  ::clearenv();
  for (const std::string& entry : who.environment) {
    const std::size_t equals = entry.find('=');
    ::setenv(entry.substr(0, equals).c_str(), entry.substr(equals + 1).c_str(), 1);
  }
  if (who.home.empty() || ::chdir(who.home.c_str()) != 0) {
    if (::chdir("/") != 0) return 126;
  }
  return work();
}

// The verdict of the launcher's plan for this press, made as the user in the session's
// environment: the launcher's own plan on a host that changes nothing, handed back through the
// child's output as a value ("1" or "0" for whether it reaches the program, then the sentence).
std::optional<psl::press::PlanVerdict> PlanAsUser(const UsersChild& who,
                                                  const std::string& launcher) {
  psl::ChildSetup setup;
  setup.grouping = psl::ChildSetup::Grouping::kOwnSession;
  setup.output = psl::ChildSetup::Output::kStandardOutput;
  setup.input_from_null = true;
  setup.errors_to_null = true;
  setup.dies_with_parent = true;
  const psl::BoundedChildRun run = psl::RunChild(
      setup,
      [&](int output_fd) {
        return AsUser(who, [&] {
          const std::optional<psl::press::PlanVerdict> verdict = psl::press::PlanNow(launcher);
          if (!verdict) return 2;
          return psl::WriteAll(output_fd, (verdict->reaches ? "1" : "0") + verdict->text) ? 0 : 1;
        });
      },
      psl::SteadyNanoseconds() + kPlanBoundNs);
  if (!Ended(run).empty() || run.output.empty()) return std::nullopt;
  psl::press::PlanVerdict verdict;
  verdict.reaches = run.output[0] == '1';
  verdict.text = run.output.substr(1);
  return verdict;
}

// The launcher as a service of the user's own manager: the program it starts belongs to the
// user's services, not to scanbd's, and outlives a restart of scanbd; its output goes to the
// user's journal. "forking": the launcher ends once the program is up, and the service lives as
// long as what it started. The session's values travel in systemd-run's environment and are
// named by --setenv=NAME alone; only the launcher's path is on the command line, each "$" doubled
// since the manager expands "$NAME" there.
bool StartThroughManager(const std::string& systemd_run, const UsersChild& who, bool as_root,
                         const std::string& launcher, const std::string& search_path) {
  std::vector<std::string> argv = {systemd_run, "--user"};
  if (as_root) argv.push_back("--machine=" + who.user + "@");
  for (const char* option : {"--collect", "--quiet", "--property=Type=forking",
                             "--description=Push-scan launcher for a scanner button"}) {
    argv.emplace_back(option);
  }
  std::vector<std::string> env = {"PATH=" + search_path};
  for (const std::string& entry : who.environment) {
    argv.push_back("--setenv=" + entry.substr(0, entry.find('=')));
    env.push_back(entry);
  }
  std::string command;
  for (const char c : launcher) command += c == '$' ? std::string("$$") : std::string(1, c);
  argv.insert(argv.end(), {"--", command});
  psl::ChildSetup setup;
  setup.grouping = psl::ChildSetup::Grouping::kOwnGroup;
  setup.output = psl::ChildSetup::Output::kStandardOutput;
  setup.input_from_null = true;
  // What systemd-run says, on its standard error, is relayed with the rest of its output.
  const psl::BoundedChildRun run = psl::RunChild(
      setup,
      [&](int) {
        ::dup2(1, 2);
        std::vector<char*> args, envp;
        for (std::string& a : argv) args.push_back(&a[0]);
        args.push_back(nullptr);
        for (std::string& e : env) envp.push_back(&e[0]);
        envp.push_back(nullptr);
        ::execve(args[0], args.data(), envp.data());
        return 127;
      },
      psl::SteadyNanoseconds() + kLauncherBoundNs);
  Relay(run.output);
  return Ended(run).empty();
}

// The launcher as the user, in a session of its own apart from scanbd's; its output in the
// user's own file (launcher_log=, opened as the user) or /dev/null, never a pipe of ours: the
// program it starts lives on after this one has ended.
bool StartAsUser(const UsersChild& who, const std::string& launcher, const std::string& log) {
  psl::ChildSetup setup;
  setup.grouping = psl::ChildSetup::Grouping::kOwnSession;
  setup.input_from_null = true;
  const psl::BoundedChildRun run = psl::RunChild(
      setup,
      [&](int) {
        psl::RunAsUser run_as;
        run_as.user = who.user;
        run_as.output = log == "none" ? "/dev/null" : log;
        run_as.environment = who.environment;
        run_as.argv = {launcher};
        run_as.note_prefix = std::string(kMe) + ": ";
        std::string error;
        int status = -1;
        psl::ExecAsUser(run_as, &error, &status);
        if (status >= 0) return status;
        std::cerr << kMe << ": " << LogText(error) << "\n";
        return 127;
      },
      psl::SteadyNanoseconds() + kLauncherBoundNs);
  return Ended(run).empty();
}

// The wiring check: the set-up's table, for the settings given. Built with the set-up; without
// it (no libsane to list the scanners) there is no table to print.
int Check(const std::string& conf) {
#if defined(PSL_PRESS_CHECK)
  std::string prefix = "/usr";
  // The package's prefix: this program lies in PREFIX/lib/pushscan.
  if (const std::optional<std::string> self = psl::os::ExecutablePath()) {
    prefix = std::filesystem::path(*self).parent_path().parent_path().parent_path().string();
  }
  psl::setup::MachineHost host;
  return psl::setup::RunCheck(host, prefix, stdout, conf) ? 0 : 1;
#else
  (void)conf;
  Say("built without pushscan-setup (libsane, libsystemd), whose check this is");
  return 2;
#endif
}

// The settings a press needs, from the file read, or the line that says why not.
const psl::press::Settings& RootSettings(const psl::press::SettingsRead& read) {
  if (!read.settings) Fail(read.error.Describe());
  const psl::press::Settings& settings = *read.settings;
  if (settings.user.empty()) Fail(read.path + ": no user= line");
  if (const std::optional<psl::press::SettingsError> why =
          psl::press::CheckRootPaths(settings, read.path)) {
    Fail(why->Describe());
  }
  return settings;
}

// scanbd's press, mapped; nothing when no line takes it.
psl::press::Press MappedPress(const psl::press::Settings& settings) {
  const std::string device = Env("SCANBD_DEVICE");
  const std::string action = Env("SCANBD_ACTION");
  psl::press::PressMatch match = psl::press::MatchPressOrMiss(settings, device, action);
  if (!match.press) {
    const char* variable = match.miss == psl::press::PressMiss::kDeviceText   ? "SCANBD_DEVICE: "
                           : match.miss == psl::press::PressMiss::kActionText ? "SCANBD_ACTION: "
                                                                              : "";
    Fail(variable + psl::press::DescribeMiss(match.miss, device, action));
  }
  return std::move(*match.press);
}

// The user's session as found, and what a child of the user's gets.
struct FoundSession {
  uid_t uid = 0;
  gid_t gid = 0;
  psl::SessionRequest request;
  psl::SessionAnswer answer;
  UsersChild who;
};

FoundSession FindSession(const psl::press::Settings& settings) {
  const struct passwd* pw = ::getpwnam(settings.user.c_str());
  if (pw == nullptr) Fail("no user " + settings.user);
  if (pw->pw_uid == 0) Fail(settings.user + ": a desktop user, not root, must be configured");
  FoundSession found;
  found.uid = pw->pw_uid;
  found.gid = pw->pw_gid;
  const uid_t me = ::geteuid();
  if (me != 0 && me != found.uid) {
    const struct passwd* mine = ::getpwuid(me);
    Fail("running as " + std::string(mine != nullptr ? mine->pw_name : std::to_string(me)) +
         ", which can act neither as root nor as " + settings.user +
         " (set user = root in scanbd.conf)");
  }
  std::string why;
  std::optional<psl::SessionRequest> request = psl::press::SessionRequestFor(settings, &why);
  if (!request) Fail(why);
  found.request = std::move(*request);
  // A local X display reaches the environment only when the X library can reach nothing but its
  // checked server there: the session search's rule, for a display found or named.
  found.answer = psl::FindUserSession(found.request);
  if (!found.answer.found) Fail(found.answer.description);
  for (const std::string& note : found.answer.notes) Say(settings.user + ": " + note);
  if (found.answer.environment.empty()) Fail("no environment for " + settings.user);
  found.who = {settings.user, found.request.home, found.answer.environment};
  return found;
}

// The launcher, as the user: in the user's service manager where one answers, else directly.
void Launch(const psl::press::Settings& settings, const FoundSession& session) {
  if (session.answer.service_manager) {
    const std::optional<std::string> systemd_run =
        psl::FindInSearchPath(session.request.search_path, "systemd-run");
    if (!systemd_run || !StartThroughManager(*systemd_run, session.who, ::geteuid() == 0,
                                             settings.launcher, session.request.search_path)) {
      Fail("the launcher could not be started in the service manager of " + settings.user);
    }
  } else if (!StartAsUser(session.who, settings.launcher, settings.launcher_log)) {
    Fail("the launcher could not run as " + settings.user);
  }
}

// The press's last line, with the plan's verdict; status 1 when the press reaches no program
// with the pressed scanner.
int Report(const std::string& line, const std::optional<psl::press::PlanVerdict>& plan,
           const std::string& user) {
  if (!plan) {
    Say(line + "; what the launcher would do could not be told");
    return 0;
  }
  if (!plan->reaches) {
    // The launcher ran, but not with the pressed scanner: say so, and what it did.
    Say(line + "; but the press reaches no scanning program with the pressed scanner: " +
        plan->text + " (run pushscan-explain as " + user + " for the details)");
    return 1;
  }
  Say(line + "; " + plan->text);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  psl::OpenMissingStandardDescriptors();
  // What scanbd (or whoever started us) left open, blocked or ignored reaches nothing we start:
  // the child start resets it too, but a descriptor only root could open is closed at once.
  psl::os::CloseDescriptorsFrom(3);
  psl::ResetSignalState();
  ::umask(022);

  int i = 1;
  if (i < argc && (std::string(argv[i]) == "--help" || std::string(argv[i]) == "-h")) {
    std::cout << "usage: pushscan-press [CONF]          a press (SCANBD_DEVICE, SCANBD_ACTION)\n"
                 "       pushscan-press --check [CONF]  whether the wiring works, point by point\n"
                 "CONF: press.conf(5); by default /etc/pushscan/press.conf, or the old\n"
                 "/etc/pushscan/scanbd.conf while that is missing.\n";
    return 0;
  }
  const bool check = i < argc && std::string(argv[i]) == "--check";
  if (check) ++i;
  if (i < argc && argv[i][0] == '-') Fail(std::string("unknown option ") + argv[i] + " (see --help)");
  std::string conf = i < argc ? argv[i] : Env("PUSHSCAN_PRESS_CONF");
  if (conf.empty()) conf = Env("PUSHSCAN_SCANBD_CONF");
  if (conf.empty()) conf = psl::press::SettingsPathToRead();
  if (check) return Check(conf);
  const psl::press::SettingsRead read = psl::press::ReadSettings(conf, ::geteuid());

  const psl::press::Settings& settings = RootSettings(read);
  const psl::press::Press press = MappedPress(settings);
  const FoundSession session = FindSession(settings);

  // The event file, by root for the user.
  psl::PosixHostConfig config;
  config.event_folder = psl::gTempPath;
  psl::PosixHost host(config);
  const psl::EventFileWrite write =
      psl::press::WriteEventFile(host, press, {session.uid, session.gid});
  for (const std::string& skipped : write.skipped) Say("skipped " + skipped);
  if (!write.path) Fail("no event file for " + settings.user + ": " + write.error);

  // The plan before the launcher acts on it, then the launcher.
  const std::optional<psl::press::PlanVerdict> plan = PlanAsUser(session.who, settings.launcher);
  Launch(settings, session);
  return Report(psl::press::DescribePress(press) + " for " + settings.user + " in " +
                    session.answer.description + ": " + *write.path,
                plan, settings.user);
}
