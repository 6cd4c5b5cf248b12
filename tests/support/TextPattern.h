// TextPattern.h - matching program output against a pattern in which '#' stands for a number.
#pragma once

#include <cctype>
#include <string>
#include <vector>

/// Whether `text` matches `pattern` as a whole. Every '#' in the pattern stands for a run of one or
/// more decimal digits (taken greedily); every other character stands for itself. On a match,
/// `numbers` receives the value of each run in order (optional).
inline bool MatchText(const std::string &text, const std::string &pattern,
                      std::vector<long long> *numbers = nullptr) {
    std::vector<long long> found;
    size_t t = 0;
    for (const char p : pattern) {
        if (p != '#') {
            if (t >= text.size() || text[t] != p) {
                return false;
            }
            t++;
            continue;
        }
        const size_t first = t;
        long long value = 0;
        while (t < text.size() && std::isdigit(static_cast<unsigned char>(text[t])) &&
               t - first < 18) {
            value = value * 10 + (text[t] - '0');
            t++;
        }
        if (t == first || (t < text.size() && std::isdigit(static_cast<unsigned char>(text[t])))) {
            return false; // no digits, or more than fit
        }
        found.push_back(value);
    }
    if (t != text.size()) {
        return false;
    }
    if (numbers != nullptr) {
        *numbers = found;
    }
    return true;
}
