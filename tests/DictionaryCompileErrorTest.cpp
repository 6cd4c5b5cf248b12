// DictionaryCompileErrorTest.cpp - what a user sees when a type does not meet an operation's needs:
// one readable compile-time message naming what to provide, not errors from inside the header.
//
// Each case is a small translation unit compiled with the project's compiler (syntax check only);
// the test checks whether it compiles and, when it must not, that exactly one error is reported and
// that it carries the expected message. Every failing case has a compiling twin, so a case cannot
// pass merely because the snippet is broken.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#ifndef DICTIONARY_CXX_COMPILER
#error "DICTIONARY_CXX_COMPILER must name the compiler"
#endif
#ifndef DICTIONARY_INCLUDE_DIR
#error "DICTIONARY_INCLUDE_DIR must name the library's include directory"
#endif

namespace {

struct CompileCase {
    const char *name;
    const char *body;    // the code of main()'s translation unit after the includes
    const char *message; // nullptr: must compile
};

const CompileCase cases[] = {
    {"PairKeyWithoutHash",
     "int main() { Dictionary<std::pair<int, int>, int> d; d.Add({1, 2}, 3); "
     "return d.ContainsKey({1, 2}) ? 0 : 1; }",
     "this key type has no std::hash specialisation"},
    {"PairKeyWithComparer",
     "struct C { static size_t GetHashCode(const std::pair<int, int> &k) { return size_t(k.first); }"
     " static bool Equals(const std::pair<int, int> &a, const std::pair<int, int> &b) { return a == b; } };"
     "int main() { Dictionary<std::pair<int, int>, int, C> d; d.Add({1, 2}, 3);"
     " return d.ContainsKey({1, 2}) ? 0 : 1; }",
     nullptr},
    {"StructKeyWithNothing",
     "struct S { int a; }; int main() { Dictionary<S, int> d; d.Add(S{1}, 2); return 0; }",
     "this key type has no std::hash specialisation"},
    {"StructKeyWithHashButNoEquality",
     "struct S { int a; }; template <> struct std::hash<S> { size_t operator()(const S &s) const "
     "{ return size_t(s.a); } }; int main() { Dictionary<S, int> d; d.Add(S{1}, 2); return 0; }",
     "this key type has no operator=="},
    {"StructKeyWithHashAndEquality",
     "struct S { int a; bool operator==(const S &o) const { return a == o.a; } };"
     "template <> struct std::hash<S> { size_t operator()(const S &s) const { return size_t(s.a); } };"
     "int main() { Dictionary<S, int> d; d.Add(S{1}, 2); return 0; }",
     nullptr},
    // A move-only value: everything that does not copy compiles; the rest says what it needs.
    {"MoveOnlyValueWithoutCopies",
     "int main() { Dictionary<int, std::unique_ptr<int>> d; d.Add(1, std::make_unique<int>(1));"
     " d.Set(1, std::make_unique<int>(2)); d.TryEmplace(2, new int(3)); d[3] = nullptr;"
     " d.InsertOrAssign(4, std::make_unique<int>(4));"
     " d.GetOrCreateValue(5, [](const int &k) { return std::make_unique<int>(k); });"
     " d.SetCapacity(100); d.Remove(1); return d.TryGetValue(2) != nullptr ? 0 : 1; }",
     nullptr},
    {"MoveOnlyValueGetValueOrDefault",
     "int main() { Dictionary<int, std::unique_ptr<int>> d; return d.GetValueOrDefault(1) ? 1 : 0; }",
     "GetValueOrDefault returns a copy of the value"},
    {"MoveOnlyValueAddedAsLvalue",
     "int main() { Dictionary<int, std::unique_ptr<int>> d; std::unique_ptr<int> p; d.Add(1, p);"
     " return 0; }",
     "must be passed as an rvalue"},
    {"MoveOnlyValueSetAsLvalue",
     "int main() { Dictionary<int, std::unique_ptr<int>> d; std::unique_ptr<int> p; d.Set(1, p);"
     " return 0; }",
     "Set assigns the value of a present key"},
    {"CopyOfMoveOnlyValues",
     "int main() { Dictionary<int, std::unique_ptr<int>> d; auto copy = d; return 0; }",
     "Copying a dictionary copies its keys and values"},
    {"SubscriptWithoutDefaultConstructor",
     "struct V { explicit V(int) {} }; int main() { Dictionary<int, V> d; d[1]; return 0; }",
     "operator[] adds a value-initialised TValue"},
};

std::string ReadFile(const std::string &path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

size_t CountOccurrences(const std::string &text, const std::string &what) {
    size_t count = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++count;
    }
    return count;
}

class CompileErrors : public ::testing::TestWithParam<CompileCase> {};

TEST_P(CompileErrors, CompilesOrGivesOneReadableMessage) {
    const CompileCase &c = GetParam();
    const std::string base = ::testing::TempDir() + "DictionaryCompileErrorTest_" + c.name;
    const std::string source = base + ".cpp";
    const std::string output = base + ".txt";
    {
        std::ofstream out(source);
        out << "#include <Dictionary.h>\n#include <functional>\n#include <memory>\n#include <utility>\n"
            << c.body << '\n';
    }
    // Every part of the command is fixed at build time or made here; nothing comes from outside.
    const std::string command = std::string("'") + DICTIONARY_CXX_COMPILER +
                                "' -std=c++17 -fsyntax-only -I'" + DICTIONARY_INCLUDE_DIR + "' '" +
                                source + "' > '" + output + "' 2>&1";
    const int status = std::system(command.c_str());
    const std::string diagnostics = ReadFile(output);
    std::remove(source.c_str());
    std::remove(output.c_str());
    if (c.message == nullptr) {
        EXPECT_EQ(status, 0) << diagnostics;
        return;
    }
    ASSERT_NE(status, 0) << "compiled, but must not";
    EXPECT_NE(diagnostics.find(c.message), std::string::npos) << diagnostics;
    EXPECT_EQ(CountOccurrences(diagnostics, "error:"), 1u) << diagnostics;
}

INSTANTIATE_TEST_SUITE_P(Dictionary, CompileErrors, ::testing::ValuesIn(cases),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
