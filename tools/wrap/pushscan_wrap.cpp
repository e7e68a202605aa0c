// Makes a scanning-application bundle around any program, for the launcher to start:
//
//   pushscan-wrap --exec PROGRAM [--version X.Y.Z] [--database DIR] [--pass-arguments] DEST
//
// DEST/Orlavo.app gets an Info.plist with that version (which names the instance folder), a
// device database (the regular files of DIR, or none), and as its executable the wrapper, which
// reports its process id the launcher's way and then replaces itself with PROGRAM. The bundle
// is laid out under a temporary name in DEST and renamed into place, so a half-made bundle is
// never seen; an existing DEST/Orlavo.app is left alone.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <ftw.h>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/os.h"
#include "platform/plist/plist.h"
#include "tools/wrap/wrap_keys.h"
#include "tools/xml_text.h"

namespace {

constexpr const char kUsage[] =
    "usage: pushscan-wrap --exec PROGRAM [--version X.Y.Z] [--database DIR] [--pass-arguments]"
    " DEST\n";

[[noreturn]] void Usage(const std::string& problem) {
  std::cerr << "pushscan-wrap: " << problem << "\n" << kUsage;
  std::exit(2);
}

[[noreturn]] void Fail(const std::string& problem) {
  std::cerr << "pushscan-wrap: " << problem << "\n";
  std::exit(1);
}

std::string Error() { return std::strerror(errno); }

// One to three dot-separated decimal numbers; the launcher takes "major.minor" from it.
bool IsVersion(const std::string& text) {
  int parts = 0;
  std::size_t at = 0;
  while (true) {
    const std::size_t start = at;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
    if (at == start || at - start > 9) return false;
    ++parts;
    if (at == text.size()) return parts <= 3;
    if (text[at] != '.') return false;
    ++at;
  }
}

// PROGRAM as the user named it: a path, or a name looked up in PATH. Always absolute.
std::string ResolveProgram(const std::string& name) {
  if (name.empty()) Usage("--exec needs a program");
  if (name.find('/') != std::string::npos) {
    if (name.front() == '/') return name;
    char cwd[4096];
    if (::getcwd(cwd, sizeof cwd) == nullptr) Fail("cannot tell the working folder: " + Error());
    return std::string(cwd) + "/" + name;
  }
  const char* path = std::getenv("PATH");
  std::istringstream folders(path != nullptr ? path : "/usr/bin:/bin");
  for (std::string folder; std::getline(folders, folder, ':');) {
    if (folder.empty() || folder.front() != '/') continue;
    const std::string candidate = folder + "/" + name;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
  }
  Fail("no program " + name + " in PATH");
}

std::string ParentFolder(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// The wrapper executable: the installed one beside this tool's installation, else the one of
// the build tree this tool was built in.
std::string FindWrapper() {
  std::vector<std::string> candidates;
  if (const std::optional<std::string> self = psl::os::ExecutablePath()) {
    candidates.push_back(ParentFolder(*self) + "/../lib/pushscan/pushscan-wrapper");
  }
  candidates.push_back(PSL_WRAPPER_BUILD_PATH);
  for (const std::string& candidate : candidates) {
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return candidate;
  }
  Fail("cannot find the wrapper executable (looked for " + candidates.front() + ")");
}

// Modes are set outright, whatever the umask: a bundle made by root for every user of the
// desktop must be readable by them.
void MakeFolder(const std::string& path) {
  if (::mkdir(path.c_str(), 0755) != 0 || ::chmod(path.c_str(), 0755) != 0) {
    Fail("cannot make " + path + ": " + Error());
  }
}

// Copies a file's bytes into a new file of the given mode.
void CopyFile(const std::string& from, const std::string& to, mode_t mode) {
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) Fail("cannot read " + from + ": " + Error());
  const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (out < 0) Fail("cannot write " + to + ": " + Error());
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(in, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) Fail("cannot read " + from + ": " + Error());
    if (n == 0) break;
    if (::write(out, buffer, static_cast<std::size_t>(n)) != n) {
      Fail("cannot write " + to + ": " + Error());
    }
  }
  ::close(in);
  if (::fchmod(out, mode) != 0 || ::close(out) != 0) Fail("cannot write " + to + ": " + Error());
}

void WriteText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  if (!out || ::chmod(path.c_str(), 0644) != 0) Fail("cannot write " + path);
}

// The regular files at the top of DIR (links followed, as the launcher's database reader does);
// anything else is left out with a note.
void CopyDatabase(const std::string& from, const std::string& to) {
  DIR* dir = ::opendir(from.c_str());
  if (dir == nullptr) Fail("cannot read the database folder " + from + ": " + Error());
  while (const struct dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    const std::string source = from + "/" + name;
    if (::stat(source.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
      std::cerr << "pushscan-wrap: left out " << source << " (not a regular file)\n";
      continue;
    }
    CopyFile(source, to + "/" + name, 0644);
  }
  ::closedir(dir);
}

std::string InfoPlist(const std::string& program, const std::string& version, bool pass) {
  const std::size_t slash = program.find_last_of('/');
  const std::string name = program.substr(slash + 1);
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
         "\t<key>CFBundleExecutable</key>\n\t<string>Orlavo</string>\n"
         "\t<key>CFBundleIdentifier</key>\n\t<string>org.example.pushscan.wrapped</string>\n"
         "\t<key>CFBundleName</key>\n\t<string>" + psl::tools::XMLEscape(name) + "</string>\n"
         "\t<key>CFBundlePackageType</key>\n\t<string>APPL</string>\n"
         "\t<key>CFBundleShortVersionString</key>\n\t<string>" + version + "</string>\n"
         "\t<key>" + pswrap::kExecutableKey + "</key>\n\t<string>" + psl::tools::XMLEscape(program) +
         "</string>\n"
         "\t<key>" + pswrap::kPassArgumentsKey + "</key>\n\t" + (pass ? "<true/>" : "<false/>") +
         "\n</dict>\n</plist>\n";
}

void RemoveTree(const std::string& path) {
  ::nftw(
      path.c_str(),
      [](const char* p, const struct stat*, int, struct FTW*) { return ::remove(p), 0; }, 16,
      FTW_DEPTH | FTW_PHYS);
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<std::string> exec;
  std::string version = "1.0";
  std::optional<std::string> database;
  bool pass_arguments = false;
  std::optional<std::string> dest;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) Usage(arg + " needs a value");
      return argv[++i];
    };
    if (arg == "--exec") {
      exec = value();
    } else if (arg == "--version") {
      version = value();
    } else if (arg == "--database") {
      database = value();
    } else if (arg == "--pass-arguments") {
      pass_arguments = true;
    } else if (arg == "--help" || arg == "-h") {
      std::cout << kUsage;
      return 0;
    } else if (!arg.empty() && arg.front() == '-') {
      Usage("unknown option " + arg);
    } else if (dest) {
      Usage("only one DEST may be given");
    } else {
      dest = arg;
    }
  }
  if (!exec) Usage("--exec is required");
  if (!dest) Usage("DEST is required");
  if (!IsVersion(version)) Usage("--version must look like 1.0 or 2.2.5, not " + version);

  const std::string program = ResolveProgram(*exec);
  for (const char c : program) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      Fail("the program path holds a control character");
    }
  }
  if (!psl::plist::DecodeUTF8Text(program)) Fail("the program path is not UTF-8");
  struct stat st {};
  if (::stat(program.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
      ::access(program.c_str(), X_OK) != 0) {
    Fail("not an executable file: " + program);
  }
  if (database && (::stat(database->c_str(), &st) != 0 || !S_ISDIR(st.st_mode))) {
    Fail("not a folder: " + *database);
  }
  if (::stat(dest->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) Fail("not a folder: " + *dest);
  const std::string bundle = *dest + "/Orlavo.app";
  if (::lstat(bundle.c_str(), &st) == 0) Fail(bundle + " exists already; remove it first");
  const std::string wrapper = FindWrapper();

  std::string building = *dest + "/.Orlavo.app.XXXXXX";
  if (::mkdtemp(&building[0]) == nullptr) Fail("cannot write in " + *dest + ": " + Error());
  ::chmod(building.c_str(), 0755);
  const std::string contents = building + "/Contents";
  MakeFolder(contents);
  MakeFolder(contents + "/MacOS");
  MakeFolder(contents + "/Resources");
  MakeFolder(contents + "/PlugIns");
  MakeFolder(contents + "/PlugIns/Database");
  if (database) CopyDatabase(*database, contents + "/PlugIns/Database");
  CopyFile(wrapper, contents + "/MacOS/Orlavo", 0755);
  WriteText(contents + "/Info.plist", InfoPlist(program, version, pass_arguments));

  // Read back as the wrapper will read it.
  std::ifstream in(contents + "/Info.plist", std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  const std::optional<psl::plist::Value> info = psl::plist::ParsePropertyListText(text.str());
  const psl::plist::Value* named = info ? info->Find(pswrap::kExecutableKey) : nullptr;
  if (named == nullptr || named->AsString() == nullptr || *named->AsString() != program) {
    RemoveTree(building);
    Fail("the Info.plist written does not read back as " + program);
  }

  if (std::rename(building.c_str(), bundle.c_str()) != 0) {
    const std::string why = Error();
    RemoveTree(building);
    Fail("cannot make " + bundle + ": " + why);
  }
  std::cout << bundle << "\n";
  return 0;
}
