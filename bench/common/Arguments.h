// Arguments.h - the command-line conventions both race programs share (Arguments.cpp).
//
// Both parse with CLI11 and answer --help with a text of their own (defaults, units, exit
// statuses). Numbers are plain decimal digits within a range (no sign, space, base prefix or
// overflow); lists are comma-separated, with no empty element. Every refusal is a UsageError,
// which each program's main prints with a hint at --help and turns into exit status 2, before it
// creates a file or starts a child. The exit statuses themselves are named here.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

namespace CLI {
class App;
class Validator;
} // namespace CLI

namespace bench {

/// The exit statuses of both race programs.
enum ExitStatus : int {
    kExitOk = 0,      // every requested result and chart written, every check passed
    kExitFailed = 1,  // a check failed, a child failed, or a result or chart was not written
    kExitUsage = 2,   // a bad command line, refused before any work
};

/// The lines of --help that say what the exit statuses mean.
std::string ExitStatusHelp();

struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

/// `text` split at `separator`; a trailing separator leaves an empty last element.
std::vector<std::string> SplitList(const std::string &text, char separator);

/// Empty when `text` is a decimal number in [low, high], else what is wrong with it (CLI11 puts
/// the option's name in front).
std::string CheckNumber(const std::string &text, unsigned long long low, unsigned long long high);

/// A CLI11 validator for CheckNumber.
CLI::Validator Number(unsigned long long low, unsigned long long high);

/// A CLI11 validator for a list of numbers in [low, high], each at most once.
CLI::Validator NumberList(unsigned long long low, unsigned long long high);

/// `text` (already checked) as a number.
unsigned long long ToNumber(const std::string &text);

/// Configures `app` the shared way: no CLI11 help flag (the caller answers --help), a repeated
/// option takes its last value.
void ConfigureApp(CLI::App &app);

/// Runs CLI11 over `args` (without the program name); its errors become UsageError.
void Parse(CLI::App &app, const std::vector<std::string> &args);

/// True when `args` asks for --help (or -h) anywhere.
bool WantsHelp(const std::vector<std::string> &args);

/// Prints "PROGRAM: MESSAGE" and the hint at --help to stderr; returns kExitUsage.
int ReportUsageError(const char *program, const std::string &message);

} // namespace bench
