// Reading scanbd.conf's few points a press needs; scanbd's own parser is libconfuse, whose
// NAME = VALUE form with { } sections this follows for the keys read here.
#include "press/scanbd_conf.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace psl::press {
namespace {

// scanbd.conf's value text: a quoted string without its quotes, else the bare word.
std::string ConfValue(std::string value) {
  const std::size_t hash = value.find('#');
  if (value.empty() || value.front() != '"') {
    if (hash != std::string::npos) value.erase(hash);
    const std::size_t end = value.find_last_not_of(" \t\r;");
    return end == std::string::npos ? "" : value.substr(0, end + 1);
  }
  const std::size_t close = value.find('"', 1);
  return value.substr(1, close == std::string::npos ? std::string::npos : close - 1);
}

}  // namespace

ScanbdConf ParseScanbdConf(const std::string& text) {
  ScanbdConf conf;
  std::istringstream in(text);
  int depth = 0;
  for (std::string line; std::getline(in, line);) {
    const std::size_t begin = line.find_first_not_of(" \t");
    const std::string body = begin == std::string::npos ? "" : line.substr(begin);
    if (!body.empty() && body.front() != '#') {
      const std::size_t equals = body.find('=');
      if (equals != std::string::npos) {
        std::string key = body.substr(0, equals);
        key.erase(key.find_last_not_of(" \t") + 1);
        std::string value = body.substr(equals + 1);
        value.erase(0, value.find_first_not_of(" \t"));
        value = ConfValue(value);
        // The global section is the only one at depth 1 that holds user.
        if (key == "user" && depth == 1) conf.user = value;
        if (key == "timeout" && depth == 1) {
          char* end = nullptr;
          const long ms = std::strtol(value.c_str(), &end, 10);
          if (end != value.c_str() && *end == '\0' && ms > 0 && ms <= 3600000) {
            conf.timeout_ms = static_cast<int>(ms);
          }
        }
        if (key == "script") conf.scripts.push_back(value);
        if (key == "from-value" && value.empty() &&
            body.find('"', equals) != std::string::npos) {
          conf.fires_while_held = true;
        }
      }
    }
    for (const char c : body.substr(0, body.find('#'))) {
      if (c == '{') ++depth;
      if (c == '}') --depth;
    }
  }
  return conf;
}

ScanbdConf ReadScanbdConf(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return ScanbdConf{};
  std::ostringstream text;
  text << in.rdbuf();
  return ParseScanbdConf(text.str());
}

}  // namespace psl::press
