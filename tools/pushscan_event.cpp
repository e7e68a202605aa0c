// Stands in for the scanner's event component: writes a push-scan event file for the current
// second into the event folder, so that a script can press the scan button.
//
//   pushscan-event --device NAME [--network] [--scan-type 0-4] [--adf-type 0-15]
//                  [--event-type 0-254] [--folder DIR]
//
// The file appears whole: it is written under a temporary name in the same folder and then
// renamed into place, so the launcher never reads half of it.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include "platform/plist/plist.h"
#include "platform/posix_host.h"
#include "pushscan/push_scan_event.h"
#include "tools/xml_text.h"

namespace {

[[noreturn]] void Usage(const std::string& problem) {
  std::cerr << "pushscan-event: " << problem << "\n"
            << "usage: pushscan-event --device NAME [--network] [--scan-type 0-4]"
               " [--adf-type 0-15] [--event-type 0-254] [--folder DIR]\n";
  std::exit(2);
}

int Number(const char* text, int low, int high, const char* what) {
  char* end = nullptr;
  errno = 0;
  const long value = std::strtol(text, &end, 10);
  if (errno != 0 || *text == '\0' || *end != '\0' || value < low || value > high) {
    Usage(std::string(what) + " must be a number from " + std::to_string(low) + " to " +
          std::to_string(high));
  }
  return static_cast<int>(value);
}

std::string Base64(const unsigned char* bytes, std::size_t size) {
  static const char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < size; i += 3) {
    const unsigned n = (bytes[i] << 16) | (i + 1 < size ? bytes[i + 1] << 8 : 0) |
                       (i + 2 < size ? bytes[i + 2] : 0);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += i + 1 < size ? kAlphabet[(n >> 6) & 63] : '=';
    out += i + 2 < size ? kAlphabet[n & 63] : '=';
  }
  return out;
}

// Writes all of text, resuming after a short write. Gives none, or the reason it stopped.
const char* WriteAll(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::strerror(errno);
    if (n == 0) return "nothing more could be written";
    done += static_cast<std::size_t>(n);
  }
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  std::string device;
  bool network = false;
  int scan_type = 0;
  int adf_type = 0;
  int event_type = 0;
  std::string folder = psl::gTempPath;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&]() -> const char* {
      if (i + 1 >= argc) Usage(arg + " needs a value");
      return argv[++i];
    };
    if (arg == "--device") {
      device = value();
    } else if (arg == "--network") {
      network = true;
    } else if (arg == "--scan-type") {
      scan_type = Number(value(), 0, 4, "--scan-type");
    } else if (arg == "--adf-type") {
      adf_type = Number(value(), 0, 15, "--adf-type");
    } else if (arg == "--event-type") {
      event_type = Number(value(), 0, 254, "--event-type");
    } else if (arg == "--folder") {
      folder = value();
    } else {
      Usage("unknown argument " + arg);
    }
  }
  if (device.empty()) Usage("--device is required");
  // The launcher reads the event as UTF-8 text: one stray byte and it reads nothing.
  if (!psl::plist::IsValidUTF8(device)) Usage("--device must be valid UTF-8");

  // The event block: the low nibble of byte 0 is the scan type plus one, its high nibble the ADF
  // type; byte 1 is the event type plus one; the other fourteen bytes are unused.
  unsigned char block[16] = {};
  block[0] = static_cast<unsigned char>((adf_type << 4) | (scan_type + 1));
  block[1] = static_cast<unsigned char>(event_type + 1);

  std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n";
  xml += "\t<key>FileID</key>\n\t<string>KorvaQX_PushScan</string>\n";
  xml += "\t<key>DeviceName</key>\n\t<string>" + psl::tools::XMLEscape(device) + "</string>\n";
  if (network) xml += "\t<key>Connection</key>\n\t<string>Network</string>\n";
  xml += "\t<key>EventData</key>\n\t<data>" + Base64(block, sizeof block) + "</data>\n";
  xml += "</dict>\n</plist>\n";

  psl::PosixHostConfig config;
  config.event_folder = folder;
  psl::PosixHost host(config);
  psl::DateTimeRec now;
  host.GetTime(&now);
  const std::string path = psl::EventFilePath(folder, now);

  std::string temporary = folder + "/.KOLT-XXXXXX";
  psl::FileRef file(::mkstemp(&temporary[0]));
  if (!file.valid()) {
    std::cerr << "pushscan-event: cannot write in " << folder << ": " << std::strerror(errno) << "\n";
    return 1;
  }
  const char* failure = WriteAll(file.get(), xml);
  if (failure == nullptr && ::fchmod(file.get(), 0644) != 0) failure = std::strerror(errno);
  // close reports errors of its own (a full disk on some file systems), so it is checked too.
  if (::close(file.release()) != 0 && failure == nullptr) failure = std::strerror(errno);
  if (failure == nullptr && std::rename(temporary.c_str(), path.c_str()) != 0) {
    failure = std::strerror(errno);
  }
  if (failure != nullptr) {
    std::cerr << "pushscan-event: cannot write " << path << ": " << failure << "\n";
    ::unlink(temporary.c_str());
    return 1;
  }
  std::cout << path << "\n";
  return 0;
}
