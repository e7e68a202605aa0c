// A scanner's sensors (its buttons): which options are sensors, what a reading says, and when a
// reading is a press. No I/O; the service reads the options and asks here.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace psl::scannerd {

// An option is a sensor when only the hardware sets it and it holds a bool, an int or a string.
// `type` and `cap` are SANE's value type and capability bits.
bool IsSensor(int32_t type, int32_t cap);

// A sensor's value as the Pressed signal carries it: "true"/"false", the number, or the string
// (up to its first NUL within `size` bytes).
std::string SensorText(int32_t type, const void* value, int32_t size);

// At rest a sensor reads false, 0 or "".
bool AtRest(const std::string& text);

// Tells presses from readings, per option name: a press is a reading away from rest after one at
// rest, so a button fires once however long it is held, on the press. A name's first reading only
// sets where it stands: a button held while the service starts or opens the scanner is no press.
class PressDetector {
 public:
  // True when this reading of `option` is a press.
  bool Observe(const std::string& option, const std::string& text);
  // Forgets every option (a scanner removed).
  void Clear() { last_.clear(); }

 private:
  std::map<std::string, std::string> last_;
};

}  // namespace psl::scannerd
