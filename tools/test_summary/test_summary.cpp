// Reads ctest's JUnit file and GoogleTest's XML reports into the summary the test scripts print.
#include "tools/test_summary/test_summary.h"

#include <algorithm>
#include <cstdio>
#include <sstream>
#include <utility>

namespace psl::test_summary {
namespace {

// ctest writes "notrun" both for a test that skipped itself and for one it could not start (a
// missing executable, a failed fixture); only these two messages are skips, and it counts the
// rest as failures, so do we.
bool IsSkip(const std::string& message) {
  // Searching backwards from position 0 can match only at the very start, so this is a prefix test
  // and any exit code after the equals sign counts; the other message must match whole.
  return message == "SKIP_REGULAR_EXPRESSION_MATCHED" || message.rfind("SKIP_RETURN_CODE=", 0) == 0;
}

// An attribute or child that is absent reads as an empty string or 0 in pugixml, so a test without
// system-out or time still gives a case. One without a status falls through to the last branch and
// counts as failed.
TestCase ReadCase(const pugi::xml_node& node) {
  TestCase test;
  test.name = node.attribute("name").as_string();
  test.seconds = node.attribute("time").as_double();
  test.output = node.child("system-out").child_value();
  const std::string status = node.attribute("status").as_string();
  if (status == "run") {
    test.outcome = Outcome::kPassed;
  } else if (status == "disabled") {
    test.outcome = Outcome::kSkipped;
    test.note = "disabled";
  } else if (status == "notrun") {
    // The message is stored before it is judged because it is kept for both outcomes: Render
    // prints it in a failed test's heading, or as the reason of a skip that GoogleTest did not
    // explain.
    test.note = node.child("skipped").attribute("message").as_string();
    test.outcome = IsSkip(test.note) ? Outcome::kSkipped : Outcome::kFailed;
  } else {
    test.outcome = Outcome::kFailed;
    test.note = node.child("failure").attribute("message").as_string();
    // For a status other than "fail" the word itself replaces the failure message, so "odd" gives
    // the note "status odd".
    if (status != "fail") test.note = "status " + status;
  }
  return test;
}

std::string Duration(double seconds) {
  char text[32];
  if (seconds < 60) {
    std::snprintf(text, sizeof text, "%.1f s", seconds);
  } else {
    // Rounding to whole seconds comes before the split, so the seconds part stays below 60: 119.6
    // becomes 120 and prints as "2 min 00 s", not "1 min 60 s".
    const long whole = static_cast<long>(seconds + 0.5);
    std::snprintf(text, sizeof text, "%ld min %02ld s", whole / 60, whole % 60);
  }
  return text;
}

// Continuation lines of a reason line up under its first.
std::string Indented(const std::string& text, const std::string& indent) {
  std::string out;
  for (const char c : text) {
    out += c;
    if (c == '\n') out += indent;
  }
  return out;
}

}  // namespace

std::optional<Suite> ReadCtestJUnit(const pugi::xml_document& doc, std::string* why) {
  const pugi::xml_node root = doc.child("testsuite");
  // A testsuite element without tests passes this check and gives an empty suite, which main then
  // turns into exit code 1.
  if (!root) {
    *why = "no <testsuite> element at the top";
    return std::nullopt;
  }
  Suite suite;
  suite.seconds = root.attribute("time").as_double();
  for (const pugi::xml_node& node : root.children("testcase")) suite.cases.push_back(ReadCase(node));
  return suite;
}

// The keys are built as classname, dot, name, which is how ctest names the same tests, so Render
// can look them up directly. Reports share one map, and a later report replaces the message of a
// test already in it.
void ReadGTestSkips(const pugi::xml_document& doc, std::map<std::string, std::string>* reasons) {
  for (const pugi::xml_node& group : doc.child("testsuites").children("testsuite")) {
    for (const pugi::xml_node& test : group.children("testcase")) {
      const pugi::xml_node skipped = test.child("skipped");
      if (!skipped) continue;
      std::string message = skipped.attribute("message").as_string();
      // GoogleTest writes "FILE:LINE", a line break, then the message.
      if (const std::size_t end = message.find('\n'); end != std::string::npos) {
        // Just the first line goes: "/src/b_test.cpp:9", "two", "lines" leaves the last two with
        // the break between them. A message without a line break is kept whole.
        message.erase(0, end + 1);
      }
      (*reasons)[std::string(test.attribute("classname").as_string()) + "." +
                 test.attribute("name").as_string()] = message;
    }
  }
}

Counts Count(const Suite& suite) {
  Counts counts;
  for (const TestCase& test : suite.cases) {
    switch (test.outcome) {
      case Outcome::kPassed: ++counts.passed; break;
      case Outcome::kFailed: ++counts.failed; break;
      case Outcome::kSkipped: ++counts.skipped; break;
    }
  }
  return counts;
}

// One pass over the cases writes each failure at once and only collects the skips and failed
// names, which are written after it.
std::string Render(const Suite& suite, const std::map<std::string, std::string>& skip_reasons,
                   const std::string& log_path) {
  std::ostringstream out;
  out << "ctest ran " << suite.cases.size() << " tests in " << Duration(suite.seconds)
      << "; the whole log: " << log_path << '\n';

  std::vector<std::string> failed;
  std::map<std::string, std::vector<std::string>> skipped;  // reason -> tests
  for (const TestCase& test : suite.cases) {
    if (test.outcome == Outcome::kFailed) {
      failed.push_back(test.name);
      out << "\n---- FAILED " << test.name << " (" << Duration(test.seconds) << ")"
          << (test.note.empty() ? "" : ": " + test.note) << " ----\n"
          << (test.output.empty() ? "(it printed nothing)" : test.output)
          << (!test.output.empty() && test.output.back() == '\n' ? "" : "\n")
          << "---- end of " << test.name << " ----\n";
    } else if (test.outcome == Outcome::kSkipped) {
      const auto reason = skip_reasons.find(test.name);
      // GoogleTest's message wins; without one the reason is ctest's note behind "ctest: ", as in
      // "ctest: disabled".
      skipped[reason != skip_reasons.end() ? reason->second : "ctest: " + test.note].push_back(
          test.name);
    }
  }

  if (!skipped.empty()) {
    std::vector<std::pair<std::string, std::vector<std::string>>> groups(skipped.begin(),
                                                                         skipped.end());
    // The map hands over the groups sorted by reason, and a stable sort keeps that order between
    // groups of equal size, so the same run gives the same text.
    std::stable_sort(groups.begin(), groups.end(), [](const auto& a, const auto& b) {
      return a.second.size() > b.second.size();
    });
    out << "\nskipped, by reason (how many, the reason, the first of them):\n";
    for (const auto& [reason, tests] : groups) {
      char count[16];
      // Four digits and two spaces make six columns, the width of the indent passed to Indented
      // below; change both together.
      std::snprintf(count, sizeof count, "%4zu  ", tests.size());
      out << count << Indented(reason, "      ") << " (" << tests.front()
          << (tests.size() > 1 ? ", ..." : "") << ")\n";
    }
  }
  if (!failed.empty()) {
    out << "\nfailed:";
    for (const std::string& name : failed) out << ' ' << name;
    out << '\n';
  }
  const Counts counts = Count(suite);
  out << counts.passed << " passed, " << counts.failed << " failed, " << counts.skipped
      << " skipped\n";
  return out.str();
}

}  // namespace psl::test_summary
