// The test summary against the files ctest and GoogleTest write, in the forms ctest 3.25 and
// GoogleTest 1.12 give each outcome.
#include "tools/test_summary/test_summary.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace psl::test_summary {
namespace {

// EXPECT is used because ASSERT returns without a value and does not compile in a function that
// returns one. Text that does not parse marks the test as failed, and the caller still gets a
// document.
pugi::xml_document Parse(const std::string& text) {
  pugi::xml_document doc;
  EXPECT_TRUE(doc.load_string(text.c_str())) << text;
  return doc;
}

Suite ReadOne(const std::string& testcase) {
  const pugi::xml_document doc =
      Parse("<testsuite tests=\"1\" time=\"3\">" + testcase + "</testsuite>");
  std::string why;
  const std::optional<Suite> suite = ReadCtestJUnit(doc, &why);
  EXPECT_TRUE(suite) << why;
  // When reading failed, an empty suite comes back instead of an access to an empty optional; the
  // caller's check of the size then stops the test.
  return suite.value_or(Suite{});
}

TEST(TestSummary, EachCtestStatusCountsAsCtestCountsIt) {
  struct Case {
    const char* name;
    std::string testcase;
    Outcome outcome;
    std::string note;
  };
  // The rows take each branch of ReadCase, with "notrun" three times because its message decides
  // between skipped and failed.
  const std::vector<Case> cases = {
      {"ran", R"(<testcase name="A.B" time="0.5" status="run"><system-out>ok</system-out></testcase>)",
       Outcome::kPassed, ""},
      {"failed", R"(<testcase name="A.B" status="fail"><failure message=""/></testcase>)",
       Outcome::kFailed, ""},
      {"gtest skip", R"(<testcase name="A.B" status="notrun"><skipped message="SKIP_REGULAR_EXPRESSION_MATCHED"/></testcase>)",
       Outcome::kSkipped, "SKIP_REGULAR_EXPRESSION_MATCHED"},
      {"skip code", R"(<testcase name="A.B" status="notrun"><skipped message="SKIP_RETURN_CODE=77"/></testcase>)",
       Outcome::kSkipped, "SKIP_RETURN_CODE=77"},
      // ctest writes "notrun" for a test it could not start too, and counts it as failed.
      {"could not start", R"(<testcase name="A.B" status="notrun"><skipped message="Unable to find executable"/></testcase>)",
       Outcome::kFailed, "Unable to find executable"},
      {"disabled", R"(<testcase name="A.B" status="disabled"></testcase>)", Outcome::kSkipped,
       "disabled"},
      {"unknown status", R"(<testcase name="A.B" status="odd"></testcase>)", Outcome::kFailed,
       "status odd"},
  };
  for (const Case& c : cases) {
    // Each row names its test "A.B", so without this trace a failed check would not tell which row
    // it came from.
    SCOPED_TRACE(c.name);
    const Suite suite = ReadOne(c.testcase);
    // This has to be an ASSERT, since the lines below index the first case. It leaves the whole
    // test, so the rows after a bad one are not tried.
    ASSERT_EQ(suite.cases.size(), 1u);
    EXPECT_EQ(suite.cases[0].name, "A.B");
    EXPECT_EQ(suite.cases[0].outcome, c.outcome);
    EXPECT_EQ(suite.cases[0].note, c.note);
  }
}

TEST(TestSummary, NotAJUnitFileSaysSo) {
  // The root here is GoogleTest's "testsuites", one letter longer than ctest's; element names are
  // compared whole, so it must be refused.
  const pugi::xml_document doc = Parse("<testsuites/>");
  std::string why;
  EXPECT_FALSE(ReadCtestJUnit(doc, &why));
  EXPECT_NE(why.find("testsuite"), std::string::npos) << why;
}

// The line breaks in the messages are written as character references because an XML parser turns
// a raw one inside an attribute into a space, and ReadGTestSkips would find nothing to cut at. The
// CDATA text is there to show that only the attribute is read.
TEST(TestSummary, SkipReasonsComeFromGTestWithoutTheLocation) {
  // GoogleTest's report of a run of two tests, one a parameterised instance.
  const pugi::xml_document report = Parse(R"(<testsuites>
    <testsuite name="A">
      <testcase name="Skip" classname="A" result="skipped">
        <skipped message="/src/a_test.cpp:3&#x0A;no sway here &amp; that"><![CDATA[...]]></skipped>
      </testcase>
      <testcase name="Ran" classname="A" result="completed"/>
    </testsuite>
    <testsuite name="P/Routes">
      <testcase name="Each/0" classname="P/Routes" result="skipped">
        <skipped message="/src/b_test.cpp:9&#x0A;two&#x0A;lines"/>
      </testcase>
    </testsuite>
  </testsuites>)");
  std::map<std::string, std::string> reasons;
  ReadGTestSkips(report, &reasons);
  const std::map<std::string, std::string> expected = {{"A.Skip", "no sway here & that"},
                                                       {"P/Routes.Each/0", "two\nlines"}};
  // Comparing the whole map also proves that "A.Ran", which has no skipped element, adds no entry.
  EXPECT_EQ(reasons, expected);
}

TEST(TestSummary, RenderGroupsSkipsAndPrintsFailuresInFull) {
  // The output of "A.Fail" ends without a line break, so Render has to add one before its end
  // marker. Its failure message is empty, so the heading shows no colon and note.
  const pugi::xml_document doc = Parse(R"(<testsuite time="125">
    <testcase name="A.Pass" status="run"><system-out>quiet</system-out></testcase>
    <testcase name="A.Skip1" status="notrun"><skipped message="SKIP_REGULAR_EXPRESSION_MATCHED"/></testcase>
    <testcase name="A.Skip2" status="notrun"><skipped message="SKIP_REGULAR_EXPRESSION_MATCHED"/></testcase>
    <testcase name="A.Skip3" status="notrun"><skipped message="SKIP_REGULAR_EXPRESSION_MATCHED"/></testcase>
    <testcase name="Plain.Code" status="notrun"><skipped message="SKIP_RETURN_CODE=77"/></testcase>
    <testcase name="A.Fail" time="0.25" status="fail"><failure message=""/><system-out>line 1
line 2</system-out></testcase>
  </testsuite>)");
  std::string why;
  const std::optional<Suite> suite = ReadCtestJUnit(doc, &why);
  ASSERT_TRUE(suite) << why;
  // "Plain.Code" is left out on purpose: its reason must fall back to ctest's own message.
  const std::map<std::string, std::string> reasons = {
      {"A.Skip1", "no sway"}, {"A.Skip2", "no sway"}, {"A.Skip3", "no kwin"}};
  const std::string text = Render(*suite, reasons, "build/test.log");
  // The 125 seconds give 2 min 05 s, and 0.25 prints as 0.2 because it is an exact tie that rounds
  // to the even digit. The two groups of one test follow the order of their reasons, "ctest"
  // before "no kwin". The passed test's "quiet" must not appear anywhere.
  EXPECT_EQ(text,
            "ctest ran 6 tests in 2 min 05 s; the whole log: build/test.log\n"
            "\n"
            "---- FAILED A.Fail (0.2 s) ----\n"
            "line 1\n"
            "line 2\n"
            "---- end of A.Fail ----\n"
            "\n"
            "skipped, by reason (how many, the reason, the first of them):\n"
            "   2  no sway (A.Skip1, ...)\n"
            "   1  ctest: SKIP_RETURN_CODE=77 (Plain.Code)\n"
            "   1  no kwin (A.Skip3)\n"
            "\n"
            "failed: A.Fail\n"
            "1 passed, 1 failed, 4 skipped\n");
}

}  // namespace
}  // namespace psl::test_summary
