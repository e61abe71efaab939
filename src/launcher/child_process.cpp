/*
 * Starts and supervises child programs on POSIX. spawn_process forks and execs from an ExecImage
 * prepared beforehand, and learns of an exec failure through a close-on-exec pipe that carries the
 * child's errno. ChildProcess owns a started pid: poll reaps it without blocking and caches the
 * status, stop escalates from SIGTERM to SIGKILL, and the destructor kills and reaps anything
 * still unreaped. make_capture_file gives an unnamed temporary file for a child's output, read
 * back with read_from_start, and run_program runs a command under a timeout, collecting its stdout
 * and stderr through pipes.
 */
#include "launcher/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "launcher/platform.h"
#include "launcher/temp_files.h"

// The process environment, copied into the child's only when env overrides are given.
extern char** environ;

namespace corvane {
namespace {

using Clock = std::chrono::steady_clock;

// A normal exit gives the exit code; death by signal gives its negated number, so SIGKILL yields
// -9; anything else is -1.
int status_code(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return -WTERMSIG(status);
  return -1;
}

// Everything the child needs, built before fork: between fork and exec only
// async-signal-safe calls are allowed.
struct ExecImage {
  std::vector<std::string> env_storage;
  std::vector<char*> argv;
  std::vector<char*> envp;
};

ExecImage make_image(const SpawnSpec& spec) {
  ExecImage img;
  // Pointers into spec.argv's strings, so the image is valid only while `spec` lives, which holds
  // throughout spawn_process.
  for (const auto& a : spec.argv) img.argv.push_back(const_cast<char*>(a.c_str()));
  img.argv.push_back(nullptr);
  // With no overrides envp stays empty and the child inherits environ through execv.
  if (!spec.env_overrides.empty()) {
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
      std::string_view entry(*e);
      const std::string_view name = entry.substr(0, entry.find('='));
      bool overridden = false;
      // An entry without "=" counts its whole text as the name.
      for (const auto& [k, v] : spec.env_overrides) overridden = overridden || k == name;
      if (!overridden) img.env_storage.emplace_back(entry);
    }
    // Overrides go last: with PATH=/bin and HOME=/h in environ and PATH overridden to /x, the
    // child sees HOME=/h then PATH=/x.
    for (const auto& [k, v] : spec.env_overrides) img.env_storage.push_back(k + "=" + v);
    // Pointers are taken only after env_storage stops growing, since a reallocation would leave
    // earlier ones dangling.
    for (auto& s : img.env_storage) img.envp.push_back(s.data());
    img.envp.push_back(nullptr);
  }
  return img;
}

// _exit rather than exit, so the child skips atexit handlers and the stdio buffers it copied from
// the parent; 127 is the status the parent then reaps.
void write_errno_and_exit(int fd, int err) {
  [[maybe_unused]] ssize_t n = ::write(fd, &err, sizeof err);
  ::_exit(127);
}

}  // namespace

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

std::optional<UniqueFd> make_capture_file() {
  const std::string dir = temp_dir();
  int fd = -1;
#if defined(O_TMPFILE)
  fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return UniqueFd(fd);
#endif
  std::string name = temp_name_template("corvane-capture");
  fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  ::unlink(name.c_str());
  return UniqueFd(fd);
}

// pread leaves the shared file offset untouched, so reading does not move where a child still
// holding the descriptor writes. EINTR retries; end of file or another error returns what was
// gathered.
std::string read_from_start(int fd) {
  std::string out;
  char buf[8192];
  off_t offset = 0;
  for (;;) {
    const ssize_t n = ::pread(fd, buf, sizeof buf, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    offset += n;
  }
  return out;
}

std::pair<pid_t, SpawnFailure> spawn_process(const SpawnSpec& spec) {
  ExecImage img = make_image(spec);
  int report[2];
  // Close-on-exec on both ends: a successful exec closes the child's write end, so the parent's
  // read sees end of file.
  if (::pipe2(report, O_CLOEXEC) != 0) return {-1, {errno}};
  // Taken before fork, since in the child getpid would return the child's own pid.
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) {
    const int err = errno;
    ::close(report[0]);
    ::close(report[1]);
    return {-1, {err}};
  }
  if (pid == 0) {
    // The launcher's handlers and blocked signals must not reach the program.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    ::sigaction(SIGINT, &dfl, nullptr);
    ::sigaction(SIGTERM, &dfl, nullptr);
    ::sigaction(SIGPIPE, &dfl, nullptr);
    // The signal mask is inherited across exec, so it is cleared as well.
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    _child_preexec(parent);
    if (spec.input_fd >= 0 && ::dup2(spec.input_fd, 0) < 0) write_errno_and_exit(report[1], errno);
    if (spec.output_fd >= 0) {
      if (::dup2(spec.output_fd, 1) < 0) write_errno_and_exit(report[1], errno);
      // With no separate error_fd, stderr joins stdout; dup2 clears close-on-exec on the new
      // descriptor, so 0, 1 and 2 survive exec.
      if (spec.error_fd < 0 && ::dup2(spec.output_fd, 2) < 0)
        write_errno_and_exit(report[1], errno);
    }
    if (spec.error_fd >= 0 && ::dup2(spec.error_fd, 2) < 0) write_errno_and_exit(report[1], errno);
    if (img.envp.empty()) {
      ::execv(spec.program.c_str(), img.argv.data());
    } else {
      ::execve(spec.program.c_str(), img.argv.data(), img.envp.data());
    }
    write_errno_and_exit(report[1], errno);
  }
  ::close(report[1]);
  int err = 0;
  ssize_t n;
  do {
    n = ::read(report[0], &err, sizeof err);
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  // A full int means a dup2 or the exec failed; zero bytes means exec succeeded.
  if (n == static_cast<ssize_t>(sizeof err)) {
    // exec failed: the child has already ended with 127.
    int status = 0;
    // Reaped here so the failed child leaves no zombie.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return {-1, {err}};
  }
  return {pid, {}};
}

ChildProcess::ChildProcess(pid_t pid, std::string label, std::optional<UniqueFd> capture)
    : pid_(pid), label_(std::move(label)), capture_(std::move(capture)) {}

// The source's pid becomes -1 so its destructor neither kills nor waits.
ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      label_(std::move(other.label_)),
      capture_(std::move(other.capture_)),
      status_(other.status_),
      killed_(other.killed_) {}

ChildProcess::~ChildProcess() {
  // A child already reaped by poll is left alone; otherwise it is killed unless stop already sent
  // SIGKILL, then waited for so no zombie remains.
  if (pid_ <= 0 || status_) return;
  if (!killed_) ::kill(pid_, SIGKILL);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
}

std::string ChildProcess::captured_output() const {
  return capture_ ? read_from_start(capture_->get()) : "";
}

std::optional<int> ChildProcess::poll() {
  // The status is cached once reaped, since the pid cannot be waited for again.
  if (status_ || pid_ <= 0) return status_;
  int status = 0;
  const pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r == pid_) status_ = status_code(status);
  return status_;
}

// SIGTERM first, checked every 10 ms until `grace` runs out, then SIGKILL; a failed SIGTERM goes
// straight to SIGKILL. The killed child is not reaped here; a later poll or the destructor does
// that.
void ChildProcess::stop(std::chrono::milliseconds grace) {
  if (poll()) return;
  if (::kill(pid_, SIGTERM) == 0) {
    const auto deadline = Clock::now() + grace;
    while (Clock::now() < deadline) {
      if (poll()) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (poll()) return;
  }
  ::kill(pid_, SIGKILL);
  killed_ = true;
}

std::optional<ProgramOutput> run_program(const std::string& program,
                                         const std::vector<std::string>& args,
                                         std::chrono::milliseconds timeout) {
  // stdin is /dev/null so a program reading input sees end of file rather than the launcher's
  // stdin.
  const int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (null_fd < 0) return std::nullopt;
  UniqueFd null_in(null_fd);
  int out_pipe[2];
  int err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return std::nullopt;
  UniqueFd out_r(out_pipe[0]);
  UniqueFd out_w(out_pipe[1]);
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) return std::nullopt;
  UniqueFd err_r(err_pipe[0]);
  UniqueFd err_w(err_pipe[1]);

  SpawnSpec spec;
  spec.program = program;
  spec.argv.push_back(program);
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.input_fd = null_in.get();
  spec.output_fd = out_w.get();
  spec.error_fd = err_w.get();
  auto [pid, failure] = spawn_process(spec);
  if (pid < 0) return std::nullopt;
  ChildProcess child(pid, program, std::nullopt);  // killed and reaped on every path out
  // The parent's copies of the write ends are closed, so each pipe reaches end of file once the
  // child's copies close.
  out_w = UniqueFd();
  err_w = UniqueFd();

  const auto deadline = Clock::now() + timeout;
  ProgramOutput result;
  UniqueFd* fds[2] = {&out_r, &err_r};
  std::string* sinks[2] = {&result.out, &result.err};
  char buf[4096];
  // Both pipes are drained together so a child filling one is not blocked while the other is read;
  // each ends at end of file or a read error.
  while (*fds[0] || *fds[1]) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // Returning here destroys `child`, which kills and reaps the program.
    if (left <= 0) return std::nullopt;
    pollfd pfds[2];
    nfds_t count = 0;
    int which[2];
    for (int i = 0; i < 2; ++i) {
      if (*fds[i]) {
        pfds[count] = {fds[i]->get(), POLLIN, 0};
        which[count++] = i;
      }
    }
    // The poll timeout is the time left, so with a 2 s timeout and 1.5 s used the wait is at most
    // 500 ms.
    const int r = ::poll(pfds, count, static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return std::nullopt;
    for (nfds_t k = 0; k < count; ++k) {
      // POLLHUP also counts as ready: the read then returns 0 and closes that pipe.
      if (pfds[k].revents == 0) continue;
      const ssize_t n = ::read(pfds[k].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[which[k]]->append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        *fds[which[k]] = UniqueFd();
      }
    }
  }
  // The pipes can close before the process ends, so its exit is awaited in 5 ms steps against the
  // same deadline.
  while (!child.poll()) {
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return result;
}

}  // namespace corvane
