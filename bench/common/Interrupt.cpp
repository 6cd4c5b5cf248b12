// Interrupt.cpp - the SIGINT and SIGTERM handler and its registrations (see Interrupt.h).

#include "common/Interrupt.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

namespace bench {
namespace {

constexpr size_t kMaxTemporaries = 64;

// The path and the directory flag count only while used is set; clearing used is enough to free
// the slot.
struct Temporary {
    volatile sig_atomic_t used = 0;
    volatile sig_atomic_t directory = 0;
    char path[PATH_MAX] = {};
};

Temporary g_temporaries[kMaxTemporaries];
volatile pid_t g_parent = 0;
volatile pid_t g_child = 0;

sigset_t InterruptSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

extern "C" void OnInterrupt(int signal) {
    if (::getpid() != g_parent)
        ::_exit(128 + signal); // forked, not yet executed: the parent does the cleaning
    const pid_t child = g_child;
    if (child > 0) {
        ::kill(child, SIGKILL);
        // Waiting makes sure the child has ended before the files are removed; a wait broken off
        // by another signal is repeated.
        int status = 0;
        while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
        g_child = 0;
    }
    // Files go first because rmdir removes only an empty directory, and the staging directory may
    // hold registered files.
    for (Temporary &entry : g_temporaries)
        if (entry.used && !entry.directory)
            ::unlink(entry.path);
    for (Temporary &entry : g_temporaries)
        if (entry.used && entry.directory)
            ::rmdir(entry.path);
    // End by the same signal: default action, unblocked (it is blocked while its handler runs).
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    ::sigaction(signal, &action, nullptr);
    // While the signal is blocked, raise would only leave it pending. Should the process survive
    // it, _exit reports the same number a shell would show, 128 + 2 = 130 for SIGINT.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, signal);
    ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
    ::raise(signal);
    ::_exit(128 + signal);
}

} // namespace

void InstallInterruptHandlers() {
    // Set before the handlers are installed: with g_parent still 0, OnInterrupt would take this
    // process for a forked child and exit without cleaning up.
    g_parent = ::getpid();
    struct sigaction action {};
    action.sa_handler = OnInterrupt;
    action.sa_mask = InterruptSignals(); // one handler at a time
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
}

InterruptsBlocked::InterruptsBlocked() {
    const sigset_t set = InterruptSignals();
    ::sigprocmask(SIG_BLOCK, &set, &_previous);
}

// Restoring the saved mask, rather than unblocking both signals, lets guards nest: the one in
// RegisterTemporary leaves the signals blocked if its caller had blocked them.
InterruptsBlocked::~InterruptsBlocked() { ::sigprocmask(SIG_SETMASK, &_previous, nullptr); }

void SetRunningChild(pid_t pid) { g_child = pid; }

pid_t InterruptParent() { return g_parent; }

bool RegisterTemporary(const std::string &path, bool directory) {
    // The terminating zero needs a place too, so the longest accepted path has PATH_MAX - 1
    // characters.
    if (path.empty() || path.size() >= PATH_MAX)
        return false;
    InterruptsBlocked blocked;
    for (Temporary &entry : g_temporaries) {
        if (entry.used)
            continue;
        std::memcpy(entry.path, path.c_str(), path.size() + 1);
        entry.directory = directory ? 1 : 0;
        entry.used = 1;
        return true;
    }
    return false;
}

// Only forgets the path and leaves the file itself alone. Every entry with that path is cleared,
// and an unknown path changes nothing.
void UnregisterTemporary(const std::string &path) {
    InterruptsBlocked blocked;
    for (Temporary &entry : g_temporaries)
        if (entry.used && path == entry.path)
            entry.used = 0;
}

} // namespace bench
