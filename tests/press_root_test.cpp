// The root path's looks at the system: which paths root may trust and what scanbd.conf says, on
// scratch files. Its wiring check is the set-up's (tests/setup/check_test.cpp).
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "press/root/root_path.h"
#include "tests/test_support.h"

namespace psl::press {
namespace {

using test::ScopedTempDir;
using test::WriteFile;

// The first text nests a trigger in an action in global, puts a comment after a value and comments
// out a whole user line, so comments and braces have to be dealt with before a name counts.
// Scripts are gathered inside and outside global, in file order: test.script first, then the one
// under device x.
TEST(PressScanbdConf, UserScriptsAndRepeatingActions) {
  const ScanbdConf stock = ParseScanbdConf(
      "global {\n"
      "        debug   = true\n"
      "        user    = saned   # the default\n"
      "        timeout = 100 \n"
      "        action copy {\n"
      "                filter = \"^copy$\"\n"
      "                string-trigger {\n"
      "                        from-value  = \"\"\n"
      "                        to-value    = \"^copy.*\"\n"
      "                }\n"
      "                script = \"test.script\"\n"
      "        }\n"
      "}\n"
      "# user = root\n"
      "device x {\n"
      "        action scan {\n"
      "                script = \"/usr/lib/pushscan/pushscan-press\"\n"
      "        }\n"
      "}\n");
  EXPECT_EQ(stock.user, "saned");
  EXPECT_EQ(stock.timeout_ms, 100);
  EXPECT_EQ(stock.scripts,
            (std::vector<std::string>{"test.script", "/usr/lib/pushscan/pushscan-press"}));
  // Both values of the flag are pinned: the copy action's trigger in the text above gives true,
  // the from-value of ^$ in the next text gives false.
  EXPECT_TRUE(stock.fires_while_held);

  // The user=x inside saned_env is quoted text, not a setting, and must not replace root. The
  // quotes around root are dropped from the value.
  const ScanbdConf root = ParseScanbdConf(
      "global {\n  user = \"root\"\n  from-value = \"^$\"\n  saned_env = { \"user=x\" }\n}\n");
  EXPECT_EQ(root.user, "root");
  EXPECT_FALSE(root.fires_while_held);
  // Without a user or timeout line, scanbd's own defaults; a timeout that is no number is none.
  EXPECT_EQ(ParseScanbdConf("global {\n}\n").user, "saned");
  EXPECT_EQ(ParseScanbdConf("global {\n}\n").timeout_ms, 500);
  EXPECT_EQ(ParseScanbdConf("global {\n timeout = fast\n}\n").timeout_ms, 500);
  // The poll interval of a device section is not the global one.
  EXPECT_EQ(ParseScanbdConf("global {\n device x {\n  timeout = 50\n }\n}\n").timeout_ms, 500);
}

TEST(PressScanbdConf, ReadsTheGlobalTimeoutOfScanbdConf) {
  struct Case {
    const char* name;
    const char* text;
    int want;
  };
  // A text without a usable timeout directly in global has to give 500, the default, and zero
  // counts as unusable. The brace case shows why quotes matter: if the } in saned closed the
  // section, timeout = 60 would lie outside global and the answer would be 500 instead of 60. In
  // the action case 10 sits one level too deep, so 300 is taken.
  const Case cases[] = {
      {"Debian's layout", "global {\n        debug = true\n        timeout = 500 \n}\n", 500},
      {"a shorter poll", "global {\n timeout = 100\n}\n", 100},
      {"quoted", "global { timeout = \"50\" }", 50},
      {"none: scanbd's default", "global {\n debug = true\n}\n", 500},
      {"no file", "", 500},
      {"commented out", "global {\n# timeout = 100\n/* timeout = 90 */ // timeout = 80\n}", 500},
      {"after a comment", "global { /* a } in a comment */ timeout = 70 }", 70},
      {"inside an action, not global",
       "global {\n action scan {\n timeout = 10\n }\n timeout = 300\n}", 300},
      {"another section's", "device x { timeout = 10 }\nglobal { timeout = 200 }", 200},
      {"a brace in a quoted value", "global { saned = \"}\" timeout = 60 }", 60},
      {"not a number", "global { timeout = fast }", 500},
      {"zero", "global { timeout = 0 }", 500},
      {"a longer name", "global { timeouts = 5 timeout = 40 }", 40},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ParseScanbdConf(c.text).timeout_ms, c.want);
  }
}

TEST(PressScanbdConf, ReadsDebiansStockFile) {
  const std::string stock = test::ReadFile("/etc/scanbd/scanbd.conf");
  // An empty string from ReadFile is taken as no installation, since this test reads the machine's
  // real file rather than a scratch one.
  if (stock.empty()) GTEST_SKIP() << "scanbd is not installed";
  EXPECT_EQ(ParseScanbdConf(stock).timeout_ms, 500);
}

TEST(PressTrustedPath, OnlyWhatRootAloneCanChange) {
  if (::geteuid() != 0) GTEST_SKIP() << "gives files to another user";
  const ScopedTempDir dir;
  // The temporary folder lies above the scratch files, so its own mode has to pass first;
  // otherwise the good cases would be refused for the folder and not judged on the file.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const std::string program = dir.path() + "/program";
  WriteFile(program, "#!/bin/sh\n");
  ASSERT_EQ(::chmod(program.c_str(), 0755), 0);
  const std::string others = dir.path() + "/others";
  ASSERT_EQ(::mkdir(others.c_str(), 0755), 0);
  WriteFile(others + "/program", "");
  // Only the folder changes hands; the program inside stays root's, so a refusal of it can come
  // only from the folder above.
  ASSERT_EQ(::chown(others.c_str(), 65534, 65534), 0);
  const std::string writable = dir.path() + "/writable";
  WriteFile(writable, "");
  ASSERT_EQ(::chmod(writable.c_str(), 0757), 0);
  const std::string hers = dir.path() + "/hers";
  WriteFile(hers, "");
  ASSERT_EQ(::chown(hers.c_str(), 65534, 65534), 0);
  const std::string link = dir.path() + "/link";
  // The link leads to a program that is trusted under its own name, so a refusal can come only
  // from the link.
  ASSERT_EQ(::symlink(program.c_str(), link.c_str()), 0);
  const std::string sticky = dir.path() + "/sticky";
  ASSERT_EQ(::mkdir(sticky.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(sticky.c_str(), 01777), 0);
  WriteFile(sticky + "/program", "");

  struct Case {
    const char* name;
    std::string path;
    bool folder;
    std::string says;  // "" when trusted
  };
  const std::vector<Case> cases = {
      {"root's program", program, false, ""},
      {"root's folder", dir.path(), true, ""},
      {"root's program in a sticky folder of root's", sticky + "/program", false, ""},
      {"root's program in her folder", others + "/program", false, "above"},
      {"her program", hers, false, "must belong to root"},
      {"writable by others", writable, false, "must belong to root and be writable by root only"},
      {"a link", link, false, "holds a link"},
      {"a .. part", dir.path() + "/others/../program", false, "not an absolute path"},
      {"a . part", dir.path() + "/./program", false, "holds a link or a . or .. part"},
      {"a folder where a program should be", dir.path(), false, "is no regular file"},
      {"a program where a folder should be", program, true, "is no folder"},
      {"missing", dir.path() + "/missing", false, "does not exist"},
      {"relative", "program", false, "not an absolute path"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string why = TrustRefusal(c.path, c.folder);
    if (c.says.empty()) {
      EXPECT_EQ(why, "");
    } else {
      EXPECT_NE(why.find(c.says), std::string::npos) << why;
    }
  }
  // In settings: the launcher always, the others where the file names them, with the line.
  Settings settings;
  // The launcher is checked whether or not the file names it, so it must be a trusted program
  // here, or the next check would report it instead of passing.
  settings.launcher = program;
  settings.session_tool = hers;
  EXPECT_FALSE(CheckRootPaths(settings, "F"));  // session_tool not named by the file
  // An entry in lines is what marks a key as named by the file; 7 is an arbitrary number that has
  // to come back in the error.
  settings.lines["session_tool"] = 7;
  const std::optional<SettingsError> error = CheckRootPaths(settings, "F");
  ASSERT_TRUE(error);
  EXPECT_EQ(error->line, 7);
  EXPECT_EQ(error->Describe().rfind("F:7: session_tool: " + hers, 0), 0u) << error->Describe();
  settings.lines.clear();
  // With lines empty again, session_tool still holds the untrusted path but is not looked at; the
  // error can come only from the launcher.
  settings.launcher = link;
  ASSERT_TRUE(CheckRootPaths(settings, "F"));
}

}  // namespace
}  // namespace psl::press
