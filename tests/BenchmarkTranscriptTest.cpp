// End-to-end test of the Benchmark program: runs the executable as a child process and checks its
// exit status, its standard error and every line of its transcript.
//
// The same source builds two test programs (see tests/CMakeLists.txt):
//   BENCHMARK_EXECUTABLE   path of the program under test, fixed at build time;
//   EXPECTED_ITEM_COUNT    the item count that program was built with;
//   TRANSCRIPT_SINGLE_RUN  run the program once only (for the full-size program, which takes
//   minutes).
// The program is started with posix_spawn and a fixed argument vector; nothing goes through a
// shell.

#include "TextPattern.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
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

enum class StandardInput { AtEndOfFile, Closed };

struct ProcessResult {
    int status = -1;
    std::string output;
    std::string errors;
};

// Runs `path` with `arguments`, standard input at end of file (/dev/null) or closed, and collects
// standard output and standard error through two pipes until both are closed.
ProcessResult RunProgram(const char *path, const std::vector<std::string> &arguments,
                         StandardInput input) {
    ProcessResult result;
    int outPipe[2];
    int errPipe[2];
    if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe2: " << std::strerror(errno);
        return result;
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (input == StandardInput::AtEndOfFile) {
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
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
    if (spawnError != 0) {
        ADD_FAILURE() << "posix_spawn " << path << ": " << std::strerror(spawnError);
        close(outPipe[0]);
        close(errPipe[0]);
        return result;
    }

    pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
    std::string *sinks[2] = {&result.output, &result.errors};
    int open = 2;
    while (open > 0) {
        if (poll(fds, 2, -1) < 0) {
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

class BenchmarkTranscript : public ::testing::TestWithParam<RunCase> {};

TEST_P(BenchmarkTranscript, CompleteRunMatchesLineByLine) {
    const RunCase &run = GetParam();
    const ProcessResult result = RunProgram(BENCHMARK_EXECUTABLE, run.arguments, run.input);

    ASSERT_TRUE(WIFEXITED(result.status)) << "status " << result.status << "\n" << result.output;
    EXPECT_EQ(WEXITSTATUS(result.status), 0);
    EXPECT_EQ(result.errors, "");

    ASSERT_FALSE(result.output.empty());
    EXPECT_EQ(result.output.back(), '\n') << "the last line is not ended";
    std::vector<std::string> lines;
    std::istringstream stream(result.output);
    for (std::string line; std::getline(stream, line);) {
        lines.push_back(line);
    }
    const std::vector<std::string> expected = ExpectedLines(EXPECTED_ITEM_COUNT);
    ASSERT_EQ(lines.size(), expected.size()) << result.output;

    std::vector<std::vector<long long>> numbers(lines.size());
    bool allMatch = true;
    for (size_t k = 0; k < lines.size(); k++) {
        const bool match = MatchText(lines[k], expected[k], &numbers[k]);
        EXPECT_TRUE(match) << "line " << k + 1 << ": \"" << lines[k] << "\"";
        allMatch = allMatch && match;
    }
    ASSERT_TRUE(allMatch) << result.output;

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

const std::vector<RunCase> runCases = {
    {"InputAtEndOfFile", {}, StandardInput::AtEndOfFile},
#ifndef TRANSCRIPT_SINGLE_RUN // the long run is made once only
    {"InputClosedWithArguments", {"--help", "-n", "5", "unused argument"}, StandardInput::Closed},
#endif
};

INSTANTIATE_TEST_SUITE_P(Runs, BenchmarkTranscript, ::testing::ValuesIn(runCases),
                         [](const ::testing::TestParamInfo<RunCase> &info) {
                             return std::string(info.param.name);
                         });

} // namespace
