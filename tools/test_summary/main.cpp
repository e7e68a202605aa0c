// psl-test-summary JUNIT GTEST_DIR LOG: prints the summary of a test run (see test_summary.h).
// Exits 0 when tests ran and none failed, 1 when one failed or none ran, 2 when JUNIT is unreadable.
#include <filesystem>
#include <iostream>
#include <map>
#include <string>
#include <system_error>

#include "tools/test_summary/test_summary.h"

namespace ts = psl::test_summary;

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: psl-test-summary JUNIT GTEST_DIR LOG\n";
    return 2;
  }
  pugi::xml_document junit;
  const pugi::xml_parse_result parsed = junit.load_file(argv[1]);
  std::string why = parsed.description();
  const std::optional<ts::Suite> suite = parsed ? ts::ReadCtestJUnit(junit, &why) : std::nullopt;
  if (!suite) {
    std::cerr << "psl-test-summary: " << argv[1] << ": " << why << '\n';
    return 2;
  }

  // One report a test program's run; one cut short by a crash does not parse and gives nothing.
  std::map<std::string, std::string> skip_reasons;
  std::error_code error;
  for (std::filesystem::directory_iterator it(argv[2], error), end; !error && it != end;
       it.increment(error)) {
    if (it->path().extension() != ".xml") continue;
    pugi::xml_document report;
    if (report.load_file(it->path().c_str())) ts::ReadGTestSkips(report, &skip_reasons);
  }

  std::cout << ts::Render(*suite, skip_reasons, argv[3]);
  const ts::Counts counts = ts::Count(*suite);
  return counts.failed == 0 && !suite->cases.empty() ? 0 : 1;
}
