// Process.cpp - spawning and watching child processes (see Process.h).

#include "common/Process.h"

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
#include <cstring>
#include <iostream>
#include <stdexcept>

#include "common/Interrupt.h"

namespace bench {

// Starts a child process, passes its piped output on line by line, enforces a wall-clock limit and
// collects its exit status and peak memory. RunProcess forks with interrupts blocked, reads the
// pipe until it ends or time runs out, then polls until the child is reaped. The ChildExit it
// fills is what DescribeExit turns into words. The child is registered through SetRunningChild
// from the fork until the reap, so one call must end before the next begins.
std::string SelfExecutable() {
    std::vector<char> path(4096);
    const ssize_t length = ::readlink("/proc/self/exe", path.data(), path.size() - 1);
    if (length <= 0)
        throw std::runtime_error("cannot read /proc/self/exe");
    return std::string(path.data(), static_cast<size_t>(length));
}

// The order matters: without a spawn the wait status means nothing, and a child killed for its
// timeout would otherwise read as "signal 9". A program that could not be executed shows up as
// "exit status 127".
std::string DescribeExit(const ChildExit &exit) {
    if (!exit.spawned)
        return exit.spawnError;
    if (exit.timedOut)
        return "timeout";
    if (WIFSIGNALED(exit.waitStatus))
        return "signal " + std::to_string(WTERMSIG(exit.waitStatus));
    if (WIFEXITED(exit.waitStatus) && WEXITSTATUS(exit.waitStatus) != 0)
        return "exit status " + std::to_string(WEXITSTATUS(exit.waitStatus));
    return "";
}

ChildExit RunProcess(const std::vector<std::string> &arguments, int pipeFd, unsigned timeoutSeconds,
                     const std::function<void(const std::string &)> &onLine) {
    ChildExit exit;
    // These pointers refer into the caller's strings, which outlive the call. The array is built
    // before the fork because allocating memory in the child is not async-signal-safe.
    std::vector<char *> argv;
    for (const std::string &argument : arguments)
        argv.push_back(const_cast<char *>(argument.c_str()));
    argv.push_back(nullptr);

    // Both ends are close-on-exec, so the executed program keeps only the copy placed at pipeFd.
    const bool withPipe = pipeFd >= 2;
    int pipeFds[2] = {-1, -1};
    if (withPipe && ::pipe2(pipeFds, O_CLOEXEC) != 0) {
        exit.spawned = false;
        exit.spawnError = std::string("pipe: ") + std::strerror(errno);
        return exit;
    }
    // Brings out the parent's buffered text ahead of anything the child prints to the same
    // streams.
    std::cout.flush();
    std::cerr.flush();
    const pid_t parent = ::getpid();
    pid_t pid = -1;
    {
        // Blocked from before the fork until the child is registered: an interrupt in between
        // finds it in the table. The child restores the mask just before it executes.
        InterruptsBlocked blocked;
        pid = ::fork();
        if (pid == 0) {
            // Only async-signal-safe calls from here to exec.
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (::getppid() != parent)
                ::_exit(127); // the parent died before the request took effect
            if (withPipe) {
                // dup2 clears close-on-exec on its copy, but does nothing when both numbers are
                // equal; the flag must then be cleared by hand or the pipe would vanish at exec.
                if (pipeFds[1] == pipeFd) {
                    if (::fcntl(pipeFd, F_SETFD, 0) != 0)
                        ::_exit(127);
                } else if (::dup2(pipeFds[1], pipeFd) != pipeFd) {
                    ::_exit(127);
                }
            }
            ::sigprocmask(SIG_SETMASK, &blocked.Previous(), nullptr);
            ::execvp(argv[0], argv.data());
            ::_exit(127);
        }
        if (pid > 0)
            SetRunningChild(pid);
    }
    if (pid < 0) {
        exit.spawned = false;
        exit.spawnError = std::string("fork: ") + std::strerror(errno);
        if (withPipe) {
            ::close(pipeFds[0]);
            ::close(pipeFds[1]);
        }
        return exit;
    }

    // Reading and reaping share this deadline: with a limit of 10 s and output that ends after 7
    // s, 3 s remain for the child to exit.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
    // The result suits poll: -1 waits without limit, 0 means the time is up. Less than a
    // millisecond left rounds down to 0, and long limits are capped to fit an int.
    auto remainingMs = [&]() -> int {
        if (timeoutSeconds == 0)
            return -1;
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        return left.count() <= 0 ? 0 : static_cast<int>(std::min<long long>(left.count(), INT_MAX));
    };

    // The parent must close its write end, or the read below would never see the end of the
    // output.
    if (withPipe) {
        ::close(pipeFds[1]);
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
            // Reads do not respect line boundaries: "ab\ncd" hands over "ab" and keeps "cd" until
            // its newline arrives.
            for (size_t end; (end = pending.find('\n')) != std::string::npos;) {
                onLine(pending.substr(0, end));
                pending.erase(0, end + 1);
            }
        }
        // A last line without a newline is still delivered, also after a timeout.
        if (!pending.empty())
            onLine(pending);
        ::close(pipeFds[0]);
    }

    // Reap the child, still within the deadline. Each reap and the end of the child's
    // registration happen with the interrupts blocked, so the handler never kills a reaped pid.
    // ru_maxrss is in KiB on Linux.
    struct rusage usage {};
    // The child may close its pipe and run on, so the deadline is checked here too. Once timedOut
    // is set, the next round sends SIGKILL once and keeps polling until the child is reaped.
    for (bool killed = false;;) {
        if (exit.timedOut && !killed) {
            ::kill(pid, SIGKILL);
            killed = true;
        }
        pid_t done;
        int error = 0;
        {
            InterruptsBlocked blocked;
            done = ::wait4(pid, &exit.waitStatus, WNOHANG, &usage);
            // errno is saved at once, because unblocking the interrupts at the end of this scope
            // may change it.
            error = done < 0 ? errno : 0;
            if (done == pid || (done < 0 && error != EINTR))
                SetRunningChild(0);
        }
        if (done == pid) {
            exit.maxRssBytes = static_cast<unsigned long long>(usage.ru_maxrss) * 1024;
            break;
        }
        if (done < 0 && error != EINTR) {
            exit.spawned = false;
            exit.spawnError = std::string("waitpid: ") + std::strerror(error);
            break;
        }
        if (!exit.timedOut && remainingMs() == 0)
            exit.timedOut = true;
        else
            ::usleep(killed ? 1000 : 5000);
    }
    return exit;
}

} // namespace bench
