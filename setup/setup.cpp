// The set-up's plan: what the machine is to hold for the options, compared with what it holds,
// and the record's entries that the options no longer want put back.
#include "setup/setup.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <system_error>

#include "pushscan/device_database.h"
#include "scannerd/sane_config.h"
#include "setup/files.h"
#include "tools/wrap/arg_templates.h"

namespace fs = std::filesystem;

namespace psl::setup {
namespace {

constexpr const char kPressConf[] = "/etc/pushscan/press.conf";
constexpr const char kServiceSane[] = "/etc/pushscan/sane.d";
constexpr const char kSystemSane[] = "/etc/sane.d";
constexpr const char kScanbdSane[] = "/etc/scanbd";
constexpr const char kInetdConf[] = "/etc/inetd.conf";
constexpr const char kScanbmDropIn[] = "/etc/systemd/system/scanbm.socket.d/pushscan-loopback.conf";
// Read after Debian's scanbd_dbus.conf in the same folder (the bus reads a folder's files in
// name order, and "_pushscan" sorts after "."), so that its default-context deny comes last.
constexpr const char kScanbdPolicy[] = "/etc/dbus-1/system.d/scanbd_dbus_pushscan.conf";
constexpr const char kScanbdBackends[] = "/etc/scanbd/dll.d/pushscan-setup";
constexpr const char kWrapped[] = "/var/lib/pushscan/Orlavo.app";
constexpr const char kService[] = "pushscan-scannerd.service";
constexpr const char kMark[] = "#pushscan-setup# ";

std::string ReadOriginal(const std::string& root, const Record& record, const std::string& path,
                         bool* exists) {
  if (const FileEntry* entry = record.FindFile(path)) {
    *exists = entry->before.kind == PathState::Kind::kFile;
    return entry->before.bytes;
  }
  const PathState now = ReadPath(root, path);
  *exists = now.kind == PathState::Kind::kFile;
  return now.bytes;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string Joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

std::string FirstWord(const std::string& line) {
  std::istringstream words(line);
  std::string word;
  words >> word;
  return word;
}

// The backend part of a SANE device name ("genesys" of genesys:libusb:001:004).
std::string BackendOf(const std::string& device) { return device.substr(0, device.find(':')); }

// The device's name with the USB bus and device numbers as wildcards, so that the line still
// matches after the scanner is plugged into another port.
std::string PatternOf(const std::string& device) {
  const std::string usb = ":libusb:";
  const std::size_t at = device.find(usb);
  if (at == std::string::npos) return device;
  return device.substr(0, at) + usb + "*:*";
}

// A DeviceName from the model: printable, without the separators of the settings' lines.
std::string NameOfModel(const SaneScanner& scanner) {
  std::string name;
  for (char c : scanner.model.empty() ? scanner.name : scanner.model) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f || c == '|') continue;
    name += c == '/' ? '-' : c;
  }
  while (!name.empty() && name.back() == ' ') name.pop_back();
  return name.empty() ? "Scanner" : name;
}

struct Scanner {
  SaneScanner sane;
  std::string device_name;
  std::string pattern;
};

std::vector<Scanner> NameScanners(const std::vector<SaneScanner>& listed) {
  std::vector<Scanner> scanners;
  std::map<std::string, int> uses;
  std::map<std::string, int> patterns;
  for (const SaneScanner& s : listed) {
    if (BackendOf(s.name) == "net") continue;  // a daemon's own view never serves itself
    Scanner scanner{s, NameOfModel(s), PatternOf(s.name)};
    const int n = ++uses[scanner.device_name];
    if (n > 1) scanner.device_name += " " + std::to_string(n);
    ++patterns[scanner.pattern];
    scanners.push_back(scanner);
  }
  // Two scanners that one pattern would both match keep their whole names: the first line
  // would otherwise take both.
  for (Scanner& scanner : scanners) {
    if (patterns[scanner.pattern] > 1) scanner.pattern = scanner.sane.name;
  }
  return scanners;
}

std::string PressConfText(const std::vector<Scanner>& scanners, Via via,
                          const std::string& prefix) {
  std::string text =
      "# Written by pushscan-setup (press.conf(5)); pushscan-setup --undo puts back what stood "
      "here.\n"
      "# Which scanner is which device of the scanning application, which button which scan.\n";
  text += via == Via::kService
              ? "# The scanner service pushscan-scannerd reads the buttons and runs as saned.\n"
              : "# scanbd reads the buttons and runs as saned (Debian's scanbd.conf).\n";
  text += "scanbd_user=saned\nprogram_device=manager\n";
  // The settings name the package's launcher by default; an install elsewhere names its own.
  if (prefix != "/usr") {
    text += "launcher=" + prefix + "/lib/pushscan/Launcher.app/Contents/MacOS/Launcher\n";
  }
  for (const Scanner& s : scanners) {
    text += "# " + s.sane.vendor + " " + s.sane.model + " (" + s.sane.name + ")\n";
    text += "device=" + s.pattern + "|" + s.device_name + "\n";
  }
  text += "action=scan|0\naction=copy|1\naction=email|2\naction=pushscan-*|0\n";
  return text;
}

// dll.conf (or a dll.d file) with `net` on and the hidden backends commented out by our mark.
std::string DllText(const std::string& original, const std::set<std::string>& hidden,
                    bool want_net, bool* has_net) {
  std::vector<std::string> out;
  for (const std::string& line : Lines(original)) {
    const std::string backend = scannerd::BackendOfLine(line);
    if (!backend.empty() && hidden.count(backend)) {
      out.push_back(kMark + line);
      continue;
    }
    if (backend == "net") *has_net = true;
    if (want_net && backend.empty() && !*has_net) {
      // Debian ships the line on; a commented "#net" is turned on where it stands.
      std::string bare = line;
      bare.erase(0, bare.find_first_not_of("# \t"));
      if (FirstWord(bare) == "net" && bare.find_first_not_of("net \t") == std::string::npos) {
        out.push_back("net");
        *has_net = true;
        continue;
      }
    }
    out.push_back(line);
  }
  return Joined(out);
}

PathState FileOf(const std::string& text, unsigned mode = 0644) {
  PathState state;
  state.kind = PathState::Kind::kFile;
  state.bytes = text;
  state.mode = mode;
  return state;
}

PathState LinkTo(const std::string& target) {
  PathState state;
  state.kind = PathState::Kind::kLink;
  state.bytes = target;
  return state;
}

const char* kScanbmDropInText =
    "# Written by pushscan-setup: the manager answers on loopback only, so that no host of the\n"
    "# network can make it take the scanner from scanbd.\n"
    "[Socket]\n"
    "ListenStream=\n"
    "ListenStream=127.0.0.1:6566\n"
    "ListenStream=[::1]:6566\n"
    "BindIPv6Only=ipv6-only\n";

std::string ScanbdPolicyText() {
  std::string text =
      "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN\"\n"
      " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
      "<!-- Written by pushscan-setup. scanbd's methods that make it fire (trigger) or stop\n"
      "     watching (aquire, release) are closed to everyone but root, scanbd's user (saned)\n"
      "     and the manager's (daemon). Read after scanbd_dbus.conf, so this default-context deny\n"
      "     comes after its allow; receiving scanbd's signals is not touched. -->\n"
      "<busconfig>\n"
      "  <policy context=\"default\">\n";
  for (const char* member : {"trigger", "aquire", "release"}) {
    text += std::string("    <deny send_destination=\"de.kmux.scanbd.server\" "
                        "send_interface=\"de.kmux.scanbd.server\" send_member=\"") +
            member + "\"/>\n";
  }
  text += "  </policy>\n";
  for (const char* user : {"root", "saned", "daemon"}) {
    text += std::string("  <policy user=\"") + user + "\">\n";
    for (const char* member : {"trigger", "aquire", "release"}) {
      text += std::string("    <allow send_destination=\"de.kmux.scanbd.server\" "
                          "send_interface=\"de.kmux.scanbd.server\" send_member=\"") +
              member + "\"/>\n";
    }
    text += "  </policy>\n";
  }
  text += "</busconfig>\n";
  return text;
}

// The system's SANE folder as it stood before any set-up (the record's originals of dll.conf
// and dll.d), copied to `folder`: what both daemons' views are made from.
std::string StageSystemSane(const std::string& root, const Record& record,
                            const std::string& folder) {
  std::error_code error;
  fs::create_directories(folder + "/dll.d", error);
  if (error) return "cannot make " + folder;
  const fs::path system = root + kSystemSane;
  for (const auto& entry : fs::directory_iterator(system, error)) {
    const std::string name = entry.path().filename().string();
    if (entry.is_regular_file() && name.size() > 5 && name.substr(name.size() - 5) == ".conf") {
      fs::copy_file(entry.path(), folder + "/" + name, fs::copy_options::overwrite_existing, error);
    }
  }
  std::set<std::string> dlld;
  for (const auto& entry : fs::directory_iterator(system / "dll.d", error)) {
    dlld.insert(entry.path().filename().string());
  }
  for (const FileEntry& entry : record.files) {
    if (entry.path.rfind(std::string(kSystemSane) + "/dll.d/", 0) == 0) {
      dlld.insert(entry.path.substr(std::string(kSystemSane).size() + 7));
    }
  }
  bool exists = false;
  const std::string dll = ReadOriginal(root, record, std::string(kSystemSane) + "/dll.conf", &exists);
  std::ofstream(folder + "/dll.conf", std::ios::binary) << dll;
  for (const std::string& name : dlld) {
    const std::string text =
        ReadOriginal(root, record, std::string(kSystemSane) + "/dll.d/" + name, &exists);
    if (exists) std::ofstream(folder + "/dll.d/" + name, std::ios::binary) << text;
  }
  return "";
}

std::set<std::string> BackendsOf(const std::string& folder) {
  std::set<std::string> backends;
  std::ifstream dll(folder + "/dll.conf");
  for (std::string line; std::getline(dll, line);) {
    const std::string b = scannerd::BackendOfLine(line);
    if (!b.empty()) backends.insert(b);
  }
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(folder + "/dll.d", error)) {
    std::ifstream in(entry.path());
    for (std::string line; std::getline(in, line);) {
      const std::string b = scannerd::BackendOfLine(line);
      if (!b.empty()) backends.insert(b);
    }
  }
  return backends;
}

std::optional<std::string> FindProgram(const std::string& root, const std::string& name) {
  for (const char* dir : {"/usr/bin", "/usr/local/bin", "/bin", "/usr/games"}) {
    const std::string path = std::string(dir) + "/" + name;
    if (::access((root + path).c_str(), X_OK) == 0) return path;
  }
  return std::nullopt;
}

struct Daemon {
  std::vector<std::string> units;  // enabled and started, the first is the one that lists
  std::vector<std::string> others;  // stopped and disabled: they would hold the same scanners
};

Daemon DaemonOf(Via via) {
  if (via == Via::kService) return {{kService}, {"scanbd.service", "scanbm.socket", "saned.socket"}};
  return {{"scanbd.service", "scanbm.socket"}, {kService, "saned.socket"}};
}

void AddPath(Plan* plan, const std::string& root, const Record& record, const std::string& path,
             const PathState& want, const std::string& why, std::set<std::string>* wanted) {
  wanted->insert(path);
  const PathState now = ReadPath(root, path);
  if (now == want) return;
  if (const FileEntry* entry = record.FindFile(path)) {
    if (Fingerprint(root, path) != entry->after_sum) {
      plan->left_alone.push_back(path);
      return;
    }
  }
  Change change;
  change.kind = Change::Kind::kPath;
  change.path = path;
  change.want = want;
  if (want.kind == PathState::Kind::kLink) {
    change.line = "link " + path + " -> " + want.bytes + " (" + why + ")";
  } else {
    change.line = std::string(now.kind == PathState::Kind::kAbsent ? "add " : "change ") + path +
                  " (" + why + ")";
  }
  plan->changes.push_back(change);
}

std::string Staged(Plan* plan) {
  const std::string folder = MakeStagingFolder();
  if (!folder.empty()) plan->staging.push_back(folder);
  return folder;
}

}  // namespace

std::string Options::Describe() const {
  return "--program " + program + " --via " + (via == Via::kService ? "service" : "scanbd");
}

Record LoadRecord(const std::string& root, std::string* why) {
  const PathState state = ReadPath(root, kRecordPath);
  if (state.kind != PathState::Kind::kFile) return {};
  std::optional<Record> record = ParseRecord(state.bytes, why);
  return record ? *record : Record{};
}

namespace {

// One plan in the making: what every step reads, and the paths the options want (any other
// path of the record is put back).
struct Planning {
  SetupHost& host;
  const Options& options;
  const Record& record;
  Plan& plan;
  std::set<std::string> wanted;
  std::string stage;  // the staging folder: the daemons' view, the wrapped program
  std::string program;
  const pswrap::Profile* profile = nullptr;

  const std::string& root() const { return host.Root(); }
  void Want(const std::string& path, const PathState& state, const std::string& why) {
    AddPath(&plan, root(), record, path, state, why, &wanted);
  }
  bool Fail(const std::string& why) {
    plan.error = why;
    return false;
  }
};

// The program and its profile: a profile's name (the program of that name) or a path.
bool ResolveProgram(Planning& p) {
  const std::string& asked = p.options.program;
  if (asked.find('/') != std::string::npos) {
    p.program = asked;
    p.profile = pswrap::FindProfile(fs::path(asked).filename().string());
    return ::access((p.root() + asked).c_str(), X_OK) == 0 || p.Fail("no program " + asked);
  }
  p.profile = pswrap::FindProfile(asked);
  if (p.profile == nullptr) {
    return p.Fail("no profile " + asked + " (pushscan-wrap --list-profiles), and no path");
  }
  const std::optional<std::string> found = FindProgram(p.root(), asked);
  if (!found) return p.Fail(asked + " is not installed (apt-get install " + asked + ")");
  p.program = *found;
  return true;
}

// The daemons' view of the backends: the system's SANE folder as it was before any set-up,
// without net (STAGE/daemon). It is also the service's own folder where that is still to be
// made.
bool StageDaemonView(Planning& p) {
  p.stage = Staged(&p.plan);
  if (p.stage.empty()) return p.Fail("cannot make a staging folder in /tmp");
  if (std::string why = StageSystemSane(p.root(), p.record, p.stage + "/system"); !why.empty()) {
    return p.Fail(why);
  }
  const std::string why = scannerd::EnsureSaneConfig(p.stage + "/daemon", p.stage + "/system");
  return why.empty() || p.Fail(why);
}

// The scanners as the daemon will see them; a daemon holds them while it runs, so it stops for
// the listing and starts again after.
std::optional<std::vector<Scanner>> ListAndName(Planning& p) {
  std::vector<std::string> stopped;
  for (const std::string& unit : {std::string(kService), std::string("scanbd.service")}) {
    if (p.host.Unit(unit).active && p.host.Systemctl("stop", unit).empty()) {
      stopped.push_back(unit);
    }
  }
  std::string why;
  const std::optional<std::vector<SaneScanner>> listed =
      p.host.ListScanners(p.stage + "/daemon", &why);
  for (const std::string& unit : stopped) p.host.Systemctl("start", unit);
  if (!listed) {
    p.Fail("cannot list the scanners: " + why);
    return std::nullopt;
  }
  p.plan.scanners = *listed;
  std::vector<Scanner> scanners = NameScanners(*listed);
  if (scanners.empty()) {
    p.Fail("SANE lists no scanner (is it plugged in and switched on?)");
    return std::nullopt;
  }
  for (const Scanner& s : scanners) {
    p.plan.notes.push_back("scanner " + s.sane.name + ": " + s.sane.vendor + " " + s.sane.model +
                           ", DeviceName " + s.device_name + ", device=" + s.pattern);
  }
  return scanners;
}

// The service's own SANE folder, made before the direct backends are hidden from programs; an
// existing one (the service makes it at its first start) is left as it is.
void PlanServiceFolder(Planning& p) {
  p.wanted.insert(kServiceSane);
  if (ReadPath(p.root(), kServiceSane).kind != PathState::Kind::kAbsent) return;
  Change change;
  change.kind = Change::Kind::kTree;
  change.path = kServiceSane;
  change.staging = p.stage + "/daemon";
  change.line =
      std::string("add ") + kServiceSane + " (the service's backends: the system's, without net)";
  p.plan.changes.push_back(change);
}

// scanbd's: the scanners' backends its folder lacks (one installed after scanbd), the manager on
// loopback, its methods closed.
void PlanScanbdFiles(Planning& p, const std::set<std::string>& hidden) {
  const std::set<std::string> system = BackendsOf(p.stage + "/daemon");
  std::set<std::string> scanbd;
  bool exists = false;
  for (const std::string& line : Lines(
           ReadOriginal(p.root(), p.record, std::string(kScanbdSane) + "/dll.conf", &exists))) {
    if (std::string b = scannerd::BackendOfLine(line); !b.empty()) scanbd.insert(b);
  }
  // Only the scanners' own backends: the rest of scanbd's folder is Debian's to keep.
  std::string missing;
  for (const std::string& backend : hidden) {
    if (system.count(backend) && !scanbd.count(backend)) missing += backend + "\n";
  }
  if (!missing.empty()) {
    p.Want(kScanbdBackends,
           FileOf("# Written by pushscan-setup: backends of /etc/sane.d that scanbd's folder "
                  "lacked.\n" + missing),
           "backends for scanbd");
    for (const std::string& backend : Lines(missing)) {
      const std::string conf = std::string(kSystemSane) + "/" + backend + ".conf";
      const std::string link = std::string(kScanbdSane) + "/" + backend + ".conf";
      if (ReadPath(p.root(), conf).kind == PathState::Kind::kFile &&
          (ReadPath(p.root(), link).kind == PathState::Kind::kAbsent ||
           p.record.FindFile(link))) {
        p.Want(link, LinkTo("../sane.d/" + backend + ".conf"), "its settings for scanbd");
      }
    }
  }
  p.Want(kScanbmDropIn, FileOf(kScanbmDropInText), "the manager on loopback only");
  p.Want(kScanbdPolicy, FileOf(ScanbdPolicyText()),
         "scanbd's trigger, aquire and release for root, saned and daemon only");
}

// The desktop's SANE: net on, localhost asked, the daemon's backends hidden (in dll.conf and in
// the dll.d files, each from its original).
void PlanDesktopSane(Planning& p, const std::set<std::string>& hidden) {
  const std::string& root = p.root();
  bool exists = false, has_net = false;
  const std::string dll = std::string(kSystemSane) + "/dll.conf";
  std::string text = DllText(ReadOriginal(root, p.record, dll, &exists), hidden, true, &has_net);
  const unsigned dll_mode = exists ? ReadPath(root, dll).mode : 0644;
  std::error_code error;
  std::set<std::string> dlld;
  for (const auto& entry : fs::directory_iterator(root + kSystemSane + "/dll.d", error)) {
    dlld.insert(entry.path().filename().string());
  }
  for (const FileEntry& entry : p.record.files) {
    if (entry.path.rfind(std::string(kSystemSane) + "/dll.d/", 0) == 0) {
      dlld.insert(entry.path.substr(std::string(kSystemSane).size() + 7));
    }
  }
  for (const std::string& name : dlld) {
    const std::string path = std::string(kSystemSane) + "/dll.d/" + name;
    const std::string original = ReadOriginal(root, p.record, path, &exists);
    if (!exists) continue;
    const std::string changed = DllText(original, hidden, false, &has_net);
    if (changed != original) {
      p.Want(path, FileOf(changed, ReadPath(root, path).mode),
             "the daemon's backends hidden from programs");
    }
  }
  if (!has_net) text += "net\n";
  p.Want(dll, FileOf(text, dll_mode), "net on, the daemon's backends hidden from programs");

  const std::string net = std::string(kSystemSane) + "/net.conf";
  std::string net_text = ReadOriginal(root, p.record, net, &exists);
  const unsigned net_mode = exists ? ReadPath(root, net).mode : 0644;
  bool asks = false;
  for (const std::string& line : Lines(net_text)) asks = asks || FirstWord(line) == "localhost";
  if (!asks) {
    if (!net_text.empty() && net_text.back() != '\n') net_text += "\n";
    net_text += "localhost\n";
  }
  p.Want(net, FileOf(net_text, net_mode), "programs reach the daemon on localhost");
}

// inetd's saned on the same port (installing sane-utils or scanbd adds the line).
void PlanInetd(Planning& p) {
  bool exists = false;
  const std::string original = ReadOriginal(p.root(), p.record, kInetdConf, &exists);
  if (!exists) return;
  std::vector<std::string> out;
  for (const std::string& line : Lines(original)) {
    out.push_back(FirstWord(line) == "sane-port" ? kMark + line : line);
  }
  p.Want(kInetdConf, FileOf(Joined(out), ReadPath(p.root(), kInetdConf).mode),
         "inetd's sane-port off: the daemon answers on 6566");
}

// The scanning program, wrapped with a device file per scanner, and linked into the bundle.
bool PlanWrap(Planning& p, const std::vector<Scanner>& scanners) {
  const std::string& root = p.root();
  std::vector<std::string> argv = {root + p.options.prefix + "/bin/pushscan-wrap", "--exec",
                                   root + p.program};
  if (p.profile) {
    argv.insert(argv.end(), {"--profile", p.profile->name});
  } else {
    argv.insert(argv.end(), {"--push-arg", "{sane-device}"});
  }
  for (const Scanner& s : scanners) argv.insert(argv.end(), {"--device", s.device_name});
  argv.push_back(p.stage + "/wrap");
  std::error_code error;
  fs::create_directories(p.stage + "/wrap", error);
  if (std::string failed = p.host.Run(argv); !failed.empty()) {
    return p.Fail("pushscan-wrap: " + failed);
  }
  const std::string made = p.stage + "/wrap/Orlavo.app";
  p.wanted.insert(kWrapped);
  const PathState now = ReadPath(root, kWrapped);
  const FileEntry* entry = p.record.FindFile(kWrapped);
  if (now.kind != PathState::Kind::kAbsent && entry == nullptr) {
    return p.Fail(std::string(kWrapped) + " is there and is not the set-up's: move it away");
  }
  if (Fingerprint("", made) != Fingerprint(root, kWrapped)) {
    if (entry && now.kind != PathState::Kind::kAbsent &&
        Fingerprint(root, kWrapped) != entry->after_sum) {
      p.plan.left_alone.push_back(kWrapped);
    } else {
      Change change;
      change.kind = Change::Kind::kTree;
      change.path = kWrapped;
      change.staging = made;
      change.line = std::string(now.kind == PathState::Kind::kAbsent ? "add " : "change ") +
                    kWrapped + " (" + p.program + " wrapped, profile " +
                    (p.profile ? p.profile->name : "none") + ", " +
                    std::to_string(scanners.size()) + " device file(s))";
      p.plan.changes.push_back(change);
    }
  }
  // A real folder there is an application of the user's own: not ours to replace.
  const std::string linked =
      p.options.prefix + "/lib/pushscan/Launcher.app/Contents/Resources/Orlavo.app";
  if (ReadPath(root, linked).kind == PathState::Kind::kTree) {
    return p.Fail(linked + " is a folder of your own (no link): move it away first");
  }
  p.Want(linked, LinkTo(kWrapped), "the launcher's scanning application");
  return true;
}

// Puts back a file the set-up changed, as the record has it from before; one that someone else
// changed since is left alone and named. `why` ends the change's line.
void PlanRestore(const std::string& root, const FileEntry& entry, const std::string& why,
                 Plan* plan) {
  if (Fingerprint(root, entry.path) != entry.after_sum) {
    plan->left_alone.push_back(entry.path);
    return;
  }
  Change change;
  change.kind = Change::Kind::kPath;
  change.path = entry.path;
  change.want = entry.before;
  change.restores = true;
  change.line =
      (entry.before.kind == PathState::Kind::kAbsent ? "remove " : "put back ") + entry.path + why;
  plan->changes.push_back(change);
}

// What an earlier run with other options changed and these do not want: put back.
void PlanPutBack(Planning& p) {
  for (const FileEntry& entry : p.record.files) {
    if (p.wanted.count(entry.path)) continue;
    PlanRestore(p.root(), entry, " (not wanted with these options)", &p.plan);
  }
}

// The daemon on, the other off (both would hold the same scanners and the same port), and what
// runs on a configuration changed now restarted.
void PlanUnits(Planning& p) {
  const Daemon daemon = DaemonOf(p.options.via);
  Plan& plan = p.plan;
  bool configuration = false;
  bool inetd = false;
  for (const Change& change : plan.changes) {
    configuration = configuration || change.kind != Change::Kind::kUnit;
    inetd = inetd || change.path == kInetdConf;
  }
  // The other daemon and inetd let go of the port before this one takes it.
  for (const std::string& unit : daemon.others) {
    const UnitState state = p.host.Unit(unit);
    if (state.enabled || state.active) {
      Change change;
      change.kind = Change::Kind::kUnit;
      change.unit = unit;
      change.line = "stop and disable " + unit + " (it would hold the same scanners or port)";
      plan.changes.push_back(change);
    }
  }
  // inetd listens on the port until it reads its file again.
  if (inetd && p.host.Unit("openbsd-inetd.service").active) {
    Change restart;
    restart.kind = Change::Kind::kRestart;
    restart.unit = "openbsd-inetd.service";
    restart.line = "restart openbsd-inetd.service (it reads /etc/inetd.conf again)";
    plan.changes.push_back(restart);
  }
  for (const std::string& unit : daemon.units) {
    const UnitState state = p.host.Unit(unit);
    if (!state.enabled || !state.active) {
      Change change;
      change.kind = Change::Kind::kUnit;
      change.unit = unit;
      change.enable = change.start = true;
      change.line = "enable and start " + unit;
      plan.changes.push_back(change);
    }
  }
  if (!configuration) return;
  for (const std::string& unit : daemon.units) {
    // A socket unit starts its service per connection; one started by this plan starts on the
    // new configuration anyway.
    if (unit.find(".socket") != std::string::npos || !p.host.Unit(unit).active) continue;
    Change change;
    change.kind = Change::Kind::kRestart;
    change.unit = unit;
    change.line = "restart " + unit + " (its configuration changed)";
    plan.changes.push_back(change);
  }
}

}  // namespace

Plan PlanSetup(SetupHost& host, const Options& options, const Record& record) {
  Plan plan;
  Planning p{host, options, record, plan, {}, "", "", nullptr};
  if (!ResolveProgram(p) || !StageDaemonView(p)) return plan;
  const std::optional<std::vector<Scanner>> scanners = ListAndName(p);
  if (!scanners) return plan;
  std::set<std::string> hidden;
  for (const Scanner& s : *scanners) hidden.insert(BackendOf(s.sane.name));

  if (options.via == Via::kService) {
    PlanServiceFolder(p);
  } else {
    PlanScanbdFiles(p, hidden);
  }
  PlanDesktopSane(p, hidden);
  PlanInetd(p);
  p.Want(kPressConf, FileOf(PressConfText(*scanners, options.via, options.prefix)),
         "which scanner is which device, which button which scan");
  if (!PlanWrap(p, *scanners)) return plan;
  PlanPutBack(p);
  PlanUnits(p);
  return plan;
}

Plan PlanUndo(SetupHost& host, const Record& record) {
  Plan plan;
  const std::string& root = host.Root();
  for (auto it = record.files.rbegin(); it != record.files.rend(); ++it) {
    PlanRestore(root, *it, "", &plan);
  }
  for (auto it = record.folders.rbegin(); it != record.folders.rend(); ++it) {
    Change change;
    change.kind = Change::Kind::kFolder;
    change.path = *it;
    change.restores = true;
    change.line = "remove the folder " + *it;
    plan.changes.push_back(change);
  }
  for (const UnitEntry& unit : record.units) {
    const UnitState now = host.Unit(unit.unit);
    Change change;
    change.quiet = now.enabled == unit.was_enabled && now.active == unit.was_active;
    change.kind = Change::Kind::kUnit;
    change.unit = unit.unit;
    change.enable = unit.was_enabled;
    change.start = unit.was_active;
    change.restores = true;
    change.line = std::string(unit.was_enabled ? "enable" : "disable") + " and " +
                  (unit.was_active ? "start " : "stop ") + unit.unit + " (as it was)";
    plan.changes.push_back(change);
  }
  return plan;
}

std::string Act(SetupHost& host, const Plan& plan, Record* record, const std::string& options,
                std::FILE* out) {
  const std::string& root = host.Root();
  record->options = options;
  // The record's own folder is one the set-up may make too; it goes last, with the record.
  const std::string record_folder = fs::path(kRecordPath).parent_path().string();
  if (ReadPath(root, record_folder).kind == PathState::Kind::kAbsent &&
      std::find(record->folders.begin(), record->folders.end(), record_folder) ==
          record->folders.end()) {
    record->folders.push_back(record_folder);
  }
  const auto save = [&] {
    const bool only_own = record->folders.empty() ||
                          (record->folders.size() == 1 && record->folders[0] == record_folder);
    if (record->files.empty() && record->units.empty() && only_own) {
      std::string why = PutPath(root, kRecordPath, PathState{});
      if (!record->folders.empty()) {
        std::error_code error;
        fs::remove(root + record_folder, error);  // only when empty
        record->folders.clear();
      }
      return why;
    }
    return PutPath(root, kRecordPath, FileOf(WriteRecord(*record), 0600));
  };
  // Every unit's state before any of them changes: enabling or disabling one unit changes
  // others too (Debian's scanbd.service has Also=scanbm.socket).
  bool units_recorded = false;
  for (const Change& change : plan.changes) {
    if (change.kind == Change::Kind::kUnit && !change.restores &&
        record->FindUnit(change.unit) == nullptr) {
      const UnitState before = host.Unit(change.unit);
      record->units.push_back({change.unit, before.enabled, before.active});
      units_recorded = true;
    }
  }
  if (units_recorded) {
    if (std::string why = save(); !why.empty()) return "the record: " + why;
  }
  std::string failures;
  for (const Change& change : plan.changes) {
    std::string failed;
    switch (change.kind) {
      case Change::Kind::kPath:
      case Change::Kind::kTree: {
        // Recorded before the change: a set-up that dies right after still knows the original.
        if (!change.restores) {
          std::vector<std::string> made;
          for (fs::path up = fs::path(change.path).parent_path();
               up != up.root_path() && ReadPath(root, up.string()).kind == PathState::Kind::kAbsent;
               up = up.parent_path()) {
            made.insert(made.begin(), up.string());
          }
          record->folders.insert(record->folders.end(), made.begin(), made.end());
        }
        if (!change.restores && record->FindFile(change.path) == nullptr) {
          PathState before = ReadPath(root, change.path);
          if (before.kind == PathState::Kind::kTree) before = PathState{};
          record->files.push_back({change.path, before, "pending"});
          if (std::string why = save(); !why.empty()) return "the record: " + why;
        }
        failed = change.kind == Change::Kind::kTree ? PutTree(root, change.path, change.staging)
                                                    : PutPath(root, change.path, change.want);
        if (!failed.empty()) break;
        if (change.restores) {
          record->files.erase(std::remove_if(record->files.begin(), record->files.end(),
                                             [&](const FileEntry& e) { return e.path == change.path; }),
                              record->files.end());
        } else {
          record->FindFile(change.path)->after_sum = Fingerprint(root, change.path);
        }
        break;
      }
      case Change::Kind::kUnit: {
        if (!change.restores && record->FindUnit(change.unit) == nullptr) {
          const UnitState before = host.Unit(change.unit);
          record->units.push_back({change.unit, before.enabled, before.active});
          if (std::string why = save(); !why.empty()) return "the record: " + why;
        }
        if (!change.quiet) {
          failed = host.Systemctl(change.enable ? "enable" : "disable", change.unit);
          if (failed.empty()) failed = host.Systemctl(change.start ? "start" : "stop", change.unit);
        }
        if (failed.empty() && change.restores) {
          record->units.erase(std::remove_if(record->units.begin(), record->units.end(),
                                             [&](const UnitEntry& e) { return e.unit == change.unit; }),
                              record->units.end());
        }
        break;
      }
      case Change::Kind::kRestart:
        failed = host.Systemctl("restart", change.unit);
        break;
      case Change::Kind::kFolder: {
        if (change.path == record_folder) break;  // with the record, at its end
        // Something another put inside keeps it: named, not removed.
        std::error_code error;
        const bool removed = fs::remove(root + change.path, error);
        record->folders.erase(std::remove(record->folders.begin(), record->folders.end(),
                                          change.path),
                              record->folders.end());
        if (!removed && fs::exists(root + change.path, error)) {
          std::fprintf(out, "left alone: the folder %s holds what someone else put there\n",
                       change.path.c_str());
          if (std::string why = save(); !why.empty()) return "the record: " + why;
          continue;
        }
        break;
      }
    }
    if (!failed.empty() && change.restores) {
      // Putting back goes on past what fails (a unit without a service manager), and says so.
      std::fprintf(out, "could not: %s: %s\n", change.line.c_str(), failed.c_str());
      failures += (failures.empty() ? "" : "; ") + change.line;
      if (std::string why = save(); !why.empty()) return "the record: " + why;
      continue;
    }
    if (!failed.empty()) {
      save();
      return change.line + ": " + failed;
    }
    if (!change.quiet) std::fprintf(out, "%s\n", change.line.c_str());
    std::fflush(out);
    if (std::string why = save(); !why.empty()) return "the record: " + why;
  }
  return failures.empty() ? "" : "not put back: " + failures;
}

std::size_t VisibleChanges(const Plan& plan) {
  return static_cast<std::size_t>(std::count_if(plan.changes.begin(), plan.changes.end(),
                                                [](const Change& c) { return !c.quiet; }));
}

void DropStaging(const Plan& plan) {
  std::error_code error;
  for (const std::string& folder : plan.staging) fs::remove_all(folder, error);
}

}  // namespace psl::setup
