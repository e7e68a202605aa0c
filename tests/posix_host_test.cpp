// The real host: which check refused a file, and the idle wait, which sleeps its ticks and wakes
// early when the watched file changes.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "instance/process_info.h"
#include "platform/os.h"
#include "platform/wake_budget.h"
#include "tests/test_support.h"

namespace psl {
namespace {

using test::ScopedTempDir;
using test::ScratchLayout;

TEST(ReadFileTest, SaysWhichCheckRefusedTheFile) {
  ScopedTempDir dir;
  ScratchLayout layout(dir.path());
  PosixHost host(layout.Config());
  const std::string root = dir.path();
  test::WriteFile(root + "/good.plist", "<plist><string>x</string></plist>");
  test::WriteFile(root + "/big.plist", std::string(65, ' '));
  test::WriteFile(root + "/latin1.plist", "<plist><string>\xE9</string></plist>");
  test::WriteFile(root + "/garbage.plist", "<plist><string>");
  ASSERT_EQ(::symlink("good.plist", (root + "/link.plist").c_str()), 0);
  ASSERT_EQ(::mkfifo((root + "/fifo.plist").c_str(), 0600), 0);

  const ReadPolicy strict{64, false, true};
  const struct {
    const char* name;
    FileReadFailure expected;
  } cases[] = {
      {"good.plist", FileReadFailure::kNone},
      {"absent.plist", FileReadFailure::kMissing},
      {"link.plist", FileReadFailure::kNotRegular},
      {"fifo.plist", FileReadFailure::kNotRegular},
      {"big.plist", FileReadFailure::kTooLarge},
      {"latin1.plist", FileReadFailure::kNotUTF8},
      {"garbage.plist", FileReadFailure::kNotPropertyList},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FileReadFailure why = FileReadFailure::kUnreadable;
    const bool read = ReadPropertyListFile(host, root + "/" + c.name, strict, &why).has_value();
    EXPECT_EQ(read, c.expected == FileReadFailure::kNone);
    EXPECT_EQ(why, c.expected);
  }
}

// The bytes and the refusals of the read itself, over each kind of item a path can name, with
// and without following links. Opening comes before any look at the item, so these also show that
// nothing but a regular file (reached as the policy allows) gets through, and that a FIFO, even
// behind a link, neither blocks the read nor is read.
TEST(ReadFileTest, ReadsRegularFilesWholeAndRefusesEverythingElse) {
  ScopedTempDir dir;
  ScratchLayout layout(dir.path());
  PosixHost host(layout.Config());
  const std::string root = dir.path();
  const std::string full(64, 'x');
  test::WriteFile(root + "/full", full);
  test::WriteFile(root + "/over", full + "x");
  test::WriteFile(root + "/empty", "");
  test::WriteFile(root + "/theirs", "x");
  ASSERT_EQ(::mkdir((root + "/folder").c_str(), 0700), 0);
  ASSERT_EQ(::mkfifo((root + "/fifo").c_str(), 0600), 0);
  ASSERT_EQ(::symlink("full", (root + "/link").c_str()), 0);
  ASSERT_EQ(::symlink("fifo", (root + "/link-to-fifo").c_str()), 0);
  ASSERT_EQ(::symlink("folder", (root + "/link-to-folder").c_str()), 0);
  ASSERT_EQ(::symlink("absent", (root + "/dangling").c_str()), 0);
  ASSERT_EQ(::symlink("loop", (root + "/loop").c_str()), 0);
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  struct sockaddr_un address {};
  address.sun_family = AF_UNIX;
  const std::string socket_path = root + "/socket";
  ASSERT_LT(socket_path.size(), sizeof address.sun_path);
  std::memcpy(address.sun_path, socket_path.c_str(), socket_path.size() + 1);
  ASSERT_EQ(::bind(sock, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  // Only root can give a file away; elsewhere the ownership rows read the file as ours.
  const bool can_give_away =
      ::geteuid() == 0 && ::chown((root + "/theirs").c_str(), 65534, 65534) == 0;

  const ReadPolicy follow{64, true, true};
  const ReadPolicy nofollow{64, false, true};
  const ReadPolicy anyone{64, true, false};
  const struct {
    const char* name;
    const ReadPolicy& policy;
    FileReadFailure expected;
    const char* bytes;  // when read
  } cases[] = {
      {"full", nofollow, FileReadFailure::kNone, full.c_str()},
      {"over", nofollow, FileReadFailure::kTooLarge, nullptr},
      {"empty", nofollow, FileReadFailure::kNone, ""},
      {"absent", follow, FileReadFailure::kMissing, nullptr},
      {"full/below", follow, FileReadFailure::kMissing, nullptr},
      {"folder", follow, FileReadFailure::kNotRegular, nullptr},
      {"fifo", follow, FileReadFailure::kNotRegular, nullptr},
      {"socket", follow, FileReadFailure::kNotRegular, nullptr},
      {"link", follow, FileReadFailure::kNone, full.c_str()},
      {"link", nofollow, FileReadFailure::kNotRegular, nullptr},
      {"link-to-fifo", follow, FileReadFailure::kNotRegular, nullptr},
      {"link-to-folder", follow, FileReadFailure::kNotRegular, nullptr},
      {"dangling", follow, FileReadFailure::kMissing, nullptr},
      {"dangling", nofollow, FileReadFailure::kNotRegular, nullptr},
      {"loop", follow, FileReadFailure::kMissing, nullptr},
      {"theirs", follow, can_give_away ? FileReadFailure::kNotOurs : FileReadFailure::kNone,
       can_give_away ? nullptr : "x"},
      {"theirs", anyone, FileReadFailure::kNone, "x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + (c.policy.follow_symlink ? ", following links" : ""));
    FileReadFailure why = FileReadFailure::kUnreadable;
    const std::optional<std::string> bytes =
        host.ReadWholeFile(root + "/" + c.name, c.policy, &why);
    EXPECT_EQ(why, c.expected);
    ASSERT_EQ(bytes.has_value(), c.bytes != nullptr);
    if (bytes) {
      EXPECT_EQ(*bytes, c.bytes);
    }
  }

  // Read relative to the open folder, the files give what they give by their paths, in order;
  // through a link to the folder too, and a folder that is not there gives nothing.
  ASSERT_EQ(::symlink(root.c_str(), (root + "/folder/up").c_str()), 0);
  for (const std::string& folder : {root, root + "/", root + "/folder/up", root + "/absent"}) {
    for (const ReadPolicy* policy : {&follow, &nofollow}) {
      SCOPED_TRACE(folder + (policy->follow_symlink ? ", following links" : ""));
      std::vector<std::string> names;
      for (const auto& c : cases) names.push_back(c.name);
      std::vector<std::optional<std::string>> got(names.size(), "not handed over");
      std::vector<FileReadFailure> got_why(names.size(), FileReadFailure::kUnreadable);
      host.ReadFilesInFolder(folder, names, *policy,
                             [&](std::size_t i, const std::optional<std::string>& bytes,
                                 FileReadFailure why) {
                               got.at(i) = bytes;
                               got_why.at(i) = why;
                             });
      for (std::size_t i = 0; i < names.size(); ++i) {
        const std::string path = folder + (folder.back() == '/' ? "" : "/") + names[i];
        FileReadFailure why = FileReadFailure::kNone;
        EXPECT_EQ(got[i], host.ReadWholeFile(path, *policy, &why)) << names[i];
        EXPECT_EQ(got_why[i], why) << names[i];
      }
    }
  }
  ::close(sock);
}

// The listing comes in ascending order of unsigned bytes, the shorter first: names that differ
// in each of the first sixteen bytes, in the last byte of a word or only in length, and bytes
// above 0x7f, which a signed compare would put first.
TEST(FolderListingTest, ListsEveryNameInByteOrder) {
  ScopedTempDir dir;
  std::vector<std::string> names = {".", ".."};
  const std::string base = "Device-00000.plist";
  for (std::size_t len = 1; len <= base.size(); ++len) names.push_back(base.substr(0, len));
  for (std::size_t i = 0; i < base.size(); ++i) {
    std::string lower = base, higher = base;
    lower[i] = static_cast<char>(lower[i] - 1);
    higher[i] = static_cast<char>(higher[i] + 1);
    for (const std::string& name : {lower, higher}) {
      if (name.find('/') == std::string::npos) names.push_back(name);
    }
  }
  for (const char* name : {"a\xc3\xa9", "a\x7f", "aZ", "abcdefg\x80", "abcdefg\x7f",
                           "abcdefgh\xff", "abcdefghX", "abcdefgh", "-dash", "..."}) {
    names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  for (const std::string& name : names) {
    if (name != "." && name != "..") test::WriteFile(dir.path() + "/" + name, name);
  }
  PosixHost host(DefaultHostConfig());
  EXPECT_EQ(host.scandir(dir.path()), names);
}

// The activation asks again about the process its check found: one that has ended since, or is
// a zombie by then, is not found, whether or not another process has its id.
TEST(ProcessForPIDTest, AProcessThatEndedSinceItsCheckIsNotFound) {
  enum class Since { kNothing, kEndedNotReaped, kEndedAndReaped };
  struct Case {
    const char* name;
    Since since;
    OSStatus found;
  };
  const Case cases[] = {
      {"still running", Since::kNothing, noErr},
      {"a zombie", Since::kEndedNotReaped, procNotFound},
      {"gone", Since::kEndedAndReaped, procNotFound},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::pause();
      ::_exit(0);
    }
    PosixHost host(PosixHostConfig{});
    EXPECT_EQ(host.CheckProcess(child, std::nullopt, {}), ProcessCheck::kRunning);
    if (c.since != Since::kNothing) {
      ::kill(child, SIGKILL);
      siginfo_t info {};
      // Waits for the end without reaping it.
      ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT), 0);
      if (c.since == Since::kEndedAndReaped) ASSERT_EQ(::waitpid(child, nullptr, 0), child);
    }
    ProcessSerialNumber psn;
    EXPECT_EQ(host.GetProcessForPID(child, &psn), c.found);
    if (c.since != Since::kEndedAndReaped) {
      ::kill(child, SIGKILL);
      ::waitpid(child, nullptr, 0);
    }
  }
}

// Paths inside a folder resolved before are still resolved whole wherever a link, "." or ".."
// could change them, and fail as before where nothing is there, whichever way the folder became
// known: resolved by an earlier call, or as a folder of the executable's own resolved path.
TEST(ResolvePathTest, ItemsOfResolvedFoldersResolveAsAWholeResolutionWould) {
  ScopedTempDir scratch;
  const std::string root = *os::ResolvedPath(scratch.path());
  test::MakeFolders(root + "/Contents/MacOS");
  test::MakeFolders(root + "/Contents/real/inner");
  test::WriteFile(root + "/Contents/file", "x");
  ASSERT_EQ(::symlink("real", (root + "/Contents/link").c_str()), 0);
  ASSERT_EQ(::symlink("missing", (root + "/Contents/dangling").c_str()), 0);

  struct Case {
    const char* name;
    std::string path;
    OSStatus status;
    std::string resolved;
  };
  const std::string in = root + "/Contents/";
  const Case cases[] = {
      {"folder", in + "real", noErr, in + "real"},
      {"file", in + "file", noErr, in + "file"},
      {"link to a folder", in + "link", noErr, in + "real"},
      {"through a link", in + "link/inner", noErr, in + "real/inner"},
      {"dot", in + "real/.", noErr, in + "real"},
      {"dot dot", in + "real/..", noErr, root + "/Contents"},
      {"nothing there", in + "missing", fnfErr, ""},
      {"dangling link", in + "dangling", fnfErr, ""},
      {"under a file", in + "file/x", dirNFErr, ""},
  };
  for (const bool from_executable : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (from_executable ? ", executable's" : ", resolved"));
      PosixHostConfig config;
      FSRef ref;
      if (from_executable) {
        config.executable_path = root + "/Contents/MacOS/Launcher";
        config.resolved_executable_path = config.executable_path;
      }
      PosixHost host(config);
      if (!from_executable) {
        ASSERT_EQ(host.FSPathMakeRef(root + "/Contents", &ref), noErr);
        ASSERT_EQ(host.FSPathMakeRef(in + "real", &ref), noErr);  // known too, for "inner"
      }
      ref.path.clear();
      EXPECT_EQ(host.FSPathMakeRef(c.path, &ref), c.status);
      if (c.status == noErr) EXPECT_EQ(ref.path, c.resolved);
    }
  }
}

// Files of one folder read one after the other, large ones between small ones, each give their
// own bytes whole, and a file refused in between gives none. The sizes around the room of the
// first read end in it, fill it, or go on past it.
TEST(ReadFileTest, FilesReadInTurnGiveEachTheirOwnBytes) {
  ScopedTempDir dir;
  const auto sized = [](std::size_t size, char fill) {
    std::string bytes(size, fill);
    if (size > 0) bytes.back() = '$';
    return bytes;
  };
  const std::size_t room = kFolderFirstReadRoom;
  const std::vector<std::pair<std::string, std::string>> files = {
      {"a", "short"},
      {"b", std::string(5000, 'x') + "end"},
      {"c", ""},
      {"e", "tiny"},
      {"f", sized(room - 1, 'f')},
      {"g", sized(room, 'g')},
      {"h", sized(room + 1, 'h')},
      {"i", "after"},
      {"j", sized(3 * room + 7, 'j')},
      {"k", sized(ReadPolicy{}.max_bytes, 'k')},
      {"l", sized(ReadPolicy{}.max_bytes + 1, 'l')},
      {"m", "last"}};
  for (const auto& [name, bytes] : files) test::WriteFile(dir.path() + "/" + name, bytes);
  ASSERT_EQ(::mkdir((dir.path() + "/d").c_str(), 0700), 0);
  const std::vector<std::string> names = {"a", "b", "c", "d", "e", "f", "g",
                                          "h", "i", "j", "k", "l", "m"};
  std::vector<std::optional<std::string>> expected;
  for (const std::string& name : names) {
    const auto file = std::find_if(files.begin(), files.end(),
                                   [&](const auto& f) { return f.first == name; });
    if (name == "d" || name == "l") {
      expected.push_back(std::nullopt);  // a folder; over the bound
    } else {
      expected.push_back(file->second);
    }
  }
  std::vector<std::optional<std::string>> got;
  PosixHost host(DefaultHostConfig());
  ReadPolicy policy;
  host.ReadFilesInFolder(dir.path(), names, policy,
                         [&](std::size_t i, const std::optional<std::string>& bytes,
                             FileReadFailure) {
                           EXPECT_EQ(i, got.size());
                           got.push_back(bytes);
                         });
  ASSERT_EQ(got.size(), expected.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(names[i]);
    ASSERT_EQ(got[i].has_value(), expected[i].has_value());
    if (got[i]) {
      EXPECT_EQ(got[i]->size(), expected[i]->size());
      EXPECT_TRUE(*got[i] == *expected[i]);
    }
  }
}

// A FIFO in a read folder whose writer is there never blocks the read: with nothing written it
// is refused as no regular file, and what its writer wrote is taken as a file's bytes.
TEST(ReadFileTest, FIFOWithAWriterNeverBlocksTheFolderRead) {
  ScopedTempDir dir;
  const std::string fifo = dir.path() + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Opened for reading and writing, the FIFO has a writer at once, and no open blocks.
  const int writer = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  PosixHost host(DefaultHostConfig());
  const auto read_fifo = [&] {
    std::optional<std::string> got = "not handed over";
    FileReadFailure got_why = FileReadFailure::kNone;
    EXPECT_TRUE(test::FinishesPromptly(
        [&] {
          host.ReadFilesInFolder(dir.path(), {"fifo"}, ReadPolicy{},
                                 [&](std::size_t, const std::optional<std::string>& bytes,
                                     FileReadFailure why) {
                                   got = bytes;
                                   got_why = why;
                                 });
        },
        fifo));
    return std::make_pair(got, got_why);
  };
  EXPECT_EQ(read_fifo(), std::make_pair(std::optional<std::string>(),
                                        FileReadFailure::kNotRegular));
  ASSERT_EQ(::write(writer, "written", 7), 7);
  EXPECT_EQ(read_fifo(),
            std::make_pair(std::optional<std::string>("written"), FileReadFailure::kNone));
  ::close(writer);
}

// Files under /proc state a size of 0 and still hold bytes: the read must not stop at the stated
// size, and the bound must hold while it reads on.
TEST(ReadFileTest, ReadsOnPastTheStatedSizeUpToTheBound) {
  PosixHost host(DefaultHostConfig());
  const std::string path = "/proc/self/limits";
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  ASSERT_EQ(st.st_size, 0);
  std::ifstream in(path, std::ios::binary);
  const std::string expected((std::istreambuf_iterator<char>(in)),
                             std::istreambuf_iterator<char>());
  ASSERT_GT(expected.size(), 600u) << "too short to take more than one growth step";

  FileReadFailure why = FileReadFailure::kUnreadable;
  const std::optional<std::string> whole =
      host.ReadWholeFile(path, ReadPolicy{expected.size(), true, false}, &why);
  EXPECT_EQ(why, FileReadFailure::kNone);
  EXPECT_EQ(whole, expected);

  EXPECT_EQ(host.ReadWholeFile(path, ReadPolicy{expected.size() - 1, true, false}, &why),
            std::nullopt);
  EXPECT_EQ(why, FileReadFailure::kTooLarge);
}

// Writes the instance folder's file `name` as a report does: aside, then renamed into place;
// or in place.
void WriteInFolder(const std::string& folder, const std::string& name, bool by_rename) {
  if (!by_rename) return test::WriteFile(folder + "/" + name, std::string(8, '\1'));
  test::WriteFile(folder + "/" + name + ".tmp", std::string(8, '\1'));
  ::rename((folder + "/" + name + ".tmp").c_str(), (folder + "/" + name).c_str());
}

TEST(IdleWaitTest, WakesEarlyOnlyForTheWatchedFile) {
  ScopedTempDir dir;
  ScratchLayout layout(dir.path());
  PosixHost host(layout.Config());
  const InstanceFolder instance = GetProcessInfoSpec(host, /*create=*/true);
  ASSERT_FALSE(instance.failure);
  const FSSpec& spec = instance.spec;
  const std::string folder = layout.InstanceFolder();

  // No watch: the full sleep, and no early end.
  EXPECT_FALSE(host.WaitNextEvent(highLevelEventMask, 3, nullptr));

  struct Case {
    const char* name;
    std::string file;
    bool by_rename;
    bool wakes;
  };
  const Case cases[] = {
      {"report renamed into place", "process info", true, true},
      {"report written in place", "process info", false, true},
      {"other file renamed into place", "other", true, false},
      {"other file written", "process info 2", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::unique_ptr<FileWatch> watch = host.WatchFile(spec);
    ASSERT_NE(watch, nullptr);
    std::thread writer([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      WriteInFolder(folder, c.file, c.by_rename);
    });
    // A wake for the report comes long before the bound; anything else runs to the bound.
    EXPECT_EQ(host.WaitNextEvent(highLevelEventMask, c.wakes ? 60 * 30 : 30, watch.get()),
              c.wakes);
    writer.join();
  }
}

// Where the watch learns of changes through a signal, nothing of it outlasts the watch (a
// signal left pending ends the process once unblocked), and none reaches a thread that was
// running before it and has the signal unblocked (its default ends the process).
TEST(IdleWaitTest, LeavesNoSignalBehindAndReachesNoOtherThread) {
  ScopedTempDir dir;
  ScratchLayout layout(dir.path());
  PosixHost host(layout.Config());
  const InstanceFolder instance = GetProcessInfoSpec(host, /*create=*/true);
  ASSERT_FALSE(instance.failure);
  const std::string folder = layout.InstanceFolder();
  sigset_t before;
  ASSERT_EQ(::pthread_sigmask(SIG_SETMASK, nullptr, &before), 0);

  std::atomic<bool> stop{false};
  std::thread bystander([&] {
    sigset_t none;
    sigemptyset(&none);
    ::pthread_sigmask(SIG_SETMASK, &none, nullptr);
    while (!stop) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  {
    const std::unique_ptr<FileWatch> watch = host.WatchFile(instance.spec);
    ASSERT_NE(watch, nullptr);
    for (int i = 0; i < 20; ++i) WriteInFolder(folder, "other", i % 2 == 0);
    WriteInFolder(folder, "process info", true);
    EXPECT_TRUE(host.WaitNextEvent(highLevelEventMask, 60 * 5, watch.get()));
    // Changes nobody waits for any more, as the launcher leaves them on its way out.
    for (int i = 0; i < 20; ++i) WriteInFolder(folder, "process info", i % 2 == 0);
  }
  stop = true;
  bystander.join();

  sigset_t after, pending;
  ASSERT_EQ(::pthread_sigmask(SIG_SETMASK, nullptr, &after), 0);
  ASSERT_EQ(::sigpending(&pending), 0);
  for (int sig = 1; sig < NSIG; ++sig) {
    SCOPED_TRACE(sig);
    EXPECT_EQ(sigismember(&after, sig), sigismember(&before, sig));
    EXPECT_FALSE(sigismember(&pending, sig));
  }
}

// The clock is given, so that these say what the watch does after each wake, not how fast.
TEST(WakeBudgetTest, RecordsWrittenJustBeforeTheReportDoNotHoldBackItsWake) {
  WakeBudget budget;
  const std::int64_t now = 5 * WakeBudget::kIntervalNs;
  // A report: the identity record's temporary file and its rename, then the report's own
  // temporary file, each a wake of its own in the worst case, all at once.
  for (int wake = 0; wake < 3; ++wake) {
    SCOPED_TRACE(wake);
    EXPECT_EQ(budget.RestAfterOtherChange(now), 0);
  }
}

TEST(WakeBudgetTest, AFolderWrittenAllTheTimeIsLookedAtOncePerInterval) {
  WakeBudget budget;
  std::int64_t now = 0;
  int looks = 0;
  // Ten seconds of a writer that never stops: every look finds another change at once.
  while (now < 100 * WakeBudget::kIntervalNs) {
    now += budget.RestAfterOtherChange(now) + 1;
    ++looks;
  }
  EXPECT_GE(looks, 100);
  EXPECT_LE(looks, 100 + WakeBudget::kFreeLooks + 1);
  // Past the free looks, each rest lasts until the next interval is due.
  EXPECT_GT(budget.RestAfterOtherChange(now), WakeBudget::kIntervalNs / 2);
}

TEST(WakeBudgetTest, AQuietSpellMakesTheNextChangesFreeAgain) {
  WakeBudget budget;
  std::int64_t now = 0;
  for (int i = 0; i < 4 * WakeBudget::kFreeLooks; ++i) now += budget.RestAfterOtherChange(now);
  EXPECT_GT(budget.RestAfterOtherChange(now), 0);
  now += (WakeBudget::kFreeLooks + 2) * WakeBudget::kIntervalNs;
  for (int wake = 0; wake < WakeBudget::kFreeLooks; ++wake) {
    SCOPED_TRACE(wake);
    EXPECT_EQ(budget.RestAfterOtherChange(now), 0);
  }
  EXPECT_GT(budget.RestAfterOtherChange(now), 0);
}

TEST(IdleWaitTest, FolderOthersWriteToAllTheTimeCostsLittleProcessorTime) {
  ScopedTempDir dir;
  ScratchLayout layout(dir.path());
  PosixHost host(layout.Config());
  const InstanceFolder instance = GetProcessInfoSpec(host, /*create=*/true);
  ASSERT_FALSE(instance.failure);
  const FSSpec& spec = instance.spec;
  const std::unique_ptr<FileWatch> watch = host.WatchFile(spec);
  ASSERT_NE(watch, nullptr);

  std::atomic<bool> stop{false};
  long writes = 0;
  std::thread writer([&] {
    for (; !stop; ++writes) WriteInFolder(layout.InstanceFolder(), "busy", writes % 2 == 0);
  });
  // Only the waiting thread's own time counts, not the writer's.
  const auto cpu_ms = [] {
    struct rusage usage {};
    ::getrusage(RUSAGE_THREAD, &usage);
    return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000L +
           (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1000L;
  };
  const long before = cpu_ms();
  EXPECT_FALSE(host.WaitNextEvent(highLevelEventMask, 2 * 60, watch.get()));
  const long spent = cpu_ms() - before;
  stop = true;
  writer.join();
  EXPECT_GT(writes, 100);  // the folder really was busy
  // A wait that woke for every write would spend most of the two seconds on the processor.
  EXPECT_LT(spent, 200);
}

}  // namespace
}  // namespace psl
