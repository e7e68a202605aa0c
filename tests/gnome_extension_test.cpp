// The GNOME Shell extension as built: both forms are valid JavaScript of their kind (the form
// this machine's shell does not load is checked for nothing more), and each says which shells
// take it. What the extension does is tested on a real GNOME Shell (desktop_activation_test).
#include <gtest/gtest.h>

#include "tests/json_reader.h"
#include "tests/test_support.h"

namespace psl {
namespace {

TEST(GnomeExtension, BothFormsParseAndNameTheirShells) {
  ASSERT_EQ(::access("/usr/bin/node", X_OK), 0)
      << "node is missing: scripts/install-deps.sh wayland installs it (nodejs)";
  struct Form {
    const char* name;
    const char* checked_as;  // node takes a .mjs file as an ES module, a .js file as a script
    const char* first_shell;
    const char* last_shell;
  };
  const Form forms[] = {
      {"imports", ".js", "40", "44"},
      {"module", ".mjs", "45", "49"},
  };
  test::ScopedTempDir dir;
  for (const Form& form : forms) {
    SCOPED_TRACE(form.name);
    const std::string folder = std::string(PSL_GNOME_EXTENSION_ROOT) + "/" + form.name +
                               "/gnome-shell/extensions/" + PSL_GNOME_EXTENSION_UUID;
    const std::string copy = dir.path() + "/extension-" + form.name + form.checked_as;
    test::WriteFile(copy, test::ReadFile(folder + "/extension.js"));
    const test::RunResult check = test::RunProgram({"/usr/bin/node", "--check", copy}, {}, 60000,
                                                   dir.path() + "/node.log",
                                                   dir.path() + "/node.log");
    EXPECT_EQ(check.status, 0) << test::ReadFile(dir.path() + "/node.log");

    const std::optional<test::JSONValue> metadata =
        test::ParseJSON(test::ReadFile(folder + "/metadata.json"));
    ASSERT_TRUE(metadata.has_value());
    EXPECT_EQ((*metadata)["uuid"].string, PSL_GNOME_EXTENSION_UUID);
    const std::vector<test::JSONValue>& shells = (*metadata)["shell-version"].array;
    ASSERT_FALSE(shells.empty());
    EXPECT_EQ(shells.front().string, form.first_shell);
    EXPECT_EQ(shells.back().string, form.last_shell);
  }
}

}  // namespace
}  // namespace psl
