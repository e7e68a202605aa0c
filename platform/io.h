// Whole reads and writes on a descriptor, resuming after interruptions and short transfers.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace psl {

// Writes all of `bytes`. False when a write fails (errno says why; 0 when a write took nothing).
bool WriteAll(int fd, std::string_view bytes);

// Appends what `fd` gives until its end, at most `max_bytes` in all. False when a read fails
// (errno says why); reaching the bound is no failure: *bytes then holds max_bytes.
bool ReadAll(int fd, std::size_t max_bytes, std::string* bytes);

}  // namespace psl
