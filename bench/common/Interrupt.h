// Interrupt.h - what SIGINT and SIGTERM do to a race program (Interrupt.cpp).
//
// A race program installs the handlers first thing. On either signal the handler kills the child
// that is running (RunProcess registers it) and waits for it, removes the temporary files and the
// staging directory that are registered (StagedFiles in Output.h does), and then ends the process
// by the same signal, so a shell sees the usual status (130 for SIGINT). Everything it does is
// async-signal-safe: the registrations live in fixed static storage, and each one is made with
// both signals blocked so that the handler never sees half an entry. Two things close the other
// gaps: every child asks the kernel to kill it when the parent dies (Process.cpp), and a process
// forked but not yet executed ends at once instead of acting as the parent.
//
// It knows nothing of the races, their files or their children's protocol.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <string>

namespace bench {

/// Installs the SIGINT and SIGTERM handlers for this process.
void InstallInterruptHandlers();

/// Blocks SIGINT and SIGTERM for its lifetime: a signal that arrives meanwhile is handled when the
/// guard ends. Used around the registrations and around the renames that publish a result set, so
/// that an interrupt leaves all of its files or none.
class InterruptsBlocked {
public:
    InterruptsBlocked();
    ~InterruptsBlocked();
    InterruptsBlocked(const InterruptsBlocked &) = delete;
    InterruptsBlocked &operator=(const InterruptsBlocked &) = delete;

    /// The signal mask from before the guard, for a forked child to restore before it executes.
    const sigset_t &Previous() const { return _previous; }

private:
    sigset_t _previous;
};

/// The child the handler kills (0: none). Call with the signals blocked.
void SetRunningChild(pid_t pid);

/// The process that installed the handlers.
pid_t InterruptParent();

/// Registers a temporary file or (`directory`) the staging directory for removal on a signal;
/// false when the fixed table is full or the path too long (then the caller keeps the file anyway).
bool RegisterTemporary(const std::string &path, bool directory = false);
void UnregisterTemporary(const std::string &path);

} // namespace bench
