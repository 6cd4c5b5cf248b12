// DictionaryCheck.h - the library's consistency check, shared by every header.
//
// DICTIONARY_CHECK(condition) is active in every build, Release included: unlike assert it ignores
// NDEBUG, and it leaves the includer's NDEBUG and assert exactly as they were. A failed check prints
// the standard assertion diagnostic ("file:line: function: Assertion `condition' failed.") and
// aborts. The checks guard the table's own invariants (counts walked against `_count`, links a
// removal relies on); they are never used for the caller's errors, which get exceptions.
//
// This header knows nothing of the containers that use it.
#pragma once

#include <cstdio>
#include <cstdlib>

namespace dictionary {

namespace detail {

/// Reports a failed consistency check of the library and aborts. The text has the shape of the
/// standard assertion diagnostic: "file:line: function: Assertion `condition' failed."
[[noreturn]] inline void CheckFailed(const char *condition, const char *file, unsigned line,
                                     const char *function) noexcept {
    std::fprintf(stderr, "%s:%u: %s: Assertion `%s' failed.\n", file, line, function, condition);
    std::fflush(stderr);
    std::abort();
}

} // namespace detail
} // namespace dictionary

#if defined(__GNUC__) || defined(__clang__)
#define DICTIONARY_FUNCTION_NAME_ __PRETTY_FUNCTION__
#else
#define DICTIONARY_FUNCTION_NAME_ __func__
#endif

/// The library's consistency check. Unlike assert it ignores NDEBUG: it is active in every build,
/// and it leaves the includer's NDEBUG and assert exactly as they were.
#define DICTIONARY_CHECK(condition) DICTIONARY_CHECK_IN(condition, DICTIONARY_FUNCTION_NAME_)

/// The same check on behalf of `function` (a public operation whose work a private helper does, so
/// that the diagnostic names the operation the caller called).
#define DICTIONARY_CHECK_IN(condition, function)                                                 \
    (static_cast<bool>(condition)                                                                \
         ? static_cast<void>(0)                                                                  \
         : ::dictionary::detail::CheckFailed(#condition, __FILE__,                             \
                                             static_cast<unsigned>(__LINE__), function))
