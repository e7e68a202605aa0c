// The summary of a test run: which tests passed, failed or were skipped, read from ctest's JUnit
// file, with the skip messages that GoogleTest's own XML reports hand across.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <pugixml.hpp>

namespace psl::test_summary {

enum class Outcome { kPassed, kFailed, kSkipped };

struct TestCase {
  std::string name;  // as ctest names it: "Suite.Name", "Prefix/Suite.Name/0"
  Outcome outcome = Outcome::kPassed;
  double seconds = 0;
  std::string output;  // what the test printed, as far as ctest kept it
  // Failed: why ctest did not run it, when it did not ("Unable to find executable"). Skipped:
  // ctest's own word ("SKIP_RETURN_CODE=77", "disabled"), for a test without a GoogleTest skip.
  std::string note;
};

struct Suite {
  std::vector<TestCase> cases;
  double seconds = 0;  // the whole run
};

// The tests of ctest's JUnit file (ctest --output-junit). None, with `why`, when it is not one.
std::optional<Suite> ReadCtestJUnit(const pugi::xml_document& doc, std::string* why);

// Adds the skip messages of one GoogleTest XML report to `reasons`, by the test's full name; the
// message without the source location GoogleTest puts on its first line.
void ReadGTestSkips(const pugi::xml_document& doc, std::map<std::string, std::string>* reasons);

struct Counts {
  int passed = 0, failed = 0, skipped = 0;
};
Counts Count(const Suite& suite);

// The summary as the test scripts print it: what ran and where the whole log is, the full output
// of every failed test, the skips grouped by reason (each reason once, with how many), and last
// the line "N passed, N failed, N skipped".
std::string Render(const Suite& suite, const std::map<std::string, std::string>& skip_reasons,
                   const std::string& log_path);

}  // namespace psl::test_summary
