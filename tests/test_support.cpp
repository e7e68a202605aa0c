// Shared test helpers.
#include "tests/test_support.h"

#include <dirent.h>
#include <pwd.h>
#include <fcntl.h>
#include <ftw.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace psl::test {

ScopedTempDir::ScopedTempDir() {
  std::string pattern = "/tmp/psl-test-XXXXXX";
  if (::mkdtemp(&pattern[0]) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

ScopedTempDir::~ScopedTempDir() { RemoveTree(path_); }

void RemoveTree(const std::string& path) {
  ::nftw(
      path.c_str(),
      [](const char* p, const struct stat*, int, struct FTW*) { ::remove(p); return 0; },
      16, FTW_DEPTH | FTW_PHYS);
}

void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  if (!out) throw std::runtime_error("cannot write " + path);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

void MakeFolders(const std::string& path) {
  for (std::size_t at = 1; at != std::string::npos;) {
    at = path.find('/', at + 1);
    const std::string part = path.substr(0, at);
    if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
      throw std::runtime_error("cannot make " + part);
    }
  }
}

std::string DeviceFileXML(const std::string& platen, const std::string& device_name_xml,
                          const std::string& network_xml) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
         "<key>Device</key>\n<dict>\n" +
         device_name_xml + network_xml + "<key>PLATEN</key><string>" + platen +
         "</string>\n</dict>\n</dict>\n</plist>\n";
}

namespace {

std::string Base64(const std::vector<std::uint8_t>& bytes) {
  static const char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::uint32_t n = (bytes[i] << 16) | (i + 1 < bytes.size() ? bytes[i + 1] << 8 : 0) |
                            (i + 2 < bytes.size() ? bytes[i + 2] : 0);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += i + 1 < bytes.size() ? kAlphabet[(n >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? kAlphabet[n & 63] : '=';
  }
  return out;
}

}  // namespace

std::string EventFileXML(const std::string& file_id, const std::string& device_name,
                         const std::string& connection, const std::vector<std::uint8_t>& block) {
  std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n";
  xml += "<key>FileID</key><string>" + file_id + "</string>\n";
  xml += "<key>DeviceName</key><string>" + device_name + "</string>\n";
  if (!connection.empty()) xml += "<key>Connection</key><string>" + connection + "</string>\n";
  xml += "<key>EventData</key><data>" + Base64(block) + "</data>\n";
  return xml + "</dict>\n</plist>\n";
}

ScratchLayout::ScratchLayout(const std::string& r, const std::string& version)
    : root(r),
      bundle(r + "/Launcher.app"),
      resources(bundle + "/Contents/Resources"),
      child_bundle(resources + "/Orlavo.app"),
      database(child_bundle + "/Contents/PlugIns/Database"),
      runtime(r + "/run"),
      events(r + "/events") {
  MakeFolders(bundle + "/Contents/MacOS");
  MakeFolders(child_bundle + "/Contents/MacOS");
  MakeFolders(database);
  MakeFolders(runtime);
  MakeFolders(events);
  if (!version.empty()) {
    WriteFile(child_bundle + "/Contents/Info.plist",
              "<plist><dict><key>CFBundleShortVersionString</key><string>" + version +
                  "</string></dict></plist>\n");
  }
}

PosixHostConfig ScratchLayout::Config() const {
  PosixHostConfig config;
  config.executable_path = bundle + "/Contents/MacOS/Launcher";
  config.event_folder = events;
  config.runtime_dir = runtime;
  config.temp_root = root;
  config.user_runtime_root = root + "/user-runtime";  // none: the machine's own plays no part
  return config;
}

void ScratchLayout::AddDevice(const std::string& file_name, const std::string& content) const {
  WriteFile(database + "/" + file_name, content);
}

std::string ScratchLayout::InstanceFolder(const std::string& name) const {
  return runtime + "/" + name;
}

void ScratchLayout::WriteProcessInfo(std::int32_t ui, std::int32_t push,
                                     const std::string& name) const {
  MakeFolders(InstanceFolder(name));
  const ProcessInfo info{ui, push};
  WriteFile(InstanceFolder(name) + "/process info",
            std::string(reinterpret_cast<const char*>(&info), sizeof info));
}

bool FakeHost::WaitNextEvent(EventMask, std::uint32_t sleep_ticks, FileWatch* watch) {
  ticks += sleep_ticks;
  ++waits;
  if (watch != nullptr) ++waits_with_watch;
  if (after_wait) after_wait(waits);
  return false;
}

OSStatus FakeHost::GetProcessForPID(std::int32_t pid, ProcessSerialNumber* psn) {
  if (live_pids.count(pid) == 0) return procNotFound;
  psn->pid = pid;
  return noErr;
}

ProcessCheck FakeHost::CheckProcess(std::int32_t pid, std::optional<FileTime>,
                                    const std::vector<std::string>& programs) {
  const auto it = checks.find(pid);
  if (it != checks.end()) {
    const auto exe = executables.find(pid);
    if (it->second == ProcessCheck::kStartedAfterWrite && exe != executables.end() &&
        std::find(programs.begin(), programs.end(), exe->second) != programs.end()) {
      return ProcessCheck::kRunsTheProgram;
    }
    return it->second;
  }
  return live_pids.count(pid) != 0 ? ProcessCheck::kRunning : ProcessCheck::kNoSuchProcess;
}

OSErr FakeHost::SetFrontProcess(const ProcessSerialNumber& psn) {
  fronted.push_back(psn.pid);
  return noErr;
}

bool FakeHost::StartBackgroundProcess(const std::vector<std::string>& argv) {
  started.push_back(argv);
  return true;
}

std::optional<std::vector<std::string>> FakeHost::scandir(const std::string& folder) {
  ++scandirs;
  return PosixHost::scandir(folder);
}

pid_t StartProgram(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                   const std::string& stdout_path, const std::string& stderr_path) {
  // Everything is made before the fork, so that a start from one of several threads is safe.
  std::vector<std::string> entries;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    const std::string name = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const std::string& extra : env) replaced |= extra.substr(0, extra.find('=')) == name;
    if (!replaced) entries.push_back(entry);
  }
  entries.insert(entries.end(), env.begin(), env.end());
  std::vector<char*> envp;
  for (std::string& entry : entries) envp.push_back(&entry[0]);
  envp.push_back(nullptr);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const auto open_output = [](const std::string& path) {
    return path.empty() ? -1 : ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  };
  const int out = open_output(stdout_path);
  // One file for both streams shares one descriptor, so that neither overwrites the other.
  const int err = stderr_path == stdout_path ? out : open_output(stderr_path);
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (out >= 0) ::dup2(out, STDOUT_FILENO);
    if (err >= 0) ::dup2(err, STDERR_FILENO);
    ::execve(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  if (out >= 0) ::close(out);
  if (err >= 0 && err != out) ::close(err);
  return pid;
}

RunResult AwaitProgram(pid_t pid, long timeout_ms) {
  const auto start = std::chrono::steady_clock::now();
  RunResult result;
  int status = 0;
  for (;;) {
    struct rusage usage {};
    const pid_t done = ::wait4(pid, &status, WNOHANG, &usage);
    result.elapsed_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now() - start)
                            .count();
    if (done == pid) {
      result.cpu_ms = (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000L +
                      (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1000L;
      result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return result;
    }
    if (result.elapsed_ms > timeout_ms) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      result.status = -1;
      return result;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

RunResult RunProgram(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                     long timeout_ms, const std::string& stdout_path,
                     const std::string& stderr_path) {
  return AwaitProgram(StartProgram(argv, env, stdout_path, stderr_path), timeout_ms);
}

CapturedRun RunCapturing(const std::vector<std::string>& argv,
                         const std::function<void()>& in_child, long timeout_ms) {
  const ScopedTempDir dir;
  const std::string out_path = dir.path() + "/stdout";
  int err_pipe[2];
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (out < 0) ::_exit(127);
    ::dup2(out, STDOUT_FILENO);
    ::dup2(err_pipe[1], STDERR_FILENO);
    if (in_child) in_child();
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  ::close(err_pipe[1]);
  CapturedRun captured;
  captured.status = AwaitProgram(pid, timeout_ms).status;
  char chunk[4096];
  for (ssize_t n; (n = ::read(err_pipe[0], chunk, sizeof chunk)) > 0;) {
    captured.err.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(err_pipe[0]);
  captured.out = ReadFile(out_path);
  return captured;
}

pid_t StartSleeper() {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::pause();
    ::_exit(0);
  }
  return pid;
}

std::vector<pid_t> ProcessesOf(const std::string& exe) {
  std::vector<pid_t> pids;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return pids;
  while (const struct dirent* entry = ::readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    if (*end != '\0' || pid <= 0) continue;
    char target[4096];
    const std::string link = std::string("/proc/") + entry->d_name + "/exe";
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    if (n <= 0 || std::string(target, static_cast<std::size_t>(n)) != exe) continue;
    // A zombie has no executable any more, so whatever is found here still runs.
    pids.push_back(static_cast<pid_t>(pid));
  }
  ::closedir(proc);
  return pids;
}

void EndProcessesOf(const std::string& exe) {
  for (const pid_t pid : ProcessesOf(exe)) ::kill(pid, SIGKILL);
  WaitUntil([&] { return ProcessesOf(exe).empty(); }, 3000);
}

bool WaitUntil(const std::function<bool()>& predicate, long timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!predicate()) {
    if (std::chrono::steady_clock::now() > deadline) return predicate();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

bool FinishesPromptly(const std::function<void()>& body, const std::string& fifo) {
  std::promise<void> done;
  std::future<void> finished = done.get_future();
  std::thread worker([&] {
    body();
    done.set_value();
  });
  const bool prompt = finished.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  if (!prompt) {
    const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0) ::close(fd);
  }
  worker.join();
  return prompt;
}

ThrowawayUser::ThrowawayUser(const std::string& scratch, const std::string& prefix) {
  name_ = prefix + std::to_string(::getpid() % 100000);
  const RunResult add = RunProgram({"/usr/sbin/useradd", "--no-create-home", "--home-dir",
                                    "/nonexistent", "--shell", "/usr/sbin/nologin",
                                    "--user-group", name_},
                                   {}, 30000, scratch + "/useradd.log", scratch + "/useradd.log");
  const struct passwd* pw = add.status == 0 ? ::getpwnam(name_.c_str()) : nullptr;
  if (pw != nullptr) {
    uid_ = pw->pw_uid;
    gid_ = pw->pw_gid;
  }
  created_ = add.status == 0;
}

ThrowawayUser::~ThrowawayUser() {
  if (!created_) return;
  EndProcesses();
  RunProgram({"/usr/sbin/userdel", name_}, {}, 30000, "/dev/null", "/dev/null");
}

void ThrowawayUser::EndProcesses() const {
  if (!created_ || uid_ == 0) return;
  const auto processes = [&] {
    std::vector<pid_t> pids;
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return pids;
    while (const struct dirent* entry = ::readdir(proc)) {
      char* end = nullptr;
      const long pid = std::strtol(entry->d_name, &end, 10);
      if (*end != '\0' || pid <= 0) continue;
      struct stat st {};
      const std::string folder = std::string("/proc/") + entry->d_name;
      // Zombies are their parents' to reap; only live processes count.
      if (::stat(folder.c_str(), &st) == 0 && st.st_uid == uid_ &&
          ReadFile(folder + "/stat").find(") Z ") == std::string::npos) {
        pids.push_back(static_cast<pid_t>(pid));
      }
    }
    ::closedir(proc);
    return pids;
  };
  WaitUntil(
      [&] {
        const std::vector<pid_t> pids = processes();
        for (const pid_t pid : pids) ::kill(pid, SIGKILL);
        return pids.empty();
      },
      5000);
}

}  // namespace psl::test
