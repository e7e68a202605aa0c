// pushscan-explain: says what the launcher would do if it started now, and why, by running the
// launcher's own sequence on a host that changes nothing.
#include <sys/stat.h>

#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>

#include "platform/calendar.h"
#include "platform/os.h"
#include "platform/posix_host.h"
#include "tools/explain.h"

namespace {

constexpr const char kUsage[] =
    "usage: pushscan-explain [--bundle PATH] [--last] [--json]\n"
    "       pushscan-explain --help | --version\n"
    "\n"
    "Says what the push-scan launcher would do if it started now, and why: the event files it\n"
    "would try, the device database, the instance folder and the running instances. It starts,\n"
    "activates and creates nothing.\n"
    "\n"
    "  --bundle PATH  the launcher bundle (Launcher.app) to explain; by default the one\n"
    "                 installed with this tool (../lib/pushscan/Launcher.app beside its folder),\n"
    "                 else the one of the build it came from\n"
    "  --last         explain the newest event file of the user (the last press), as the\n"
    "                 run it started saw it, even when it is past the launcher's look-back\n"
    "                 of five seconds; the instances are looked at as they are now\n"
    "  --json         one JSON document instead of plain words\n"
    "  --help         this text\n"
    "  --version      the version\n"
    "\n"
    "Exit status: 0 when it could tell, 2 on a usage error, when no bundle is found, or with\n"
    "--last when the user has no event file.\n";

// Ends the process with status 2, so code after a failed check may rely on that check, such as
// dereferencing an optional. The reason goes to standard error, which keeps it out of the text or
// JSON on standard output.
[[noreturn]] void Fail(const std::string& reason) {
  std::cerr << "pushscan-explain: " << reason << "\n";
  std::exit(2);
}

// stat follows links, so a link to a folder counts as one. A path that is missing or cannot be
// looked at gives false.
bool IsFolder(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The bundle installed with this tool, else the one of the build tree.
std::optional<std::string> DefaultBundle() {
  if (const std::optional<std::string> self = psl::os::ExecutablePath()) {
    // For /usr/bin/pushscan-explain, bin is /usr/bin and the folder tried is
    // /usr/bin/../lib/pushscan/Launcher.app.
    const std::string bin = self->substr(0, self->find_last_of('/'));
    const std::string installed = bin + "/../lib/pushscan/Launcher.app";
    if (IsFolder(installed)) return psl::os::ResolvedPath(installed);
  }
#ifdef PSL_BUNDLE_DIR
  // Looked at only when the build defines the macro; without it, the installed place is the sole
  // default.
  if (IsFolder(PSL_BUNDLE_DIR)) return psl::os::ResolvedPath(PSL_BUNDLE_DIR);
#endif
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<std::string> bundle;
  bool json = false;
  bool last = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Acts as soon as it is reached: an unknown argument before it still fails, and whatever
    // follows it is not looked at.
    if (arg == "--help") {
      std::cout << kUsage;
      return 0;
    }
    if (arg == "--version") {
      std::cout << "pushscan-explain " << PSL_VERSION << "\n";
      return 0;
    }
    if (arg == "--json") {
      json = true;
    } else if (arg == "--last") {
      last = true;
    } else if (arg == "--bundle") {
      if (i + 1 >= argc) Fail("--bundle needs a path (see --help)");
      bundle = argv[++i];
    } else if (arg.rfind("--bundle=", 0) == 0) {
      // The prefix is 9 characters long, so --bundle=/opt/L.app leaves /opt/L.app. An empty value
      // still counts as given and fails the folder check below instead of selecting the default.
      bundle = arg.substr(9);
    } else {
      Fail("unknown argument " + arg + " (see --help)");
    }
  }

  // A bundle named by the user is used or refused; it never falls back to the default one.
  if (bundle) {
    if (!IsFolder(*bundle)) Fail("no launcher bundle at " + *bundle);
    bundle = psl::os::ResolvedPath(*bundle);
    if (!bundle) Fail("the bundle's path cannot be resolved");
  } else {
    bundle = DefaultBundle();
    if (!bundle) Fail("no launcher bundle found; give one with --bundle PATH");
  }

  // The host the launcher itself would make, with the bundle's executable as its own.
  psl::PosixHostConfig config = psl::DefaultHostConfig();
  config.executable_path = *bundle + "/Contents/MacOS/Launcher";
  psl::PosixHost host(config);
  // Stays empty without --last; with it, the moment of the press takes the place of the present
  // one in Explain.
  std::optional<psl::DateTimeRec> at;
  std::string last_event;
  std::int64_t age = 0;
  if (last) {
    const std::optional<std::string> newest = psl::NewestEventFile(host);
    if (!newest) Fail("no event file of yours in " + host.EventFolder());
    psl::DateTimeRec stamp;
    // The press is dated by the file's name, not by its modification time, so the folder part is
    // cut off first.
    psl::EventFileStamp(newest->substr(newest->find_last_of('/') + 1), &stamp);
    psl::DateTimeRec now;
    host.GetTime(&now);
    std::int64_t now_seconds = 0, stamp_seconds = 0;
    // Both times become seconds before subtracting, so the age comes out right across a minute or
    // midnight: from 23:59:58 to 00:00:03 is 5.
    psl::DateToSeconds(now, &now_seconds);
    psl::DateToSeconds(stamp, &stamp_seconds);
    age = now_seconds - stamp_seconds;
    at = stamp;
    last_event = *newest;
  }
  psl::Explanation explanation =
      psl::Explain(host, config, psl::SessionFactsFromEnvironment(), at);
  // Explain is not given these three values, so they must be set before either renderer runs.
  explanation.bundle = *bundle;
  explanation.last_event = last_event;
  explanation.last_event_age_seconds = age;
  std::cout << (json ? psl::RenderJSON(explanation) : psl::RenderText(explanation));
  std::cout.flush();
  // The flush above comes first because a write error, such as a full disk, may show only once
  // buffered output is written out.
  return std::cout ? 0 : 1;
}
