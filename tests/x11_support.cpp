// The tests' private X server, their own client on it, and the programs they start there.
#include "tests/x11_support.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/bounded_child.h"
#include "pushscan/push_scan_event.h"
#include "tests/test_support.h"

namespace psl::test {

std::string HostName() {
  // The array starts zeroed and gethostname is given one byte less than its size, so the name
  // stays terminated even if it was cut short; on failure the result is an empty string.
  char name[HOST_NAME_MAX + 1] = {};
  ::gethostname(name, sizeof name - 1);
  return name;
}

// The fallback folders serve only when PATH is unset; a PATH that is set but empty is searched as
// it stands.
std::optional<std::string> FindProgram(const std::string& name) {
  const char* path = std::getenv("PATH");
  return FindInSearchPath(path != nullptr ? path : "/usr/bin:/bin", name);
}

// Returns right after the fork, without waiting for the program to start. A failed exec therefore
// shows only later, as a child that ended with 127 and a message in the log; a failed fork leaves
// pid_ at -1, which Running() reports as not running. `argv[0]` must be a full path, since execv
// searches no PATH, and `env` is laid over the inherited environment.
Child::Child(const std::vector<std::string>& argv, const std::vector<std::string>& env,
             const std::string& log) {
  const pid_t parent = ::getpid();
  pid_ = ::fork();
  if (pid_ == 0) {
    // Ends with the test even when the test is killed and no destructor runs.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The death signal covers only a parent that ends after prctl. If the parent went before that,
    // the child already has another parent, and this comparison catches it.
    if (::getppid() != parent) ::_exit(127);
    for (const std::string& entry : env) {
      // Splits at the first '=', so a value may contain more of them: "DISPLAY=:91" sets DISPLAY
      // to ":91". Each entry must contain one.
      const std::size_t eq = entry.find('=');
      ::setenv(entry.substr(0, eq).c_str(), entry.substr(eq + 1).c_str(), 1);
    }
    const int in = ::open("/dev/null", O_RDONLY);
    // Appending keeps what earlier children wrote to the same log: XServer::Start reuses one file
    // for every display number it tries and quotes it when all fail.
    const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (in >= 0) ::dup2(in, 0);
    if (out >= 0) {
      ::dup2(out, 1);
      ::dup2(out, 2);
    }
    // The pointers borrow the strings of `argv`, which outlive the exec, and execv needs the
    // closing null.
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    SayExecFailed(args[0], errno);
    ::_exit(127);
  }
}

Child::~Child() { Stop(); }

// Also reaps: the first call after the child ended collects it and forgets the id, so that no
// later signal can reach an unrelated process that was given the same number.
bool Child::Running() {
  if (pid_ <= 0) return false;
  if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
    pid_ = -1;
    return false;
  }
  return true;
}

// Asks with SIGTERM, allows three seconds, then kills and waits for good. Once it returns, pid_ is
// -1, so a second call, such as the destructor's, does nothing.
void Child::Stop() {
  if (!Running()) return;
  ::kill(pid_, SIGTERM);
  if (!WaitUntil([&] { return !Running(); }, 3000)) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  pid_ = -1;
}

XClient::XClient(const std::string& display) {
  // xcb_connect returns a connection object even when it fails, so the error has to be asked for,
  // and the destructor must disconnect in either case.
  connection_ = xcb_connect(display.c_str(), nullptr);
  if (xcb_connection_has_error(connection_) != 0) return;
  xcb_intern_atom_cookie_t* cookies = xcb_ewmh_init_atoms(connection_, &ewmh_);
  ewmh_ready_ = cookies != nullptr && xcb_ewmh_init_atoms_replies(&ewmh_, cookies, nullptr);
  // The first screen is the only one used; the EWMH calls below pass screen 0 to match.
  if (ewmh_ready_) root_ = ewmh_.screens[0]->root;
}

XClient::~XClient() {
  if (ewmh_ready_) xcb_ewmh_connection_wipe(&ewmh_);
  xcb_disconnect(connection_);
}

bool XClient::HasWindowManager() {
  PropertyReply reply = Get(xcb_ewmh_get_supporting_wm_check(&ewmh_, root_));
  xcb_window_t check = XCB_NONE;
  return reply && xcb_ewmh_get_supporting_wm_check_from_reply(&check, reply.get()) &&
         check != XCB_NONE;
}

// Meant to be polled. The first call creates the probe, finds no frame extents on it and sends a
// request; a later call finds the property the window manager wrote in answer. The probe is never
// mapped, so it does not turn up among the managed windows.
bool XClient::WindowManagerAnswers() {
  if (probe_ == XCB_NONE) {
    probe_ = xcb_generate_id(connection_);
    xcb_create_window(connection_, XCB_COPY_FROM_PARENT, probe_, root_, 0, 0, 1, 1, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT, 0, nullptr);
  }
  PropertyReply reply = Get(xcb_ewmh_get_frame_extents(&ewmh_, probe_));
  xcb_ewmh_get_extents_reply_t extents{};
  if (reply && xcb_ewmh_get_frame_extents_from_reply(&extents, reply.get())) return true;
  // Asked anew each time: a request that came before it listened may never be answered.
  xcb_ewmh_request_frame_extents(&ewmh_, 0, probe_);
  Flush();
  return false;
}

std::vector<xcb_window_t> XClient::ClientList() {
  return Windows(xcb_ewmh_get_client_list(&ewmh_, 0));
}

// Same windows as ClientList(), but ordered from the bottom of the stack to the top instead of by
// age.
std::vector<xcb_window_t> XClient::Stacking() {
  return Windows(xcb_ewmh_get_client_list_stacking(&ewmh_, 0));
}

// XCB_NONE stands both for no active window and for a property that is missing or unreadable.
xcb_window_t XClient::Active() {
  PropertyReply reply = Get(xcb_ewmh_get_active_window(&ewmh_, 0));
  xcb_window_t active = XCB_NONE;
  if (reply) xcb_ewmh_get_active_window_from_reply(&active, reply.get());
  return active;
}

std::optional<std::uint32_t> XClient::CurrentDesktop() {
  return Cardinal(xcb_ewmh_get_current_desktop(&ewmh_, 0));
}

std::optional<std::uint32_t> XClient::DesktopOf(xcb_window_t w) {
  return Cardinal(xcb_ewmh_get_wm_desktop(&ewmh_, w));
}

std::optional<std::uint32_t> XClient::PidOf(xcb_window_t w) {
  return Cardinal(xcb_ewmh_get_wm_pid(&ewmh_, w));
}

std::string XClient::Title(xcb_window_t w) {
  PropertyReply reply = Get(xcb_ewmh_get_wm_name(&ewmh_, w));
  xcb_ewmh_get_utf8_strings_reply_t name{};
  if (!reply || !xcb_ewmh_get_utf8_strings_from_reply(&ewmh_, &name, reply.get())) return {};
  // The text points into the reply and has no terminator, so it is copied by length while `reply`
  // is still alive.
  return std::string(name.strings, name.strings_len);
}

std::vector<std::string> XClient::TitlesOfProcess(pid_t pid) {
  std::vector<std::string> titles;
  for (const xcb_window_t w : ClientList()) {
    // A window that carries no process id yields an empty optional, which equals no number, so it
    // is skipped.
    if (PidOf(w) == static_cast<std::uint32_t>(pid)) titles.push_back(Title(w));
  }
  return titles;
}

// Takes the first match in the client list, which is the window mapped earliest when the process
// has several.
std::optional<xcb_window_t> XClient::WindowOfProcess(pid_t pid) {
  for (const xcb_window_t w : ClientList()) {
    if (Cardinal(xcb_ewmh_get_wm_pid(&ewmh_, w)) == static_cast<std::uint32_t>(pid)) return w;
  }
  return std::nullopt;
}

// Names and hints are all set before the window is mapped, because the window manager reads them
// when it starts managing the window. The window is not yet managed on return; callers wait for it
// in ClientList().
xcb_window_t XClient::CreateWindow(const std::string& title, std::int16_t x, std::int16_t y,
                                   std::uint16_t width, std::uint16_t height, std::uint32_t pixel) {
  const xcb_window_t w = xcb_generate_id(connection_);
  const std::uint32_t values[] = {pixel};
  xcb_create_window(connection_, XCB_COPY_FROM_PARENT, w, root_, x, y, width, height, 0,
                    XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT, XCB_CW_BACK_PIXEL,
                    values);
  xcb_icccm_set_wm_name(connection_, w, XCB_ATOM_STRING, 8,
                        static_cast<std::uint32_t>(title.size()), title.data());
  xcb_ewmh_set_wm_name(&ewmh_, w, static_cast<std::uint32_t>(title.size()), title.data());
  xcb_size_hints_t size{};
  // The 1 marks position and size as chosen by the user, which asks the window manager to keep
  // them instead of placing the window itself.
  xcb_icccm_size_hints_set_position(&size, 1, x, y);
  xcb_icccm_size_hints_set_size(&size, 1, width, height);
  xcb_icccm_set_wm_normal_hints(connection_, w, &size);
  xcb_icccm_wm_hints_t hints{};
  xcb_icccm_wm_hints_set_input(&hints, 1);
  xcb_icccm_set_wm_hints(connection_, w, &hints);
  xcb_map_window(connection_, w);
  Flush();
  return w;
}

void XClient::Label(xcb_window_t w, pid_t pid, const std::string& machine) {
  xcb_ewmh_set_wm_pid(&ewmh_, w, static_cast<std::uint32_t>(pid));
  xcb_icccm_set_wm_client_machine(connection_, w, XCB_ATOM_STRING, 8,
                                  static_cast<std::uint32_t>(machine.size()), machine.data());
  Flush();
}

// The source type "other" presents the request as coming from a pager, that is, as the user's
// direct wish, which window managers obey more readily than an application's own. Returning means
// only that the server has the request; poll Active() for the effect.
void XClient::RequestActive(xcb_window_t w) {
  xcb_ewmh_request_change_active_window(&ewmh_, 0, w, XCB_EWMH_CLIENT_SOURCE_TYPE_OTHER,
                                        XCB_CURRENT_TIME, Active());
  Flush();
}

void XClient::RequestDesktopOf(xcb_window_t w, std::uint32_t desktop) {
  xcb_ewmh_request_change_wm_desktop(&ewmh_, 0, w, desktop, XCB_EWMH_CLIENT_SOURCE_TYPE_OTHER);
  Flush();
}

void XClient::RequestCurrentDesktop(std::uint32_t desktop) {
  xcb_ewmh_request_change_current_desktop(&ewmh_, 0, desktop, XCB_CURRENT_TIME);
  Flush();
}

// Writes the property on the root window directly, without asking the window manager.
void XClient::FakeClientList(const std::vector<xcb_window_t>& windows) {
  xcb_ewmh_set_client_list(&ewmh_, 0, static_cast<std::uint32_t>(windows.size()),
                           const_cast<xcb_window_t*>(windows.data()));
  Flush();
}

// A full round trip instead of a plain xcb_flush: the server handles a connection's requests in
// order, so the reply to this query proves that everything sent before it was processed.
void XClient::Flush() {
  std::free(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));
  // Nothing here asks for events; errors of requests without replies would pile up.
  while (xcb_generic_event_t* event = xcb_poll_for_event(connection_)) std::free(event);
}

PropertyReply XClient::Get(xcb_get_property_cookie_t cookie) {
  xcb_generic_error_t* error = nullptr;
  PropertyReply reply(xcb_get_property_reply(connection_, cookie, &error));
  std::free(error);
  return reply;
}

std::optional<std::uint32_t> XClient::Cardinal(xcb_get_property_cookie_t cookie) {
  PropertyReply reply = Get(cookie);
  std::uint32_t value = 0;
  // A missing property gives nullopt and not 0, because 0 is a valid value, for example the first
  // desktop.
  if (!reply || !xcb_ewmh_get_cardinal_from_reply(&value, reply.get())) return std::nullopt;
  return value;
}

std::vector<xcb_window_t> XClient::Windows(xcb_get_property_cookie_t cookie) {
  PropertyReply reply = Get(cookie);
  xcb_ewmh_get_windows_reply_t list{};
  if (!reply || !xcb_ewmh_get_windows_from_reply(&list, reply.get())) return {};
  return std::vector<xcb_window_t>(list.windows, list.windows + list.windows_len);
}

std::unique_ptr<XServer> XServer::Start(const std::string& scratch, std::string* why) {
  const std::optional<std::string> xvfb = FindProgram("Xvfb");
  if (!xvfb) {
    *why = "Xvfb is not installed (scripts/install-deps.sh x11 installs it)";
    return nullptr;
  }
  for (int number = 91; number < 131; ++number) {
    const std::string socket = "/tmp/.X11-unix/X" + std::to_string(number);
    const std::string lock = "/tmp/.X" + std::to_string(number) + "-lock";
    // Either the socket or the lock file marks the number as taken, perhaps by a test running in
    // parallel.
    if (::access(socket.c_str(), F_OK) == 0 || ::access(lock.c_str(), F_OK) == 0) continue;
    const std::string display = ":" + std::to_string(number);
    auto server = std::unique_ptr<XServer>(new XServer(display, scratch));
    server->xvfb_ = std::make_unique<Child>(
        std::vector<std::string>{*xvfb, display, "-screen", "0", "1024x768x24", "-nolisten",
                                 "tcp", "-noreset"},
        std::vector<std::string>{}, scratch + "/xvfb.log");
    // Another server may take the number first; then it ends at once and the next is tried.
    const bool up = WaitUntil(
        [&] {
          return ::access(socket.c_str(), F_OK) == 0 || !server->xvfb_->Running();
        },
        10000);
    // The socket alone proves little: it may belong to a server that won the number while this
    // Xvfb ended. If the check fails, `server` is destroyed at the end of this pass, which stops
    // its Xvfb before the next number is tried.
    if (up && server->xvfb_->Running()) {
      server->client_ = std::make_unique<XClient>(display);
      if (server->client_->ok()) return server;
    }
  }
  *why = "Xvfb could not serve a display; see its log: " + test::ReadFile(scratch + "/xvfb.log");
  return nullptr;
}

XServer::~XServer() {
  client_.reset();  // before the server goes, so that nothing waits on a dead socket
  // Ended while its display still exists, so that it can leave on SIGTERM instead of losing its
  // connection.
  wm_.reset();
  xvfb_.reset();
}

::testing::AssertionResult XServer::StartWindowManager() {
  const std::optional<std::string> openbox = FindProgram("openbox");
  if (!openbox) {
    return ::testing::AssertionFailure()
           << "openbox is not installed (scripts/install-deps.sh x11 installs it)";
  }
  // With focusNew on, a newly mapped window takes the focus, and the two desktops give the desktop
  // requests somewhere to move windows to.
  const std::string config = scratch_ + "/rc.xml";
  test::WriteFile(config,
                  "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                  "<openbox_config xmlns=\"http://openbox.org/3.4/rc\">\n"
                  "  <focus><focusNew>yes</focusNew><followMouse>no</followMouse></focus>\n"
                  "  <placement><policy>Smart</policy></placement>\n"
                  "  <desktops><number>2</number><firstdesk>1</firstdesk></desktops>\n"
                  "</openbox_config>\n");
  test::MakeFolders(scratch_ + "/config");
  wm_ = std::make_unique<Child>(
      std::vector<std::string>{*openbox, "--sm-disable", "--config-file", config},
      std::vector<std::string>{"DISPLAY=" + display_, "XDG_CONFIG_HOME=" + scratch_ + "/config",
                               "HOME=" + scratch_},
      scratch_ + "/openbox.log");
  // openbox announces itself before its event loop runs, and it may then sit on events it
  // has already read until a new one wakes it; a window mapped in that gap would stay
  // unmanaged for a while. An answered request proves the loop runs.
  const auto ready = [&] {
    // The order matters: no frame request is sent until a window manager has announced itself.
    return client_->HasWindowManager() && client_->WindowManagerAnswers();
  };
  // The wait also ends early when openbox dies, hence the second look at Running() to tell the two
  // outcomes apart.
  if (!WaitUntil([&] { return ready() || !wm_->Running(); }, 10000) || !wm_->Running()) {
    return ::testing::AssertionFailure()
           << "openbox did not come up: " << test::ReadFile(scratch_ + "/openbox.log");
  }
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult XServer::Screenshot(const std::string& path) {
  const std::optional<std::string> import = FindProgram("import");
  if (!import) return ::testing::AssertionFailure() << "imagemagick's import is missing";
  const RunResult run =
      RunProgram({*import, "-display", display_, "-window", "root", path}, {}, 20000);
  if (run.status != 0) {
    return ::testing::AssertionFailure() << "import ended with " << run.status;
  }
  return ::testing::AssertionSuccess();
}

XServer::XServer(std::string display, std::string scratch)
    : display_(std::move(display)), scratch_(std::move(scratch)) {}

bool RecentEventFileExists() {
  const std::time_t now = std::time(nullptr);
  // Event files are looked up by the second in their name, so nine names are tried: with now =
  // 100, those for 94 to 102.
  for (std::time_t t = now - 6; t <= now + 2; ++t) {
    if (::access(EventFilePath(gTempPath, LocalDateTimeOf(t)).c_str(), F_OK) == 0) return true;
  }
  return false;
}

std::string Canonical(const std::string& path) {
  char resolved[PATH_MAX];
  // A path that cannot be resolved, such as one that does not exist, comes back unchanged.
  return ::realpath(path.c_str(), resolved) != nullptr ? std::string(resolved) : path;
}

::testing::AssertionResult ActivateOtherWindow(XClient& x, xcb_window_t* blocker) {
  *blocker = x.CreateWindow("Something else", 0, 0, 800, 600, 0x808080);
  // Labelled with the test's own process id, so that looking up the active window's owner does not
  // give the program under test.
  x.Label(*blocker, ::getpid(), HostName());
  const xcb_window_t w = *blocker;
  if (!WaitUntil([&] {
        const std::vector<xcb_window_t> clients = x.ClientList();
        return std::find(clients.begin(), clients.end(), w) != clients.end();
      },
                 5000)) {
    return ::testing::AssertionFailure() << "the other window was never managed";
  }
  // Sent only once the window is in the client list, since a window manager can activate only
  // windows it manages.
  x.RequestActive(w);
  if (!WaitUntil([&] { return x.Active() == w; }, 3000)) {
    return ::testing::AssertionFailure() << "the other window never became active";
  }
  return ::testing::AssertionSuccess();
}

}  // namespace psl::test
