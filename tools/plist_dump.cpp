// plist-dump FILE: reads a property-list file the way the launcher does (whole file, UTF-8 text,
// XML form or plain-text form) and prints its value as one line of JSON.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>

#include "platform/plist/plist.h"

namespace {

// Far above any event or device file, low enough that a mistaken path cannot exhaust memory.
constexpr std::size_t kMaxFileSize = std::size_t{16} << 20;

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() {
    if (fd_ >= 0) close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

struct ReadResult {
  std::optional<std::string> bytes;
  std::string error;  // set when bytes is empty
};

ReadResult Failure(std::string error) { return {std::nullopt, std::move(error)}; }

ReadResult CannotRead(int error) { return Failure(std::string("cannot read: ") + std::strerror(error)); }

// Reads until end of file, stopping one byte past the limit so that a file that grew after
// fstat is still caught.
ReadResult ReadAll(int fd) {
  std::string bytes;
  char chunk[65536];
  for (;;) {
    const ssize_t n = read(fd, chunk, sizeof chunk);
    if (n == 0) return {std::move(bytes), {}};
    if (n < 0) {
      if (errno == EINTR) continue;
      return CannotRead(errno);
    }
    bytes.append(chunk, static_cast<std::size_t>(n));
    if (bytes.size() > kMaxFileSize) return Failure("larger than 16 MiB");
  }
}

ReadResult ReadRegularFile(const char* path) {
  // O_NONBLOCK keeps a FIFO from blocking the open; it is refused right after.
  const FileDescriptor fd(open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) return CannotRead(errno);
  struct stat st {};
  if (fstat(fd.get(), &st) != 0) return CannotRead(errno);
  if (!S_ISREG(st.st_mode)) return Failure("not a regular file");
  if (static_cast<std::uintmax_t>(st.st_size) > kMaxFileSize) return Failure("larger than 16 MiB");
  return ReadAll(fd.get());
}

int Fail(const char* path, const std::string& reason) {
  std::cerr << "plist-dump: " << path << ": " << reason << '\n';
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: plist-dump FILE\n";
    return 2;
  }
  const char* path = argv[1];
  const ReadResult file = ReadRegularFile(path);
  if (!file.bytes) return Fail(path, file.error);
  const std::optional<std::string> text = psl::plist::DecodeUTF8Text(*file.bytes);
  if (!text) return Fail(path, "not valid UTF-8");
  const std::optional<psl::plist::Value> value = psl::plist::ParsePropertyListText(*text);
  if (!value) return Fail(path, "no property list");
  std::cout << psl::plist::ToJSON(*value) << '\n';
  return std::cout.flush() ? 0 : 1;
}
