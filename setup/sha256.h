// SHA-256 of a byte string, as lowercase hex: how the set-up's record knows whether a file it
// wrote is still as it wrote it.
#pragma once

#include <string>
#include <string_view>

namespace psl::setup {

std::string Sha256Hex(std::string_view bytes);

}  // namespace psl::setup
