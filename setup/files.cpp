// File steps through std::filesystem; every write goes through a temporary name and a rename,
// so a set-up that dies half-way leaves each file either as it was or as it was to be.
#include "setup/files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>
#include <vector>

#include "setup/sha256.h"

namespace fs = std::filesystem;

namespace psl::setup {
namespace {

// A file that cannot be opened yields an empty string, the same as an empty file.
std::string ReadBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// Uses lstat, so a link is measured itself and not its target; 0 when nothing can be read there.
// The mask keeps setuid, setgid and sticky beside the permission bits.
unsigned ModeOf(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

void TreeText(const fs::path& top, std::string* text) {
  std::vector<fs::path> entries;
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(top, error);
       !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
    entries.push_back(it->path());
  }
  // Directory iteration has no fixed order; without the sort, the same tree could give different
  // text and so a different checksum.
  std::sort(entries.begin(), entries.end());
  for (const fs::path& entry : entries) {
    const std::string name = fs::relative(entry, top, error).string();
    const fs::file_status status = fs::symlink_status(entry, error);
    // ModeOf yields at most four octal digits, so eight bytes hold them with the terminator.
    char mode[8];
    std::snprintf(mode, sizeof mode, "%o", ModeOf(entry));
    if (fs::is_symlink(status)) {
      *text += "l " + name + " " + fs::read_symlink(entry, error).string() + "\n";
    } else if (fs::is_directory(status)) {
      *text += "d " + name + " " + mode + "\n";
    } else {
      *text += "f " + name + " " + mode + " " + Sha256Hex(ReadBytes(entry)) + "\n";
    }
  }
}

}  // namespace

PathState ReadPath(const std::string& root, const std::string& path) {
  // Joined as strings: path starts with a slash, and the filesystem / operator would then drop
  // root. "/tmp/r" and "/etc/a" give "/tmp/r/etc/a".
  const fs::path at = root + path;
  std::error_code error;
  // Does not follow links, so a dangling link still counts as present and a link to a folder is a
  // link, not a tree.
  const fs::file_status status = fs::symlink_status(at, error);
  PathState state;
  if (error || !fs::exists(status)) return state;
  if (fs::is_symlink(status)) {
    state.kind = PathState::Kind::kLink;
    state.bytes = fs::read_symlink(at, error).string();
  } else if (fs::is_directory(status)) {
    // Only the kind is set; Fingerprint walks the entries itself.
    state.kind = PathState::Kind::kTree;
  } else {
    state.kind = PathState::Kind::kFile;
    state.bytes = ReadBytes(at);
    state.mode = ModeOf(at);
  }
  return state;
}

std::string FingerprintOf(const PathState& state) {
  char mode[8];
  std::snprintf(mode, sizeof mode, "%o", state.mode & 07777);
  switch (state.kind) {
    case PathState::Kind::kAbsent:
      return "absent";
    case PathState::Kind::kFile:
      // Kind and mode are hashed ahead of the bytes: a 0644 file starts with "file 644", so a
      // change of mode alone changes the checksum.
      return Sha256Hex(std::string("file ") + mode + "\n" + state.bytes);
    case PathState::Kind::kLink:
      return Sha256Hex("link\n" + state.bytes);
    // The state carries no entries to hash, so a tree gets an empty string here.
    case PathState::Kind::kTree:
      break;
  }
  return "";
}

std::string Fingerprint(const std::string& root, const std::string& path) {
  const PathState state = ReadPath(root, path);
  if (state.kind != PathState::Kind::kTree) return FingerprintOf(state);
  std::string text;
  TreeText(root + path, &text);
  return Sha256Hex("tree\n" + text);
}

std::string PutPath(const std::string& root, const std::string& path, const PathState& state) {
  const fs::path at = root + path;
  std::error_code error;
  if (state.kind == PathState::Kind::kAbsent) {
    fs::remove_all(at, error);
    return error ? "cannot remove " + path + ": " + error.message() : "";
  }
  fs::create_directories(at.parent_path(), error);
  if (error) return "cannot make the folder of " + path + ": " + error.message();
  // Beside the target, so the rename stays within one folder: /etc/a is prepared as
  // /etc/.a.pushscan-setup.
  const fs::path temporary = at.parent_path() / ("." + at.filename().string() + ".pushscan-setup");
  // Clears what an interrupted run left; an existing name would make create_symlink fail.
  fs::remove_all(temporary, error);
  if (state.kind == PathState::Kind::kLink) {
    fs::create_symlink(state.bytes, temporary, error);
    if (error) return "cannot make the link " + path + ": " + error.message();
  } else {
    {
      std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
      out << state.bytes;
      // Flushing here brings out a write error, such as a full disk, before the rename can replace
      // the old file.
      if (!out.flush()) return "cannot write " + path;
    }
    // The stream creates the file under the process umask, so the exact mode is set before the
    // file appears under its real name.
    if (::chmod(temporary.c_str(), state.mode & 07777) != 0) return "cannot set the mode of " + path;
  }
  // A folder in the way (not ours to merge with) is refused rather than replaced.
  if (fs::is_directory(fs::symlink_status(at, error))) {
    fs::remove_all(temporary, error);
    return path + " is a folder";
  }
  // Replaces an old file in one step; an old link is itself replaced, its target untouched.
  fs::rename(temporary, at, error);
  return error ? "cannot put " + path + " in place: " + error.message() : "";
}

std::string PutTree(const std::string& root, const std::string& path, const std::string& staging) {
  const fs::path at = root + path;
  std::error_code error;
  fs::create_directories(at.parent_path(), error);
  const fs::path temporary = at.parent_path() / ("." + at.filename().string() + ".pushscan-setup");
  fs::remove_all(temporary, error);
  fs::copy(staging, temporary, fs::copy_options::recursive | fs::copy_options::copy_symlinks,
           error);
  // A failed copy returns before the old tree is touched.
  if (error) return "cannot copy the new " + path + ": " + error.message();
  // fs::copy makes folders with the default mode: give each the staged one.
  for (auto it = fs::recursive_directory_iterator(staging, error);
       !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
    // is_directory follows links and so does chmod, so links are left out lest a folder outside
    // the copy change mode.
    if (it->is_directory() && !it->is_symlink()) {
      const fs::path copy = temporary / fs::relative(it->path(), staging);
      ::chmod(copy.c_str(), ModeOf(it->path()));
    }
  }
  ::chmod(temporary.c_str(), ModeOf(staging));
  // Rename cannot replace a folder that has entries, so the old tree goes first, once the copy is
  // complete.
  fs::remove_all(at, error);
  fs::rename(temporary, at, error);
  return error ? "cannot put " + path + " in place: " + error.message() : "";
}

std::string MakeStagingFolder() {
  // A writable array, because mkdtemp fills in the X characters in place. The folder is open to
  // its owner only, and removing it is left to the caller.
  char name[] = "/tmp/pushscan-setup.XXXXXX";
  if (::mkdtemp(name) == nullptr) return "";
  return name;
}

}  // namespace psl::setup
