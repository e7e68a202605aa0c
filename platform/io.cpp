/*
 * Both functions repeat one system call until done or stopped by a failure, and bytes moved before
 * a failure stay written or appended.
 */
#include "platform/io.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace psl {

bool WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) {
      // A zero return leaves errno unset, so an older error could otherwise pass for the reason.
      errno = 0;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool ReadAll(int fd, std::size_t max_bytes, std::string* bytes) {
  char chunk[8192];
  while (bytes->size() < max_bytes) {
    // Bytes already in the string count towards the bound: with 8192 of 10000 held, this asks for
    // 1808.
    const ssize_t n = ::read(fd, chunk, std::min(sizeof chunk, max_bytes - bytes->size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    bytes->append(chunk, static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace psl
