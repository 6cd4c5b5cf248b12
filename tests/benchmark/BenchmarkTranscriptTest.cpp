// End-to-end test of the Benchmark program: runs the executable as a child process and checks its
// exit status, its standard error and every line of its transcript.
//
// The same source builds two test programs (see tests/CMakeLists.txt):
//   BENCHMARK_EXECUTABLE   path of the program under test, fixed at build time;
//   EXPECTED_ITEM_COUNT    the item count that program was built with;
//   TRANSCRIPT_SINGLE_RUN  run the program once only (for the full-size program, which takes
//   minutes).
// The program is started with posix_spawn (or fork and exec, for a pseudo-terminal) and a fixed
// argument vector; nothing goes through a shell.
//
// The final wait: with standard input at end of file, closed, or a pipe that delivers one byte and
// stays open, the program ends after the transcript. With standard input a terminal (a
// pseudo-terminal that the test drives), one key without Enter ends it, the key is not echoed, and
// the terminal's settings are the same afterwards; a signal during the wait ends the program by that
// signal with the settings restored, and a signal the program was started with ignored stays
// ignored.

#include "TextPattern.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

#ifndef BENCHMARK_EXECUTABLE
#error "BENCHMARK_EXECUTABLE must name the program under test"
#endif
#ifndef EXPECTED_ITEM_COUNT
#error "EXPECTED_ITEM_COUNT must give the item count the program was built with"
#endif

extern char **environ;

namespace {

enum class StandardInput { AtEndOfFile, Closed, PipeWithOneByte };

struct ProcessResult {
    int status = -1;
    std::string output;
    std::string errors;
};

// Runs `path` with `arguments`, standard input at end of file (/dev/null), closed, or a pipe that
// holds one byte and whose writing end stays open until the program has ended, and collects
// standard output and standard error through two pipes until both are closed.
ProcessResult RunProgram(const char *path, const std::vector<std::string> &arguments,
                         StandardInput input) {
    ProcessResult result;
    int outPipe[2];
    int errPipe[2];
    int inPipe[2] = {-1, -1};
    if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0 ||
        (input == StandardInput::PipeWithOneByte && pipe2(inPipe, O_CLOEXEC) != 0)) {
        ADD_FAILURE() << "pipe2: " << std::strerror(errno);
        return result;
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (input == StandardInput::AtEndOfFile) {
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    } else if (input == StandardInput::PipeWithOneByte) {
        posix_spawn_file_actions_adddup2(&actions, inPipe[0], 0);
    } else {
        posix_spawn_file_actions_addclose(&actions, 0);
    }
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);

    std::vector<std::string> argumentStorage;
    argumentStorage.push_back(path);
    argumentStorage.insert(argumentStorage.end(), arguments.begin(), arguments.end());
    std::vector<char *> argv;
    for (std::string &argument : argumentStorage) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);

    pid_t pid = 0;
    const int spawnError = posix_spawn(&pid, path, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(outPipe[1]);
    close(errPipe[1]);
    if (inPipe[0] >= 0) {
        close(inPipe[0]);
    }
    if (spawnError != 0) {
        ADD_FAILURE() << "posix_spawn " << path << ": " << std::strerror(spawnError);
        close(outPipe[0]);
        close(errPipe[0]);
        if (inPipe[1] >= 0) {
            close(inPipe[1]);
        }
        return result;
    }
    if (inPipe[1] >= 0 && write(inPipe[1], "x", 1) != 1) {
        ADD_FAILURE() << "write to the program's standard input: " << std::strerror(errno);
    }

    // With the input pipe held open, a program that wants more than one byte would wait for ever:
    // after a minute without output it is stopped and the test fails (a guard against hanging, not
    // a measurement).
    const int pollTimeout = inPipe[1] >= 0 ? 60000 : -1;
    pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
    std::string *sinks[2] = {&result.output, &result.errors};
    int open = 2;
    while (open > 0) {
        const int ready = poll(fds, 2, pollTimeout);
        if (ready == 0) {
            ADD_FAILURE() << "the program still waits after one byte of input";
            kill(pid, SIGKILL);
            break;
        }
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            ADD_FAILURE() << "poll: " << std::strerror(errno);
            break;
        }
        for (int k = 0; k < 2; k++) {
            if (fds[k].fd < 0 || fds[k].revents == 0) {
                continue;
            }
            char buffer[4096];
            const ssize_t n = read(fds[k].fd, buffer, sizeof buffer);
            if (n > 0) {
                sinks[k]->append(buffer, static_cast<size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                close(fds[k].fd);
                fds[k].fd = -1;
                open--;
            }
        }
    }
    for (pollfd &fd : fds) {
        if (fd.fd >= 0) {
            close(fd.fd);
        }
    }
    while (waitpid(pid, &result.status, 0) < 0 && errno == EINTR) {
    }
    if (inPipe[1] >= 0) {
        close(inPipe[1]);
    }
    return result;
}

const std::string timePattern = "# milliseconds.";
const std::string countsPattern = "Found: #, Not Found: #, Time: ";

// One pattern per transcript line (see MatchText); the whole line must match.
std::vector<std::string> ExpectedLines(int itemCount) {
    const std::string adding = "Adding " + std::to_string(itemCount) + " items: " + timePattern;
    return {
        "This is a sample application that uses the C++ Dictionary class and compares",
        "its performance to the std::map class. I am not doing a comparison to the",
        "std::unordered_map because I am using Visual Studio 2008 to build this sample.",
        "You are free to change the code to compare the performance to an unordered_map",
        "but remember to compile the project in Release and execute it outside Visual",
        "Studio to get the real results.",
        "This example doesn't measure it, but consider how much memory is consumed.",
        "",
        "We will first compare the speed difference with sequential values:",
        "Testing Dictionary...",
        adding,
        "Searching all the items by key: " + timePattern,
        "Removing all items by key: " + timePattern,
        "Re-adding all items: " + timePattern,
        "Time to destroy the entire collection: " + timePattern,
        "Full test finished in " + timePattern,
        "",
        "Testing Map...",
        adding,
        "Searching all the items by key: " + timePattern,
        "Removing all items by key: " + timePattern,
        "Re-adding all items: " + timePattern,
        "Time to destroy the entire collection: " + timePattern,
        "Full test finished in " + timePattern,
        "",
        "",
        "Now we will compare the speed of random values: ",
        "Dictionary",
        "DictionaryAddRandomValues",
        "Adding: " + timePattern,
        "DictionarySearchRandomValues",
        "Searching for random values: " + countsPattern + timePattern,
        "DictionaryDelete",
        "Deleting dictionary: " + timePattern,
        "",
        "MapRunRandomTest",
        "Map",
        "Adding: " + timePattern,
        "Searching for random values: " + countsPattern + timePattern,
        "Deleting map: " + timePattern,
        "",
        "Example finished. Press any key to exit.",
    };
}

struct RunCase {
    const char *name;
    std::vector<std::string> arguments;
    StandardInput input;
};

// Shown in test names instead of the bytes of the case.
void PrintTo(const RunCase &run, std::ostream *stream) {
    *stream << run.name;
}

// Checks a complete transcript: every line against its pattern, and the relations between the
// numbers of its lines.
void ExpectCompleteTranscript(const std::string &output) {
    ASSERT_FALSE(output.empty());
    EXPECT_EQ(output.back(), '\n') << "the last line is not ended";
    std::vector<std::string> lines;
    std::istringstream stream(output);
    for (std::string line; std::getline(stream, line);) {
        lines.push_back(line);
    }
    const std::vector<std::string> expected = ExpectedLines(EXPECTED_ITEM_COUNT);
    ASSERT_EQ(lines.size(), expected.size()) << output;

    std::vector<std::vector<long long>> numbers(lines.size());
    bool allMatch = true;
    for (size_t k = 0; k < lines.size(); k++) {
        const bool match = MatchText(lines[k], expected[k], &numbers[k]);
        EXPECT_TRUE(match) << "line " << k + 1 << ": \"" << lines[k] << "\"";
        allMatch = allMatch && match;
    }
    ASSERT_TRUE(allMatch) << output;

    // Numbers of a line: lines are numbered from 1 as in the transcript, numbers from 0.
    const auto number = [&](size_t line, size_t k) { return numbers[line - 1][k]; };

    // A full sequential test covers its destruction.
    EXPECT_GE(number(16, 0), number(15, 0)) << "Dictionary";
    EXPECT_GE(number(24, 0), number(23, 0)) << "Map";

    // Both random searches look for the same keys in the same contents.
    const long long dictionaryFound = number(32, 0);
    const long long dictionaryNotFound = number(32, 1);
    const long long mapFound = number(39, 0);
    const long long mapNotFound = number(39, 1);
    EXPECT_EQ(dictionaryFound + dictionaryNotFound, EXPECTED_ITEM_COUNT);
    EXPECT_EQ(mapFound + mapNotFound, EXPECTED_ITEM_COUNT);
    EXPECT_EQ(mapFound, dictionaryFound);
    EXPECT_EQ(mapNotFound, dictionaryNotFound);
}

class BenchmarkTranscript : public ::testing::TestWithParam<RunCase> {};

TEST_P(BenchmarkTranscript, CompleteRunMatchesLineByLine) {
    const RunCase &run = GetParam();
    const ProcessResult result = RunProgram(BENCHMARK_EXECUTABLE, run.arguments, run.input);

    ASSERT_TRUE(WIFEXITED(result.status)) << "status " << result.status << "\n" << result.output;
    EXPECT_EQ(WEXITSTATUS(result.status), 0);
    EXPECT_EQ(result.errors, "");
    ExpectCompleteTranscript(result.output);
}

const std::vector<RunCase> runCases = {
    {"InputAtEndOfFile", {}, StandardInput::AtEndOfFile},
#ifndef TRANSCRIPT_SINGLE_RUN // the long run is made once only
    {"InputClosedWithArguments", {"--help", "-n", "5", "unused argument"}, StandardInput::Closed},
    {"InputPipeWithOneByte", {}, StandardInput::PipeWithOneByte},
#endif
};

INSTANTIATE_TEST_SUITE_P(Runs, BenchmarkTranscript, ::testing::ValuesIn(runCases),
                         [](const ::testing::TestParamInfo<RunCase> &info) {
                             return std::string(info.param.name);
                         });

#ifndef TRANSCRIPT_SINGLE_RUN
// ---------------------------------------------------------------------------------------------
// Standard input a terminal
// ---------------------------------------------------------------------------------------------

// The longest the test waits for the program to reach a state (a guard against hanging, not a
// measurement: the small program gets there in well under a second).
constexpr std::chrono::seconds patience{60};

/// A pseudo-terminal: the test types on `master`; `terminal` is the terminal device that the
/// program reads as its standard input, and that the test inspects with tcgetattr.
struct PseudoTerminal {
    int master = -1;
    int terminal = -1;

    PseudoTerminal() {
        master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        char name[128];
        if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0 ||
            ptsname_r(master, name, sizeof name) != 0) {
            return;
        }
        terminal = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    }
    ~PseudoTerminal() {
        if (terminal >= 0) {
            close(terminal);
        }
        if (master >= 0) {
            close(master);
        }
    }
    PseudoTerminal(const PseudoTerminal &) = delete;
    PseudoTerminal &operator=(const PseudoTerminal &) = delete;

    bool IsOpen() const { return master >= 0 && terminal >= 0; }

    termios Settings() const {
        termios settings{};
        tcgetattr(terminal, &settings);
        return settings;
    }
};

/// The settings a program may change; equal settings give equal summaries.
std::string Summary(const termios &settings) {
    std::ostringstream text;
    text << std::hex << "iflag " << settings.c_iflag << " oflag " << settings.c_oflag << " cflag "
         << settings.c_cflag << " lflag " << settings.c_lflag << std::dec << " VMIN "
         << int(settings.c_cc[VMIN]) << " VTIME " << int(settings.c_cc[VTIME]);
    return text.str();
}

/// The program running with the pseudo-terminal as standard input and pipes as its output.
struct TerminalRun {
    pid_t pid = -1;
    int output = -1;
    int errors = -1;
    std::string outputText;
    std::string errorText;
    int status = -1;

    /// Starts the program. `ignoredSignal` (0: none) is ignored from the start, as `nohup` does.
    /// Core dumps are turned off, so that SIGQUIT leaves no file behind.
    bool Start(const PseudoTerminal &pty, int ignoredSignal) {
        int outPipe[2];
        int errPipe[2];
        if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) {
            return false;
        }
        pid = fork();
        if (pid == 0) {
            const rlimit noCore{0, 0};
            setrlimit(RLIMIT_CORE, &noCore);
            // The program starts with the signals' default actions whatever this test inherited
            // (run under nohup, say, SIGHUP arrives ignored and would be ignored by the program).
            for (int signalNumber : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
                signal(signalNumber, SIG_DFL);
            }
            if (ignoredSignal != 0) {
                signal(ignoredSignal, SIG_IGN);
            }
            if (dup2(pty.terminal, 0) < 0 || dup2(outPipe[1], 1) < 0 || dup2(errPipe[1], 2) < 0) {
                _exit(126);
            }
            char *const argv[] = {const_cast<char *>(BENCHMARK_EXECUTABLE), nullptr};
            execv(BENCHMARK_EXECUTABLE, argv);
            _exit(127);
        }
        close(outPipe[1]);
        close(errPipe[1]);
        output = outPipe[0];
        errors = errPipe[0];
        return pid > 0;
    }

    /// Reads standard output until it holds `text`; false after `patience` or at its end.
    bool WaitForOutput(const std::string &text) {
        const auto deadline = std::chrono::steady_clock::now() + patience;
        while (outputText.find(text) == std::string::npos) {
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            pollfd fd{output, POLLIN, 0};
            if (poll(&fd, 1, 100) > 0) {
                char buffer[4096];
                const ssize_t n = read(output, buffer, sizeof buffer);
                if (n == 0) {
                    return false;
                }
                if (n > 0) {
                    outputText.append(buffer, static_cast<size_t>(n));
                }
            }
        }
        return true;
    }

    /// Waits until the terminal delivers single keys (the program's wait has begun).
    bool WaitForSingleKeyMode(const PseudoTerminal &pty) const {
        const auto deadline = std::chrono::steady_clock::now() + patience;
        while ((pty.Settings().c_lflag & ICANON) != 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }

    /// Waits for the program to end; after `patience` it is killed and false returned. Collects
    /// the rest of both outputs.
    bool Finish() {
        const auto deadline = std::chrono::steady_clock::now() + patience;
        bool ended = true;
        for (;;) {
            const pid_t done = waitpid(pid, &status, WNOHANG);
            if (done == pid) {
                break;
            }
            if (std::chrono::steady_clock::now() > deadline) {
                kill(pid, SIGKILL);
                waitpid(pid, &status, 0);
                ended = false;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        Drain(output, outputText);
        Drain(errors, errorText);
        return ended;
    }

    ~TerminalRun() {
        if (pid > 0 && waitpid(pid, &status, WNOHANG) == 0) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
        }
        if (output >= 0) {
            close(output);
        }
        if (errors >= 0) {
            close(errors);
        }
    }

private:
    static void Drain(int &fd, std::string &sink) {
        char buffer[4096];
        ssize_t n;
        while ((n = read(fd, buffer, sizeof buffer)) > 0) {
            sink.append(buffer, static_cast<size_t>(n));
        }
        close(fd);
        fd = -1;
    }
};

const std::string closingLine = "Example finished. Press any key to exit.\n";

TEST(BenchmarkTerminalInput, OneKeyWithoutEnterEndsTheRunAndTheSettingsAreRestored) {
    PseudoTerminal pty;
    ASSERT_TRUE(pty.IsOpen()) << "no pseudo-terminal: " << std::strerror(errno);
    const termios before = pty.Settings();
    ASSERT_NE(before.c_lflag & ICANON, 0u) << "a new terminal delivers lines";
    ASSERT_NE(before.c_lflag & ECHO, 0u) << "a new terminal echoes";

    TerminalRun run;
    ASSERT_TRUE(run.Start(pty, 0));
    ASSERT_TRUE(run.WaitForOutput(closingLine)) << run.outputText;
    ASSERT_TRUE(run.WaitForSingleKeyMode(pty)) << "the terminal still waits for whole lines";
    const termios during = pty.Settings();
    EXPECT_EQ(during.c_lflag & ECHO, 0u) << "the key would be echoed";
    EXPECT_EQ(during.c_cc[VMIN], 1);
    EXPECT_EQ(during.c_cc[VTIME], 0);

    ASSERT_EQ(write(pty.master, "x", 1), 1); // one key, no Enter
    ASSERT_TRUE(run.Finish()) << "one key did not end the program";
    ASSERT_TRUE(WIFEXITED(run.status)) << "status " << run.status;
    EXPECT_EQ(WEXITSTATUS(run.status), 0);
    EXPECT_EQ(run.errorText, "");
    ExpectCompleteTranscript(run.outputText);
    EXPECT_EQ(Summary(pty.Settings()), Summary(before)) << "the terminal's settings changed";

    // Nothing came back to the typist: the key was not echoed.
    fcntl(pty.master, F_SETFL, fcntl(pty.master, F_GETFL) | O_NONBLOCK);
    char echoed[16];
    EXPECT_LT(read(pty.master, echoed, sizeof echoed), 1);
}

struct SignalCase {
    const char *name;
    int signalNumber;
    bool ignoredFromTheStart; // then the signal changes nothing and a key ends the run
};

void PrintTo(const SignalCase &signalCase, std::ostream *stream) {
    *stream << signalCase.name;
}

class BenchmarkTerminalSignal : public ::testing::TestWithParam<SignalCase> {};

TEST_P(BenchmarkTerminalSignal, EndsTheWaitWithTheSettingsRestored) {
    const SignalCase &c = GetParam();
    PseudoTerminal pty;
    ASSERT_TRUE(pty.IsOpen()) << "no pseudo-terminal: " << std::strerror(errno);
    const termios before = pty.Settings();

    TerminalRun run;
    ASSERT_TRUE(run.Start(pty, c.ignoredFromTheStart ? c.signalNumber : 0));
    ASSERT_TRUE(run.WaitForOutput(closingLine)) << run.outputText;
    ASSERT_TRUE(run.WaitForSingleKeyMode(pty));
    ASSERT_EQ(kill(run.pid, c.signalNumber), 0);
    if (c.ignoredFromTheStart) {
        // Still waiting, still in single-key mode: one key ends it normally.
        ASSERT_EQ(write(pty.master, "q", 1), 1);
        ASSERT_TRUE(run.Finish()) << "the program did not end";
        ASSERT_TRUE(WIFEXITED(run.status)) << "status " << run.status;
        EXPECT_EQ(WEXITSTATUS(run.status), 0);
    } else {
        ASSERT_TRUE(run.Finish()) << "the signal did not end the program";
        ASSERT_TRUE(WIFSIGNALED(run.status)) << "status " << run.status;
        EXPECT_EQ(WTERMSIG(run.status), c.signalNumber);
    }
    EXPECT_EQ(run.errorText, "");
    EXPECT_EQ(Summary(pty.Settings()), Summary(before)) << "the terminal's settings changed";
}

INSTANTIATE_TEST_SUITE_P(Signals, BenchmarkTerminalSignal,
                         ::testing::Values(SignalCase{"Interrupt", SIGINT, false},
                                           SignalCase{"Terminate", SIGTERM, false},
                                           SignalCase{"HangUp", SIGHUP, false},
                                           SignalCase{"Quit", SIGQUIT, false},
                                           SignalCase{"HangUpIgnored", SIGHUP, true}),
                         [](const ::testing::TestParamInfo<SignalCase> &info) {
                             return std::string(info.param.name);
                         });
#endif

} // namespace
