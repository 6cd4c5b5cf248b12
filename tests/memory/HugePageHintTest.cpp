// HugePageHintTest.cpp - DefaultMemoryAllocator's huge-page hint, as the kernel records it.
//
// On Linux the kernel marks a mapping advised with MADV_HUGEPAGE by the flag "hg" in the VmFlags line
// of /proc/self/smaps. The tests read those flags back for blocks around the size threshold: exactly
// the whole 2 MiB pages inside a large block are advised, nothing outside it and nothing of a small
// block. The advice must also die with the block: after Deallocate no advised range may remain where
// the block was (a heap range left advised would serve the next unrelated allocation there with huge
// pages). Built three times, each build's cases under a CTest prefix of its own:
//   HugePageHintAlwaysTest (hint-always.)  -DDICTIONARY_HUGE_PAGES_ALWAYS: the hint on every large
//                                          block;
//   HugePageHintOffTest (hint-off.)        -DDICTIONARY_NO_HUGE_PAGES: no block may be advised;
//   HugePageHintAutoTest (hint-auto.)      as users build it, where the hint depends on the machine:
//                                          the hint exactly where the policy says it uses huge pages.
// All three also check how the policy tells a machine that reports free pages to its host, on
// made-up device directories (a build without the hint looks nothing up and answers no).
//
// Nothing is skipped. A kernel without transparent huge pages records no advice, so there the cases
// expect none; the cases that read /proc/self/smaps exist on Linux only.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "ObjectPool.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace {

#ifdef __linux__
// The cases that read the kernel's record of the advice: Linux only, where the hint exists.

#ifdef DICTIONARY_NO_HUGE_PAGES
const bool kHintExpected = false;
#elif defined(DICTIONARY_HUGE_PAGES_ALWAYS)
const bool kHintExpected = true;
#else
const bool kHintExpected = DefaultMemoryAllocator::UsesHugePages();
#endif

struct Range {
    std::uintptr_t begin;
    std::uintptr_t end;
};

struct Mapping {
    Range range;
    bool advised; // VmFlags holds "hg"
};

/// Every mapping of this process, with whether it carries the huge-page advice.
std::vector<Mapping> Mappings() {
    std::vector<Mapping> mappings;
    std::ifstream smaps("/proc/self/smaps");
    std::string line;
    while (std::getline(smaps, line)) {
        std::uintptr_t begin = 0;
        std::uintptr_t end = 0;
        char dash = 0;
        std::istringstream header(line);
        if (header >> std::hex >> begin >> dash >> end && dash == '-' && line.find(':') > line.find(' ')) {
            mappings.push_back(Mapping{Range{begin, end}, false});
            continue;
        }
        if (line.rfind("VmFlags:", 0) == 0 && !mappings.empty()) {
            std::istringstream flags(line.substr(8));
            std::string flag;
            while (flags >> flag) {
                if (flag == "hg") {
                    mappings.back().advised = true;
                }
            }
        }
    }
    return mappings;
}

/// The mappings of this process that carry the huge-page advice.
std::vector<Range> AdvisedMappings() {
    std::vector<Range> advised;
    for (const Mapping &mapping : Mappings()) {
        if (mapping.advised) {
            advised.push_back(mapping.range);
        }
    }
    return advised;
}

/// The bytes of [begin, end) that advised mappings cover, as one range per overlapping mapping.
std::vector<Range> AdvisedPartOf(std::uintptr_t begin, std::uintptr_t end) {
    std::vector<Range> parts;
    for (const Range &mapping : AdvisedMappings()) {
        const std::uintptr_t from = mapping.begin > begin ? mapping.begin : begin;
        const std::uintptr_t to = mapping.end < end ? mapping.end : end;
        if (from < to) {
            parts.push_back(Range{from, to});
        }
    }
    return parts;
}

bool KernelHasHugePages() {
    std::ifstream enabled("/sys/kernel/mm/transparent_hugepage/enabled");
    return enabled.good();
}

/// Whether the advice of a large block shows in smaps: the policy gives it and the kernel has
/// transparent huge pages to record it.
bool AdviceShows() { return kHintExpected && KernelHasHugePages(); }

struct HintCase {
    const char *name;
    size_t size;
};

class HugePageHint : public ::testing::TestWithParam<HintCase> {};

TEST_P(HugePageHint, ExactlyTheWholeHugePagesInsideALargeBlockAreAdvised) {
    EXPECT_EQ(DefaultMemoryAllocator::GivesHugePageHint() && DefaultMemoryAllocator::UsesHugePages(),
              kHintExpected);
    const HintCase &c = GetParam();
    // Wherever the block starts (from the heap or from a mapping of the C library's), the advice
    // must cover the whole huge pages inside it and nothing else.
    void *block = DefaultMemoryAllocator::Allocate(c.size);
    ASSERT_NE(block, nullptr);
    const auto begin = reinterpret_cast<std::uintptr_t>(block);
    const std::uintptr_t end = begin + c.size;
    const std::uintptr_t page = DefaultMemoryAllocator::hugePageSize;
    const std::uintptr_t first = (begin + page - 1) / page * page;
    const std::uintptr_t last = end / page * page;

    const std::vector<Range> advised = AdvisedPartOf(begin, end);
    const bool large = c.size >= DefaultMemoryAllocator::hugePageThreshold;
    if (AdviceShows() && large && first < last) {
        ASSERT_EQ(advised.size(), 1u) << "one advised stretch";
        EXPECT_EQ(advised[0].begin, first) << "starts at the first whole huge page";
        EXPECT_EQ(advised[0].end, last) << "ends at the last whole huge page";
    } else {
        EXPECT_TRUE(advised.empty()) << "no advice for this block";
    }
    // The storage is the caller's, whole and writable, with or without the hint.
    std::memset(block, 0x5A, c.size);
    EXPECT_EQ(static_cast<unsigned char *>(block)[c.size - 1], 0x5A);
    DefaultMemoryAllocator::Deallocate(block, c.size);
}

INSTANTIATE_TEST_SUITE_P(
    DefaultMemoryAllocator, HugePageHint,
    ::testing::Values(HintCase{"SmallBlock", 4096},
                      HintCase{"JustBelowTheThreshold", (size_t{4} << 20) - 1},
                      HintCase{"AtTheThreshold", size_t{4} << 20},
                      HintCase{"OddSizeAboveIt", (size_t{9} << 20) + 12345},
                      HintCase{"PoolBlockOfAMillionNodes", size_t{24} * 1000000},
                      HintCase{"SixtyFourMiB", size_t{64} << 20}),
    [](const ::testing::TestParamInfo<HintCase> &info) { return std::string(info.param.name); });

// A block released must take its advice with it. glibc's malloc is set up first as a long-running
// program's heap ends up by itself: its mmap threshold raised (glibc raises it once a large block
// is freed) and freed space kept instead of given back, so that a block taken from the global heap
// lies in the heap's own pages, which stay mapped after the free and would stay advised. An
// allocator that replaces malloc (a sanitizer's, valgrind's) refuses mallopt; it keeps freed blocks
// mapped for a while of its own accord (a quarantine, a queue of freed blocks), so the check holds
// there as well.
class HugePageHintRelease : public ::testing::TestWithParam<HintCase> {
protected:
    static void SetUpTestSuite() {
#if defined(__GLIBC__)
        static_cast<void>(mallopt(M_MMAP_THRESHOLD, 32 << 20));
        static_cast<void>(mallopt(M_TRIM_THRESHOLD, 1 << 30));
#endif
    }
};

TEST_P(HugePageHintRelease, NoAdviceOutlivesTheBlock) {
    const HintCase &c = GetParam();
    errno = 1234;
    void *block = DefaultMemoryAllocator::Allocate(c.size);
    ASSERT_NE(block, nullptr);
    const auto begin = reinterpret_cast<std::uintptr_t>(block);
    const std::uintptr_t end = begin + c.size;
    std::memset(block, 0x5A, c.size);
    const bool large = c.size >= DefaultMemoryAllocator::hugePageThreshold;
    if (AdviceShows() && large) {
        ASSERT_FALSE(AdvisedPartOf(begin, end).empty()) << "the block was advised while it lived";
    }

    DefaultMemoryAllocator::Deallocate(block, c.size);
    EXPECT_EQ(errno, 1234) << "errno is left as it was";
    const std::vector<Range> advised = AdvisedPartOf(begin, end);
    EXPECT_TRUE(advised.empty()) << "an advised stretch of " << (advised.empty() ? 0 : advised[0].end - advised[0].begin)
                                 << " bytes survives the block";
}

INSTANTIATE_TEST_SUITE_P(
    DefaultMemoryAllocator, HugePageHintRelease,
    ::testing::Values(HintCase{"SmallBlock", 4096},
                      HintCase{"AtTheThreshold", size_t{4} << 20},
                      HintCase{"OddSizeAboveIt", (size_t{9} << 20) + 12345},
                      HintCase{"PoolBlockOfAMillionNodes", size_t{24} * 1000000}),
    [](const ::testing::TestParamInfo<HintCase> &info) { return std::string(info.param.name); });
#endif // __linux__

// Sizes that no system can serve are refused with null, as exhaustion is, and nothing is advised.
// AddressSanitizer's allocator aborts on such a request unless told to return null as the plain
// allocator does; this program tells it (its own default, which ASAN_OPTIONS can still override).
#if defined(__SANITIZE_ADDRESS__)
#define HUGE_PAGE_TEST_ASAN_ 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define HUGE_PAGE_TEST_ASAN_ 1
#endif
#endif
#ifdef HUGE_PAGE_TEST_ASAN_
extern "C" const char *__asan_default_options() { return "allocator_may_return_null=1"; }
#endif

struct RefusedCase {
    const char *name;
    size_t size;
};

class HugePageHintRefusal : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(HugePageHintRefusal, ImpossibleSizesGiveNull) {
    EXPECT_EQ(DefaultMemoryAllocator::Allocate(GetParam().size), nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    DefaultMemoryAllocator, HugePageHintRefusal,
    // Sizes below 2^63, which valgrind's allocator also takes as sizes (it reports larger ones as
    // negative arguments) and refuses with null.
    ::testing::Values(RefusedCase{"QuarterOfTheAddressSpace", size_t{1} << 62},
                      RefusedCase{"HalfTheAddressSpace", static_cast<size_t>(-1) / 2}),
    [](const ::testing::TestParamInfo<RefusedCase> &info) { return std::string(info.param.name); });

// How the policy tells a virtual machine that gives freed memory back to its host: a virtio device
// directory whose `device` is the balloon (0x0005) and whose `features` bit string has bit 5 set.
// Built from a made-up directory per case, so every answer is checked on any machine.
struct DeviceFiles {
    const char *name;
    const char *device;   // null: no such file
    const char *features; // null: no such file
};

struct ReportingCase {
    const char *name;
    std::vector<DeviceFiles> devices;
    bool reports;
};

class FreePageReporting : public ::testing::TestWithParam<ReportingCase> {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/dictionary-virtio-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root = pattern;
        for (const DeviceFiles &files : GetParam().devices) {
            const std::string directory = root + "/" + files.name;
            ASSERT_EQ(mkdir(directory.c_str(), 0700), 0);
            Write(directory + "/device", files.device);
            Write(directory + "/features", files.features);
        }
    }
    void TearDown() override {
        for (const DeviceFiles &files : GetParam().devices) {
            const std::string directory = root + "/" + files.name;
            std::remove((directory + "/device").c_str());
            std::remove((directory + "/features").c_str());
            rmdir(directory.c_str());
        }
        rmdir(root.c_str());
    }
    void Write(const std::string &path, const char *text) {
        if (text != nullptr) {
            std::ofstream(path) << text << "\n";
        }
    }
    std::string root;
};

// A build without the hint (DICTIONARY_NO_HUGE_PAGES, off Linux) looks nothing up and answers no.
TEST_P(FreePageReporting, OnlyABalloonWithTheReportingFeatureCounts) {
    errno = 4321;
    EXPECT_EQ(DefaultMemoryAllocator::ReportsFreePagesToHost(root.c_str()),
              DefaultMemoryAllocator::GivesHugePageHint() && GetParam().reports);
    EXPECT_EQ(errno, 4321) << "errno is left as it was";
}

// Bit strings as the kernel writes them, feature 0 first; bit 5 is free page reporting.
INSTANTIATE_TEST_SUITE_P(
    DefaultMemoryAllocator, FreePageReporting,
    ::testing::Values(
        ReportingCase{"NoDevices", {}, false},
        ReportingCase{"BalloonThatReports",
                      {{"virtio0", "0x0005", "0110010100000000000000000000000010000000"}}, true},
        ReportingCase{"BalloonWithoutReporting",
                      {{"virtio0", "0x0005", "0110100100000000000000000000000010000000"}}, false},
        ReportingCase{"ReportingBitOnAnotherDevice",
                      {{"virtio0", "0x0001", "1111111111000000000000000000000010000000"}}, false},
        ReportingCase{"BalloonAfterOtherDevices",
                      {{"virtio0", "0x0002", "0010001001100100000000000000000010000000"},
                       {"virtio1", "0x0001", "1100010110111011000000000000000010000000"},
                       {"virtio2", "0x0005", "0000010000000000000000000000000000000000"}},
                      true},
        ReportingCase{"FeaturesTooShort", {{"virtio0", "0x0005", "0110"}}, false},
        ReportingCase{"NoFeaturesFile", {{"virtio0", "0x0005", nullptr}}, false},
        ReportingCase{"NoDeviceFile", {{"virtio0", nullptr, "0110010100000000"}}, false}),
    [](const ::testing::TestParamInfo<ReportingCase> &info) { return std::string(info.param.name); });

TEST(FreePageReportingLookup, AMissingDirectoryCountsAsNo) {
    EXPECT_FALSE(DefaultMemoryAllocator::ReportsFreePagesToHost("/nonexistent/virtio/devices"));
}

} // namespace
