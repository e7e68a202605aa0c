// The pushscan-explain program's command line: usage errors and a missing bundle exit 2 with a
// one-line reason; --help and --version exit 0; plain words and JSON tell the same action.
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/json_reader.h"
#include "tests/test_support.h"

namespace psl {
namespace {

using test::ReadFile;
using test::RunProgram;
using test::ScopedTempDir;
using test::ScratchLayout;

struct ToolRun {
  int status;
  std::string out, err;
};

// Puts the program's own path first in argv, then the caller's arguments. Both output files are
// read into strings before returning, because the next call with the same dir uses the same two
// paths.
ToolRun RunExplain(const ScopedTempDir& dir, const std::vector<std::string>& args,
                   const std::vector<std::string>& env = {}) {
  std::vector<std::string> argv{PSL_EXPLAIN};
  argv.insert(argv.end(), args.begin(), args.end());
  const std::string out = dir.path() + "/out", err = dir.path() + "/err";
  const int status = RunProgram(argv, env, 10000, out, err).status;
  return {status, ReadFile(out), ReadFile(err)};
}

TEST(ExplainToolTest, UsageErrorsExitTwoWithOneLine) {
  ScopedTempDir dir;
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* says;
  };
  // Each `says` is only a part of the expected message. Nothing creates none.app in the new
  // scratch folder, so the last case names a path that does not exist.
  const std::vector<Case> cases = {
      {"unknown option", {"--frobnicate"}, "unknown argument --frobnicate"},
      {"bundle without a path", {"--bundle"}, "--bundle needs a path"},
      {"bundle that is no folder", {"--bundle", dir.path() + "/none.app"}, "no launcher bundle at"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ToolRun run = RunExplain(dir, c.args);
    EXPECT_EQ(run.status, 2);
    EXPECT_TRUE(run.out.empty());
    // Searching backwards from position 0 can match only at the very start, so this is a prefix
    // test.
    EXPECT_EQ(run.err.rfind("pushscan-explain: ", 0), 0u) << run.err;
    EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
    // The first newline must be the last character: "ab\n" gives 2 and 3 - 1, while a second line
    // would put the first newline earlier. Empty text would give npos on both sides, but the
    // prefix check above already fails on it.
    EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << run.err;
  }
}

TEST(ExplainToolTest, HelpAndVersionExitZero) {
  ScopedTempDir dir;
  const ToolRun help = RunExplain(dir, {"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out.rfind("usage: pushscan-explain [--bundle PATH] [--last] [--json]", 0), 0u);
  const ToolRun version = RunExplain(dir, {"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out.rfind("pushscan-explain ", 0), 0u);
}

// A scratch bundle whose scanning application is missing: the tool says the run would end, in
// both forms, and creates no folder for it.
TEST(ExplainToolTest, PlainWordsAndJSONTellTheSameVerdict) {
  ScopedTempDir dir;
  ScratchLayout layout(dir.path());
  test::RemoveTree(layout.child_bundle);
  const std::vector<std::string> env{"XDG_RUNTIME_DIR=" + layout.runtime};
  const ToolRun text = RunExplain(dir, {"--bundle", layout.bundle}, env);
  const ToolRun json = RunExplain(dir, {"--bundle", layout.bundle, "--json"}, env);
  // A run that would end is still an answer, so the tool itself exits 0.
  ASSERT_EQ(text.status, 0);
  ASSERT_EQ(json.status, 0);
  const std::optional<test::JSONValue> doc = test::ParseJSON(json.out);
  // Stops the test here, since the lines below dereference the optional.
  ASSERT_TRUE(doc) << json.out;
  EXPECT_EQ((*doc)["action"]["kind"].string, "end");
  EXPECT_EQ((*doc)["action"]["reason"].string, "no scanning application bundle");
  // The verdict's wording comes from the JSON, so it may change as long as both forms agree. The
  // action is pinned to fixed text: the kind, a colon and the reason.
  EXPECT_NE(text.out.find("Verdict: " + (*doc)["verdict"].string), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("Action: end: no scanning application bundle"), std::string::npos);
  // Checked after both runs, so it covers the plain and the JSON form.
  EXPECT_EQ(::access(layout.InstanceFolder().c_str(), F_OK), -1);
}

}  // namespace
}  // namespace psl
