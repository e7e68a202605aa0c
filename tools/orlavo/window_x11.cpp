// The stand-in's window on X11. It carries what a window manager needs to tie it to this process
// on this machine (_NET_WM_PID, WM_CLIENT_MACHINE), which is what the launcher looks for.
#include <unistd.h>
#include <xcb/xcb.h>
#include <xcb/xcb_ewmh.h>
#include <xcb/xcb_icccm.h>

#include <climits>
#include <cstdint>
#include <cstdlib>

#include "tools/orlavo/window.h"

namespace orlavo {
namespace {

constexpr std::uint16_t kWidth = 320;
constexpr std::uint16_t kHeight = 200;

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};
struct ConnectionDeleter {
  void operator()(xcb_connection_t* c) const { xcb_disconnect(c); }
};
using Connection = std::unique_ptr<xcb_connection_t, ConnectionDeleter>;

// WM_NAME is Latin-1; _NET_WM_NAME carries the title as written.
std::string Latin1(const std::string& utf8) {
  std::string out;
  for (std::size_t i = 0; i < utf8.size();) {
    const unsigned char lead = static_cast<unsigned char>(utf8[i]);
    std::uint32_t code = lead;
    std::size_t length = 1;
    if (lead >= 0xF0) {
      code = lead & 0x07u, length = 4;
    } else if (lead >= 0xE0) {
      code = lead & 0x0Fu, length = 3;
    } else if (lead >= 0xC0) {
      code = lead & 0x1Fu, length = 2;
    }
    for (std::size_t k = 1; k < length && i + k < utf8.size(); ++k) {
      code = (code << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3Fu);
    }
    i += length;
    if (code == 0x2013 || code == 0x2014) {
      out += '-';
    } else {
      out += code <= 0xFF ? static_cast<char>(code) : '?';
    }
  }
  return out;
}

std::string HostName() {
  char name[HOST_NAME_MAX + 1] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

}  // namespace

struct DemoWindow::Impl {
  Connection connection;
  xcb_ewmh_connection_t ewmh{};
  bool ewmh_ready = false;

  ~Impl() {
    if (ewmh_ready) xcb_ewmh_connection_wipe(&ewmh);
  }
};

DemoWindow::DemoWindow(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
DemoWindow::~DemoWindow() = default;

std::unique_ptr<DemoWindow> DemoWindow::Open(const std::string& title) {
  auto impl = std::make_unique<Impl>();
  int screen_number = 0;
  impl->connection.reset(xcb_connect(nullptr, &screen_number));
  xcb_connection_t* c = impl->connection.get();
  if (xcb_connection_has_error(c) != 0) return nullptr;

  xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c));
  for (int i = 0; i < screen_number && it.rem > 0; ++i) xcb_screen_next(&it);
  if (it.rem == 0) return nullptr;
  const xcb_screen_t* screen = it.data;

  xcb_intern_atom_cookie_t* cookies = xcb_ewmh_init_atoms(c, &impl->ewmh);
  if (cookies == nullptr) return nullptr;
  impl->ewmh_ready = xcb_ewmh_init_atoms_replies(&impl->ewmh, cookies, nullptr) != 0;
  if (!impl->ewmh_ready) return nullptr;

  // A calm blue, so that the window is easy to tell apart on a screenshot.
  std::uint32_t background = screen->white_pixel;
  std::unique_ptr<xcb_alloc_color_reply_t, FreeDeleter> color(xcb_alloc_color_reply(
      c, xcb_alloc_color(c, screen->default_colormap, 0x2F00, 0x6F00, 0xB500), nullptr));
  if (color) background = color->pixel;

  const xcb_window_t window = xcb_generate_id(c);
  const std::uint32_t values[] = {background, XCB_EVENT_MASK_EXPOSURE |
                                                  XCB_EVENT_MASK_STRUCTURE_NOTIFY};
  xcb_create_window(c, XCB_COPY_FROM_PARENT, window, screen->root, 0, 0, kWidth, kHeight, 0,
                    XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                    XCB_CW_BACK_PIXEL | XCB_CW_EVENT_MASK, values);

  const std::string latin1 = Latin1(title);
  xcb_icccm_set_wm_name(c, window, XCB_ATOM_STRING, 8, static_cast<std::uint32_t>(latin1.size()),
                        latin1.data());
  xcb_ewmh_set_wm_name(&impl->ewmh, window, static_cast<std::uint32_t>(title.size()),
                       title.data());
  static constexpr char kClass[] = "orlavo\0Orlavo";
  xcb_icccm_set_wm_class(c, window, sizeof kClass, kClass);
  xcb_ewmh_set_wm_pid(&impl->ewmh, window, static_cast<std::uint32_t>(::getpid()));
  const std::string host = HostName();
  xcb_icccm_set_wm_client_machine(c, window, XCB_ATOM_STRING, 8,
                                  static_cast<std::uint32_t>(host.size()), host.data());
  xcb_icccm_wm_hints_t hints{};
  xcb_icccm_wm_hints_set_input(&hints, 1);
  xcb_icccm_wm_hints_set_normal(&hints);
  xcb_icccm_set_wm_hints(c, window, &hints);
  xcb_size_hints_t size{};
  xcb_icccm_size_hints_set_size(&size, 0, kWidth, kHeight);
  xcb_icccm_set_wm_normal_hints(c, window, &size);

  xcb_map_window(c, window);
  if (xcb_flush(c) <= 0) return nullptr;
  return std::unique_ptr<DemoWindow>(new DemoWindow(std::move(impl)));
}

void DemoWindow::Pump() {
  xcb_connection_t* c = impl_->connection.get();
  // Once the display is gone (or the window manager closed the connection) there is nothing
  // left to do; the program runs on without its window.
  if (xcb_connection_has_error(c) != 0) return;
  // The background repaints by itself, so events only need draining.
  while (xcb_generic_event_t* event = xcb_poll_for_event(c)) std::free(event);
  xcb_flush(c);
}

}  // namespace orlavo
