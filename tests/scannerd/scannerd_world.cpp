// The scanner service's world for its tests.
#include "tests/scannerd/scannerd_world.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/netlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/stat.h>
#include <systemd/sd-bus.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace psl::test {
namespace {

// A system bus at @BUS@ that knows its clients by their credentials; `rules` are its default
// policy's after letting every user connect, `after` what follows that policy.
std::string BusConfig(const char* rules, const char* after = "") {
  // The rules come after the line that lets users connect, and `after` lands outside the policy
  // element. The bus applies the last rule that matches, so the order of the parts matters. Lay
  // fills in @BUS@.
  return std::string(R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=@BUS@</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
)") + rules + "  </policy>\n" + after + "</busconfig>\n";
}

// Anyone may own any name and see every message.
constexpr const char kOpenRules[] = R"(    <allow own="*"/>
    <allow send_destination="*" eavesdrop="true"/>
    <allow receive_sender="*"/>
)";

// Debian's default system bus policy (/usr/share/dbus-1/system.conf), and the package's file.
constexpr const char kPolicedRules[] = R"(    <deny own="*"/>
    <deny send_type="method_call"/>
    <allow send_type="signal"/>
    <allow send_requested_reply="true" send_type="method_return"/>
    <allow send_requested_reply="true" send_type="error"/>
    <allow receive_type="method_call"/>
    <allow receive_type="method_return"/>
    <allow receive_type="error"/>
    <allow receive_type="signal"/>
    <allow send_destination="org.freedesktop.DBus" send_interface="org.freedesktop.DBus"/>
)";
// Included after the default policy, so the package's rules can open what the denies above closed.
// Lay puts the real path in place of @POLICY@.
constexpr const char kPolicedAfter[] = "  <include>@POLICY@</include>\n";

// The search goes on behind the inserted text, so a `with` that contains `what` is not replaced
// again. `what` must not be empty: it would match at every position.
std::string Replace(std::string text, const std::string& what, const std::string& with) {
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size())) {
    text.replace(at, what.size(), with);
  }
  return text;
}

// The hash udev puts in its messages' headers for the receivers' socket filters (systemd's
// string_hash32: MurmurHash2 with seed 0).
uint32_t UdevHash(const std::string& text) {
  // The hash starts from the length, which is what seed 0 amounts to. "usb" (3 bytes) skips the
  // loop and goes through the tail only; "usb_device" (10 bytes) takes two rounds of four and a
  // tail of two.
  const uint32_t m = 0x5bd1e995;
  size_t len = text.size();
  uint32_t h = static_cast<uint32_t>(len);
  const auto* data = reinterpret_cast<const unsigned char*>(text.data());
  while (len >= 4) {
    uint32_t k;
    // memcpy reads the four bytes in host order and works at any alignment.
    std::memcpy(&k, data, 4);
    k *= m;
    k ^= k >> 24;
    k *= m;
    h *= m;
    h ^= k;
    data += 4;
    len -= 4;
  }
  // The cases fall through on purpose: three bytes left mix in data[2], data[1] and data[0] and
  // then multiply once. With none left even that multiplication is skipped.
  switch (len) {
    case 3: h ^= static_cast<uint32_t>(data[2]) << 16; [[fallthrough]];
    case 2: h ^= static_cast<uint32_t>(data[1]) << 8; [[fallthrough]];
    case 1: h ^= data[0]; h *= m;
  }
  h ^= h >> 13;
  h *= m;
  h ^= h >> 15;
  return h;
}

// Goes into LD_LIBRARY_PATH, so that SANE finds the tests' pslbtn backend there.
std::string LibraryFolder() {
  const std::string library = PSL_SANE_PSLBTN;
  return library.substr(0, library.rfind('/'));
}

}  // namespace

// Deadlines are counted on this clock because setting the machine's time does not move it. The
// seconds are widened to 64 bits before they are multiplied.
int64_t MonotonicNs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// Works once per process and gives every later caller the first result, "" or the error. A second
// run would leave the first namespaces and lay another empty /run over the files already written.
// The process stays in the new namespaces until it ends.
std::string EnterPrivateNamespaces() {
  static std::string entered = "not yet";
  if (entered != "not yet") return entered;
  if (unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) return entered = std::string("unshare: ") + strerror(errno);
  // Nothing mounted here reaches the machine's own mount table.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return entered = std::string("make / private: ") + strerror(errno);
  }
  // sd-login reads the seats from /run/systemd: a /run of the test's own says who is in front.
  if (mount("tmpfs", "/run", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0) {
    return entered = std::string("tmpfs on /run: ") + strerror(errno);
  }
  // A new network namespace starts with its loopback down, so nothing could connect to localhost.
  // The socket is there only to carry the ioctls.
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq lo{};
  std::strncpy(lo.ifr_name, "lo", IFNAMSIZ - 1);
  // The flags are read first and written back with IFF_UP added, so the others keep their values.
  const bool up = fd >= 0 && ioctl(fd, SIOCGIFFLAGS, &lo) == 0 && (lo.ifr_flags |= IFF_UP) &&
                  ioctl(fd, SIOCSIFFLAGS, &lo) == 0;
  if (fd >= 0) close(fd);
  return entered = up ? "" : std::string("loopback up: ") + strerror(errno);
}

ScannerdWorld::ScannerdWorld() : dir_("psl-scannerd"), root_(dir_.path()) {}

// The service is stopped while its bus still runs, then the test's own connection is closed, and
// the bus daemon goes last.
ScannerdWorld::~ScannerdWorld() {
  StopService();
  if (watch_) sd_bus_flush_close_unref(watch_);
  if (bus_daemon_ > 0) EndChild(bus_daemon_);
}

// Rewrites the backend's whole configuration with one device, so anything a test wrote there
// before is lost. SetImage(32, 24) ends the file with "image 32 24".
void ScannerdWorld::SetImage(long width, long lines) const {
  WriteFile(root_ + "/svc/pslbtn.conf", "state " + root_ + "/state\ndevice libusb:001:004 PB-1\nimage " +
                                            std::to_string(width) + " " + std::to_string(lines) + "\n");
}

// Gives "" when all is ready, else the reason. The namespaces come first, so that what is written
// under /run lands in the private tmpfs and not in the machine's. StartService needs the folders
// and the bus made here.
std::string ScannerdWorld::Lay(bool package_policy) {
  const std::string entered = EnterPrivateNamespaces();
  if (!entered.empty()) return entered;
  // Other users' clients read the client folder.
  chmod(root_.c_str(), 0755);
  MakeFolders(root_ + "/svc");
  MakeFolders(root_ + "/cli");
  MakeFolders(root_ + "/state/" + kKey);
  chmod((root_ + "/cli").c_str(), 0755);
  chmod((root_ + "/svc").c_str(), 0755);
  // Open to everyone, because StartService can run the service under another uid. chmod sets the
  // mode exactly, whatever the umask took away when the folder was made.
  chmod((root_ + "/state").c_str(), 0777);
  chmod((root_ + "/state/" + kKey).c_str(), 0777);
  // The two dll.conf files keep the sides apart: the service loads the pslbtn backend, while
  // clients load only net and so reach a scanner through localhost. The cli6 folder does the same
  // over ::1.
  WriteFile(root_ + "/svc/dll.conf", "pslbtn\n");
  SetImage(32, 24);
  WriteFile(root_ + "/cli/dll.conf", "net\n");
  WriteFile(root_ + "/cli/net.conf", "localhost\n");
  MakeFolders(root_ + "/cli6");
  chmod((root_ + "/cli6").c_str(), 0755);
  WriteFile(root_ + "/cli6/dll.conf", "net\n");
  WriteFile(root_ + "/cli6/net.conf", "::1\n");
  MakeFolders("/run/systemd/seats");
  // sd-device listens to udev's events only where udev runs (its control socket is there).
  MakeFolders("/run/udev");
  WriteFile("/run/udev/control", "");

  const std::string bus = root_ + "/bus";
  // The open rules hold no @POLICY@, so for them the outer Replace changes nothing.
  WriteFile(root_ + "/bus.conf",
            Replace(Replace(package_policy ? BusConfig(kPolicedRules, kPolicedAfter) : BusConfig(kOpenRules), "@BUS@", bus),
                    "@POLICY@", std::string(PSL_SOURCE_DIR) + "/contrib/scannerd/pushscan-scannerd-dbus.conf"));
  bus_daemon_ = StartProgram({"/usr/bin/dbus-daemon", "--nofork", "--config-file=" + root_ + "/bus.conf"},
                             {}, root_ + "/bus.log", root_ + "/bus.log");
  // The daemon creates the socket file when it starts to listen; a connection tried before that
  // would fail.
  if (!WaitUntil([&] { return Exists(bus); }, 5000)) return "no private bus: " + ReadFile(root_ + "/bus.log");
  // The address and the bus-client flag must be set before sd_bus_start, which with that flag also
  // says Hello to the bus. After a failure the destructor still releases watch_.
  if (sd_bus_new(&watch_) < 0 || sd_bus_set_address(watch_, ("unix:path=" + bus).c_str()) < 0 ||
      sd_bus_set_bus_client(watch_, 1) < 0 || sd_bus_start(watch_) < 0) {
    return "cannot connect to the private bus";
  }
  // No callback is given: NextPress takes the signals out of sd_bus_process itself. Matching here,
  // before the service runs, means that even its first press is queued.
  if (sd_bus_add_match(watch_, nullptr,
                       "type='signal',interface='org.pushscan.Scanners',member='Pressed'", nullptr,
                       nullptr) < 0) {
    return "cannot add the match";
  }
  return "";
}

// For a uid other than 0 the command goes through setpriv, and "--" keeps setpriv from reading the
// service's options as its own. setpriv replaces itself with the service, so service_ is the
// service's own process id.
bool ScannerdWorld::StartService(int poll_ms, uid_t uid, gid_t gid) {
  std::vector<std::string> argv;
  if (uid != 0) {
    argv = {"/usr/bin/setpriv", "--reuid", std::to_string(uid), "--regid", std::to_string(gid),
            "--clear-groups", "--"};
  }
  const std::vector<std::string> service = {PSL_SCANNERD, "--foreground", "--sane-config",
                                            root_ + "/svc", "--port", std::to_string(kPort),
                                            "--poll-ms", std::to_string(poll_ms)};
  argv.insert(argv.end(), service.begin(), service.end());
  service_ = StartProgram(argv,
                          {"LD_LIBRARY_PATH=" + LibraryFolder(),
                           "DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + root_ + "/bus"},
                          root_ + "/service.log", root_ + "/service.log");
  // Ready means the log says "serving". On a timeout service_ stays set, so StopService can still
  // end the process.
  return service_ > 0 &&
         WaitUntil([&] { return ServiceLog().find("serving") != std::string::npos; }, 5000);
}

// Resetting the id makes a second call harmless, such as the destructor's after a test has stopped
// the service itself.
void ScannerdWorld::StopService() {
  if (service_ > 0) EndChild(service_);
  service_ = -1;
}

bool ScannerdWorld::ServiceAlive() const { return service_ > 0 && kill(service_, 0) == 0; }

// A button is held for as long as its file exists, and the file's content is empty. Hold("scan")
// makes state/<kKey>/scan and Let("scan") removes it; letting go of a button that is not held does
// nothing.
void ScannerdWorld::Hold(const std::string& button) const {
  WriteFile(root_ + "/state/" + kKey + "/" + button, "");
}

void ScannerdWorld::Let(const std::string& button) const {
  unlink((root_ + "/state/" + kKey + "/" + button).c_str());
}

void ScannerdWorld::Unplug(bool gone) const {
  if (gone) {
    Hold("unplugged");
  } else {
    Let("unplugged");
  }
}

// Gives the oldest press not yet taken, or nothing on a bus error or at the deadline. The deadline
// is looked at only when the queue is empty, so a timeout of 0 still returns a press that has
// already arrived.
std::optional<BusPress> ScannerdWorld::NextPress(long timeout_ms) {
  const int64_t until = MonotonicNs() + int64_t{timeout_ms} * 1000000;
  for (;;) {
    sd_bus_message* m = nullptr;
    const int r = sd_bus_process(watch_, &m);
    if (r < 0) return std::nullopt;
    if (m) {
      BusPress press;
      press.received_ns = MonotonicNs();
      // These pointers point into the message, so the strings are copied into `press` before the
      // message is released.
      const char *device = nullptr, *button = nullptr, *value = nullptr;
      const bool ours = sd_bus_message_is_signal(m, "org.pushscan.Scanners", "Pressed") > 0 &&
                        sd_bus_message_read(m, "sss", &device, &button, &value) >= 0;
      if (ours) {
        press.sender = sd_bus_message_get_sender(m) ? sd_bus_message_get_sender(m) : "";
        press.device = device;
        press.button = button;
        press.value = value;
      }
      sd_bus_message_unref(m);
      if (ours) return press;
      // Another message, such as the bus's own signals, is dropped and the wait goes on with the
      // same deadline.
      continue;
    }
    // A positive result without a message means that some work was done and more may be ready, so
    // it is processed again before sleeping.
    if (r > 0) continue;
    const int64_t left = until - MonotonicNs();
    if (left <= 0) return std::nullopt;
    // The wait takes microseconds: 250 ms left is 250000000 ns, passed as 250000. Its result is
    // not needed, since the loop looks at the bus and the clock again.
    sd_bus_wait(watch_, static_cast<uint64_t>(left / 1000));
  }
}

// Plays udev for the scanner at bus 001, device 004. Netlink messages stay within their network
// namespace, so after Lay the event reaches the test's processes and not the machine's. Each call
// raises the sequence number, starting with 1001.
bool ScannerdWorld::SendUdevEvent(const std::string& action) const {
  // udev's own message: a "libudev" header, then the device's properties as NUL-ended strings.
  static uint64_t seqnum = 1000;
  std::string properties;
  for (const std::string& p : {"ACTION=" + action, std::string("DEVPATH=/devices/pci0000:00/usb1/1-4"),
                               std::string("SUBSYSTEM=usb"), std::string("DEVTYPE=usb_device"),
                               "SEQNUM=" + std::to_string(++seqnum), std::string("BUSNUM=001"),
                               std::string("DEVNUM=004")}) {
    properties += p;
    // Appended as a character, because the NUL is part of the message and ends each property.
    properties += '\0';
  }
  // Eight bytes of prefix and eight 32-bit words make 40 bytes without padding, so the properties
  // start at offset 40. The bloom words stay 0 as the device has no tags.
  struct Header {
    char prefix[8];
    uint32_t magic, header_size, properties_off, properties_len, subsystem_hash, devtype_hash,
        tag_bloom_hi, tag_bloom_lo;
  } header{};
  std::memcpy(header.prefix, "libudev", 8);
  // The magic and the hashes go in network byte order, the sizes and offsets in the host's. The
  // hashed texts must be the same as SUBSYSTEM and DEVTYPE above, or a receiver's filter drops the
  // event.
  header.magic = htonl(0xfeedcafe);
  header.header_size = sizeof header;
  header.properties_off = sizeof header;
  header.properties_len = static_cast<uint32_t>(properties.size());
  header.subsystem_hash = htonl(UdevHash("usb"));
  header.devtype_hash = htonl(UdevHash("usb_device"));
  const int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_KOBJECT_UEVENT);
  if (fd < 0) return false;
  sockaddr_nl to{};
  to.nl_family = AF_NETLINK;
  to.nl_groups = 2;  // udev's group, where sd-device monitors listen
  // Both parts go out as one datagram, the header directly followed by the properties.
  iovec parts[2] = {{&header, sizeof header}, {properties.data(), properties.size()}};
  msghdr message{};
  message.msg_name = &to;
  message.msg_namelen = sizeof to;
  message.msg_iov = parts;
  message.msg_iovlen = 2;
  const bool sent = sendmsg(fd, &message, 0) > 0;
  close(fd);
  return sent;
}

// Through the service a client gets only the net configuration. Otherwise it loads the pslbtn
// backend itself and needs the library's folder too.
std::vector<std::string> ScannerdWorld::ClientEnv(bool through_service) const {
  if (through_service) return {"SANE_CONFIG_DIR=" + root_ + "/cli"};
  return {"SANE_CONFIG_DIR=" + root_ + "/svc", "LD_LIBRARY_PATH=" + LibraryFolder()};
}

// The image goes to `out` in the world's folder and the messages to `out`.err. A uid other than 0
// is also used as the gid.
RunResult ScannerdWorld::Scanimage(const std::vector<std::string>& args, bool through_service,
                                   const std::string& out, uid_t uid) const {
  std::vector<std::string> argv;
  if (uid != 0) {
    argv = {"/usr/bin/setpriv", "--reuid", std::to_string(uid), "--regid", std::to_string(uid),
            "--clear-groups", "--"};
  }
  argv.push_back("/usr/bin/scanimage");
  argv.insert(argv.end(), args.begin(), args.end());
  return RunProgram(argv, ClientEnv(through_service), 30000, root_ + "/" + out,
                    root_ + "/" + out + ".err");
}

// Writes the seat file that sd-login reads: SetFront(1000) makes uid 1000 the active one on seat0.
// For 0 the file is removed, so nobody is in front. Lay must have run, since it makes the folder
// in the private /run.
std::string ScannerdWorld::SetFront(uid_t uid) const {
  if (uid == 0) {
    unlink("/run/systemd/seats/seat0");
    return "";
  }
  WriteFile("/run/systemd/seats/seat0",
            "IS_SEAT0=1\nACTIVE=c1\nACTIVE_UID=" + std::to_string(uid) + "\nSESSIONS=c1\nUIDS=" +
                std::to_string(uid) + "\n");
  return "";
}

// A failed connection leaves fd_ at -1 and shows up at the first request: Send gives false, and
// Init gives -1.
RawClient::RawClient(int port) {
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd_ >= 0 && connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd_);
    fd_ = -1;
  }
}

RawClient::~RawClient() {
  if (fd_ >= 0) close(fd_);
}

// Goes on after a partial send. MSG_NOSIGNAL turns a connection closed by the service into false,
// where SIGPIPE would end the whole test program.
bool RawClient::Send(const std::vector<uint8_t>& bytes) {
  size_t done = 0;
  while (fd_ >= 0 && done < bytes.size()) {
    const ssize_t sent = send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (sent <= 0) return false;
    done += static_cast<size_t>(sent);
  }
  return fd_ >= 0;
}

// One deadline covers all `size` bytes, however many pieces they come in. After a false the bytes
// already read are gone from the stream, so the connection is no longer in step with the replies.
bool RawClient::Read(uint8_t* out, size_t size, long timeout_ms) {
  const int64_t until = MonotonicNs() + int64_t{timeout_ms} * 1000000;
  while (size > 0) {
    pollfd wait{fd_, POLLIN, 0};
    const int64_t left = (until - MonotonicNs()) / 1000000;
    if (left <= 0 || poll(&wait, 1, static_cast<int>(left)) <= 0) return false;
    const ssize_t got = recv(fd_, out, size, 0);
    if (got <= 0) return false;
    out += got;
    size -= static_cast<size_t>(got);
  }
  return true;
}

std::optional<uint32_t> RawClient::Word(long timeout_ms) {
  uint8_t b[4];
  if (!Read(b, 4, timeout_ms)) return std::nullopt;
  // Words come with the high byte first: 00 00 18 A6 is 6310.
  return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
}

// The length counts the closing NUL, which is dropped: "net" comes as 4 and four bytes. A length
// of 0, SANE's null string, gives "" as well. The limit keeps a misread word from asking for a
// huge buffer.
std::optional<std::string> RawClient::String(long timeout_ms) {
  const auto length = Word(timeout_ms);
  if (!length || *length > 65536) return std::nullopt;
  std::string text(*length, '\0');
  if (*length && !Read(reinterpret_cast<uint8_t*>(text.data()), *length, timeout_ms)) return std::nullopt;
  if (!text.empty()) text.pop_back();
  return text;
}

std::optional<std::string> RawClient::Bytes(size_t count, long timeout_ms) {
  std::string bytes(count, '\0');
  if (count && !Read(reinterpret_cast<uint8_t*>(bytes.data()), count, timeout_ms)) return std::nullopt;
  return bytes;
}

// Data still on its way is read and thrown away until the end of the stream. A reset counts as
// closed too; silence until the deadline does not.
bool RawClient::ClosedWithin(long timeout_ms) {
  const int64_t until = MonotonicNs() + int64_t{timeout_ms} * 1000000;
  uint8_t sink[4096];
  for (;;) {
    pollfd wait{fd_, POLLIN, 0};
    const int64_t left = (until - MonotonicNs()) / 1000000;
    if (left <= 0 || poll(&wait, 1, static_cast<int>(left)) <= 0) return false;
    const ssize_t got = recv(fd_, sink, sizeof sink, 0);
    if (got == 0 || (got < 0 && errno == ECONNRESET)) return true;
    if (got < 0) return false;
  }
}

// Gives the service's status, or -1 when the request or the reply failed. Both words are read
// before either is judged, so the next reply starts at the right place.
int32_t RawClient::Init() {
  scannerd::Request r;
  r.procedure = scannerd::Procedure::kInit;
  r.version = scannerd::kInitReplyVersion;
  if (!Send(r)) return -1;
  const auto status = Word();
  const auto version = Word();
  return status && version ? static_cast<int32_t>(*status) : -1;
}

// The resource string is read although it is not used, because it belongs to the reply. *handle is
// set whenever the reply is complete, so the status must be checked before using it.
int32_t RawClient::Open(const std::string& device, int32_t* handle) {
  scannerd::Request r;
  r.procedure = scannerd::Procedure::kOpen;
  r.device = device;
  if (!Send(r)) return -1;
  const auto status = Word();
  const auto h = Word();
  const auto resource = String();
  if (!status || !h || !resource) return -1;
  *handle = static_cast<int32_t>(*h);
  return static_cast<int32_t>(*status);
}

// The word in this reply is no status, so 0 means only that the service answered.
int32_t RawClient::Close(int32_t handle) {
  scannerd::Request r;
  r.procedure = scannerd::Procedure::kClose;
  r.handle = handle;
  if (!Send(r)) return -1;
  return Word() ? 0 : -1;
}

namespace {

// The value is stored as the int's four bytes in host order. Action 0 reads the option and 1 sets
// it.
scannerd::Request IntOption(int32_t handle, int32_t option, int32_t action, int32_t value) {
  scannerd::Request r;
  r.procedure = scannerd::Procedure::kControlOption;
  r.handle = handle;
  r.option = option;
  r.action = action;
  r.value_type = scannerd::ValueType::kInt;
  r.value_size = 4;
  r.value.resize(4);
  std::memcpy(r.value.data(), &value, 4);
  return r;
}

}  // namespace

int32_t RawClient::GetInt(int32_t handle, int32_t option, int32_t* value) {
  if (!Send(IntOption(handle, option, 0, 0))) return -1;
  // The declarations are evaluated from left to right, so the words are taken in the order they
  // arrive. As arguments of one function call they would have no fixed order.
  const auto status = Word(), info = Word(), type = Word(), size = Word(), count = Word();
  if (!status || !info || !type || !size || !count) return -1;
  // The whole value is read and its first word kept; with a count of 0 *value is left as it was.
  for (uint32_t i = 0; i < *count; ++i) {
    const auto word = Word();
    if (!word) return -1;
    if (i == 0) *value = static_cast<int32_t>(*word);
  }
  return String() ? static_cast<int32_t>(*status) : -1;
}

int32_t RawClient::SetInt(int32_t handle, int32_t option, int32_t value) {
  if (!Send(IntOption(handle, option, 1 /* SANE_ACTION_SET_VALUE */, value))) return -1;
  const auto status = Word(), info = Word(), type = Word(), size = Word(), count = Word();
  if (!status || !info || !type || !size || !count) return -1;
  // The service sends the value back after a set too; it is read only to reach the string that
  // ends the reply.
  for (uint32_t i = 0; i < *count; ++i) {
    if (!Word()) return -1;
  }
  return String() ? static_cast<int32_t>(*status) : -1;
}

// *port is the separate port on which the image data is fetched, and is written only after a
// complete reply. The byte order word is read and dropped.
int32_t RawClient::Start(int32_t handle, uint32_t* port) {
  scannerd::Request r;
  r.procedure = scannerd::Procedure::kStart;
  r.handle = handle;
  if (!Send(r)) return -1;
  const auto status = Word(), p = Word(), order = Word();
  const auto resource = String();
  if (!status || !p || !order || !resource) return -1;
  *port = *p;
  return static_cast<int32_t>(*status);
}

int32_t RawClient::DeviceCount() {
  scannerd::Request r;
  r.procedure = scannerd::Procedure::kGetDevices;
  if (!Send(r)) return -1;
  const auto status = Word(), length = Word();
  if (!status || !length) return -1;
  int32_t count = 0;
  for (uint32_t i = 0; i < *length; ++i) {
    const auto is_null = Word();
    if (!is_null) return -1;
    // Each entry starts with a word that tells whether it is null, and a null one has no strings
    // after it. Two scanners and the list's closing null come as length 3 with the words 0, 0 and
    // 1, which counts 2.
    if (*is_null) continue;
    for (int k = 0; k < 4; ++k) {
      if (!String()) return -1;
    }
    ++count;
  }
  return count;
}

}  // namespace psl::test
