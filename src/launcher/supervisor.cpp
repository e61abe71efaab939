#include "launcher/supervisor.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

#include "common/console.h"
#include "common/text.h"
#include "launcher/platform.h"

namespace corvane {
namespace {

constexpr auto STOP_GRACE = std::chrono::seconds(5);
constexpr int POLL_INTERVAL_MS = 1000;

// Written by the signal handler only: a flag and a wake-up byte on a pipe, so
// that the one-second wait ends as soon as a signal arrives (no lost wake-up
// between checking the flag and starting to wait).
volatile std::sig_atomic_t g_stop_requested = 0;
int g_wake_fd = -1;
int g_wake_read_fd = -1;

extern "C" void on_stop_signal(int) {
  const int saved = errno;
  g_stop_requested = 1;
  if (g_wake_fd >= 0) {
    [[maybe_unused]] ssize_t n = ::write(g_wake_fd, "x", 1);
  }
  errno = saved;
}

}  // namespace

std::vector<std::string> captured_lines(std::string_view captured) {
  const std::string text = trim(sanitize_utf8(captured));
  std::vector<std::string> lines;
  if (text.empty()) return lines;
  std::string line;
  // Line boundaries are those of Unicode text: besides LF, CR and CR LF, the
  // ASCII separators VT, FF, FS, GS, RS and the code points NEL (U+0085),
  // LINE SEPARATOR (U+2028) and PARAGRAPH SEPARATOR (U+2029).
  const std::string_view view(text);
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    std::size_t extra = 0;  // further bytes of a multi-byte separator
    bool boundary = c == '\n' || c == '\r' || c == '\v' || c == '\f' || c == '\x1c' ||
                    c == '\x1d' || c == '\x1e';
    if (!boundary && view.substr(i, 2) == "\xC2\x85") {
      boundary = true;
      extra = 1;
    } else if (!boundary &&
               (view.substr(i, 3) == "\xE2\x80\xA8" || view.substr(i, 3) == "\xE2\x80\xA9")) {
      boundary = true;
      extra = 2;
    }
    if (boundary) {
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      i += extra;
      lines.push_back(std::move(line));
      line.clear();
    } else {
      line += c;
    }
  }
  lines.push_back(std::move(line));
  return lines;
}

Supervisor::Supervisor(std::string self_exe) : self_exe_(std::move(self_exe)) {}

Supervisor::~Supervisor() {
  // Reverse start order, like _shutdown; the ChildProcess destructors kill
  // and reap whatever is still running.
  while (!_processes.empty()) _processes.pop_back();
}

void Supervisor::install_signal_handlers() {
  int fds[2];
  // The pipe lives as long as the process: the handler may run at any time.
  if (g_wake_fd < 0 && ::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
    g_wake_read_fd = fds[0];
    g_wake_fd = fds[1];
  }
  struct sigaction sa {};
  sa.sa_handler = on_stop_signal;
  ::sigemptyset(&sa.sa_mask);
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
}

bool Supervisor::stop_requested() const {
  return g_stop_requested != 0;
}

bool Supervisor::start(const std::string& label, SpawnSpec spec, bool capture) {
  std::optional<UniqueFd> capture_file;
  if (capture) {
    capture_file = make_capture_file();
    if (!capture_file) {
      print_err("[start] ERROR: Cannot start " + label + ": no temporary file for its output (" +
                std::strerror(errno) + ")");
      return false;
    }
    spec.output_fd = capture_file->get();
  }
  auto [pid, failure] = spawn_process(spec);
  if (pid < 0) {
    print_err("[start] ERROR: Cannot start " + label + " (" + spec.program +
              "): " + std::strerror(failure.error));
    return false;
  }
  _processes.emplace_back(pid, label, std::move(capture_file));
  _assign_to_job(pid);
  return true;
}

bool Supervisor::start_instance(const InstancePlan& plan, const std::vector<std::string>& log_args,
                                bool to_console) {
  print_out("[start] Starting oauth2-proxy for '" + plan.idp + "' on port " +
            std::to_string(plan.port));
  SpawnSpec spec;
  spec.program = plan.args.front();
  spec.argv = plan.args;
  spec.argv.insert(spec.argv.end(), log_args.begin(), log_args.end());
  return start("oauth2-proxy (" + plan.idp + ")", std::move(spec), !to_console);
}

bool Supervisor::_spawn_child_mode(const std::string& label, const std::string& child_flag,
                                   const EnvOverrides& extra_env,
                                   const std::vector<std::string>& extra_args) {
  SpawnSpec spec;
  // The running image itself, even if its file was replaced since start.
  spec.program = "/proc/self/exe";
  spec.argv = {self_exe_, child_flag};
  spec.argv.insert(spec.argv.end(), extra_args.begin(), extra_args.end());
  spec.env_overrides = extra_env;
  return start(label, std::move(spec), false);
}

int Supervisor::run() {
  for (;;) {
    if (g_stop_requested) return _shutdown(0);
    for (auto& child : _processes) {
      const std::optional<int> code = child.poll();
      if (!code) continue;
      print_err("[start] " + child.label() + " exited unexpectedly (code " + std::to_string(*code) +
                ")");
      if (child.has_capture()) {
        for (const auto& line : captured_lines(child.captured_output()))
          print_err("[start]   " + line);
      }
      return _shutdown(1);
    }
    pollfd wake{g_wake_read_fd, POLLIN, 0};
    if (::poll(&wake, 1, POLL_INTERVAL_MS) > 0) {
      char drain[64];
      while (::read(g_wake_read_fd, drain, sizeof drain) > 0) {
      }
    }
  }
}

int Supervisor::_shutdown(int exit_code) {
  print_out("");
  print_out("[start] Shutting down processes...");
  for (auto it = _processes.rbegin(); it != _processes.rend(); ++it) it->stop(STOP_GRACE);
  return exit_code;
}

}  // namespace corvane
