// Sensors and presses.
#include "scannerd/buttons.h"

#include <sane/sane.h>

#include <cstring>

namespace psl::scannerd {

// All conditions must hold at once: an option that software can also set is no sensor, and one
// inactive when the service gathers its sensors goes unwatched until they are gathered again.
bool IsSensor(int32_t type, int32_t cap) {
  const bool kind = type == SANE_TYPE_BOOL || type == SANE_TYPE_INT || type == SANE_TYPE_STRING;
  return kind && (cap & SANE_CAP_HARD_SELECT) && !(cap & SANE_CAP_SOFT_SELECT) &&
         !(cap & SANE_CAP_INACTIVE);
}

std::string SensorText(int32_t type, const void* value, int32_t size) {
  if (type == SANE_TYPE_STRING) {
    const char* text = static_cast<const char*>(value);
    // The bound keeps the read inside the buffer when no NUL is there; a size of 0 or less gives
    // "", which counts as at rest.
    return std::string(text, strnlen(text, size > 0 ? static_cast<size_t>(size) : 0));
  }
  SANE_Word word = 0;
  if (size >= static_cast<int32_t>(sizeof word)) std::memcpy(&word, value, sizeof word);
  if (type == SANE_TYPE_BOOL) return word ? "true" : "false";
  return std::to_string(word);
}

bool AtRest(const std::string& text) { return text.empty() || text == "false" || text == "0"; }

bool PressDetector::Observe(const std::string& option, const std::string& text) {
  auto it = last_.find(option);
  if (it == last_.end()) {
    last_.emplace(option, text);
    return false;
  }
  // Readings 0, 1, 2, 0, 1 give presses at the second and the fifth: going from 1 to 2 never
  // passes through rest.
  const bool press = AtRest(it->second) && !AtRest(text);
  it->second = text;
  return press;
}

}  // namespace psl::scannerd
