#pragma once
// Supervision of the launcher's children.
//
// Lifecycle: the supervisor starts the oauth2-proxy instances, the gateway
// and the sample app one right after another (it never waits for one to be
// ready), then polls them once a second. The first child that exits, for
// any reason, or SIGINT/SIGTERM to the launcher, stops every child in reverse
// start order: SIGTERM, up to 5 s, then SIGKILL. The supervisor owns its
// children; should the launcher leave by any other path, their destructors
// kill them.

#include <string>
#include <utility>
#include <vector>

#include "launcher/child_process.h"
#include "launcher/instance_plans.h"

namespace corvane {

using EnvOverrides = std::vector<std::pair<std::string, std::string>>;

// Splits captured output into the lines reported under an exit: decoded as
// UTF-8 with invalid bytes replaced, surrounding white space removed.
std::vector<std::string> captured_lines(std::string_view captured);

class Supervisor {
 public:
  explicit Supervisor(std::string self_exe);
  Supervisor(const Supervisor&) = delete;
  Supervisor& operator=(const Supervisor&) = delete;
  ~Supervisor();

  // SIGINT and SIGTERM request a shutdown with status 0.
  void install_signal_handlers();
  // Whether SIGINT or SIGTERM has arrived since the handlers were installed.
  // The start-up sequence checks it between two starts: a stop requested
  // while children are being started ends the launcher there, with no
  // further child started.
  bool stop_requested() const;

  // Each start returns false when the program could not be started at all;
  // the failure has then been reported.
  bool start_instance(const InstancePlan& plan, const std::vector<std::string>& log_args,
                      bool to_console);
  bool _spawn_child_mode(const std::string& label, const std::string& child_flag,
                         const EnvOverrides& extra_env, const std::vector<std::string>& extra_args);

  // The supervision loop; returns the launcher's exit status.
  int run();
  // Stops every child in reverse start order; returns `exit_code`.
  int _shutdown(int exit_code);

 private:
  bool start(const std::string& label, SpawnSpec spec, bool capture);

  std::string self_exe_;
  // `_processes` with `_proc_label` and `_proc_stderr` kept per child.
  std::vector<ChildProcess> _processes;
};

}  // namespace corvane
