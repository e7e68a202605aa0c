// pushscan-setup's plan and its act. A plan is plain data: the changes that would bring the
// machine to what the options ask, each with its one line; the act carries them out and keeps
// the record; --dry-run prints the same plan and acts on nothing.
#pragma once

#include <string>
#include <vector>

#include "setup/host.h"
#include "setup/record.h"

namespace psl::setup {

enum class Via { kService, kScanbd };

struct Options {
  std::string program;  // a profile of pushscan-wrap (xsane, simple-scan, ...) or a program's path
  Via via = Via::kService;
  // Where the installed package lies (its prefix): the bundle, pushscan-wrap, the template.
  std::string prefix = "/usr";
  std::string Describe() const;
};

// One change, as plain data.
struct Change {
  enum class Kind {
    kPath,     // put `want` at `path` (a file, a link, or absent: back to what stood there)
    kTree,     // put a copy of the folder `staging` at `path`
    kUnit,     // bring `unit` to `enable` / `start`
    kRestart,  // restart `unit` (its configuration changed)
    kFolder,   // remove the folder `path` the set-up made, when it is empty
  };
  Kind kind = Kind::kPath;
  std::string line;  // what is printed for it
  std::string path;
  PathState want;
  std::string staging;
  std::string unit;
  bool enable = false;
  bool start = false;
  // kPath back to `before` of an entry: the entry leaves the record once done.
  bool restores = false;
  // Only the record changes (a unit already as it was): nothing is done or printed.
  bool quiet = false;
};

struct Plan {
  std::vector<Change> changes;
  std::vector<std::string> notes;  // what was found, printed before the changes
  std::vector<std::string> left_alone;  // recorded paths changed by someone else since
  std::string error;  // "" unless the plan could not be made; then nothing is to be done
  std::vector<std::string> staging;  // folders to remove once acted (or not)
  std::vector<SaneScanner> scanners;
};

// The record on the machine (an empty one when there is none); *why for a record that does
// not read.
Record LoadRecord(const std::string& root, std::string* why);

// The plan for `options` on the machine as it is now and as the record says it was.
Plan PlanSetup(SetupHost& host, const Options& options, const Record& record);
// The plan that puts back every recorded path not changed since and every recorded unit.
Plan PlanUndo(SetupHost& host, const Record& record);

// Carries out `plan`, keeping `record` (written to the machine after each change) up to date;
// prints each change as it is made to `out` (one line each). "" when all went, else the first
// failure (the changes before it stay, and are recorded).
std::string Act(SetupHost& host, const Plan& plan, Record* record, const std::string& options,
                std::FILE* out);

// The changes that print a line (all but the record's own book-keeping).
std::size_t VisibleChanges(const Plan& plan);

// Removes the plan's staging folders.
void DropStaging(const Plan& plan);

}  // namespace psl::setup
