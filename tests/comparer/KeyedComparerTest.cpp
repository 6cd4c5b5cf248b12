// KeyedComparerTest.cpp - the keyed comparer of KeyedComparer.h: SipHash-2-4 against the published
// test vectors, the one-word path for integer keys against the byte path, the text forms that a
// heterogeneous lookup passes (std::string, std::string_view, C strings), and the draw of the
// secret when the operating system's generator fails (in a child process whose system calls are
// filtered, so the failures are the kernel's own answers).
#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>

#include "Dictionary.h"
#include "Inspector.h"
#include "KeyedComparer.h"

#if defined(__linux__) && defined(__x86_64__)
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

// The child's filter program below compares x86-64 system-call numbers, so the failure test is
// compiled only for 64-bit x86 Linux. The other tests do not depend on this macro.
#define KEYED_TEST_CAN_FILTER_SYSCALLS 1
#endif

namespace {

// ---------------------------------------------------------------------------------------------
// SipHash-2-4
// ---------------------------------------------------------------------------------------------

TEST(KeyedComparerSipHash, MatchesThe64PublishedVectors) {
    // SipHash-2-4 with 64-bit output, key 00 01 .. 0f, message 00 01 .. (n - 1) for n = 0 .. 63:
    // the test-vector table published with the algorithm (entry 15 is the worked example of the
    // paper's appendix), each 8-byte result read as a little-endian word.
    static const std::uint64_t vectors[64] = {
        0x726fdb47dd0e0e31ULL, 0x74f839c593dc67fdULL, 0x0d6c8009d9a94f5aULL, 0x85676696d7fb7e2dULL,
        0xcf2794e0277187b7ULL, 0x18765564cd99a68dULL, 0xcbc9466e58fee3ceULL, 0xab0200f58b01d137ULL,
        0x93f5f5799a932462ULL, 0x9e0082df0ba9e4b0ULL, 0x7a5dbbc594ddb9f3ULL, 0xf4b32f46226bada7ULL,
        0x751e8fbc860ee5fbULL, 0x14ea5627c0843d90ULL, 0xf723ca908e7af2eeULL, 0xa129ca6149be45e5ULL,
        0x3f2acc7f57c29bdbULL, 0x699ae9f52cbe4794ULL, 0x4bc1b3f0968dd39cULL, 0xbb6dc91da77961bdULL,
        0xbed65cf21aa2ee98ULL, 0xd0f2cbb02e3b67c7ULL, 0x93536795e3a33e88ULL, 0xa80c038ccd5ccec8ULL,
        0xb8ad50c6f649af94ULL, 0xbce192de8a85b8eaULL, 0x17d835b85bbb15f3ULL, 0x2f2e6163076bcfadULL,
        0xde4daaaca71dc9a5ULL, 0xa6a2506687956571ULL, 0xad87a3535c49ef28ULL, 0x32d892fad841c342ULL,
        0x7127512f72f27cceULL, 0xa7f32346f95978e3ULL, 0x12e0b01abb051238ULL, 0x15e034d40fa197aeULL,
        0x314dffbe0815a3b4ULL, 0x027990f029623981ULL, 0xcadcd4e59ef40c4dULL, 0x9abfd8766a33735cULL,
        0x0e3ea96b5304a7d0ULL, 0xad0c42d6fc585992ULL, 0x187306c89bc215a9ULL, 0xd4a60abcf3792b95ULL,
        0xf935451de4f21df2ULL, 0xa9538f0419755787ULL, 0xdb9acddff56ca510ULL, 0xd06c98cd5c0975ebULL,
        0xe612a3cb9ecba951ULL, 0xc766e62cfcadaf96ULL, 0xee64435a9752fe72ULL, 0xa192d576b245165aULL,
        0x0a8787bf8ecb74b2ULL, 0x81b3e73d20b49b6fULL, 0x7fa8220ba3b2eceaULL, 0x245731c13ca42499ULL,
        0xb78dbfaf3a8d83bdULL, 0xea1ad565322a1a0bULL, 0x60e61c23a3795013ULL, 0x6606d7e446282b93ULL,
        0x6ca4ecb15c5f91e1ULL, 0x9f626da15c9625f3ULL, 0xe51b38608ef25f57ULL, 0x958a324ceb064572ULL,
    };
    // The key bytes 00 to 07 and 08 to 0f read as little-endian words: byte 07 becomes the top
    // byte of the first word, hence 0x0706050403020100. Swapping the words or their bytes would no
    // longer match the table.
    const SipHashKey key{0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL};
    unsigned char message[64];
    for (int i = 0; i < 64; ++i) {
        message[i] = static_cast<unsigned char>(i);
    }
    // Lengths 0 to 63 pair each count of whole 8-byte words (0 to 7) with each tail of 0 to 7
    // bytes. Length 15, for example, is one whole word and a tail of 7.
    for (size_t length = 0; length < 64; ++length) {
        EXPECT_EQ(SipHash24(key, message, length), vectors[length]) << "message of " << length
                                                                    << " bytes";
    }
}

TEST(KeyedComparerSipHash, LengthAbove255BytesAndTheKeyWordsMatter) {
    // Only the length's low byte enters the last word: 256 zero bytes and 0 bytes differ anyway,
    // through the 32 absorbed words.
    const SipHashKey key{1, 2};
    const std::string zeros(256, '\0');
    EXPECT_NE(SipHash24(key, zeros.data(), 256), SipHash24(key, zeros.data(), 0));
    // 255 zero bytes are 31 whole words and a tail of 7, with 0xff as the length's low byte; 256
    // are 32 whole words, no tail and a low byte of 0. The content is zero throughout, so only the
    // length can tell the two apart.
    EXPECT_NE(SipHash24(key, zeros.data(), 256), SipHash24(key, zeros.data(), 255));
    // Each key word changes the result.
    EXPECT_NE(SipHash24(SipHashKey{1, 2}, "x", 1), SipHash24(SipHashKey{1, 3}, "x", 1));
    // The line above varies the second key word (2 to 3); this one varies the first (1 to 0), so a
    // hash that ignored either word would fail one of them.
    EXPECT_NE(SipHash24(SipHashKey{1, 2}, "x", 1), SipHash24(SipHashKey{0, 2}, "x", 1));
}

// ---------------------------------------------------------------------------------------------
// Integer, enum and pointer keys
// ---------------------------------------------------------------------------------------------

enum class Small : std::int8_t { negative = -3, positive = 3 };
// The value lies above INT_MAX, so it shows whether widening follows the unsigned underlying type.
// Zero-extended it stays 0xee6b2800; read as a signed 32-bit number it would become
// 0xffffffffee6b2800 and hash differently.
enum Plain : unsigned { plainBig = 4000000000u };

/// SipHash-2-4, under the process's secret, of the 8 little-endian bytes of `word`.
size_t BytesHash(std::uint64_t word) {
    unsigned char bytes[8];
    for (int i = 0; i < 8; ++i) {
        // Shifting takes the lowest byte first whatever the machine's own byte order, which
        // copying the word's memory would not. The word 97 gives 61 followed by seven zero bytes.
        bytes[i] = static_cast<unsigned char>(word >> (8 * i));
    }
    return static_cast<size_t>(SipHash24(KeyedComparerSecret(), bytes, sizeof bytes));
}

// Each hash is compared with BytesHash of a 64-bit word written out by hand, so the expected side
// never uses the comparer's own widening. Signed values are sign-extended, unsigned ones, bool and
// 'a' are zero-extended, and a pointer counts as its address.
TEST(KeyedComparerScalars, HashIsTheSipHashOfTheWidenedValuesBytes) {
    int object = 0;
    struct Case {
        const char *what;
        size_t hash;
        std::uint64_t widened;
    };
    // The int8_t minimum -128 widens to 0xffffffffffffff80, which is ~127. int -1 and the uint32_t
    // maximum share their low 32 bits but widen to different words, 2^64 - 1 and 0xffffffff, so
    // each needs its own row.
    const Case cases[] = {
        {"int 0", KeyedComparer<int>::GetHashCode(0), 0},
        {"int -1", KeyedComparer<int>::GetHashCode(-1), UINT64_MAX},
        {"int8_t min", KeyedComparer<std::int8_t>::GetHashCode(INT8_MIN), ~std::uint64_t{127}},
        {"uint8_t 255", KeyedComparer<std::uint8_t>::GetHashCode(255), 255},
        {"int64_t min", KeyedComparer<std::int64_t>::GetHashCode(INT64_MIN), std::uint64_t{1} << 63},
        {"uint64_t max", KeyedComparer<std::uint64_t>::GetHashCode(UINT64_MAX), UINT64_MAX},
        {"uint32_t max", KeyedComparer<std::uint32_t>::GetHashCode(UINT32_MAX), 0xffffffffULL},
        {"bool true", KeyedComparer<bool>::GetHashCode(true), 1},
        {"char 'a'", KeyedComparer<char>::GetHashCode('a'), 97},
        {"scoped enum -3", KeyedComparer<Small>::GetHashCode(Small::negative),
         static_cast<std::uint64_t>(-3)},
        {"plain enum", KeyedComparer<Plain>::GetHashCode(plainBig), 4000000000u},
        {"pointer", KeyedComparer<int *>::GetHashCode(&object),
         reinterpret_cast<std::uintptr_t>(&object)},
        {"null pointer", KeyedComparer<const char *>::GetHashCode(nullptr), 0},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(c.hash, BytesHash(c.widened)) << c.what;
    }
    // Both forms of -2 widen to 0xfffffffffffffffe before hashing. Hashing only the key's own
    // bytes, 2 for short and 8 for long long, would break this.
    EXPECT_EQ(KeyedComparer<short>::GetHashCode(-2), KeyedComparer<long long>::GetHashCode(-2))
        << "equal values, equal hashes, whatever the width";
    EXPECT_TRUE(KeyedComparer<Small>::Equals(Small::positive, Small::positive));
    EXPECT_FALSE(KeyedComparer<int>::Equals(1, -1));
}

// ---------------------------------------------------------------------------------------------
// Text keys in every form
// ---------------------------------------------------------------------------------------------

static_assert(std::is_void_v<KeyedComparer<std::string>::is_transparent>,
              "std::string keys may be looked up by other text types");
// The expression names the member type is_transparent, so a comparer that lacks it stops
// compilation here even before the assertion is evaluated.
static_assert(std::is_void_v<KeyedComparer<std::string_view>::is_transparent>,
              "std::string_view keys may be looked up by other text types");

/// Hashes of one text through every argument form of comparer TComparer.
template <typename TComparer>
void ExpectEveryFormHashesAlike(const std::string &text) {
    // The expected hash covers data() up to size(), so a NUL inside the text counts like any other
    // byte. It uses the same process-wide secret as the comparer; a fixed expected number could
    // not work because the secret is drawn at run time.
    const size_t expected = static_cast<size_t>(
        SipHash24(KeyedComparerSecret(), text.data(), text.size()));
    const std::string_view view(text);
    EXPECT_EQ(TComparer::GetHashCode(text), expected) << '"' << text << "\" as std::string";
    EXPECT_EQ(TComparer::GetHashCode(view), expected) << '"' << text << "\" as std::string_view";
    // A C string ends at its first NUL: "a\0b" passed through c_str() would be read as "a" and
    // rightly hash differently. That form is therefore tried only for texts without a NUL, the
    // empty text included.
    if (text.find('\0') == std::string::npos) {
        EXPECT_EQ(TComparer::GetHashCode(text.c_str()), expected) << '"' << text << "\" as char *";
    }
}

TEST(KeyedComparerText, EqualTextHashesAlikeInEveryForm) {
    // The sizes fall around the 8-byte word: 0, 1 and 3 bytes are a tail only, 8 is exactly one
    // word, 10 is one word and 2 bytes, 100 is twelve words and 4 bytes. The explicit length 3
    // keeps the bytes from the NUL onwards.
    const std::string texts[] = {"", "a", "user input", std::string(8, 'x'), std::string(100, 'y'),
                                 std::string("a\0b", 3)};
    for (const std::string &text : texts) {
        ExpectEveryFormHashesAlike<KeyedComparer<std::string>>(text);
        ExpectEveryFormHashesAlike<KeyedComparer<std::string_view>>(text);
    }
    EXPECT_EQ(KeyedComparer<std::string>::GetHashCode("literal"),
              KeyedComparer<std::string>::GetHashCode(std::string("literal")))
        << "a string literal hashes as its text, not as an address";
    EXPECT_NE(KeyedComparer<std::string>::GetHashCode(std::string("a\0b", 3)),
              KeyedComparer<std::string>::GetHashCode(std::string("a\0c", 3)))
        << "bytes after a NUL count";
}

TEST(KeyedComparerText, EqualsComparesTheTextOfAnyTwoForms) {
    const std::string apple = "apple";
    const std::string_view appleView = apple;
    const std::string pear = "pear";
    using Comparer = KeyedComparer<std::string>;
    using ViewComparer = KeyedComparer<std::string_view>;
    struct Case {
        const char *what;
        bool result;
        bool expected;
    };
    // Each call runs while the table is built and only its bool is kept, so the temporary strings
    // need not outlive their row. The rows put the forms on either side, and the prefix and longer
    // rows show that the lengths must match as well as the shared characters.
    const Case cases[] = {
        {"string, string", Comparer::Equals(apple, std::string("apple")), true},
        {"string, view", Comparer::Equals(apple, appleView), true},
        {"view, string", Comparer::Equals(appleView, apple), true},
        {"string, C string", Comparer::Equals(apple, "apple"), true},
        {"C string, view", Comparer::Equals("apple", appleView), true},
        {"string, other string", Comparer::Equals(apple, pear), false},
        {"string, prefix", Comparer::Equals(apple, "app"), false},
        {"string, longer", Comparer::Equals(apple, "apples"), false},
        {"view comparer: view, C string", ViewComparer::Equals(appleView, "apple"), true},
        {"view comparer: view, other", ViewComparer::Equals(appleView, std::string_view("pear")),
         false},
        {"embedded NUL", Comparer::Equals(std::string("a\0b", 3), std::string_view("a\0b", 3)), true},
        {"embedded NUL against its prefix as a C string", Comparer::Equals(std::string("a\0b", 3), "a"),
         false},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(c.result, c.expected) << c.what;
    }
}

TEST(KeyedComparerText, NullCStringIsRefused) {
    // A variable of type const char * makes the calls below take the C-string form. Building a
    // std::string_view from such a null pointer would be undefined behaviour, so the comparer has
    // to test for it first.
    const char *null = nullptr;
    EXPECT_THROW(KeyedComparer<std::string>::GetHashCode(null), std::invalid_argument);
    EXPECT_THROW(KeyedComparer<std::string_view>::GetHashCode(null), std::invalid_argument);
    EXPECT_THROW(KeyedComparer<std::string>::Equals(std::string("a"), null), std::invalid_argument);
    // Null is the left operand here and the right one in the line above, so both positions are
    // covered.
    EXPECT_THROW(KeyedComparer<std::string_view>::Equals(null, std::string_view("a")),
                 std::invalid_argument);
}

TEST(KeyedComparerText, StringViewKeysWorkInADictionary) {
    // The views refer into `storage`, which outlives the dictionary.
    std::string storage[300];
    Dictionary<std::string_view, int, KeyedComparer<std::string_view>> d;
    for (int i = 0; i < 300; ++i) {
        // Each string gets its text before its view becomes a key and is not changed afterwards; a
        // later change would alter the key under its stored position. A growing vector would not
        // do in place of the array: moving a short string can move its characters and leave the
        // views dangling.
        storage[i] = "key number " + std::to_string(i);
        d.Add(storage[i], i);
    }
    for (int i = 0; i < 300; ++i) {
        const std::string probe = "key number " + std::to_string(i); // another copy of the text
        ASSERT_EQ(d.GetValue(probe), i);
    }
    EXPECT_FALSE(d.ContainsKey("key number 300"));
    EXPECT_EQ(DictionaryInspector<decltype(d)>::CheckInvariants(d), "");
}

// ---------------------------------------------------------------------------------------------
// The secret
// ---------------------------------------------------------------------------------------------

TEST(KeyedComparerSecret, TwoDrawsDifferAndTheProcessKeepsOne) {
    const SipHashKey first = dictionary::detail::DrawSecret();
    const SipHashKey second = dictionary::detail::DrawSecret();
    // Only a match of both words fails; one equal word is accepted. Two random 128-bit draws are
    // equal with probability 2^-128.
    EXPECT_FALSE(first.k0 == second.k0 && first.k1 == second.k1)
        << "two 128-bit draws from the operating system are equal";
    // Equal addresses show that one object is handed out on each call. The secret must stay put
    // while the process runs, since hashes made under another secret would no longer find the keys
    // already stored.
    EXPECT_EQ(&KeyedComparerSecret(), &KeyedComparerSecret());
    // This is a copy, not a reference, so the checks below compare with the value as it was and
    // not the object with itself.
    const SipHashKey kept = KeyedComparerSecret();
    EXPECT_EQ(KeyedComparerSecret().k0, kept.k0);
    EXPECT_EQ(KeyedComparerSecret().k1, kept.k1);
}

#if defined(KEYED_TEST_CAN_FILTER_SYSCALLS)

/// What the filtered kernel answers: a system call either runs, or fails at once with an errno, or
/// "succeeds" with 0 without doing anything.
struct Answer {
    // When true, the call goes to the kernel and the error below is ignored.
    bool run;
    int error; // with run false: 0 means a result of 0
};

/// In a child process: makes getrandom and openat answer as given (nothing else is touched), then
/// draws a secret. The child's exit status tells what happened: 0 a secret was drawn, 1 a
/// std::system_error with errno `expectedError`, 2 a std::system_error with another errno,
/// 3 another exception, 4 the filter could not be installed.
int DrawWithFilteredKernel(Answer getrandomAnswer, Answer openAnswer, int expectedError) {
    // A seccomp filter cannot be removed once installed, so it goes into a child, and the test
    // process keeps its normal system calls.
    const pid_t pid = fork();
    if (pid == 0) {
        // A filter's return value carries the action in its high bits and the errno in the low 16.
        // EPERM (1) gives 0x00050001; an errno of 0 makes the call return 0, which for getrandom
        // means no bytes delivered.
        auto action = [](Answer answer) {
            return answer.run ? SECCOMP_RET_ALLOW
                              : SECCOMP_RET_ERRNO | (static_cast<unsigned>(answer.error) &
                                                     SECCOMP_RET_DATA);
        };
        // The two numbers that end each BPF_JUMP are how many instructions to skip on a match and
        // on a mismatch, so adding or removing an instruction means recounting them. The
        // architecture is tested first because call numbers have meaning only within one. For
        // getrandom, the "0, 1" jump falls into its answer; any other number skips that and is
        // tested against openat, then allowed. openAnswer takes effect only for an open that
        // reaches the kernel as openat.
        sock_filter filter[] = {
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_getrandom, 0, 1),
            BPF_STMT(BPF_RET | BPF_K, action(getrandomAnswer)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_openat, 0, 1),
            BPF_STMT(BPF_RET | BPF_K, action(openAnswer)),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        };
        // The length counts instructions, not bytes: nine here.
        sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
        // The order matters: without no_new_privs, an unprivileged process is refused the filter.
        // The || also stops at the first failure.
        if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
            prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
            // _exit, here and below, ends the child without running exit handlers or flushing
            // output buffers copied from the parent, which would otherwise print twice.
            _exit(4);
        }
        try {
            // DrawSecret is called directly because the secret kept by KeyedComparerSecret may
            // already have been drawn in the parent and inherited through fork, in which case no
            // system call would be made.
            const SipHashKey secret = dictionary::detail::DrawSecret();
            static_cast<void>(secret);
            _exit(0);
        } catch (const std::system_error &error) {
            _exit(error.code().value() == expectedError ? 1 : 2);
        } catch (...) {
            _exit(3);
        }
    }
    int status = 0;
    // A failed fork skips the wait, and a child killed by a signal has no exit status. Both give
    // -1, which matches no expected status and so fails the case.
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) {
        return -1;
    }
    return WEXITSTATUS(status);
}

TEST(KeyedComparerSecret, OperatingSystemFailuresAreReportedNeverReplacedByAFixedKey) {
    struct Case {
        const char *what;
        Answer getrandomAnswer;
        Answer openAnswer;
        int expectedError;
        int expectedStatus;
    };
    // Only ENOSYS leads on to the file; EPERM must be reported even though openat would work. When
    // both ways fail, the error expected is the open's EACCES and not the earlier ENOSYS. A
    // getrandom result of 0 sets no errno, so EIO is expected. Rows that expect status 0 leave
    // expectedError unused.
    const Case cases[] = {
        {"getrandom works", {true, 0}, {false, EACCES}, 0, 0},
        {"no getrandom: /dev/urandom is read instead", {false, ENOSYS}, {true, 0}, 0, 0},
        {"no getrandom and /dev/urandom cannot be opened", {false, ENOSYS}, {false, EACCES},
         EACCES, 1},
        {"getrandom fails", {false, EPERM}, {true, 0}, EPERM, 1},
        {"getrandom delivers nothing", {false, 0}, {true, 0}, EIO, 1},
    };
    for (const Case &c : cases) {
        const int status =
            DrawWithFilteredKernel(c.getrandomAnswer, c.openAnswer, c.expectedError);
        // GTEST_SKIP returns from the test, so the remaining cases are not run either; a host that
        // refuses one filter is not counted as a failure.
        if (status == 4) {
            GTEST_SKIP() << "this kernel or sandbox refuses system-call filters";
        }
        EXPECT_EQ(status, c.expectedStatus) << c.what;
    }
}

#endif

} // namespace
