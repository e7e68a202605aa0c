// Who is at the other end of a loopback connection, and who may scan.
#pragma once

#include <sys/types.h>

#include <sys/socket.h>

#include <optional>
#include <string>
#include <set>

namespace psl::scannerd {

// The uid that owns the peer's socket of the connected TCP socket `fd`, from the kernel's socket
// table (NETLINK_SOCK_DIAG); nothing when the peer is not a socket of this machine's loopback.
std::optional<uid_t> LoopbackPeerUid(int fd);

// The same from the kernel's text table (/proc/net/tcp or tcp6), for kernels without sock_diag.
std::optional<uid_t> LoopbackPeerUidFromProc(int fd);

// One socket's address as the kernel's table writes it ("0100007F:18A6" for 127.0.0.1:6310), and
// the uid of the table's socket whose local and remote addresses are those given.
std::string ProcNetAddress(const sockaddr_storage& address);
std::optional<uid_t> UidInProcNetTable(const std::string& table, const std::string& local,
                                       const std::string& remote);

// The uids whose session is in front on a seat, from sd-login; empty without logind.
std::set<uid_t> FrontUids();

// Root and the users in front may scan.
bool MayScan(uid_t uid, const std::set<uid_t>& front);

}  // namespace psl::scannerd
