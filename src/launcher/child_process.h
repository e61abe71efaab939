#pragma once
// Child processes of the launcher: starting a program with an argument list
// and environment, output capture, polling, terminate-then-kill, and running
// a short program with a time-out.

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace corvane {

// Owns a file descriptor.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// An anonymous temporary file (removed when closed); absent on failure.
std::optional<UniqueFd> make_capture_file();
// The whole content of `fd` read from its start.
std::string read_from_start(int fd);

struct SpawnSpec {
  std::string program;            // path of the executable
  std::vector<std::string> argv;  // argv[0] included
  // Variables laid over the launcher's environment; empty: inherit unchanged.
  std::vector<std::pair<std::string, std::string>> env_overrides;
  int output_fd = -1;  // receives standard output and error; -1: inherited
  int input_fd = -1;   // standard input; -1: inherited
  int error_fd = -1;   // separate standard error when >= 0 (overrides output_fd for fd 2)
};

// A started child. The owner reaps it: the destructor kills and reaps a child
// still running, so that no path out of the launcher leaves one behind.
class ChildProcess {
 public:
  ChildProcess(pid_t pid, std::string label, std::optional<UniqueFd> capture);
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&&) = delete;
  ChildProcess(const ChildProcess&) = delete;
  ~ChildProcess();

  pid_t pid() const { return pid_; }
  const std::string& label() const { return label_; }
  bool has_capture() const { return capture_.has_value(); }
  std::string captured_output() const;

  // Asks without waiting; the exit status once exited (a child ended by a
  // signal reports the negative signal number).
  std::optional<int> poll();
  // SIGTERM, then up to `grace` for the child to exit; on a failure or the
  // time-out SIGKILL without waiting further.
  void stop(std::chrono::milliseconds grace);

 private:
  pid_t pid_;
  std::string label_;
  std::optional<UniqueFd> capture_;
  std::optional<int> status_;
  bool killed_ = false;
};

struct SpawnFailure {
  int error = 0;  // errno of fork or exec
};

// Starts a child with the parent-death preparation. Returns its pid, or the
// errno that kept the program from starting.
std::pair<pid_t, SpawnFailure> spawn_process(const SpawnSpec& spec);

struct ProgramOutput {
  std::string out;
  std::string err;
};
// Runs a program with standard input from /dev/null, capturing both output
// streams. Absent when it cannot start or does not finish within `timeout`
// (it is killed then).
std::optional<ProgramOutput> run_program(const std::string& program,
                                         const std::vector<std::string>& args,
                                         std::chrono::milliseconds timeout);

}  // namespace corvane
