// Writing and reading back the arguments that carry a request to the scanning application.
#include "scanning_app/arguments.h"

namespace psl {

// Looser than ParseChildAPPArguments: an empty or malformed vector also counts as push-scan here,
// so this result does not prove that the arguments parse.
Mode ModeOfArguments(const std::vector<std::string>& args) {
  return args.size() == 1 && args[0] == "uimode" ? Mode::kUI : Mode::kPushScan;
}

std::vector<std::string> MakeChildAPPArguments(const LaunchRequest& request) {
  if (request.mode == Mode::kUI) return {"uimode"};
  const PushScanInfo& info = request.info;
  std::vector<std::string> args;
  args.push_back("driver:" + info.driverName);
  args.push_back("scantype:" + std::to_string(info.scanType));
  args.push_back("eventtype:" + std::to_string(info.eventType));
  // Zero is said by leaving the argument out, so a request has four arguments or five; the parser
  // tells the two forms apart by that count.
  if (info.adfType != 0) args.push_back("adftype:" + std::to_string(info.adfType));
  args.push_back("kolt:" + info.eventFilePath);
  return args;
}

namespace {

// A decimal number as MakeChildAPPArguments writes one: digits only, no leading zero.
bool ParseDecimal(const std::string& text, std::int32_t low, std::int32_t high,
                  std::int32_t* value) {
  // At most three digits keeps the sum below at 999 or less, so it cannot overflow. "007" is
  // refused because writing 7 back would give "7".
  if (text.empty() || text.size() > 3 || (text.size() > 1 && text[0] == '0')) return false;
  std::int32_t v = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  if (v < low || v > high) return false;
  *value = v;
  return true;
}

// The value after `keyword` when `arg` begins with it.
std::optional<std::string> ValueOf(const std::string& arg, const char* keyword) {
  const std::size_t size = std::char_traits<char>::length(keyword);
  // An argument shorter than the keyword compares unequal; one equal to it yields an empty value,
  // which ParseDecimal refuses but the driver and path checks accept.
  if (arg.compare(0, size, keyword) != 0) return std::nullopt;
  return arg.substr(size);
}

}  // namespace

std::optional<LaunchRequest> ParseChildAPPArguments(const std::vector<std::string>& args) {
  LaunchRequest request;
  if (args.size() == 1 && args[0] == "uimode") return request;
  if (args.size() != 4 && args.size() != 5) return std::nullopt;
  request.mode = Mode::kPushScan;
  PushScanInfo& info = request.info;
  const bool has_adf = args.size() == 5;
  const std::optional<std::string> driver = ValueOf(args[0], "driver:");
  const std::optional<std::string> scan = ValueOf(args[1], "scantype:");
  const std::optional<std::string> event = ValueOf(args[2], "eventtype:");
  // With four arguments the absent value becomes "0" and takes the same checks as a written one.
  const std::optional<std::string> adf =
      has_adf ? ValueOf(args[3], "adftype:") : std::optional<std::string>("0");
  const std::optional<std::string> path = ValueOf(args.back(), "kolt:");
  if (!driver || !scan || !event || !adf || !path) return std::nullopt;
  if (driver->size() > kMaxDriverNameLength || path->size() > kMaxEventFilePathLength) {
    return std::nullopt;
  }
  // The lower bound of 1 applies only when adftype was given: "adftype:0" fails, while the
  // filled-in "0" passes.
  if (!ParseDecimal(*scan, 0, 4, &info.scanType) ||
      !ParseDecimal(*event, 0, 254, &info.eventType) ||
      !ParseDecimal(*adf, has_adf ? 1 : 0, 15, &info.adfType)) {
    return std::nullopt;
  }
  info.driverName = *driver;
  info.eventFilePath = *path;
  return request;
}

}  // namespace psl
