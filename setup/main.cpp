// pushscan-setup: sets the scanner button up in one command, checks it, and undoes it. main only
// reads the options and wires the plan, the act and the check together.
//
//   pushscan-setup --program PROFILE|PATH [--via service|scanbd] [--dry-run]
//   pushscan-setup --undo [--dry-run]
//   pushscan-setup --check
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "platform/os.h"
#include "setup/check.h"
#include "setup/host.h"
#include "setup/setup.h"

namespace {

// Turns the command line into one of three runs: a check, a set-up or an undo. A check goes
// straight to RunCheck; the other two load the record, get a plan from PlanSetup or PlanUndo, and
// hand both to Act, which updates that same record as it works. The plan may own staging folders,
// so each way out after planning goes through DropStaging. The exit status is 0 for success, 1 for
// a failed run or check, and 2 for a wrong command line.
constexpr const char kUsage[] =
    "usage: pushscan-setup --program PROFILE|PATH [--via service|scanbd] [--dry-run]\n"
    "       pushscan-setup --undo [--dry-run]\n"
    "       pushscan-setup --check\n";

int Usage(const std::string& why) {
  std::fprintf(stderr, "pushscan-setup: %s\n%s", why.c_str(), kUsage);
  return 2;
}

void PrintLeftAlone(const psl::setup::Plan& plan) {
  for (const std::string& path : plan.left_alone) {
    std::printf("left alone: %s was changed by someone else since the set-up wrote it (the "
                "record keeps what stood there before)\n",
                path.c_str());
  }
}

}  // namespace

int main(int argc, char** argv) {
  psl::setup::Options options;
  bool dry_run = false, undo = false, check = false, have_program = false;
  std::string root;  // for tests: every path under this folder
  std::string systemctl = "/usr/bin/systemctl";
  // The package's prefix: this program lies in PREFIX/sbin.
  if (const std::optional<std::string> self = psl::os::ExecutablePath()) {
    // /usr/sbin/pushscan-setup loses its file name, then sbin, which leaves /usr. A --prefix
    // option replaces this later.
    options.prefix = std::filesystem::path(*self).parent_path().parent_path().string();
  }
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // An option that needs a value but comes last matches no branch below and ends as "unknown or
    // incomplete".
    const bool has_value = i + 1 < argc;
    if (arg == "--program" && has_value) {
      options.program = argv[++i];
      have_program = true;
    } else if (arg == "--via" && has_value) {
      const std::string via = argv[++i];
      if (via == "service") {
        options.via = psl::setup::Via::kService;
      } else if (via == "scanbd") {
        options.via = psl::setup::Via::kScanbd;
      } else {
        return Usage("--via takes service or scanbd");
      }
    } else if (arg == "--dry-run") {
      dry_run = true;
    } else if (arg == "--undo") {
      undo = true;
    } else if (arg == "--check") {
      check = true;
    } else if (arg == "--root" && has_value) {
      root = argv[++i];
    } else if (arg == "--prefix" && has_value) {
      options.prefix = argv[++i];
    } else if (arg == "--systemctl" && has_value) {
      systemctl = argv[++i];
    } else if (arg == "--help" || arg == "-h") {
      std::printf("%s", kUsage);
      return 0;
    } else {
      return Usage("unknown or incomplete option " + arg);
    }
  }
  // The flags add up as 0 or 1 each, so no mode gives 0 and --undo with --check gives 2, both
  // refused. Repeating one flag still counts once.
  if (static_cast<int>(undo) + static_cast<int>(check) + static_cast<int>(have_program) != 1) {
    return Usage("give one of --program, --undo and --check");
  }
  // A dry run needs root as well: planning a set-up may stop and restart a running daemon to list
  // the scanners.
  if (root.empty() && ::geteuid() != 0 && !check) {
    std::fprintf(stderr, "pushscan-setup: run it as root\n");
    return 1;
  }
  psl::setup::MachineHost host(systemctl, root);
  if (check) return psl::setup::RunCheck(host, options.prefix, stdout) ? 0 : 1;

  std::string why;
  psl::setup::Record record = psl::setup::LoadRecord(root, &why);
  // LoadRecord returns an empty record both for no file and for one that does not parse; only
  // `why` tells them apart. Going on after a parse failure would take files already changed for
  // originals.
  if (!why.empty()) {
    std::fprintf(stderr, "pushscan-setup: %s%s does not read: %s\n", root.c_str(),
                 psl::setup::kRecordPath, why.c_str());
    return 1;
  }
  // PlanSetup needs the record too: it builds the new texts from the originals kept there, not
  // from what an earlier run wrote.
  const psl::setup::Plan plan = undo ? psl::setup::PlanUndo(host, record)
                                     : psl::setup::PlanSetup(host, options, record);
  // Printed before the error test, so the scanners found still show when a later planning step
  // fails.
  for (const std::string& note : plan.notes) std::printf("%s\n", note.c_str());
  if (!plan.error.empty()) {
    psl::setup::DropStaging(plan);
    std::fprintf(stderr, "pushscan-setup: %s; nothing changed\n", plan.error.c_str());
    return 1;
  }
  PrintLeftAlone(plan);
  int status = 0;
  if (psl::setup::VisibleChanges(plan) == 0 && !dry_run) {
    // Book-keeping only: the record forgets units already as they were.
    psl::setup::Act(host, plan, &record, undo ? "" : options.Describe(), stdout);
  }
  if (psl::setup::VisibleChanges(plan) == 0) {
    std::printf(undo ? "nothing to undo: no change of the set-up is left\n"
                     : "nothing to change: the machine is set up as asked\n");
  } else if (dry_run) {
    for (const psl::setup::Change& change : plan.changes) {
      if (!change.quiet) std::printf("%s\n", change.line.c_str());
    }
    std::printf("(dry run: nothing changed)\n");
  } else {
    // An empty string means success. A set-up stops at its first failed change; an undo goes on
    // past a failed put-back and returns the failed ones joined.
    const std::string failed =
        psl::setup::Act(host, plan, &record, undo ? "" : options.Describe(), stdout);
    if (!failed.empty()) {
      std::fprintf(stderr, "pushscan-setup: %s\n", failed.c_str());
      status = 1;
    }
  }
  // Act takes its trees from the staging folders, so they may go only after it.
  psl::setup::DropStaging(plan);
  // This also runs when there was nothing to change, so a repeated set-up still reports a machine
  // that fails the check.
  if (!undo && !dry_run && status == 0) {
    std::printf("\n");
    if (!psl::setup::RunCheck(host, options.prefix, stdout)) status = 1;
  }
  return status;
}
