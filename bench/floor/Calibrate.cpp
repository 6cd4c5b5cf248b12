// Calibrate.cpp - what this machine's memory costs, measured by small loops, so that byte counts,
// cache lines and page faults can be turned into time.
//
//   seq_write_gbps       a store loop over a 1 GiB array already faulted in (8-byte stores in order)
//   seq_read_gbps        a load loop summing the same array
//   random_ns            per array size: the cost of one cache-line read-modify-write at a random
//                        place, many independent ones in flight (as the lookups and placements of a
//                        loop over keys are), from 4 MiB to 1 GiB: the lesser of a plain loop and of
//                        one that fetches the lines of a batch of 32 before it writes them (as the
//                        rehash does); both are in random_plain_ns and random_prefetched_ns
//   latency_ns           one load at a random place that depends on the previous one (a pointer
//                        chase through 1 GiB): what a miss costs when nothing overlaps it
//   fault_ns             first touch of a fresh 4 KiB page of an anonymous mapping (the trap, the
//                        kernel's clearing of the page and its mapping), 256 MiB at a time
//   unmap_ns             munmap of a touched 4 KiB page, 256 MiB at a time
//   cycle_ns             one cycle: a chain of dependent additions
//   instructions_per_cycle  the most this core retires: a loop of eight independent chains of
//                        additions (the core's integer units, not the memory, set the pace)
//
// Every figure is the median of --repeat passes (default 5). The arrays are advised MADV_NOHUGEPAGE:
// the dictionary's storage is in 4 KiB pages on this machine (MemoryPolicy.h gives no huge-page hint
// where free pages are reported to a host), so are the calibration's. Output: one JSON object.
#include <sys/mman.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

uint64_t NowNs() {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

constexpr size_t kPage = 4096;

void *Map(size_t bytes) {
    void *memory = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) {
        std::fprintf(stderr, "Calibrate: mmap of %zu bytes failed: %s\n", bytes, std::strerror(errno));
        std::exit(1);
    }
#ifdef MADV_NOHUGEPAGE
    ::madvise(memory, bytes, MADV_NOHUGEPAGE);
#endif
    return memory;
}

volatile uint64_t g_sink;

// A xorshift generator: cheap enough not to hide the memory behind it.
struct Random {
    uint64_t state;
    uint64_t Next() {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    }
};

double SequentialWrite(uint64_t *words, size_t count) {
    const uint64_t begin = NowNs();
    for (size_t i = 0; i < count; ++i)
        words[i] = i;
    const uint64_t end = NowNs();
    asm volatile("" : : "r"(words) : "memory");
    return static_cast<double>(count * sizeof(uint64_t)) / static_cast<double>(end - begin);
}

double SequentialRead(const uint64_t *words, size_t count) {
    const uint64_t begin = NowNs();
    uint64_t a = 0, b = 0, c = 0, d = 0;
    for (size_t i = 0; i + 4 <= count; i += 4) {
        a += words[i];
        b += words[i + 1];
        c += words[i + 2];
        d += words[i + 3];
    }
    const uint64_t end = NowNs();
    g_sink = a + b + c + d;
    return static_cast<double>(count * sizeof(uint64_t)) / static_cast<double>(end - begin);
}

// Independent read-modify-writes of one word in a random line of the first `bytes` of `words`.
double RandomAccess(uint64_t *words, size_t bytes, size_t accesses, uint64_t seed) {
    const size_t lines = bytes / 64;
    Random random{seed | 1};
    const uint64_t begin = NowNs();
    for (size_t i = 0; i < accesses; ++i) {
        const size_t line = static_cast<size_t>(random.Next() & (lines - 1));
        words[line * 8] += 1;
    }
    const uint64_t end = NowNs();
    asm volatile("" : : "r"(words) : "memory");
    return static_cast<double>(end - begin) / static_cast<double>(accesses);
}

// The same with the lines of each batch of 32 fetched for writing before any of them is written.
double RandomAccessPrefetched(uint64_t *words, size_t bytes, size_t accesses, uint64_t seed) {
    const size_t lines = bytes / 64;
    Random random{seed | 1};
    constexpr size_t batch = 32;
    size_t at[batch];
    const uint64_t begin = NowNs();
    for (size_t i = 0; i < accesses; i += batch) {
        for (size_t k = 0; k < batch; ++k) {
            at[k] = static_cast<size_t>(random.Next() & (lines - 1)) * 8;
            __builtin_prefetch(&words[at[k]], 1);
        }
        for (size_t k = 0; k < batch; ++k)
            words[at[k]] += 1;
    }
    const uint64_t end = NowNs();
    asm volatile("" : : "r"(words) : "memory");
    return static_cast<double>(end - begin) / static_cast<double>(accesses / batch * batch);
}

// A pointer chase through a random cycle of the lines of the first `bytes`.
double Latency(uint64_t *words, size_t bytes, size_t steps, uint64_t seed) {
    const size_t lines = bytes / 64;
    std::vector<uint32_t> order(lines);
    for (size_t i = 0; i < lines; ++i)
        order[i] = static_cast<uint32_t>(i);
    Random random{seed | 1};
    for (size_t i = lines - 1; i > 0; --i)
        std::swap(order[i], order[static_cast<size_t>(random.Next() % (i + 1))]);
    for (size_t i = 0; i < lines; ++i)
        words[static_cast<size_t>(order[i]) * 8] = static_cast<uint64_t>(order[(i + 1) % lines]) * 8;
    size_t at = static_cast<size_t>(order[0]) * 8;
    const uint64_t begin = NowNs();
    for (size_t i = 0; i < steps; ++i)
        at = static_cast<size_t>(words[at]);
    const uint64_t end = NowNs();
    g_sink = at;
    return static_cast<double>(end - begin) / static_cast<double>(steps);
}

struct FaultCost {
    double faultNs;
    double unmapNs;
};
FaultCost Faults(size_t bytes) {
    char *memory = static_cast<char *>(Map(bytes));
    const uint64_t begin = NowNs();
    for (size_t offset = 0; offset < bytes; offset += kPage)
        memory[offset] = 1;
    const uint64_t touched = NowNs();
    ::munmap(memory, bytes);
    const uint64_t end = NowNs();
    const double pages = static_cast<double>(bytes / kPage);
    return {static_cast<double>(touched - begin) / pages, static_cast<double>(end - touched) / pages};
}

double Cycle() {
    constexpr uint64_t rounds = 20'000'000;
    uint64_t value = 0;
    const uint64_t begin = NowNs();
    for (uint64_t i = 0; i < rounds; ++i) {
        // Ten dependent additions: ten cycles, whatever the loop's own work overlaps with them.
        asm volatile("add $1, %0\n\tadd $1, %0\n\tadd $1, %0\n\tadd $1, %0\n\tadd $1, %0\n\t"
                     "add $1, %0\n\tadd $1, %0\n\tadd $1, %0\n\tadd $1, %0\n\tadd $1, %0"
                     : "+r"(value));
    }
    const uint64_t end = NowNs();
    g_sink = value;
    return static_cast<double>(end - begin) / static_cast<double>(rounds * 10);
}

// Instructions a cycle at best: eight independent chains of three additions each per round, and
// the loop's own two instructions (the count and its test).
double PeakInstructionsPerCycle(double cycleNs) {
    constexpr uint64_t rounds = 20'000'000;
    uint64_t a = 0, b = 0, c = 0, d = 0, e = 0, f = 0, g = 0, h = 0;
    const uint64_t begin = NowNs();
    for (uint64_t i = 0; i < rounds; ++i) {
        asm volatile("add $1, %0\n\tadd $1, %1\n\tadd $1, %2\n\tadd $1, %3\n\t"
                     "add $1, %4\n\tadd $1, %5\n\tadd $1, %6\n\tadd $1, %7\n\t"
                     "add $1, %0\n\tadd $1, %1\n\tadd $1, %2\n\tadd $1, %3\n\t"
                     "add $1, %4\n\tadd $1, %5\n\tadd $1, %6\n\tadd $1, %7\n\t"
                     "add $1, %0\n\tadd $1, %1\n\tadd $1, %2\n\tadd $1, %3\n\t"
                     "add $1, %4\n\tadd $1, %5\n\tadd $1, %6\n\tadd $1, %7"
                     : "+r"(a), "+r"(b), "+r"(c), "+r"(d), "+r"(e), "+r"(f), "+r"(g), "+r"(h));
    }
    const uint64_t end = NowNs();
    g_sink = a + b + c + d + e + f + g + h;
    const double cycles = static_cast<double>(end - begin) / cycleNs;
    return static_cast<double>(rounds * 26) / cycles;
}

} // namespace

int main(int argc, char **argv) {
    int repeat = 5;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument == "--repeat" && i + 1 < argc) {
            char *end = nullptr;
            const long value = std::strtol(argv[i + 1], &end, 10);
            if (*argv[i + 1] < '0' || *argv[i + 1] > '9' || *end != '\0' || value < 1 || value > 99) {
                std::fprintf(stderr, "Calibrate: --repeat needs a whole number from 1 to 99\n");
                return 2;
            }
            repeat = static_cast<int>(value);
            ++i;
        } else {
            std::fprintf(stderr, "Calibrate: unknown option %s\nusage: Calibrate [--repeat R]\n", argv[i]);
            return 2;
        }
    }

    constexpr size_t kArray = size_t{1} << 30;
    uint64_t *words = static_cast<uint64_t *>(Map(kArray));
    const size_t count = kArray / sizeof(uint64_t);
    std::memset(words, 0, kArray); // faulted in before any pass
    std::vector<double> write, read, latency, fault, unmap, cycle, ipc;
    const std::vector<size_t> sizes = {size_t{4} << 20,   size_t{16} << 20,  size_t{32} << 20, size_t{64} << 20,
                                       size_t{128} << 20, size_t{256} << 20, size_t{512} << 20, kArray};
    std::vector<std::vector<double>> randomNs(sizes.size()), prefetchedNs(sizes.size());
    for (int pass = 0; pass < repeat; ++pass) {
        write.push_back(SequentialWrite(words, count));
        read.push_back(SequentialRead(words, count));
        for (size_t s = 0; s < sizes.size(); ++s) {
            const uint64_t seed = 0x9E3779B97F4A7C15ull + static_cast<uint64_t>(pass);
            randomNs[s].push_back(RandomAccess(words, sizes[s], 20'000'000, seed));
            prefetchedNs[s].push_back(RandomAccessPrefetched(words, sizes[s], 20'000'000, seed));
        }
        latency.push_back(Latency(words, kArray, 5'000'000, 12345 + static_cast<uint64_t>(pass)));
        const FaultCost cost = Faults(size_t{256} << 20);
        fault.push_back(cost.faultNs);
        unmap.push_back(cost.unmapNs);
        cycle.push_back(Cycle());
        ipc.push_back(PeakInstructionsPerCycle(cycle.back()));
    }
    ::munmap(words, kArray);

    std::printf("{\n  \"repeat\": %d,\n  \"seq_write_gbps\": %.3f,\n  \"seq_read_gbps\": %.3f,\n", repeat,
                Median(write), Median(read));
    auto list = [&](const char *name, const std::vector<std::vector<double>> &a, const std::vector<std::vector<double>> *b) {
        std::printf("  \"%s\": [", name);
        for (size_t s = 0; s < sizes.size(); ++s) {
            const double value = b == nullptr ? Median(a[s]) : std::min(Median(a[s]), Median((*b)[s]));
            std::printf("%s[%zu, %.3f]", s == 0 ? "" : ", ", sizes[s], value);
        }
        std::printf("],\n");
    };
    list("random_ns", randomNs, &prefetchedNs);
    list("random_plain_ns", randomNs, nullptr);
    list("random_prefetched_ns", prefetchedNs, nullptr);
    std::printf("  \"latency_ns\": %.2f,\n  \"fault_ns\": %.1f,\n  \"unmap_ns\": %.1f,\n  \"cycle_ns\": %.4f,\n"
                "  \"instructions_per_cycle\": %.2f,\n",
                Median(latency), Median(fault), Median(unmap), Median(cycle), Median(ipc));
    auto spread = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v.back() / v.front();
    };
    std::printf("  \"spread\": {\"seq_write\": %.2f, \"seq_read\": %.2f, \"latency\": %.2f, \"fault\": %.2f, "
                "\"unmap\": %.2f}\n}\n",
                spread(write), spread(read), spread(latency), spread(fault), spread(unmap));
    return 0;
}
