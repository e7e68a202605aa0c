// A real host whose one "fuzzed" file gives the fuzzer's bytes, under the same read policy as a
// file on disk would, so that the readers see exactly what they would see from a file.
#pragma once

#include <string>

#include "platform/posix_host.h"

namespace psl::fuzz {

class FuzzHost : public PosixHost {
 public:
  FuzzHost(PosixHostConfig config, std::string fuzzed_path)
      : PosixHost(std::move(config)), fuzzed_path_(std::move(fuzzed_path)) {}

  const std::string& fuzzed_path() const { return fuzzed_path_; }

  void SetBytes(const std::uint8_t* data, std::size_t size) {
    bytes_.assign(reinterpret_cast<const char*>(data), size);
  }

  std::optional<std::string> ReadWholeFile(const std::string& path, const ReadPolicy& policy,
                                           FileReadFailure* why) override {
    if (path != fuzzed_path_) return PosixHost::ReadWholeFile(path, policy, why);
    if (bytes_.size() > policy.max_bytes) {
      if (why) *why = FileReadFailure::kTooLarge;
      return std::nullopt;
    }
    return bytes_;
  }

 private:
  std::string fuzzed_path_;
  std::string bytes_;
};

// A launcher bundle in a private scratch folder with a small fixed device database, made once.
std::string MakeScratchBundle();

}  // namespace psl::fuzz
