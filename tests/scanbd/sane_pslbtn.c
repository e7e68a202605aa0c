/* A SANE backend of the tests' own: scanners whose buttons a test presses by creating files, and
 * which scan a small grey image. Loaded by SANE's dll backend as "pslbtn" (libsane-pslbtn.so.1).
 *
 * Its settings are `pslbtn.conf` in the first folder of SANE_CONFIG_DIR:
 *   state DIR            where the button files and the record of opens live
 *   device NAME [MODEL]  one scanner, e.g. "device libusb:001:004 PB-1" (repeatable)
 *   image WIDTH LINES    the scanned image's size in pixels (default 32 x 24, grey, 8 bits)
 * A button is pressed while DIR/KEY/BUTTON exists, KEY being NAME with ':' turned into '-':
 * "scan" is a boolean option, "copy" and "email" string options that read "" when released and
 * their own name when pressed (as string buttons of real backends do). A device is open in one
 * process at a time, as a USB scanner is: a second open gets SANE_STATUS_DEVICE_BUSY. Each open,
 * close and finished scan appends a line to DIR/KEY/record ("open PID", "close PID",
 * "scanned PID"). While DIR/KEY/unplugged exists the scanner is gone: it is not listed, and its
 * open handles answer every call with SANE_STATUS_IO_ERROR, as an unplugged USB scanner does, and
 * keep doing so once it is plugged in again (only a new open works). */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sane/sane.h>
#include <sane/saneopts.h>

#define MAX_DEVICES 4
#define BUTTON_SIZE 16

enum { OPT_COUNT, OPT_SCAN, OPT_COPY, OPT_EMAIL, OPT_RESOLUTION, OPT_TOTAL };

struct device {
  SANE_Device sane;
  char name[128], model[64], key[128];
};

struct handle {
  struct device* device;
  int lock_fd;
  int scanning;
  size_t sent;
  int dead; /* saw its scanner unplugged: a USB handle stays dead when the scanner comes back */
};

static char g_state[512];
static struct device g_devices[MAX_DEVICES];
static const SANE_Device* g_list[MAX_DEVICES + 1];
static int g_count;
static long g_width = 32, g_lines = 24;
static SANE_Option_Descriptor g_options[OPT_TOTAL];
static const SANE_Word g_resolutions[] = {1, 75};

static void config_path(char* out, size_t size) {
  const char* dirs = getenv("SANE_CONFIG_DIR");
  size_t len = 0;
  if (dirs) {
    len = strcspn(dirs, ":");
  }
  if (len == 0) {
    snprintf(out, size, "/etc/sane.d/pslbtn.conf");
  } else {
    snprintf(out, size, "%.*s/pslbtn.conf", (int)len, dirs);
  }
}

static void read_config(void) {
  char path[600], line[512];
  FILE* file;
  g_count = 0;
  g_width = 32;
  g_lines = 24;
  g_state[0] = '\0';
  config_path(path, sizeof path);
  file = fopen(path, "re");
  if (!file) return;
  while (fgets(line, sizeof line, file)) {
    char word[16], a[128], b[64];
    int n;
    line[strcspn(line, "\n")] = '\0';
    b[0] = '\0';
    n = sscanf(line, "%15s %127s %63s", word, a, b);
    if (n == 3 && strcmp(word, "image") == 0) {
      g_width = atol(a) > 0 ? atol(a) : 32;
      g_lines = atol(b) > 0 ? atol(b) : 24;
    } else if (n >= 2 && strcmp(word, "state") == 0) {
      snprintf(g_state, sizeof g_state, "%s", a);
    } else if (n >= 2 && strcmp(word, "device") == 0 && g_count < MAX_DEVICES) {
      struct device* d = &g_devices[g_count++];
      char* c;
      snprintf(d->name, sizeof d->name, "%s", a);
      snprintf(d->model, sizeof d->model, "%s", n == 3 ? b : "PB-1");
      snprintf(d->key, sizeof d->key, "%s", a);
      for (c = d->key; *c; ++c) {
        if (*c == ':' || *c == '/') *c = '-';
      }
      d->sane.name = d->name;
      d->sane.vendor = "Pslbtn";
      d->sane.model = d->model;
      d->sane.type = "flatbed scanner";
    }
  }
  fclose(file);
}

static void record(const struct device* d, const char* what) {
  char path[800], line[64];
  int fd, len;
  snprintf(path, sizeof path, "%s/%s/record", g_state, d->key);
  fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return;
  len = snprintf(line, sizeof line, "%s %ld\n", what, (long)getpid());
  if (write(fd, line, (size_t)len) < 0) { /* the record is only a help for the test */
  }
  close(fd);
}

static int pressed(const struct device* d, const char* button) {
  char path[800];
  snprintf(path, sizeof path, "%s/%s/%s", g_state, d->key, button);
  return access(path, F_OK) == 0;
}

static int gone(struct handle* h) {
  if (!h->dead && pressed(h->device, "unplugged")) h->dead = 1;
  return h->dead;
}

static void button_option(SANE_Option_Descriptor* o, const char* name, const char* title,
                          SANE_Value_Type type) {
  o->name = name;
  o->title = title;
  o->desc = title;
  o->type = type;
  o->unit = SANE_UNIT_NONE;
  o->size = type == SANE_TYPE_STRING ? BUTTON_SIZE : (SANE_Int)sizeof(SANE_Word);
  o->cap = SANE_CAP_HARD_SELECT | SANE_CAP_SOFT_DETECT;
  o->constraint_type = SANE_CONSTRAINT_NONE;
}

SANE_Status sane_pslbtn_init(SANE_Int* version, SANE_Auth_Callback authorize) {
  (void)authorize;
  if (version) *version = SANE_VERSION_CODE(1, 0, 1);
  read_config();
  memset(g_options, 0, sizeof g_options);
  g_options[OPT_COUNT].name = "";
  g_options[OPT_COUNT].title = SANE_TITLE_NUM_OPTIONS;
  g_options[OPT_COUNT].desc = SANE_DESC_NUM_OPTIONS;
  g_options[OPT_COUNT].type = SANE_TYPE_INT;
  g_options[OPT_COUNT].size = sizeof(SANE_Word);
  g_options[OPT_COUNT].cap = SANE_CAP_SOFT_DETECT;
  button_option(&g_options[OPT_SCAN], "scan", "Scan button", SANE_TYPE_BOOL);
  button_option(&g_options[OPT_COPY], "copy", "Copy button", SANE_TYPE_STRING);
  button_option(&g_options[OPT_EMAIL], "email", "E-mail button", SANE_TYPE_STRING);
  g_options[OPT_RESOLUTION].name = SANE_NAME_SCAN_RESOLUTION;
  g_options[OPT_RESOLUTION].title = SANE_TITLE_SCAN_RESOLUTION;
  g_options[OPT_RESOLUTION].desc = SANE_DESC_SCAN_RESOLUTION;
  g_options[OPT_RESOLUTION].type = SANE_TYPE_INT;
  g_options[OPT_RESOLUTION].unit = SANE_UNIT_DPI;
  g_options[OPT_RESOLUTION].size = sizeof(SANE_Word);
  g_options[OPT_RESOLUTION].cap = SANE_CAP_SOFT_SELECT | SANE_CAP_SOFT_DETECT;
  g_options[OPT_RESOLUTION].constraint_type = SANE_CONSTRAINT_WORD_LIST;
  g_options[OPT_RESOLUTION].constraint.word_list = g_resolutions;
  return SANE_STATUS_GOOD;
}

void sane_pslbtn_exit(void) {}

SANE_Status sane_pslbtn_get_devices(const SANE_Device*** list, SANE_Bool local_only) {
  int i, n = 0;
  (void)local_only;
  for (i = 0; i < g_count; ++i) {
    if (!pressed(&g_devices[i], "unplugged")) g_list[n++] = &g_devices[i].sane;
  }
  g_list[n] = NULL;
  *list = g_list;
  return SANE_STATUS_GOOD;
}

SANE_Status sane_pslbtn_open(SANE_String_Const name, SANE_Handle* out) {
  struct device* d = NULL;
  struct handle* h;
  char path[800];
  int i, fd;
  for (i = 0; i < g_count; ++i) {
    if (name[0] == '\0' || strcmp(name, g_devices[i].name) == 0) {
      d = &g_devices[i];
      break;
    }
  }
  if (!d) return SANE_STATUS_INVAL;
  if (pressed(d, "unplugged")) return SANE_STATUS_IO_ERROR;
  snprintf(path, sizeof path, "%s/%s.lock", g_state, d->key);
  fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return SANE_STATUS_IO_ERROR;
  /* A USB scanner is claimed by one process at a time. */
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    close(fd);
    record(d, "busy");
    return SANE_STATUS_DEVICE_BUSY;
  }
  h = calloc(1, sizeof *h);
  if (!h) {
    close(fd);
    return SANE_STATUS_NO_MEM;
  }
  h->device = d;
  h->lock_fd = fd;
  record(d, "open");
  *out = h;
  return SANE_STATUS_GOOD;
}

void sane_pslbtn_close(SANE_Handle handle) {
  struct handle* h = handle;
  record(h->device, "close");
  close(h->lock_fd);
  free(h);
}

const SANE_Option_Descriptor* sane_pslbtn_get_option_descriptor(SANE_Handle handle, SANE_Int n) {
  (void)handle;
  if (n < 0 || n >= OPT_TOTAL) return NULL;
  return &g_options[n];
}

SANE_Status sane_pslbtn_control_option(SANE_Handle handle, SANE_Int n, SANE_Action action,
                                       void* value, SANE_Int* info) {
  struct handle* h = handle;
  if (info) *info = 0;
  if (n < 0 || n >= OPT_TOTAL) return SANE_STATUS_INVAL;
  if (gone(h)) return SANE_STATUS_IO_ERROR;
  if (action != SANE_ACTION_GET_VALUE) {
    /* Only the resolution may be set, and it has one value. */
    if (n == OPT_RESOLUTION && action == SANE_ACTION_SET_VALUE && value &&
        *(SANE_Word*)value == 75) {
      return SANE_STATUS_GOOD;
    }
    return SANE_STATUS_INVAL;
  }
  switch (n) {
    case OPT_COUNT:
      *(SANE_Word*)value = OPT_TOTAL;
      break;
    case OPT_SCAN:
      *(SANE_Word*)value = pressed(h->device, "scan") ? SANE_TRUE : SANE_FALSE;
      break;
    case OPT_COPY:
    case OPT_EMAIL: {
      const char* button = g_options[n].name;
      snprintf(value, BUTTON_SIZE, "%s", pressed(h->device, button) ? button : "");
      break;
    }
    case OPT_RESOLUTION:
      *(SANE_Word*)value = 75;
      break;
  }
  return SANE_STATUS_GOOD;
}

SANE_Status sane_pslbtn_get_parameters(SANE_Handle handle, SANE_Parameters* p) {
  (void)handle;
  p->format = SANE_FRAME_GRAY;
  p->last_frame = SANE_TRUE;
  p->bytes_per_line = (SANE_Int)g_width;
  p->pixels_per_line = (SANE_Int)g_width;
  p->lines = (SANE_Int)g_lines;
  p->depth = 8;
  return SANE_STATUS_GOOD;
}

SANE_Status sane_pslbtn_start(SANE_Handle handle) {
  struct handle* h = handle;
  if (gone(h)) return SANE_STATUS_IO_ERROR;
  if (h->scanning) return SANE_STATUS_DEVICE_BUSY;
  h->scanning = 1;
  h->sent = 0;
  return SANE_STATUS_GOOD;
}

SANE_Status sane_pslbtn_read(SANE_Handle handle, SANE_Byte* data, SANE_Int max, SANE_Int* len) {
  struct handle* h = handle;
  const size_t total = (size_t)g_width * (size_t)g_lines;
  SANE_Int n = 0;
  *len = 0;
  if (!h->scanning) return SANE_STATUS_CANCELLED;
  if (gone(h)) return SANE_STATUS_IO_ERROR;
  if (h->sent >= total) {
    h->scanning = 0;
    record(h->device, "scanned");
    return SANE_STATUS_EOF;
  }
  while (n < max && h->sent < total) {
    /* A diagonal gradient: an image, not a blank page. */
    const size_t x = h->sent % (size_t)g_width, y = h->sent / (size_t)g_width;
    data[n++] = (SANE_Byte)((x + y) * 4);
    ++h->sent;
  }
  *len = n;
  return SANE_STATUS_GOOD;
}

void sane_pslbtn_cancel(SANE_Handle handle) {
  struct handle* h = handle;
  h->scanning = 0;
}

SANE_Status sane_pslbtn_set_io_mode(SANE_Handle handle, SANE_Bool non_blocking) {
  (void)handle;
  return non_blocking ? SANE_STATUS_UNSUPPORTED : SANE_STATUS_GOOD;
}

SANE_Status sane_pslbtn_get_select_fd(SANE_Handle handle, SANE_Int* fd) {
  (void)handle;
  (void)fd;
  return SANE_STATUS_UNSUPPORTED;
}
