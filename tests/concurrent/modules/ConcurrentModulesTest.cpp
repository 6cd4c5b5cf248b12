// ConcurrentModulesTest.cpp - lookups without the lock in one module of a program while another
// module writes: a shared library built with hidden symbols (linked), and a plugin loaded with
// dlopen into this program, which exports no symbols of its own.
//
// The dictionary's storage faults when it is read after its release (FaultingMemory), so a writer
// that released a table while a reader of the other module was inside it faults the test.
// And a callback that calls back into its dictionary through the other module's copy of the
// library must be refused with std::logic_error, not deadlock on the shard it holds.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <atomic>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "HeldLookup.h"
#include "ModuleMap.h"

MODULE_EXPORT void WriteGrowingMap(ModuleMap &map, ModuleKey first, ModuleKey added, unsigned rounds);
MODULE_EXPORT void SetInMap(ModuleMap &map, ModuleKey key, ModuleKey value);

namespace {

/// The writer of a module and how it was reached.
struct ModuleCase {
    const char *name;
    /// The module's functions; empty when it cannot be loaded (the message says why).
    std::function<std::string(ModuleWriter &writer, ModuleSetter &setter)> load;
};

std::string LinkedLibrary(ModuleWriter &writer, ModuleSetter &setter) {
    writer = &WriteGrowingMap;
    setter = &SetInMap;
    return std::string();
}

std::string LoadedPlugin(ModuleWriter &writer, ModuleSetter &setter) {
    void *plugin = ::dlopen(MODULE_PLUGIN_PATH, RTLD_NOW | RTLD_LOCAL);
    if (plugin == nullptr) {
        return ::dlerror();
    }
    writer = reinterpret_cast<ModuleWriter>(::dlsym(plugin, "WriteGrowingMap"));
    setter = reinterpret_cast<ModuleSetter>(::dlsym(plugin, "SetInMap"));
    return writer != nullptr && setter != nullptr ? std::string() : "the plugin lacks its functions";
}

class ConcurrentModules : public ::testing::TestWithParam<ModuleCase> {
protected:
    void SetUp() override {
        const std::string failure = GetParam().load(writer, setter);
        ASSERT_EQ(failure, "");
    }
    ModuleWriter writer = nullptr;
    ModuleSetter setter = nullptr;
};

TEST_P(ConcurrentModules, ReadersHereAreSafeFromTheOtherModulesWriter) {
    ModuleMap map(0, 4); // few shards, so that the writer rehashes often
    constexpr ModuleKey stable = 1000;
    for (ModuleKey i = 0; i < stable; ++i) {
        map.TryAdd(ModuleKeyOf(i), ModuleValueOf(ModuleKeyOf(i)));
    }
    constexpr unsigned readers = 4;
    std::atomic<bool> done{false};
    std::atomic<ModuleKey> wrong{0};
    std::vector<std::thread> threads;
    for (unsigned t = 0; t < readers; ++t) {
        threads.emplace_back([&]() {
            while (!done.load(std::memory_order_relaxed)) {
                for (ModuleKey i = 0; i < stable; ++i) {
                    ModuleKey value = 0;
                    if (!map.TryGetValue(ModuleKeyOf(i), value) || value != ModuleValueOf(ModuleKeyOf(i))) {
                        ++wrong;
                    }
                }
            }
        });
    }
    writer(map, stable, 20'000, 8);
    done.store(true);
    for (std::thread &thread : threads) {
        thread.join();
    }
    EXPECT_EQ(wrong.load(), 0u);
    EXPECT_EQ(map.GetCount(), stable);
}

// The same with the reader inside its read section throughout, as a lookup pre-empted there is,
// which afterwards touches every table it could have reached: the other module's writer must keep
// each table it replaces while the reader may be inside, and release it once the reader has left.
TEST_P(ConcurrentModules, AReaderHereKeepsTheTablesTheOtherModulesWriterReplaces) {
    using Inspector = ConcurrentDictionaryInspector<ModuleMap>;
    ModuleMap map(0, 4);
    constexpr ModuleKey stable = 1000;
    for (ModuleKey i = 0; i < stable; ++i) {
        map.TryAdd(ModuleKeyOf(i), ModuleValueOf(ModuleKeyOf(i)));
    }
    std::atomic<int> step{0};
    std::thread reader([&]() {
        const HeldLookup<ModuleMap> lookup(map);
        EXPECT_TRUE(lookup.Entered());
        step.store(1);
        while (step.load() != 2) {
            std::this_thread::yield();
        }
        lookup.Touch(); // faults on a table that was released meanwhile
    });
    while (step.load() != 1) {
        std::this_thread::yield();
    }
    writer(map, stable, 20'000, 1); // every shard grows through several rehashes
    for (size_t i = 0; i < map.GetShardCount(); ++i) {
        EXPECT_TRUE(Inspector::HasRetired(map, i)) << "shard " << i << " released a table";
    }
    step.store(2);
    reader.join();
    map.Reserve(100'000); // this module's writer, now that no reader is inside
    for (size_t i = 0; i < map.GetShardCount(); ++i) {
        EXPECT_FALSE(Inspector::HasRetired(map, i)) << "shard " << i;
    }
    EXPECT_EQ(map.GetCount(), stable);
}

// The callback holds the shard of key 1; the other module's Set of the same key would wait for it
// for ever. That module keeps its own record of the callbacks its thread runs, which knows nothing
// of this one; the shard's lock itself tells that its own thread holds it.
TEST_P(ConcurrentModules, ACallbackThatCallsBackThroughTheOtherModuleIsRefused) {
    ModuleMap map(0, 4);
    map.TryAdd(1, 10);
    bool refused = false;
    EXPECT_TRUE(map.Visit(1, [&](const ModuleKey &, ModuleKey &) {
        try {
            setter(map, 1, 11);
        } catch (const std::logic_error &) {
            refused = true;
        }
    }));
    EXPECT_TRUE(refused);
    ModuleKey value = 0;
    EXPECT_TRUE(map.TryGetValue(1, value));
    EXPECT_EQ(value, 10u);
    setter(map, 1, 12); // outside the callback the other module writes as usual
    EXPECT_TRUE(map.TryGetValue(1, value));
    EXPECT_EQ(value, 12u);
}

INSTANTIATE_TEST_SUITE_P(
    ConcurrentModules, ConcurrentModules,
    ::testing::Values(ModuleCase{"SharedLibraryWithHiddenSymbols", &LinkedLibrary},
                      ModuleCase{"PluginLoadedWithDlopen", &LoadedPlugin}),
    [](const ::testing::TestParamInfo<ModuleCase> &info) { return info.param.name; });

} // namespace
