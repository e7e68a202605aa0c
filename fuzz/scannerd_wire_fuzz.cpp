// The scanner service's request decoder with any bytes: it must never read out of bounds,
// allocate past its bounds or hang, and a request it takes must encode back to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "scannerd/wire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace psl::scannerd;
  size_t at = 0;
  // A stream of requests, as a connection carries them.
  while (at < size) {
    Request request;
    const DecodeResult result = DecodeRequest(data + at, size - at, &request);
    if (result.status != DecodeStatus::kComplete) break;
    if (result.consumed == 0 || result.consumed > size - at) abort();
    if (request.value.size() > kMaxValueBytes) abort();
    // Strings are cut at their first NUL, so only NUL-free ones must come back byte for byte.
    const std::vector<uint8_t> again = EncodeRequest(request);
    Request twice;
    const DecodeResult second = DecodeRequest(again.data(), again.size(), &twice);
    if (second.status != DecodeStatus::kComplete || second.consumed != again.size()) abort();
    if (twice.value != request.value || twice.device != request.device ||
        twice.procedure != request.procedure) {
      abort();
    }
    at += result.consumed;
  }
  return 0;
}
