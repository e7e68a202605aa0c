/* The floor for the scanner service's memory: a bare program that loads the same backends
 * through libsane and opens every device, then waits to be measured (it prints "ready") and
 * ended. */
#include <sane/sane.h>
#include <stdio.h>
#include <unistd.h>

int main(void) {
  const SANE_Device** list = NULL;
  SANE_Handle handles[16];
  int opened = 0, i;
  if (sane_init(NULL, NULL) != SANE_STATUS_GOOD) return 1;
  if (sane_get_devices(&list, SANE_TRUE) != SANE_STATUS_GOOD) return 1;
  for (i = 0; list[i] && opened < 16; ++i) {
    if (sane_open(list[i]->name, &handles[opened]) == SANE_STATUS_GOOD) ++opened;
  }
  printf("ready %d\n", opened);
  fflush(stdout);
  pause();
  return 0;
}
