// Tells a scanner-button daemon's script, which runs as root without the desktop's variables,
// where a user's graphical session is and what environment a program of that user needs to
// appear in it. The script then only has to switch to the user.
//
//   pushscan-session --user NAME [--display auto|none|DISPLAY]
//                    [--xauthority auto|none|PATH] [--runtime-dir auto|none|PATH] [--pass NAME]...
//
// Answers on standard output, one item a line:
//   source TEXT           where the session was found
//   service-manager yes   the user's service manager answered (start programs inside it) or "no"
//   note TEXT             a value left out on the way
//   env NAME=VALUE        one variable of the program's environment, each printable
// or, when no session is found, one line on standard error naming the user and what was looked
// at, and exit status 1. loginctl and systemctl are looked for in $PATH.
//
//   pushscan-session --run-as NAME [--output PATH] -- [VAR=VALUE]... PROGRAM [ARG]...
//
// starts PROGRAM (an absolute path) as that user with exactly the VAR=VALUE environment, in a
// session of its own without a controlling terminal, with a new session keyring, standard input
// from /dev/null, descriptors 3 and up closed, default signals, in the user's home folder. With
// --output its standard output and error go to PATH, opened as the user (else /dev/null);
// without, they stay as given unless they are a terminal. Status 127 when it cannot be started.
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include "platform/posix_host.h"
#include "session/session_discovery.h"
#include "tools/run_as_user.h"

namespace {

constexpr const char kMe[] = "pushscan-session";

[[noreturn]] void Usage(const std::string& problem) {
  std::cerr << kMe << ": " << problem << "\n"
            << "usage: " << kMe
            << " --user NAME [--display auto|none|DISPLAY] [--xauthority auto|none|PATH]"
               " [--runtime-dir auto|none|PATH] [--pass NAME]...\n";
  std::exit(2);
}

[[noreturn]] void Fail(const std::string& line) {
  std::cerr << kMe << ": " << line << "\n";
  std::exit(1);
}

// "auto", "none", or an absolute path without "..", printable.
bool IsPathSetting(const std::string& value) {
  return value == "auto" || value == "none" || psl::IsAbsolutePathValue(value);
}

int RunAs(int argc, char** argv) {
  psl::RunAsUser run;
  run.note_prefix = std::string(kMe) + ": ";
  int i = 1;
  for (; i < argc; ++i) {
    const std::string option = argv[i];
    if (option == "--") {
      ++i;
      break;
    }
    if (i + 1 >= argc) Usage(option + " needs a value");
    const std::string value = argv[++i];
    if (option == "--run-as") {
      run.user = value;
    } else if (option == "--output") {
      if (!IsPathSetting(value) || value == "auto" || value == "none") {
        Usage("--output: an absolute path");
      }
      run.output = value;
    } else {
      Usage("unknown option " + option);
    }
  }
  if (!psl::IsLoginName(run.user)) Usage("--run-as needs a login name");
  for (; i < argc && std::strchr(argv[i], '=') != nullptr && argv[i][0] != '/'; ++i) {
    run.environment.emplace_back(argv[i]);
  }
  for (; i < argc; ++i) run.argv.emplace_back(argv[i]);
  if (run.argv.empty()) Usage("--run-as needs a program");
  std::string error;
  int status = -1;
  psl::ExecAsUser(run, &error, &status);
  if (status >= 0) return status;
  std::cerr << kMe << ": " << error << "\n";
  return 127;
}

}  // namespace

int main(int argc, char** argv) {
  psl::OpenMissingStandardDescriptors();
  // Whatever the daemon that started us left blocked or ignored: an ignored SIGCHLD, for one,
  // survives exec and would reap loginctl and systemctl before their status is read.
  psl::ResetSignalState();
  if (argc > 1 && std::string(argv[1]) == "--run-as") return RunAs(argc, argv);
  psl::SessionRequest request;
  for (int i = 1; i < argc; ++i) {
    const std::string option = argv[i];
    if (option == "--help") Usage("asks where a user's graphical session is");
    if (i + 1 >= argc) Usage(option + " needs a value");
    const std::string value = argv[++i];
    if (option == "--user") {
      request.user = value;
    } else if (option == "--display") {
      if (value != "auto" && value != "none" && !psl::ParseXDisplayName(value)) {
        Usage("--display: auto, none or a display such as :0");
      }
      request.display = value;
    } else if (option == "--xauthority") {
      if (!IsPathSetting(value)) Usage("--xauthority: auto, none or an absolute path");
      request.xauthority = value;
    } else if (option == "--pass") {
      if (!psl::IsExtraSessionVariableName(value)) Usage("--pass: a variable name (not PATH, HOME, LD_...)");
      request.more_variables.push_back(value);
    } else if (option == "--runtime-dir") {
      if (!IsPathSetting(value)) Usage("--runtime-dir: auto, none or an absolute path");
      request.runtime_dir = value;
    } else {
      Usage("unknown option " + option);
    }
  }
  // Anything but a login name is not echoed.
  if (!psl::IsLoginName(request.user)) {
    Usage("--user needs a login name");
  }
  const struct passwd* pw = ::getpwnam(request.user.c_str());
  if (pw == nullptr) Fail("no user " + request.user);
  if (pw->pw_uid == 0) Fail(request.user + ": a desktop user, not root, must be named");
  request.uid = pw->pw_uid;
  request.home = pw->pw_dir != nullptr ? pw->pw_dir : "";
  request.shell = pw->pw_shell != nullptr ? pw->pw_shell : "";
  if (!psl::IsPrintableSessionValue(request.home) || request.home.front() != '/') {
    Fail(request.user + ": the home folder in the user database is no plain absolute path");
  }
  if (!psl::IsPrintableSessionValue(request.shell) || request.shell.front() != '/') {
    request.shell = "/bin/sh";
  }
  if (const char* path = std::getenv("PATH")) request.search_path = path;

  const psl::SessionAnswer answer = psl::FindUserSession(request);
  if (!answer.found) Fail(answer.description);
  std::cout << "source " << answer.description << "\n"
            << "service-manager " << (answer.service_manager ? "yes" : "no") << "\n";
  for (const std::string& note : answer.notes) std::cout << "note " << note << "\n";
  for (const std::string& entry : answer.environment) std::cout << "env " << entry << "\n";
  std::cout.flush();
  return std::cout ? 0 : 1;
}
