// Process.cpp - spawning and watching child processes (see Process.h), and the peak resident set.

#include "runner/Process.h"

#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <stdexcept>

#include "runner/Child.h"

// Runs one child from fork to reaping under a single deadline, and reads the calling process's own
// peak memory and path from /proc. RunProcess first relays lines from the result pipe until it
// closes or time runs out, then waits for the exit and kills the child if it is late. Spawn and
// wait errors come back in ChildExit rather than as exceptions.
unsigned long long PeakResidentBytes() {
    char buffer[8192];
    const int fd = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        size_t used = 0;
        for (;;) {
            const ssize_t got = ::read(fd, buffer + used, sizeof buffer - 1 - used);
            if (got > 0) {
                used += static_cast<size_t>(got);
                if (used == sizeof buffer - 1)
                    break;
            } else if (got < 0 && errno == EINTR) {
                continue;
            } else {
                break;
            }
        }
        ::close(fd);
        buffer[used] = '\0';
        if (const char *line = std::strstr(buffer, "VmHWM:")) {
            // A line "VmHWM: 2048 kB" gives 2048, returned as 2097152 bytes. Zero, or no such
            // line, falls through to getrusage.
            const unsigned long long kib = std::strtoull(line + 6, nullptr, 10);
            if (kib != 0)
                return kib * 1024;
        }
    }
    struct rusage usage {};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<unsigned long long>(usage.ru_maxrss) * 1024;
}

std::string SelfExecutable() {
    std::vector<char> path(4096);
    const ssize_t length = ::readlink("/proc/self/exe", path.data(), path.size() - 1);
    if (length <= 0)
        throw std::runtime_error("cannot read /proc/self/exe");
    return std::string(path.data(), static_cast<size_t>(length));
}

ChildExit RunProcess(const std::vector<std::string> &arguments, bool withResultPipe, unsigned timeoutSeconds,
                     const std::function<void(const std::string &)> &onLine) {
    ChildExit exit;
    // Filled before fork because allocating in the child is not async-signal-safe. The pointers
    // borrow from arguments.
    std::vector<char *> argv;
    for (const std::string &argument : arguments)
        argv.push_back(const_cast<char *>(argument.c_str()));
    argv.push_back(nullptr);

    int pipeFds[2] = {-1, -1};
    if (withResultPipe && ::pipe2(pipeFds, O_CLOEXEC) != 0) {
        exit.spawned = false;
        exit.spawnError = std::string("pipe: ") + std::strerror(errno);
        return exit;
    }
    std::cout.flush();
    std::cerr.flush();
    const pid_t pid = ::fork();
    if (pid < 0) {
        exit.spawned = false;
        exit.spawnError = std::string("fork: ") + std::strerror(errno);
        if (withResultPipe) {
            ::close(pipeFds[0]);
            ::close(pipeFds[1]);
        }
        return exit;
    }
    // If exec fails the child leaves with 127, which the parent sees as an ordinary exit with
    // spawned still true.
    if (pid == 0) {
        // Only async-signal-safe calls from here to exec.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (withResultPipe) {
            // dup2 onto the same descriptor does nothing and would leave close-on-exec set, so
            // exec would close the pipe; clearing the flag keeps it open. A real dup2 copy has the
            // flag cleared already.
            if (pipeFds[1] == 3) {
                if (::fcntl(3, F_SETFD, 0) != 0)
                    ::_exit(127);
            } else if (::dup2(pipeFds[1], 3) != 3) {
                ::_exit(127);
            }
        }
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
    // -1 makes poll wait without limit, 0 means expired. Less than a millisecond left rounds down
    // to 0 and so counts as expired.
    auto remainingMs = [&]() -> int {
        if (timeoutSeconds == 0)
            return -1;
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        return left.count() <= 0 ? 0 : static_cast<int>(std::min<long long>(left.count(), INT_MAX));
    };

    // The parent's copy of the write end has to go, or read would never report end of file after
    // the child exits.
    if (withResultPipe) {
        ::close(pipeFds[1]);
        // Holds a partial line between reads: "pha", then "se x", a newline and "to" delivers
        // "phase x" and keeps "to". A last line without a newline is not delivered.
        std::string pending;
        char buffer[4096];
        for (;;) {
            const int waitMs = remainingMs();
            if (waitMs == 0) {
                exit.timedOut = true;
                break;
            }
            pollfd entry{pipeFds[0], POLLIN, 0};
            const int ready = ::poll(&entry, 1, waitMs);
            if (ready < 0 && errno == EINTR)
                continue;
            if (ready == 0)
                continue; // the deadline check above decides
            const ssize_t got = ::read(pipeFds[0], buffer, sizeof buffer);
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0)
                break; // end of output: the child is ending
            pending.append(buffer, static_cast<size_t>(got));
            for (size_t end; (end = pending.find('\n')) != std::string::npos;) {
                onLine(pending.substr(0, end));
                pending.erase(0, end + 1);
            }
        }
        ::close(pipeFds[0]);
    }

    // Reap the child, still within the deadline. ru_maxrss is in KiB on Linux.
    struct rusage usage {};
    const auto recordUsage = [&] { exit.maxRssBytes = static_cast<unsigned long long>(usage.ru_maxrss) * 1024; };
    // The pipe can close before the child exits, and wait4 has no timeout, so this checks every 5
    // ms.
    for (;;) {
        // SIGKILL cannot be caught, so the blocking wait that follows ends and leaves no zombie.
        if (exit.timedOut) {
            ::kill(pid, SIGKILL);
            pid_t done;
            while ((done = ::wait4(pid, &exit.waitStatus, 0, &usage)) < 0 && errno == EINTR) {
            }
            if (done == pid)
                recordUsage();
            break;
        }
        const pid_t done = ::wait4(pid, &exit.waitStatus, WNOHANG, &usage);
        if (done == pid) {
            recordUsage();
            break;
        }
        if (done < 0 && errno != EINTR) {
            exit.spawned = false;
            exit.spawnError = std::string("waitpid: ") + std::strerror(errno);
            break;
        }
        if (remainingMs() == 0)
            exit.timedOut = true;
        else
            ::usleep(5000);
    }
    return exit;
}
