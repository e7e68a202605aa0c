// Who is at the other end of a loopback connection: the kernel's socket table through sock_diag,
// and its text table as the fallback, for connections made by root and by another uid over IPv4
// and IPv6.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "scannerd/access.h"
#include "tests/scannerd/scannerd_world.h"
#include "tests/test_support.h"

namespace psl::scannerd {
namespace {

TEST(ScannerdAccess, ThePeersUidFromBothTablesForRootAndAnotherUser) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for its namespaces and another uid";
  if (const std::string why = ::psl::test::NoPrivateMounts(); !why.empty()) GTEST_SKIP() << why;
  // This comes before any socket is made, because a socket belongs to the network namespace its
  // process was in when it was created.
  ASSERT_EQ(test::EnterPrivateNamespaces(), "");
  struct Case {
    const char* name;
    int family;
    uid_t uid;
  };
  const Case cases[] = {{"root, IPv4", AF_INET, 0},
                        {"another user, IPv4", AF_INET, 64997},
                        {"another user, IPv6", AF_INET6, 64998}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int server = socket(c.family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The zeroed address leaves the port at 0, so bind picks a free one. getsockname then writes
    // that port back into addr, and the forked child inherits it for its connect.
    sockaddr_storage addr{};
    socklen_t length;
    if (c.family == AF_INET) {
      auto* in = reinterpret_cast<sockaddr_in*>(&addr);
      in->sin_family = AF_INET;
      in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      length = sizeof *in;
    } else {
      auto* in6 = reinterpret_cast<sockaddr_in6*>(&addr);
      in6->sin6_family = AF_INET6;
      in6->sin6_addr = in6addr_loopback;
      length = sizeof *in6;
    }
    ASSERT_EQ(bind(server, reinterpret_cast<sockaddr*>(&addr), length), 0);
    ASSERT_EQ(listen(server, 1), 0);
    ASSERT_EQ(getsockname(server, reinterpret_cast<sockaddr*>(&addr), &length), 0);
    const pid_t child = fork();
    if (child == 0) {
      // The group is changed first, since after setuid the process may no longer change it. Both
      // come before socket(), because the socket's owner is the uid that created it. The exit
      // codes 2, 3 and 4 tell which step failed.
      if (c.uid != 0 && (setgid(c.uid) != 0 || setuid(c.uid) != 0)) _exit(2);
      const int fd = socket(c.family, SOCK_STREAM, 0);
      if (connect(fd, reinterpret_cast<sockaddr*>(&addr), length) != 0) _exit(3);
      char byte;
      if (read(fd, &byte, 1) < 0) _exit(4);  // until the parent has looked
      _exit(0);
    }
    const int peer = accept4(server, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(peer, 0);
    EXPECT_EQ(LoopbackPeerUid(peer), std::optional<uid_t>(c.uid));
    EXPECT_EQ(LoopbackPeerUidFromProc(peer), std::optional<uid_t>(c.uid));
    // Closing this end gives the child's read its end of file, and the child exits with 0. Waiting
    // for the child before this close would block both processes.
    close(peer);
    close(server);
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
}

TEST(ScannerdAccess, TheTextTableIsReadByItsColumns) {
  const std::string table =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 0100007F:18A6 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 1\n"
      "   1: 0100007F:C350 0100007F:18A6 01 00000000:00000000 00:00000000 00000000  1000        0 2\n"
      "   2: 0100007F:C351 0100007F:18A6 01 00000000:00000000 00:00000000 00000000  12x4        0 3\n"
      "   3: broken\n";
  // Local address first, then remote: C350 is port 50000 and 18A6 is port 6310, so this picks row
  // 1 and its uid 1000. Row 0 has 18A6 as its local port.
  EXPECT_EQ(UidInProcNetTable(table, "0100007F:C350", "0100007F:18A6"), std::optional<uid_t>(1000));
  EXPECT_EQ(UidInProcNetTable(table, "0100007F:18A6", "00000000:0000"), std::optional<uid_t>(0));
  EXPECT_EQ(UidInProcNetTable(table, "0100007F:C351", "0100007F:18A6"), std::nullopt) << "bad uid";
  // No row has local port C352, so the search also runs past the cut-off row 3, which must count
  // as no match.
  EXPECT_EQ(UidInProcNetTable(table, "0100007F:C352", "0100007F:18A6"), std::nullopt);
  sockaddr_storage address{};
  auto* in = reinterpret_cast<sockaddr_in*>(&address);
  in->sin_family = AF_INET;
  in->sin_port = htons(6310);
  inet_pton(AF_INET, "127.0.0.1", &in->sin_addr);
  EXPECT_EQ(ProcNetAddress(address), "0100007F:18A6");
}

}  // namespace
}  // namespace psl::scannerd
