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
    // emplace direct-initialises the key: only conversions the key type itself accepts.
    {"EmplaceIntegerKeyFromAPointer",
     "int main() { Dictionary<long, int> d; d.emplace(\"abc\", 1); return 0; }",
     "emplace builds the key from its first argument"},
    {"EmplaceEnumClassKeyFromAnInt",
     "enum class Color { red }; int main() { Dictionary<Color, int> d; d.emplace(7, 1); return 0; }",
     "emplace builds the key from its first argument"},
    {"EmplaceMutablePointerKeyFromAConstOne",
     "int main() { Dictionary<char *, int> d; const char *text = \"abc\"; d.emplace(text, 1);"
     " return 0; }",
     "emplace builds the key from its first argument"},
    {"EmplaceWithConvertibleKeys",
     "enum class Color { red }; int main() { Dictionary<long, int> d; d.emplace(7, 1);"
     " Dictionary<Color, int> c; c.emplace(Color::red, 1); Dictionary<std::string, int> s;"
     " s.emplace(\"abc\", 1); return d.size() + c.size() + s.size() == 3 ? 0 : 1; }",
     nullptr},
    // Copy-initialisation from {} picks the default constructor, which is not explicit.
    {"DefaultConstructionFromEmptyBraces",
     "using D = Dictionary<int, int>; struct Holder { D d; int x; };"
     " D Make() { return {}; } size_t Count(const D &d = {}) { return d.GetCount(); }"
     " int main() { D d = {}; Holder h{{}, 1}; return int(d.GetCount() + Make().GetCount() +"
     " Count() + h.d.GetCount()); }",
     nullptr},
    // What the relocation of pairs needs: both nothrow-movable or both copyable.
    {"NonMovableValue",
     "#include <atomic>\nint main() { Dictionary<int, std::atomic<int>> d; d.TryEmplace(1, 2);"
     " return 0; }",
     "Dictionary relocates its pairs"},
    {"MoveOnlyValueWhoseMoveMayThrow",
     "struct V { V() = default; V(V &&) noexcept(false) {} V(const V &) = delete; };"
     " int main() { Dictionary<int, V> d; d.TryEmplace(1); return 0; }",
     "Dictionary relocates its pairs"},
    {"MoveOnlyValueWithATrivialMove",
     "struct Handle { int fd; explicit Handle(int f) : fd(f) {} Handle(Handle &&) = default;"
     " Handle &operator=(Handle &&) = default; Handle(const Handle &) = delete; };"
     " int main() { Dictionary<int, Handle> d; for (int i = 0; i < 100; ++i) d.Add(i, Handle(i));"
     " d.Remove(3); d.SetCapacity(500); d.TrimExcess(); Dictionary<int, Handle> e(std::move(d));"
     " e.Clear(); return 0; }",
     nullptr},
    // Moving a pair out copies its key, which a move-only key cannot give.
    {"MovingAPairOutWithAMoveOnlyKey",
     "int main() { Dictionary<std::unique_ptr<int>, int, PointeeComparer> d;"
     " d.Add(std::make_unique<int>(1), 1); auto taken = std::move(*d.begin()); return 0; }",
     "Moving a Pair out of a dictionary copies its key"},
    {"MoveOnlyKeyStaysInItsDictionary",
     "int main() { Dictionary<std::unique_ptr<int>, int, PointeeComparer> d;"
     " d.Add(std::make_unique<int>(1), 1); for (int i = 0; i < 100; ++i)"
     " d.Add(std::make_unique<int>(i + 2), i); return d.begin()->GetValue() >= 0 ? 0 : 1; }",
     nullptr},
};

// A comparer for the move-only key cases: hashes and compares the pointee.
const char *const prelude =
    "struct PointeeComparer { static size_t GetHashCode(const std::unique_ptr<int> &p) {"
    " return size_t(*p); } static bool Equals(const std::unique_ptr<int> &a,"
    " const std::unique_ptr<int> &b) { return *a == *b; } };\n";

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

/// Compiles the case with `compiler` and checks the outcome.
void CheckCase(const std::string &compiler, const CompileCase &c) {
    const std::string base = ::testing::TempDir() + "DictionaryCompileErrorTest_" +
                             std::to_string(std::hash<std::string>{}(compiler)) + "_" + c.name;
    const std::string source = base + ".cpp";
    const std::string output = base + ".txt";
    {
        std::ofstream out(source);
        out << "#include <Dictionary.h>\n#include <functional>\n#include <memory>\n#include <string>\n"
               "#include <utility>\n"
            << prelude << c.body << '\n';
    }
    // Every part of the command is fixed at build time or made here; nothing comes from outside.
    const std::string command = std::string("'") + compiler +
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

class CompileErrors : public ::testing::TestWithParam<CompileCase> {};

TEST_P(CompileErrors, CompilesOrGivesOneReadableMessage) {
    CheckCase(DICTIONARY_CXX_COMPILER, GetParam());
}

INSTANTIATE_TEST_SUITE_P(Dictionary, CompileErrors, ::testing::ValuesIn(cases),
                         [](const auto &info) { return std::string(info.param.name); });

// The same cases with the other compiler the project supports, when the build found it: the two
// disagree on some of them (copy-initialisation through an explicit constructor, for one).
#ifdef DICTIONARY_OTHER_CXX_COMPILER
class CompileErrorsOtherCompiler : public ::testing::TestWithParam<CompileCase> {};

TEST_P(CompileErrorsOtherCompiler, CompilesOrGivesOneReadableMessage) {
    CheckCase(DICTIONARY_OTHER_CXX_COMPILER, GetParam());
}

INSTANTIATE_TEST_SUITE_P(Dictionary, CompileErrorsOtherCompiler, ::testing::ValuesIn(cases),
                         [](const auto &info) { return std::string(info.param.name); });
#endif

} // namespace
