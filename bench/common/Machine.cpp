// Machine.cpp - machine and build facts (see Machine.h). BENCH_BUILD_TYPE and BENCH_BUILD_FLAGS
// come from the build (bench/CMakeLists.txt).

#include "common/Machine.h"

#include <unistd.h>

#include <fstream>

#ifndef BENCH_BUILD_FLAGS
#define BENCH_BUILD_FLAGS "unknown"
#endif
#ifndef BENCH_BUILD_TYPE
#define BENCH_BUILD_TYPE "unknown"
#endif

namespace bench {

std::string CpuModel() {
    std::ifstream cpuinfo("/proc/cpuinfo");
    std::string line;
    while (std::getline(cpuinfo, line)) {
        // The name is 10 characters long. The first match is returned, so a "model name : X" line
        // gives "X", and later processors are not looked at.
        if (line.compare(0, 10, "model name") == 0) {
            const size_t colon = line.find(':');
            if (colon != std::string::npos) {
                std::string model = line.substr(colon + 1);
                model.erase(0, model.find_first_not_of(" \t"));
                return model;
            }
        }
    }
    return "unknown";
}

// Counts the processors online now, which can be fewer than those configured; sysconf returns -1
// when it cannot tell.
long OnlineCores() { return ::sysconf(_SC_NPROCESSORS_ONLN); }

// Clang defines __GNUC__ as well, so it has to be tested first or it would be reported as GNU.
std::string CompilerId() {
#if defined(__clang__)
    return "Clang " __clang_version__;
#elif defined(__GNUC__)
    return "GNU " __VERSION__;
#else
    return "unknown";
#endif
}

std::string BuildType() { return BENCH_BUILD_TYPE; }
std::string BuildFlags() { return BENCH_BUILD_FLAGS; }

} // namespace bench
