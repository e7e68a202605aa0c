// Who is at the other end of a loopback connection, and who may scan.
#pragma once

#include <sys/types.h>

#include <optional>
#include <set>

namespace psl::scannerd {

// The uid that owns the peer's socket of the connected TCP socket `fd`, from the kernel's socket
// table (NETLINK_SOCK_DIAG); nothing when the peer is not a socket of this machine's loopback.
std::optional<uid_t> LoopbackPeerUid(int fd);

// The uids whose session is in front on a seat, from sd-login; empty without logind.
std::set<uid_t> FrontUids();

// Root and the users in front may scan.
bool MayScan(uid_t uid, const std::set<uid_t>& front);

}  // namespace psl::scannerd
