// Host-independent helpers of the seam.
#include "platform/host.h"

#include <unistd.h>

namespace psl {

// Holds the descriptor ownership of FileRef, the phrases for failure and process answers, and the
// file readers built on the host's ReadWholeFile. A reader passes the bytes through UTF-8 decoding
// and, for property lists, parsing; the first step that fails ends the chain and leaves its reason
// in `why`. Move assignment closes the descriptor held so far before taking the other's, and the
// self check keeps it from closing the one it is to keep.
FileRef& FileRef::operator=(FileRef&& other) noexcept {
  if (this != &other) {
    reset();
    fd_ = other.release();
  }
  return *this;
}

void FileRef::reset() {
  if (fd_ >= 0) {
    ::close(fd_);
    // Forgetting the number makes a second reset, or the destructor after it, do nothing; the
    // system may already have given that number to another file.
    fd_ = -1;
  }
}

const char* Describe(FileReadFailure failure) {
  switch (failure) {
    case FileReadFailure::kNone: return "read";
    case FileReadFailure::kMissing: return "missing";
    case FileReadFailure::kNotRegular: return "not a regular file reached without a link";
    case FileReadFailure::kNotOurs: return "owned by another user";
    case FileReadFailure::kTooLarge: return "too large";
    case FileReadFailure::kUnreadable: return "unreadable";
    case FileReadFailure::kNotUTF8: return "not UTF-8 text";
    case FileReadFailure::kNotPropertyList: return "not a property list";
  }
  // Reached only by a value outside the enumerators. With no default case, a compiler can warn
  // when a new enumerator has no phrase.
  return "unknown";
}

const char* Describe(ProcessCheck check) {
  switch (check) {
    case ProcessCheck::kRunning: return "the running instance";
    case ProcessCheck::kRunsTheProgram: return "the running instance (it runs the program)";
    case ProcessCheck::kNoId: return "no id recorded";
    case ProcessCheck::kNoSuchProcess: return "no such process";
    case ProcessCheck::kThread: return "a thread, not a process";
    case ProcessCheck::kZombie: return "a process that has ended (zombie)";
    case ProcessCheck::kOtherUser: return "a process of another user";
    case ProcessCheck::kStartedAfterWrite: return "a process started after the file was written";
    case ProcessCheck::kRecordedStart: return "the running instance (its start is the one recorded)";
    case ProcessCheck::kNotRecordedStart:
      return "another process than the one recorded (its start is not the one recorded)";
  }
  return "unknown";
}

// Joins folder and name with exactly one added slash where needed; an empty folder leaves each
// name as it stands. A file that fails does not stop the loop: its handler call gets no bytes and
// the reason.
void Host::ReadFilesInFolder(const std::string& folder, const std::vector<std::string>& names,
                             const ReadPolicy& policy, const FileBytesHandler& each) {
  std::string path = folder;
  if (!path.empty() && path.back() != '/') path += '/';
  const std::size_t stem = path.size();
  for (std::size_t i = 0; i < names.size(); ++i) {
    // Cuts the path back to the folder part, so one buffer serves all names.
    path.resize(stem);
    path += names[i];
    // Fresh for each file, so no earlier failure is reported for a later one.
    FileReadFailure why = FileReadFailure::kNone;
    const std::optional<std::string> bytes = ReadWholeFile(path, policy, &why);
    each(i, bytes, why);
  }
}

std::optional<std::string> ReadUTF8TextFile(Host& host, const std::string& path,
                                            const ReadPolicy& policy, FileReadFailure* why) {
  std::optional<std::string> bytes = host.ReadWholeFile(path, policy, why);
  if (!bytes) return std::nullopt;
  // Decoded in place: the text is the bytes, less a byte-order mark.
  const std::optional<std::string_view> text = plist::UTF8TextOf(*bytes);
  if (!text) {
    if (why) *why = FileReadFailure::kNotUTF8;
    return std::nullopt;
  }
  // `text` is a view into these bytes, so the size difference is the length of the mark: 10 bytes
  // with a 3-byte mark leave 7. The erase shifts the bytes, so `text` must not be used afterwards.
  bytes->erase(0, bytes->size() - text->size());
  return bytes;
}

std::optional<plist::Value> PropertyListOfFileBytes(std::string_view bytes, FileReadFailure* why) {
  // The values copy what they keep, so the text is parsed where it lies.
  const std::optional<std::string_view> text = plist::UTF8TextOf(bytes);
  if (!text) {
    if (why) *why = FileReadFailure::kNotUTF8;
    return std::nullopt;
  }
  std::optional<plist::Value> value = plist::ParsePropertyListText(*text);
  // Also written on success, so a caller's old reason does not remain.
  if (why) *why = value ? FileReadFailure::kNone : FileReadFailure::kNotPropertyList;
  return value;
}

std::optional<plist::Value> ReadPropertyListFile(Host& host, const std::string& path,
                                                 const ReadPolicy& policy, FileReadFailure* why) {
  const std::optional<std::string> bytes = host.ReadWholeFile(path, policy, why);
  if (!bytes) return std::nullopt;
  // The bytes end with this function, which is fine as the parsed values hold copies.
  return PropertyListOfFileBytes(*bytes, why);
}

}  // namespace psl
