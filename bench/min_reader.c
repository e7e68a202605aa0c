/* The floor for reading the device database: a minimal C program that lists a folder, sorts the
 * names in ascending byte order (as the launcher reads them), and opens, reads and closes each
 * entry with one buffer for all. It checks nothing and parses nothing; the whole-run benchmark
 * times the launcher's push-scan run against it.
 *
 *   min_reader FOLDER        exits 0 when every entry but "." and ".." was read
 */
#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static int ByName(const void* a, const void* b) {
  return strcmp(*(char* const*)a, *(char* const*)b);
}

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  DIR* dir = opendir(argv[1]);
  if (dir == NULL) return 1;
  size_t count = 0, room = 0;
  char** names = NULL;
  for (struct dirent* e; (e = readdir(dir)) != NULL;) {
    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
    if (count == room) {
      room = room ? 2 * room : 1024;
      names = realloc(names, room * sizeof *names);
      if (names == NULL) return 1;
    }
    names[count++] = strdup(e->d_name);
  }
  qsort(names, count, sizeof *names, ByName);
  static char buffer[65536];
  int failed = 0;
  for (size_t i = 0; i < count; ++i) {
    const int fd = openat(dirfd(dir), names[i], O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      failed = 1;
      continue;
    }
    /* A read that fills less than the buffer has reached the end of a regular file. */
    ssize_t n;
    while ((n = read(fd, buffer, sizeof buffer)) == (ssize_t)sizeof buffer) {
    }
    if (n < 0) failed = 1;
    close(fd);
  }
  closedir(dir);
  return failed;
}
