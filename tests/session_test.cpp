// Who serves the Wayland display, and which sockets are taken: only sockets of our own user,
// named by the peer's process name, never by what the environment claims.
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "desktop/session.h"
#include "tests/test_support.h"

namespace psl {
namespace {

constexpr uid_t kOtherUid = 65534;

// A child listening on a Unix socket at `path` under the process name `name`, as `uid`; it ends
// with the object.
class Listener {
 public:
  Listener(const std::string& path, const char* name, uid_t uid) {
    int ready[2];
    if (::pipe(ready) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      ::prctl(PR_SET_NAME, name);
      if (uid != ::geteuid() && (::setgid(uid) != 0 || ::setuid(uid) != 0)) ::_exit(1);
      const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      struct sockaddr_un address {};
      address.sun_family = AF_UNIX;
      std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
      if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
          ::listen(fd, 8) != 0) {
        ::_exit(1);
      }
      ssize_t ignored = ::write(ready[1], "x", 1);
      (void)ignored;
      for (;;) ::pause();
    }
    ::close(ready[1]);
    char c;
    ok_ = ::read(ready[0], &c, 1) == 1;
    ::close(ready[0]);
  }
  ~Listener() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool ok() const { return ok_; }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  bool ok_ = false;
};

TEST(Session, CompositorIsNamedByItsSocketsPeer) {
  struct Case {
    const char* name;
    const char* process_name;  // "" for no listener but a plain file
    bool other_user;
    Compositor expected;
    const char* why_has;
  };
  const Case cases[] = {
      {"sway", "sway", false, Compositor::kSway, "is sway (pid"},
      {"KWin through Plasma's wrapper", "kwin_wayland_wr", false, Compositor::kKWin,
       "is kwin_wayland_wr"},
      {"GNOME's shell", "gnome-shell", false, Compositor::kGnomeShell, "is gnome-shell"},
      // A helper of GNOME Shell's, its name cut as the kernel keeps it.
      {"GNOME Shell's calendar server", "gnome-shell-cal", false, Compositor::kOther,
       "is gnome-shell-cal"},
      {"a socket of another user", "sway", true, Compositor::kNone, "no socket of ours"},
      {"a plain file", "", false, Compositor::kNone, "no socket of ours"},
  };
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make another user's socket";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::ScopedTempDir dir;
    ::chmod(dir.path().c_str(), 0777);
    const std::string socket = dir.path() + "/wayland-0";
    std::unique_ptr<Listener> listener;
    if (*c.process_name != '\0') {
      listener = std::make_unique<Listener>(socket, c.process_name,
                                            c.other_user ? kOtherUid : ::geteuid());
      ASSERT_TRUE(listener->ok());
    } else {
      test::WriteFile(socket, "");
    }
    SessionFacts facts;
    facts.runtime_dir = dir.path();
    facts.wayland_display = "wayland-0";
    const CompositorPeer peer = IdentifyCompositor(facts);
    EXPECT_EQ(peer.compositor, c.expected) << peer.why;
    EXPECT_NE(peer.why.find(c.why_has), std::string::npos) << peer.why;
    if (c.expected != Compositor::kNone) {
      EXPECT_EQ(peer.pid, listener->pid());
    }
  }
}

TEST(Session, SwaySocketMustBeOurs) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make another user's socket";
  test::ScopedTempDir dir;
  ::chmod(dir.path().c_str(), 0777);
  const std::string foreign = dir.path() + "/foreign.sock";
  Listener other(foreign, "sway", kOtherUid);
  ASSERT_TRUE(other.ok());
  const std::string own = dir.path() + "/sway-ipc." + std::to_string(::geteuid()) + ".4242.sock";
  Listener ours(own, "sway", ::geteuid());
  ASSERT_TRUE(ours.ok());

  SessionFacts facts;
  facts.runtime_dir = dir.path();
  std::string why;
  // SWAYSOCK naming another user's socket is passed over for sway's own name of ours.
  facts.sway_socket = foreign;
  EXPECT_EQ(SwaySocketPath(facts, 4242, &why), own) << why;
  // With no socket of ours under that name, none.
  why.clear();
  EXPECT_EQ(SwaySocketPath(facts, 4243, &why), "") << why;
  EXPECT_NE(why.find("no socket of ours"), std::string::npos) << why;
  // SWAYSOCK of ours is taken as it is.
  why.clear();
  facts.sway_socket = own;
  EXPECT_EQ(SwaySocketPath(facts, 1, &why), own) << why;
}

}  // namespace
}  // namespace psl
