// A scanning application reduced to its report, for timing the launcher's post-start wait: laid
// into a bundle copy as its executable, it reports its process id after a delay and notes on the
// wall clock when the report began, then waits to be ended.
//
//   REPORTER_HOW=identity        through the slot code the stand-in and the wrapper use: the
//                                identity record first, then the record, each renamed into place
//   REPORTER_HOW=renamed         only the 8-byte record, written aside and renamed into place
//   REPORTER_HOW=in-place        only the 8-byte record, written into the file itself
//   REPORTER_DELAY_MS=N          wait this long first (default 300)
//   REPORTER_NOTE=FILE           where the moment goes: nanoseconds since the epoch, as text,
//                                written aside and renamed into place after the report
//
// It ends on SIGTERM, or by itself after a minute.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include "instance/instance_slot.h"
#include "scanning_app/arguments.h"

namespace {

std::int64_t RealtimeNanoseconds() {
  struct timespec ts {};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

bool WriteAll(const std::string& path, const void* bytes, std::size_t size) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const bool written = ::write(fd, bytes, size) == static_cast<ssize_t>(size);
  return ::close(fd) == 0 && written;
}

bool WriteRenamed(const std::string& path, const void* bytes, std::size_t size) {
  const std::string aside = path + ".new";
  return WriteAll(aside, bytes, size) && std::rename(aside.c_str(), path.c_str()) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  const char* how_text = std::getenv("REPORTER_HOW");
  const char* note = std::getenv("REPORTER_NOTE");
  const char* delay_text = std::getenv("REPORTER_DELAY_MS");
  const std::string how = how_text != nullptr ? how_text : "identity";
  const long delay_ms = delay_text != nullptr ? std::strtol(delay_text, nullptr, 10) : 300;
  const bool ui = psl::ModeOfArguments({argv + 1, argv + argc}) == psl::Mode::kUI;

  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  ::sigprocmask(SIG_BLOCK, &stop, nullptr);

  const std::string path = psl::ProcessInfoPathOfThisBundle();
  if (path.empty()) return 1;
  struct timespec delay {delay_ms / 1000, delay_ms % 1000 * 1000000};
  ::nanosleep(&delay, nullptr);

  const auto pid = static_cast<std::int32_t>(::getpid());
  const std::int32_t record[2] = {ui ? pid : 0, ui ? 0 : pid};
  const std::int64_t began = RealtimeNanoseconds();
  bool reported = false;
  if (how == "identity") {
    reported = psl::SetInstanceSlot(path, ui ? psl::Mode::kUI : psl::Mode::kPushScan, pid, false);
  } else if (how == "renamed") {
    reported = WriteRenamed(path, record, sizeof record);
  } else if (how == "in-place") {
    reported = WriteAll(path, record, sizeof record);
  }
  if (!reported) return 1;
  if (note != nullptr) {
    const std::string text = std::to_string(began) + "\n";
    WriteRenamed(note, text.data(), text.size());
  }

  const struct timespec bound {60, 0};
  ::sigtimedwait(&stop, nullptr, &bound);
  return 0;
}
