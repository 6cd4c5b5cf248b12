// Machine.h - what the results of both race programs record about the machine and the build.
#pragma once

#include <string>

namespace bench {

std::string CpuModel();   // /proc/cpuinfo's model name, or "unknown"
long OnlineCores();
std::string CompilerId(); // e.g. "GNU 12.2.0"
std::string BuildType();  // CMAKE_BUILD_TYPE when configured
std::string BuildFlags(); // the compiler flags of the build

} // namespace bench
