// ModuleWriter.cpp - the writer side of the module tests, built twice: as a shared library with
// hidden symbols that the test program links, and as a plugin that it loads with dlopen.
#include "ModuleMap.h"

MODULE_EXPORT void WriteGrowingMap(ModuleMap &map, ModuleKey first, ModuleKey added, unsigned rounds) {
    for (unsigned round = 0; round < rounds; ++round) {
        for (ModuleKey i = first; i < first + added; ++i) {
            map.TryAdd(ModuleKeyOf(i), ModuleValueOf(ModuleKeyOf(i)));
        }
        for (ModuleKey i = first; i < first + added; ++i) {
            map.Remove(ModuleKeyOf(i));
        }
    }
}

MODULE_EXPORT void SetInMap(ModuleMap &map, ModuleKey key, ModuleKey value) { map.Set(key, value); }
