// Lays the service's SANE folder. It is written to a temporary name and renamed, so a start that
// dies half-way leaves no folder that looks finished.
#include "scannerd/sane_config.h"

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <system_error>

namespace fs = std::filesystem;

namespace psl::scannerd {
namespace {

// Copies a dll.conf-style file without its `net` lines; returns the backends it names.
bool FilterDllFile(const fs::path& from, const fs::path& to, std::set<std::string>* backends) {
  std::ifstream in(from);
  if (!in) return false;
  std::ofstream out(to);
  std::string line;
  while (std::getline(in, line)) {
    const std::string backend = BackendOfLine(line);
    if (backend == "net") {
      out << "# net: left out, this folder is the scanner service's own\n";
      continue;
    }
    // Names gather in a set, so a backend listed in several files has its settings copied once.
    // Blank and comment lines name none but are still copied.
    if (!backend.empty()) backends->insert(backend);
    out << line << '\n';
  }
  // Flushing here brings out a late write error, such as a full disk, which the stream's
  // destructor would swallow. An output that never opened also ends as false.
  return static_cast<bool>(out.flush());
}

}  // namespace

std::string BackendOfLine(const std::string& line) {
  std::istringstream words(line);
  std::string word;
  // A successful extraction is never empty, so word[0] exists. "  net  # x" gives "net", while
  // "#net" gives "".
  if (!(words >> word) || word[0] == '#') return "";
  return word;
}

std::string EnsureSaneConfig(const std::string& folder, const std::string& system) {
  std::error_code error;
  if (fs::exists(folder, error)) return "";
  const fs::path target(folder);
  // The staging folder is a sibling of the target, /a/sane.new for /a/sane, so the final rename
  // normally stays within one file system.
  const fs::path staging = target.parent_path() / (target.filename().string() + ".new");
  // Leftovers of an interrupted run must go first, or their old files would end up in the new
  // folder.
  fs::remove_all(staging, error);
  fs::create_directories(staging / "dll.d", error);
  if (error) return "cannot make " + staging.string() + ": " + error.message();

  // The caller builds the message before this runs, so the cleanup can reuse `error` without
  // losing its text.
  const auto fail = [&](const std::string& why) {
    fs::remove_all(staging, error);
    return why;
  };
  std::set<std::string> backends;
  const fs::path source(system);
  if (!FilterDllFile(source / "dll.conf", staging / "dll.conf", &backends)) {
    return fail("cannot read " + (source / "dll.conf").string());
  }
  // Unlike dll.conf, dll.d is optional: if it cannot be opened, the iterator equals the end and
  // the loop does nothing.
  for (const auto& entry : fs::directory_iterator(source / "dll.d", error)) {
    if (!entry.is_regular_file()) continue;
    const std::string name = entry.path().filename().string();
    if (name.empty() || name[0] == '.' || name.back() == '~') continue;  // as SANE's dll skips them
    FilterDllFile(entry.path(), staging / "dll.d" / name, &backends);
  }
  for (const auto& backend : backends) {
    // Since `net` never enters the set, net.conf is not copied; a backend without a settings file
    // is passed over.
    const fs::path conf = source / (backend + ".conf");
    if (fs::is_regular_file(conf, error)) {
      fs::copy_file(conf, staging / (backend + ".conf"), fs::copy_options::overwrite_existing,
                    error);
      if (error) return fail("cannot copy " + conf.string() + ": " + error.message());
    }
  }
  // This comes last because the check at the top takes any existing folder as finished.
  fs::rename(staging, target, error);
  if (error) return fail("cannot rename " + staging.string() + ": " + error.message());
  return "";
}

}  // namespace psl::scannerd
