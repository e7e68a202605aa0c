// Status codes of the original platform: signed 16-bit, compared with their named constants.
#pragma once

#include <cstdint>

namespace psl {

using OSErr = std::int16_t;
using OSStatus = std::int32_t;

inline constexpr OSErr noErr = 0;
inline constexpr OSErr ioErr = -36;
inline constexpr OSErr bdNamErr = -37;
inline constexpr OSErr eofErr = -39;
inline constexpr OSErr fnfErr = -43;
inline constexpr OSErr wPrErr = -44;
inline constexpr OSErr fLckdErr = -45;
inline constexpr OSErr dupFNErr = -48;
inline constexpr OSErr paramErr = -50;
inline constexpr OSErr permErr = -54;
inline constexpr OSErr dirNFErr = -120;
inline constexpr OSErr afpAccessDenied = -5000;
inline constexpr OSErr procNotFound = -600;
inline constexpr OSErr pathTooLongErr = -2110;

// One table from errno to status for the whole POSIX host.
OSErr StatusFromErrno(int error_number);

}  // namespace psl
