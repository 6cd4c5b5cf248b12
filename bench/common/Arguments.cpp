// Arguments.cpp - the shared command-line conventions (see Arguments.h).

#include "common/Arguments.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <climits>
#include <iostream>
#include <sstream>

namespace bench {

std::string ExitStatusHelp() {
    return "Exit status: 0 when every check passed and every requested file was written; 1 when a\n"
           "container failed a check or its child failed, or a result or chart could not be written\n"
           "(the output directory is checked before the race starts); 2 for a bad command line,\n"
           "refused before any work. SIGINT or SIGTERM stops the race: the running child is killed,\n"
           "no partial result file is left, and the program ends by that signal.\n";
}

std::vector<std::string> SplitList(const std::string &text, char separator) {
    std::vector<std::string> parts;
    std::string part;
    std::istringstream stream(text);
    while (std::getline(stream, part, separator))
        parts.push_back(part);
    // std::getline yields nothing for an empty text and nothing after a final separator. Without
    // this step "" would give no element and "1,2," only two; with it they give one and three, and
    // CheckNumber then refuses the empty one.
    if (text.empty() || text.back() == separator)
        parts.emplace_back(); // a trailing separator leaves an empty element
    return parts;
}

std::string CheckNumber(const std::string &text, unsigned long long low, unsigned long long high) {
    const std::string range = "a whole number between " + std::to_string(low) + " and " + std::to_string(high);
    // Testing the range '0' to '9' refuses signs, spaces and prefixes such as 0x, and lets the
    // loop below subtract '0' without another check.
    if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return "needs " + range + ", not '" + text + "'";
    unsigned long long value = 0;
    for (char c : text) {
        const unsigned digit = static_cast<unsigned>(c - '0');
        // The test comes before the multiplication, because unsigned arithmetic would wrap
        // silently. With a 64-bit type, 1844674407370955161 may still take the digit 5, which
        // gives ULLONG_MAX, but a 6 lowers the limit to 1844674407370955160 and is refused.
        if (value > (ULLONG_MAX - digit) / 10)
            return "value '" + text + "' is too large (at most " + std::to_string(high) + ")";
        value = value * 10 + digit;
    }
    if (value < low || value > high)
        return "needs " + range + ", not '" + text + "'";
    return "";
}

CLI::Validator Number(unsigned long long low, unsigned long long high) {
    // CLI11 takes an empty string as success and anything else as the error, which is what
    // CheckNumber returns. The bounds are captured by copy because the validator outlives this
    // call.
    return CLI::Validator([=](std::string &text) { return CheckNumber(text, low, high); }, "");
}

CLI::Validator NumberList(unsigned long long low, unsigned long long high) {
    return CLI::Validator(
        [=](std::string &text) {
            const std::vector<std::string> items = SplitList(text, ',');
            for (const std::string &item : items) {
                const std::string error = CheckNumber(item, low, high);
                if (!error.empty())
                    return error + " in '" + text + "'";
                // The count runs over the whole list, so a repeat is found at its first
                // occurrence: "4,8,4" is refused while looking at the first 4.
                if (std::count(items.begin(), items.end(), item) > 1)
                    return "lists " + item + " twice in '" + text + "'";
            }
            return std::string();
        },
        "");
}

// std::stoull throws on text without digits and on overflow; a text that passed CheckNumber has
// neither.
unsigned long long ToNumber(const std::string &text) { return std::stoull(text); }

void ConfigureApp(CLI::App &app) {
    app.set_help_flag(); // --help is answered before parsing, with the program's own text
    // CLI11 copies these defaults into an option when it is added, so this must run before the
    // caller adds its options.
    app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
}

void Parse(CLI::App &app, const std::vector<std::string> &args) {
    std::vector<std::string> reversed(args.rbegin(), args.rend()); // CLI11 takes them last first
    try {
        app.parse(reversed);
    } catch (const CLI::ParseError &error) {
        // Only the message is kept, so callers need to handle UsageError alone and not CLI11's
        // types.
        throw UsageError(error.what());
    }
}

bool WantsHelp(const std::vector<std::string> &args) {
    return std::any_of(args.begin(), args.end(), [](const std::string &arg) { return arg == "--help" || arg == "-h"; });
}

int ReportUsageError(const char *program, const std::string &message) {
    std::cerr << program << ": " << message << "\nTry '" << program << " --help'.\n";
    return kExitUsage;
}

} // namespace bench
