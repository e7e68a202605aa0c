/* Stands at the launcher's place for the listener's benchmark: as its first act it appends the
 * CLOCK_MONOTONIC and the CLOCK_REALTIME nanoseconds of its start to ARGV0.stamps (made
 * beforehand), one line "MONO REAL", then ends. */
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

int main(int argc, char** argv) {
  struct timespec now, real;
  clock_gettime(CLOCK_MONOTONIC, &now);
  clock_gettime(CLOCK_REALTIME, &real);
  if (argc < 1) return 1;
  char path[4096], line[64];
  snprintf(path, sizeof path, "%s.stamps", argv[0]);
  const int n = snprintf(line, sizeof line, "%lld %lld\n",
                         (long long)now.tv_sec * 1000000000LL + now.tv_nsec,
                         (long long)real.tv_sec * 1000000000LL + real.tv_nsec);
  const int fd = open(path, O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return 1;
  const int ok = write(fd, line, (size_t)n) == n;
  close(fd);
  return ok ? 0 : 1;
}
