// The peer's uid through sock_diag and the users in front through sd-login.
#include "scannerd/access.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <systemd/sd-login.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

namespace psl::scannerd {
namespace {

bool IsLoopback(const sockaddr_storage& addr) {
  if (addr.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&addr);
    return (ntohl(in->sin_addr.s_addr) >> 24) == 127;
  }
  if (addr.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&addr);
    return IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr);
  }
  return false;
}

void CopyAddress(const sockaddr_storage& addr, __be16* port, __be32 out[4]) {
  std::memset(out, 0, 16);
  if (addr.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&addr);
    *port = in->sin_port;
    std::memcpy(out, &in->sin_addr, 4);
  } else {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&addr);
    *port = in6->sin6_port;
    std::memcpy(out, &in6->sin6_addr, 16);
  }
}

// Both ends of a TCP connection over loopback, of one address family; false for anything else.
bool LoopbackEnds(int fd, sockaddr_storage* peer, sockaddr_storage* local) {
  socklen_t peer_len = sizeof *peer, local_len = sizeof *local;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(peer), &peer_len) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(local), &local_len) != 0) {
    return false;
  }
  return IsLoopback(*peer) && peer->ss_family == local->ss_family;
}

}  // namespace

std::string ProcNetAddress(const sockaddr_storage& address) {
  // The kernel prints each 32-bit word of the address as it lies in memory, then the port.
  char text[64] = "";
  if (address.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&address);
    snprintf(text, sizeof text, "%08X:%04X", in->sin_addr.s_addr, ntohs(in->sin_port));
  } else if (address.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&address);
    uint32_t words[4];
    std::memcpy(words, &in6->sin6_addr, sizeof words);
    snprintf(text, sizeof text, "%08X%08X%08X%08X:%04X", words[0], words[1], words[2], words[3],
             ntohs(in6->sin6_port));
  }
  return text;
}

std::optional<uid_t> UidInProcNetTable(const std::string& table, const std::string& local,
                                       const std::string& remote) {
  // Each line after the heading: sl local rem st tx:rx tr:when retrnsmt uid ...
  std::istringstream lines(table);
  std::string line;
  std::getline(lines, line);
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string slot, here, there, state, queues, timer, retransmits, uid;
    if (!(fields >> slot >> here >> there >> state >> queues >> timer >> retransmits >> uid)) continue;
    if (here != local || there != remote) continue;
    char* end = nullptr;
    const unsigned long value = std::strtoul(uid.c_str(), &end, 10);
    if (uid.empty() || *end) return std::nullopt;
    return static_cast<uid_t>(value);
  }
  return std::nullopt;
}

std::optional<uid_t> LoopbackPeerUidFromProc(int fd) {
  sockaddr_storage peer{}, local{};
  if (!LoopbackEnds(fd, &peer, &local)) return std::nullopt;
  std::ifstream file(peer.ss_family == AF_INET ? "/proc/net/tcp" : "/proc/net/tcp6");
  std::ostringstream table;
  table << file.rdbuf();
  // The peer's socket is the one whose local address is the peer's.
  return UidInProcNetTable(table.str(), ProcNetAddress(peer), ProcNetAddress(local));
}

std::optional<uid_t> LoopbackPeerUid(int fd) {
  sockaddr_storage peer{}, local{};
  if (!LoopbackEnds(fd, &peer, &local)) return std::nullopt;

  const int diag = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (diag < 0) return LoopbackPeerUidFromProc(fd);
  // The kernel answers at once; the bound only keeps a broken kernel from stalling the loop.
  timeval bound{1, 0};
  setsockopt(diag, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);

  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST;
  message.request.sdiag_family = static_cast<__u8>(peer.ss_family);
  message.request.sdiag_protocol = IPPROTO_TCP;
  message.request.idiag_states = ~0u;
  // The peer's own socket: its source is the peer's address, its destination ours.
  CopyAddress(peer, &message.request.id.idiag_sport, message.request.id.idiag_src);
  CopyAddress(local, &message.request.id.idiag_dport, message.request.id.idiag_dst);
  message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  std::optional<uid_t> uid;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (sendto(diag, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel),
             sizeof kernel) == static_cast<ssize_t>(sizeof message)) {
    alignas(nlmsghdr) char reply[8192];
    ssize_t got = recv(diag, reply, sizeof reply, 0);
    for (auto* h = reinterpret_cast<nlmsghdr*>(reply); got > 0 && NLMSG_OK(h, static_cast<size_t>(got));
         h = NLMSG_NEXT(h, got)) {
      if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY) break;
      if (h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) break;
      const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
      // The kernel matched the four-tuple exactly; check it anyway, it is cheap.
      if (found->id.idiag_sport == message.request.id.idiag_sport &&
          found->id.idiag_dport == message.request.id.idiag_dport) {
        uid = found->idiag_uid;
      }
      break;
    }
  }
  close(diag);
  // A kernel without inet_diag answers nothing or an error: ask its text table instead.
  if (!uid) return LoopbackPeerUidFromProc(fd);
  return uid;
}

std::set<uid_t> FrontUids() {
  std::set<uid_t> front;
  char** seats = nullptr;
  const int count = sd_get_seats(&seats);
  for (int i = 0; i < count; ++i) {
    uid_t uid = 0;
    if (sd_seat_get_active(seats[i], nullptr, &uid) >= 0) front.insert(uid);
    free(seats[i]);
  }
  free(seats);
  return front;
}

bool MayScan(uid_t uid, const std::set<uid_t>& front) { return uid == 0 || front.count(uid) > 0; }

}  // namespace psl::scannerd
