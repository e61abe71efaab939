#pragma once
// Orphan protection: no child may outlive the launcher, even when the
// launcher is killed outright.
//
// On Windows every child is put into a job object created with
// JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE; the system closes the job's handle when
// the launcher ends for any reason and then ends every process in it. On
// Linux each child asks the kernel for SIGTERM when its parent dies
// (prctl PR_SET_PDEATHSIG). Elsewhere nothing is done.

#include <sys/types.h>

namespace corvane {

// Creates the job object (Windows). Does nothing on this platform.
void _setup_job_object();

// Assigns a started child to the job object, ignoring every failure
// (Windows). Does nothing on this platform.
void _assign_to_job(pid_t pid);

// Runs in a new child between fork and exec; only async-signal-safe calls.
// `launcher_pid` is the parent's id taken before fork: when the parent died
// before the request was made, the death signal would never come, so the
// child ends itself instead.
void _child_preexec(pid_t launcher_pid) noexcept;

}  // namespace corvane
