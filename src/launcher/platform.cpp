#include "launcher/platform.h"

#include <signal.h>
#include <unistd.h>

#if defined(__linux__)
#include <sys/prctl.h>
#endif

namespace corvane {

void _setup_job_object() {}

void _assign_to_job(pid_t) {}

void _child_preexec(pid_t launcher_pid) noexcept {
#if defined(__linux__)
  if (::prctl(PR_SET_PDEATHSIG, SIGTERM) == 0 && ::getppid() != launcher_pid) {
    // The launcher is already gone: behave as if the signal had come.
    ::raise(SIGTERM);
    ::_exit(128 + SIGTERM);
  }
#else
  (void)launcher_pid;
#endif
}

}  // namespace corvane
