// Host-independent helpers of the seam.
#include "platform/host.h"

#include <unistd.h>

namespace psl {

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
    fd_ = -1;
  }
}

std::optional<std::string> ReadUTF8TextFile(Host& host, const std::string& path,
                                            const ReadPolicy& policy) {
  const std::optional<std::string> bytes = host.ReadWholeFile(path, policy);
  if (!bytes) return std::nullopt;
  return plist::DecodeUTF8Text(*bytes);
}

std::optional<plist::Value> ReadPropertyListFile(Host& host, const std::string& path,
                                                 const ReadPolicy& policy) {
  const std::optional<std::string> text = ReadUTF8TextFile(host, path, policy);
  if (!text) return std::nullopt;
  return plist::ParsePropertyListText(*text);
}

}  // namespace psl
