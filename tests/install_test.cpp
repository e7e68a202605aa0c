// What `cmake --install` lays out and what `cpack -G DEB` packs: the launcher bundle with an
// empty Resources folder, the tools with their man pages, the stand-in as an example, and the
// package's metadata.
#include <dirent.h>
#include <ftw.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "instance/process_info.h"
#include "platform/posix_host.h"
#include "pushscan/device_database.h"
#include "press/settings.h"
#include "tests/test_support.h"

namespace psl {
namespace {

using test::RunProgram;
using test::RunResult;

enum class Kind { kFolder, kFile, kProgram };

struct Expected {
  const char* path;  // relative to the prefix
  Kind kind;
};

// Every tool in bin/ also has its page; pushscan-explain is checked through that rule, since
// it is installed only where it is built.
const Expected kLayout[] = {
    {"lib/pushscan/Launcher.app/Contents/MacOS/Launcher", Kind::kProgram},
#if defined(PSL_TEST_DESKTOP_HELPER)
    // The activation's D-Bus helper (KWin, notifications) beside it, where it is built.
    {"lib/pushscan/Launcher.app/Contents/MacOS/pushscan-desktop", Kind::kProgram},
#endif
    {"lib/pushscan/Launcher.app/Contents/Info.plist", Kind::kFile},
    {"lib/pushscan/Launcher.app/Contents/Resources", Kind::kFolder},
    {"lib/pushscan/pushscan-wrapper", Kind::kProgram},
    {"lib/pushscan/pushscan-press", Kind::kProgram},
    {"lib/pushscan/examples/Orlavo.app/Contents/MacOS/Orlavo", Kind::kProgram},
    {"lib/pushscan/examples/Orlavo.app/Contents/Info.plist", Kind::kFile},
    {"lib/pushscan/examples/Orlavo.app/Contents/PlugIns/Database/KV-200.plist", Kind::kFile},
    {"lib/pushscan/examples/Orlavo.app/Contents/PlugIns/Database/KV-500N.plist", Kind::kFile},
    {"bin/pushscan-event", Kind::kProgram},
    {"bin/plist-dump", Kind::kProgram},
    {"bin/pushscan-wrap", Kind::kProgram},
    {"bin/pushscan-session", Kind::kProgram},
    {"share/man/man1/pushscan-launcher.1.gz", Kind::kFile},
    {"share/man/man1/pushscan-event.1.gz", Kind::kFile},
    {"share/man/man1/plist-dump.1.gz", Kind::kFile},
    {"share/man/man1/pushscan-wrap.1.gz", Kind::kFile},
    {"share/man/man1/pushscan-session.1.gz", Kind::kFile},
    {"share/man/man5/press.conf.5.gz", Kind::kFile},
    {"share/pushscan/press.conf", Kind::kFile},
    {"share/pushscan/scanbd/pushscan-scanbd", Kind::kProgram},
    {"share/pushscan/scanbd/pushscan-scanbd.conf", Kind::kFile},
    {"share/pushscan/scanbd/scanbd-actions.conf", Kind::kFile},
    // GNOME Shell's extension for the `gnome` route, in the form this machine's shell loads.
    {"share/gnome-shell/extensions/" PSL_GNOME_EXTENSION_UUID "/metadata.json", Kind::kFile},
    {"share/gnome-shell/extensions/" PSL_GNOME_EXTENSION_UUID "/extension.js", Kind::kFile},
    {"share/doc/pushscan-launcher/README.md", Kind::kFile},
    {"share/doc/pushscan-launcher/setup.md", Kind::kFile},
    {"share/doc/pushscan-launcher/copyright", Kind::kFile},
#if defined(PSL_TEST_LISTEN)
    // The listener, its user unit and its autostart entry (in the prefix, not the machine's /etc).
    {"bin/pushscan-listen", Kind::kProgram},
    {"lib/systemd/user/pushscan-listen.service", Kind::kFile},
    {"etc/xdg/autostart/pushscan-listen.desktop", Kind::kFile},
#endif
};

constexpr const char kResources[] = "lib/pushscan/Launcher.app/Contents/Resources";

Kind KindOfMode(mode_t mode) {
  if (S_ISDIR(mode)) return Kind::kFolder;
  return (mode & 0111) != 0 ? Kind::kProgram : Kind::kFile;
}

// Every entry below `root`, by path relative to it, with its kind (links not followed).
std::map<std::string, Kind> Tree(const std::string& root) {
  static std::map<std::string, Kind>* out;
  static std::size_t skip;
  std::map<std::string, Kind> tree;
  out = &tree;
  skip = root.size() + 1;
  ::nftw(
      root.c_str(),
      [](const char* p, const struct stat* st, int, struct FTW*) {
        const std::string path = p;
        if (path.size() >= skip) (*out)[path.substr(skip)] = KindOfMode(st->st_mode);
        return 0;
      },
      16, FTW_PHYS);
  return tree;
}

void CheckLayout(const std::map<std::string, Kind>& tree) {
  for (const Expected& e : kLayout) {
    SCOPED_TRACE(e.path);
    const auto it = tree.find(e.path);
    ASSERT_NE(it, tree.end()) << "missing";
    EXPECT_EQ(it->second, e.kind);
  }
  for (const auto& [path, kind] : tree) {
    // The user's scanning application goes into Resources; the package puts nothing there.
    EXPECT_FALSE(path.rfind(std::string(kResources) + "/", 0) == 0) << path;
    if (path.rfind("bin/", 0) == 0 && path.size() > 4) {
      EXPECT_EQ(kind, Kind::kProgram) << path;
      EXPECT_EQ(tree.count("share/man/man1/" + path.substr(4) + ".1.gz"), 1u)
          << path << " has no man page";
    }
  }
}

std::string Canonical(const std::string& path) {
  char resolved[PATH_MAX];
  return ::realpath(path.c_str(), resolved) != nullptr ? std::string(resolved) : path;
}

class InstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    prefix_ = dir_.path() + "/prefix";
    // Stripped, so that the installed programs differ from the build tree's.
    const RunResult install =
        RunProgram({PSL_CMAKE_COMMAND, "--install", PSL_BUILD_DIR, "--prefix", prefix_, "--strip"},
                   {}, 120000, dir_.path() + "/install.log", dir_.path() + "/install.log");
    ASSERT_EQ(install.status, 0) << test::ReadFile(dir_.path() + "/install.log");
  }
  void TearDown() override {
    if (!example_.empty()) test::EndProcessesOf(example_);
  }

  test::ScopedTempDir dir_;
  std::string prefix_, example_;
};

TEST_F(InstallTest, LaysOutTheBundleToolsPagesAndExample) {
  const std::map<std::string, Kind> tree = Tree(prefix_);
  CheckLayout(tree);
  for (const auto& [path, kind] : tree) {
    // Pages are compressed roff that groff can read back.
    if (path.rfind("share/man/man", 0) != 0 || kind != Kind::kFile) continue;
    SCOPED_TRACE(path);
    const RunResult page = RunProgram(
        {"/bin/sh", "-c", "gzip -dc \"$0\" | grep -q '^\\.TH '", prefix_ + "/" + path}, {}, 10000);
    EXPECT_EQ(page.status, 0);
  }
}

#if defined(PSL_TEST_LISTEN)
TEST_F(InstallTest, TheListenersUnitIsEnabledForEveryUserAndVerifies) {
  const std::string units = prefix_ + "/lib/systemd/user";
  // Enabled for every user by a link the package ships: a user masks it, nobody disables it.
  char target[256] = {};
  ASSERT_GT(::readlink((units + "/graphical-session.target.wants/pushscan-listen.service").c_str(),
                       target, sizeof target - 1),
            0);
  EXPECT_STREQ(target, "../pushscan-listen.service");
  const std::string unit = test::ReadFile(units + "/pushscan-listen.service");
  for (const std::string& line : std::vector<std::string>{
           "PartOf=graphical-session.target", "WantedBy=graphical-session.target",
        "Restart=on-failure", "ExecStart=" + prefix_ + "/bin/pushscan-listen"}) {
    EXPECT_NE(unit.find(line + "\n"), std::string::npos) << line;
  }
  const std::string entry = test::ReadFile(prefix_ + "/etc/xdg/autostart/pushscan-listen.desktop");
  EXPECT_NE(entry.find("\nX-systemd-skip=true\n"), std::string::npos) << entry;
  EXPECT_NE(entry.find("\nExec=" + prefix_ + "/bin/pushscan-listen\n"), std::string::npos)
      << entry;
  if (::access("/usr/bin/systemd-analyze", X_OK) != 0) GTEST_SKIP() << "no systemd-analyze";
  const std::string out = dir_.path() + "/verify.log";
  const RunResult verify = RunProgram({"/usr/bin/systemd-analyze", "verify", "--man=no",
                                       units + "/pushscan-listen.service"},
                                      {}, 30000, out, out);
  // Other units of the machine may draw warnings of their own; ours must draw none.
  EXPECT_EQ(test::ReadFile(out).find("pushscan-listen"), std::string::npos) << test::ReadFile(out);
  EXPECT_EQ(verify.status, 0) << test::ReadFile(out);
}
#endif

TEST_F(InstallTest, LinkedExampleIsStartedByTheInstalledLauncher) {
  const std::string bundle = prefix_ + "/lib/pushscan/Launcher.app";
  const std::string example = prefix_ + "/lib/pushscan/examples/Orlavo.app";
  ASSERT_EQ(::symlink(example.c_str(), (bundle + "/Contents/Resources/Orlavo.app").c_str()), 0);
  example_ = Canonical(example + "/Contents/MacOS/Orlavo");
  const std::string runtime = dir_.path() + "/run";
  ASSERT_EQ(::mkdir(runtime.c_str(), 0700), 0);
  const std::string report = dir_.path() + "/report";

  const RunResult run =
      RunProgram({bundle + "/Contents/MacOS/Launcher"},
                 {"XDG_RUNTIME_DIR=" + runtime, "ORLAVO_TIMEOUT=30", "ORLAVO_REPORT=" + report},
                 15000, dir_.path() + "/launcher.log", dir_.path() + "/launcher.log");
  EXPECT_EQ(run.status, 0);
  ASSERT_TRUE(test::WaitUntil([&] { return test::ProcessesOf(example_).size() == 1; }, 5000));
  const pid_t pid = test::ProcessesOf(example_)[0];
  // The example reached through the link derives the instance folder the launcher reads.
  ProcessInfo info;
  ASSERT_TRUE(test::WaitUntil(
      [&] {
        std::ifstream in(runtime + "/Orlavo 2.2/" + gProcessInfoFileName, std::ios::binary);
        in.read(reinterpret_cast<char*>(&info), sizeof info);
        return info.uiModePid == pid || info.pushScanPid == pid;
      },
      5000));
  EXPECT_NE(test::ReadFile(report).find(
                "arg " + bundle + "/Contents/Resources/Orlavo.app/Contents/MacOS/Orlavo\n"),
            std::string::npos)
      << test::ReadFile(report);
}

TEST_F(InstallTest, InstalledWrapCopiesTheInstalledWrapper) {
  const std::string installed = test::ReadFile(prefix_ + "/lib/pushscan/pushscan-wrapper");
  ASSERT_NE(installed, test::ReadFile(PSL_BUILD_DIR "/pushscan-wrapper"));
  const std::string dest = dir_.path() + "/dest";
  test::MakeFolders(dest);
  ASSERT_EQ(RunProgram({prefix_ + "/bin/pushscan-wrap", "--exec", "/bin/true", dest}, {}, 10000,
                       dir_.path() + "/wrap.log", dir_.path() + "/wrap.log")
                .status,
            0);
  EXPECT_EQ(test::ReadFile(dest + "/Orlavo.app/Contents/MacOS/Orlavo"), installed);
}

// The commands of one recipe block of doc/setup.md (the wrap and the press by hand): the sh block
// after "<!-- recipe: NAME -->", one command a line, words split at blanks (the recipe quotes
// nothing).
std::vector<std::vector<std::string>> RecipeCommands(const std::string& name) {
  std::istringstream readme(test::ReadFile(PSL_SOURCE_DIR "/doc/setup.md"));
  std::vector<std::vector<std::string>> commands;
  bool marked = false, inside = false;
  for (std::string line; std::getline(readme, line);) {
    if (line == "<!-- recipe: " + name + " -->") {
      marked = true;
    } else if (marked && !inside && line == "```sh") {
      inside = true;
    } else if (inside && line == "```") {
      break;
    } else if (inside && !line.empty()) {
      std::istringstream words(line);
      std::vector<std::string> command;
      for (std::string word; words >> word;) command.push_back(word);
      commands.push_back(command);
    }
  }
  return commands;
}

// doc/setup.md's recipe, word for word, in a scratch prefix: the installed tools and launcher
// for the package's, a scratch folder for /opt/scan, and a recorder for the program, which
// cannot open a display here (tests/x11_scanning_programs_test.cpp runs the real one).
TEST_F(InstallTest, ReadmeRecipeWorksAsWritten) {
  const std::vector<std::vector<std::string>> wrap = RecipeCommands("wrap");
  const std::vector<std::vector<std::string>> press = RecipeCommands("press");
  ASSERT_EQ(wrap.size(), 2u);
  ASSERT_EQ(press.size(), 2u);
  const std::string opt = dir_.path() + "/opt";
  test::MakeFolders(opt);  // as on Debian, where /opt exists; the recipe makes /opt/scan
  const std::string report = dir_.path() + "/program-args";
  const std::string recorder = dir_.path() + "/scan-program";
  test::WriteFile(recorder, "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\"; done > '" + report + "'\n");
  ASSERT_EQ(::chmod(recorder.c_str(), 0755), 0);
  const std::string runtime = dir_.path() + "/run";
  ASSERT_EQ(::mkdir(runtime.c_str(), 0700), 0);
  const auto place = [&](const std::string& word) -> std::string {
    if (word.rfind("pushscan-", 0) == 0) return prefix_ + "/bin/" + word;
    if (word.rfind("/usr/lib/pushscan/", 0) == 0) return prefix_ + word.substr(4);
    if (word.rfind("/opt/", 0) == 0) return dir_.path() + word;
    if (word == "/usr/bin/xsane") return recorder;
    if (word == "ln") return "/bin/ln";
    return word;
  };
  const auto run = [&](const std::vector<std::string>& command) {
    std::vector<std::string> argv;
    for (const std::string& word : command) argv.push_back(place(word));
    const std::string log = dir_.path() + "/recipe.log";
    const RunResult result = RunProgram(argv, {"XDG_RUNTIME_DIR=" + runtime}, 20000, log, log);
    EXPECT_EQ(result.status, 0) << ::testing::PrintToString(argv) << ": " << test::ReadFile(log);
    return result.status == 0;
  };
  for (const auto& command : wrap) ASSERT_TRUE(run(command));
  // Run again, the link stays one link in Resources and puts nothing into the bundle.
  ASSERT_TRUE(run(wrap[1]));
  const std::string link = prefix_ + "/" + kResources + "/Orlavo.app";
  struct stat st {};
  ASSERT_EQ(::lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(Canonical(link), Canonical(opt + "/scan/Orlavo.app"));
  EXPECT_NE(::lstat((opt + "/scan/Orlavo.app/Orlavo.app").c_str(), &st), 0);

  const test::ScopedEventFiles presses;
  for (const auto& command : press) ASSERT_TRUE(run(command));
  ASSERT_TRUE(test::WaitUntil([&] { return !test::ReadFile(report).empty(); }, 10000))
      << "the wrapped program never ran";
  EXPECT_EQ(test::ReadFile(report), "test:0\n");
}

// The settings' template reads as settings, and its devices are in the example database, each
// with its connection.
TEST(ScanbdSettingsTest, SampleDevicesAreInTheExampleDatabase) {
  const press::SettingsRead read =
      press::ParseSettings(test::ReadFile(PSL_SOURCE_DIR "/press/press.conf"), "press.conf", true);
  ASSERT_TRUE(read.settings) << read.error.Describe();
  int devices = 0;
  PosixHost host(PosixHostConfig{});
  DeviceList database;
  for (const char* file : {"KV-200.plist", "KV-310.plist", "KV-500N.plist"}) {
    const DeviceFileCheck read =
        ReadDeviceEntry(host, std::string(PSL_SOURCE_DIR "/tools/orlavo/Database/") + file);
    if (read.entry) database.push_back(*read.entry);
  }
  for (const press::DeviceRule& rule : read.settings->devices) {
    ++devices;
    SCOPED_TRACE(rule.pattern);
    bool found = false;
    for (const DeviceEntry& entry : database) {
      const bool entry_network = entry.Network && plist::BoolValue(*entry.Network);
      found = found || (entry.DeviceName == rule.device_name && entry_network == rule.network);
    }
    EXPECT_TRUE(found);
  }
  EXPECT_GT(devices, 0);
}

std::string Output(const std::vector<std::string>& argv, const std::string& scratch,
                   int* status = nullptr) {
  const std::string out = scratch + "/output";
  const RunResult run = RunProgram(argv, {}, 60000, out, out);
  if (status != nullptr) *status = run.status;
  return test::ReadFile(out);
}

TEST(DebianPackageTest, HoldsTheInstallUnderUsrWithItsMetadata) {
  if (::access("/usr/bin/dpkg-deb", X_OK) != 0) GTEST_SKIP() << "not a Debian system";
  test::ScopedTempDir dir;
  const std::string out = dir.path() + "/package";
  int status = -1;
  const std::string log = Output({PSL_CPACK_COMMAND, "--config", PSL_BUILD_DIR "/CPackConfig.cmake",
                                  "-G", "DEB", "-B", out},
                                 dir.path(), &status);
  ASSERT_EQ(status, 0) << log;
  std::string arch = Output({"/usr/bin/dpkg", "--print-architecture"}, dir.path());
  while (!arch.empty() && arch.back() == '\n') arch.pop_back();
  const std::string deb =
      out + "/pushscan-launcher_" + PSL_PROJECT_VERSION + "_" + arch + ".deb";
  ASSERT_EQ(::access(deb.c_str(), R_OK), 0) << log;

  // The file list: "-rwxr-xr-x root/root 1234 2026-12-16 17:43 ./usr/bin/tool".
  std::map<std::string, Kind> tree;
  std::istringstream listing(Output({"/usr/bin/dpkg-deb", "-c", deb}, dir.path()));
  for (std::string line; std::getline(listing, line);) {
    std::istringstream fields(line);
    std::string mode, owner, size, day, time, path;
    fields >> mode >> owner >> size >> day >> time >> path;
    SCOPED_TRACE(line);
    EXPECT_EQ(owner, "root/root");
    if (path.back() == '/') path.pop_back();
    // Outside /usr only the listener's autostart entry, where desktops read it.
    if (path.rfind("./etc", 0) == 0) {
      ASSERT_TRUE(std::string("./etc/xdg/autostart/pushscan-listen.desktop").rfind(path, 0) == 0)
          << "outside /usr";
      if (path.size() > 5) tree[path.substr(2)] = mode[0] == 'd' ? Kind::kFolder : Kind::kFile;
      continue;
    }
    ASSERT_EQ((path + "/").rfind("./usr/", 0), 0u) << "outside /usr";
    if (path == "./usr") continue;
    tree[path.substr(6)] = mode[0] == 'd' ? Kind::kFolder
                           : mode.find('x') != std::string::npos ? Kind::kProgram
                                                                 : Kind::kFile;
  }
  CheckLayout(tree);

  struct Field {
    const char* name;
    std::string expected;  // exact, or empty: any non-empty value
  };
  const Field fields[] = {
      {"Package", "pushscan-launcher"},
      {"Version", PSL_PROJECT_VERSION},
      {"Architecture", arch},
      {"Section", "graphics"},
      {"Priority", "optional"},
      {"Maintainer", ""},
      {"Description", ""},
      {"Depends", ""},
  };
  for (const Field& f : fields) {
    SCOPED_TRACE(f.name);
    std::string value = Output({"/usr/bin/dpkg-deb", "-f", deb, f.name}, dir.path());
    while (!value.empty() && value.back() == '\n') value.pop_back();
    if (f.expected.empty()) {
      EXPECT_FALSE(value.empty());
    } else {
      EXPECT_EQ(value, f.expected);
    }
  }
  const std::string maintainer = Output({"/usr/bin/dpkg-deb", "-f", deb, "Maintainer"}, dir.path());
  EXPECT_NE(maintainer.find('@'), std::string::npos) << maintainer;
  // Found by dpkg-shlibdeps from the programs themselves: the launcher, static in the default
  // build, needs none; the tools and the desktop helper need the C library at least.
  const std::string depends = Output({"/usr/bin/dpkg-deb", "-f", deb, "Depends"}, dir.path());
  EXPECT_NE(depends.find("libc6"), std::string::npos) << depends;

  // The package's prerm removes the user's link to the scanning application on removal (so
  // that no folder is left behind), keeps it on an upgrade, and leaves a real folder alone.
  const std::string control = dir.path() + "/control";
  ASSERT_EQ(RunProgram({"/usr/bin/dpkg-deb", "-e", deb, control}, {}, 60000).status, 0);
  ASSERT_EQ(::access((control + "/prerm").c_str(), X_OK), 0);
  const std::string root = dir.path() + "/root";
  const std::string resources = root + "/usr/lib/pushscan/Launcher.app/Contents/Resources";
  const std::string link = resources + "/Orlavo.app";
  struct PrermCase {
    const char* name;
    const char* argument;
    bool folder;  // a real folder instead of the link
    bool kept;
  };
  const PrermCase cases[] = {
      {"remove takes the link", "remove", false, false},
      {"upgrade keeps it", "upgrade", false, true},
      {"a real folder stays", "remove", true, true},
  };
  for (const PrermCase& c : cases) {
    SCOPED_TRACE(c.name);
    test::RemoveTree(root);
    test::MakeFolders(resources);
    if (c.folder) {
      test::MakeFolders(link);
    } else {
      ASSERT_EQ(::symlink("/opt/scan/Orlavo.app", link.c_str()), 0);
    }
    EXPECT_EQ(RunProgram({control + "/prerm", c.argument}, {"DPKG_ROOT=" + root}, 10000).status, 0);
    EXPECT_EQ(test::Exists(link), c.kept);
  }
}

}  // namespace
}  // namespace psl
