// InterruptCheck - a test driver: interrupts a race program while one of its children runs, and
// checks that the interrupt ended every child and left no result file behind.
//
//   InterruptCheck INT|TERM PATTERN OUT_DIR -- PROGRAM ARGUMENTS...
//
// It starts PROGRAM with SIGINT and SIGTERM at their defaults (a shell's background job would
// ignore SIGINT), waits until a descendant of it whose command line contains PATTERN runs (a race
// child: "--child"; a chart script: "plot.py"), sends the signal to PROGRAM alone (not to its process
// group: the program must end its children itself), and checks that
//   - PROGRAM ended by that signal (or exited with 128 + its number),
//   - every descendant it had when the signal was sent is gone within three seconds; the driver is
//     a child subreaper, so a child that outlived its parent becomes the driver's and is seen (and
//     then killed, so that a failing check leaves nothing running),
//   - OUT_DIR is absent or empty: no result file and no temporary file.
// Exit status 0 when all hold, 1 with a reason on stderr when one does not, 2 for a bad command line.
// It knows nothing of the race programs beyond that contract.

#include <sys/prctl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

/// Every process's parent, from /proc/PID/stat.
std::map<pid_t, pid_t> Parents() {
    std::map<pid_t, pid_t> parents;
    DIR *proc = ::opendir("/proc");
    if (proc == nullptr)
        return parents;
    while (const dirent *entry = ::readdir(proc)) {
        char *end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        if (pid <= 0 || *end != '\0')
            continue;
        std::ifstream stat(std::string("/proc/") + entry->d_name + "/stat");
        std::string text;
        std::getline(stat, text);
        // "PID (COMM) STATE PPID ...": COMM may hold spaces and parentheses; the last ')' ends it.
        const size_t close = text.rfind(')');
        if (close == std::string::npos)
            continue;
        std::istringstream rest(text.substr(close + 1));
        std::string state;
        long parent = 0;
        rest >> state >> parent;
        if (rest && state != "Z")
            parents[static_cast<pid_t>(pid)] = static_cast<pid_t>(parent);
    }
    ::closedir(proc);
    return parents;
}

std::vector<pid_t> Descendants(pid_t root) {
    const std::map<pid_t, pid_t> parents = Parents();
    std::vector<pid_t> found;
    for (const auto &[pid, parent] : parents) {
        for (pid_t up = parent; up > 1;) {
            if (up == root) {
                found.push_back(pid);
                break;
            }
            const auto next = parents.find(up);
            if (next == parents.end())
                break;
            up = next->second;
        }
    }
    return found;
}

std::string CommandLine(pid_t pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    for (char &c : text)
        if (c == '\0')
            c = ' ';
    return text;
}

bool Alive(pid_t pid) {
    const std::map<pid_t, pid_t> parents = Parents();
    return parents.count(pid) > 0;
}

void ReapAny() {
    int status = 0;
    while (::waitpid(-1, &status, WNOHANG) > 0) {
    }
}

std::vector<std::string> Entries(const std::string &directory) {
    std::vector<std::string> names;
    DIR *dir = ::opendir(directory.c_str());
    if (dir == nullptr)
        return names;
    while (const dirent *entry = ::readdir(dir))
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
            names.emplace_back(entry->d_name);
    ::closedir(dir);
    return names;
}

int Fail(const std::string &why) {
    std::cerr << "InterruptCheck: " << why << '\n';
    return 1;
}

} // namespace

int main(int argc, char **argv) {
    if (argc < 6 || std::strcmp(argv[4], "--") != 0 ||
        (std::strcmp(argv[1], "INT") != 0 && std::strcmp(argv[1], "TERM") != 0)) {
        std::cerr << "usage: InterruptCheck INT|TERM PATTERN OUT_DIR -- PROGRAM ARGUMENTS...\n";
        return 2;
    }
    const int signal = std::strcmp(argv[1], "INT") == 0 ? SIGINT : SIGTERM;
    const std::string pattern = argv[2];
    const std::string out = argv[3];
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);

    const pid_t program = ::fork();
    if (program < 0)
        return Fail(std::string("fork: ") + std::strerror(errno));
    if (program == 0) {
        ::signal(SIGINT, SIG_DFL);
        ::signal(SIGTERM, SIG_DFL);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::execv(argv[5], argv + 5);
        std::perror("InterruptCheck: exec");
        ::_exit(127);
    }

    // Wait for the child that matches, while the program runs.
    const auto start = std::chrono::steady_clock::now();
    pid_t target = 0;
    while (target == 0) {
        int status = 0;
        if (::waitpid(program, &status, WNOHANG) == program)
            return Fail("the program ended (status " + std::to_string(status) + ") before a child matching '" +
                        pattern + "' ran");
        for (const pid_t pid : Descendants(program))
            if (CommandLine(pid).find(pattern) != std::string::npos)
                target = pid;
        if (target == 0) {
            if (std::chrono::steady_clock::now() - start > std::chrono::seconds(120)) {
                ::kill(program, SIGKILL);
                return Fail("no child matching '" + pattern + "' within 120 s");
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    const std::vector<pid_t> children = Descendants(program);
    std::map<pid_t, std::string> commands;
    for (const pid_t pid : children)
        commands[pid] = CommandLine(pid);
    std::cout << "InterruptCheck: SIG" << argv[1] << " to " << program << " while " << target << " runs: "
              << commands[target] << std::endl;
    ::kill(program, signal);

    int status = 0;
    bool ended = false;
    for (int waited = 0; waited < 30000 && !ended; waited += 5) {
        ended = ::waitpid(program, &status, WNOHANG) == program;
        if (!ended)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::vector<std::string> problems;
    if (!ended) {
        problems.push_back("the program did not end within 30 s of the signal");
        ::kill(program, SIGKILL);
        ::waitpid(program, &status, 0);
    } else if (!(WIFSIGNALED(status) && WTERMSIG(status) == signal) &&
               !(WIFEXITED(status) && WEXITSTATUS(status) == 128 + signal)) {
        problems.push_back("the program ended with wait status " + std::to_string(status) + ", not by the signal");
    }

    // Every child must be gone; the ones that outlived the program are the driver's now.
    for (int waited = 0; waited < 3000; waited += 10) {
        ReapAny();
        bool any = false;
        for (const pid_t pid : children)
            any = any || Alive(pid);
        if (!any)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    for (const pid_t pid : children) {
        if (Alive(pid)) {
            problems.push_back("child " + std::to_string(pid) + " survived its parent: " + commands[pid]);
            ::kill(pid, SIGKILL);
        }
    }
    ReapAny();

    const std::vector<std::string> left = Entries(out);
    if (!left.empty()) {
        std::string names;
        for (const std::string &name : left)
            names += " " + name;
        problems.push_back(out + " is not empty:" + names);
    }
    if (problems.empty()) {
        std::cout << "InterruptCheck: every child ended, " << out << " holds no file" << std::endl;
        return 0;
    }
    for (const std::string &problem : problems)
        std::cerr << "InterruptCheck: " << problem << '\n';
    return 1;
}
