// HugePageHintTest.cpp - DefaultMemoryAllocator's huge-page hint, as the kernel records it.
//
// On Linux the kernel marks a mapping advised with MADV_HUGEPAGE by the flag "hg" in the VmFlags line
// of /proc/self/smaps. The tests read those flags back for blocks around the size threshold: exactly
// the whole 2 MiB pages inside a large block are advised, nothing outside it and nothing of a small
// block. Built twice: HugePageHintTest with the hint, HugePageHintOffTest with
// -DDICTIONARY_NO_HUGE_PAGES, where no block may be advised at all.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "ObjectPool.h"

namespace {

#ifdef DICTIONARY_NO_HUGE_PAGES
constexpr bool kHintExpected = false;
#else
constexpr bool kHintExpected = true;
#endif

struct Range {
    std::uintptr_t begin;
    std::uintptr_t end;
};

/// The mappings of this process that carry the huge-page advice.
std::vector<Range> AdvisedMappings() {
    std::vector<Range> advised;
    std::ifstream smaps("/proc/self/smaps");
    std::string line;
    Range current{0, 0};
    while (std::getline(smaps, line)) {
        std::uintptr_t begin = 0;
        std::uintptr_t end = 0;
        char dash = 0;
        std::istringstream header(line);
        if (header >> std::hex >> begin >> dash >> end && dash == '-' && line.find(':') > line.find(' ')) {
            current = Range{begin, end};
            continue;
        }
        if (line.rfind("VmFlags:", 0) == 0) {
            std::istringstream flags(line.substr(8));
            std::string flag;
            while (flags >> flag) {
                if (flag == "hg") {
                    advised.push_back(current);
                }
            }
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

struct HintCase {
    const char *name;
    size_t size;
};

class HugePageHint : public ::testing::TestWithParam<HintCase> {};

TEST_P(HugePageHint, ExactlyTheWholeHugePagesInsideALargeBlockAreAdvised) {
#ifndef __linux__
    GTEST_SKIP() << "the hint exists on Linux only";
#endif
    if (!KernelHasHugePages()) {
        GTEST_SKIP() << "this kernel has no transparent huge pages";
    }
    EXPECT_EQ(DefaultMemoryAllocator::GivesHugePageHint(), kHintExpected);
    const HintCase &c = GetParam();
    // Wherever the block starts (large ones are fresh mappings, a header's width past a page
    // boundary), the advice must cover the whole huge pages inside it and nothing else.
    void *block = DefaultMemoryAllocator::Allocate(c.size);
    ASSERT_NE(block, nullptr);
    const auto begin = reinterpret_cast<std::uintptr_t>(block);
    const std::uintptr_t end = begin + c.size;
    const std::uintptr_t page = DefaultMemoryAllocator::hugePageSize;
    const std::uintptr_t first = (begin + page - 1) / page * page;
    const std::uintptr_t last = end / page * page;

    const std::vector<Range> advised = AdvisedPartOf(begin, end);
    const bool large = c.size >= DefaultMemoryAllocator::hugePageThreshold;
    if (kHintExpected && large && first < last) {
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

} // namespace
