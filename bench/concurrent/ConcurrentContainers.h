// ConcurrentContainers.h - the contenders of the concurrent race behind one small interface.
//
// Every adapter offers, for 64-bit keys and values and callable from any number of threads at once:
//   bool Insert(key, value)      true when the key was absent
//   bool Find(key, value &)      copies the value out
//   bool Erase(key)
//   uint64_t GetOrCreate(key, creator)   the creator runs at most once per absent key
//   size_t Size()                        with no writer running
// Each adapter uses its container the way its documentation recommends for that operation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "ConcurrentDictionary.h"
#include "Dictionary.h"

#if CONCURRENT_HAVE_TBB
#include <oneapi/tbb/concurrent_hash_map.h>
#endif
#if CONCURRENT_HAVE_LIBCUCKOO
#include <libcuckoo/cuckoohash_map.hh>
#endif

namespace concurrent_race {

using Key = uint64_t;
using Value = uint64_t;

/// The library's concurrent dictionary with its default shard count (or `shards` when not 0).
class ConcurrentDictionaryAdapter {
public:
    explicit ConcurrentDictionaryAdapter(size_t shards) : _map(0, shards) {}
    bool Insert(Key key, Value value) { return _map.TryAdd(key, value); }
    bool Find(Key key, Value &value) const { return _map.TryGetValue(key, value); }
    bool Erase(Key key) { return _map.Remove(key); }
    template <typename F>
    Value GetOrCreate(Key key, F &&creator) {
        return _map.GetOrCreateValue(key, creator);
    }
    size_t Size() const { return _map.GetCount(); }
    std::string Describe() const { return std::to_string(_map.GetShardCount()) + " shards"; }

private:
    ConcurrentDictionary<Key, Value> _map;
};

/// The plain Dictionary without any lock: the one-thread reference, never raced with more threads.
class PlainDictionaryAdapter {
public:
    bool Insert(Key key, Value value) { return _map.TryAdd(key, value); }
    bool Find(Key key, Value &value) const {
        const Value *stored = _map.TryGetValue(key);
        if (stored == nullptr) {
            return false;
        }
        value = *stored;
        return true;
    }
    bool Erase(Key key) { return _map.Remove(key); }
    template <typename F>
    Value GetOrCreate(Key key, F &&creator) {
        const Value *stored = _map.TryGetValue(key);
        if (stored != nullptr) {
            return *stored;
        }
        const Value created = creator(key);
        _map.Add(key, created);
        return created;
    }
    size_t Size() const { return _map.GetCount(); }
    std::string Describe() const { return "no lock, one thread only"; }

private:
    Dictionary<Key, Value> _map;
};

/// What users write today: one std::mutex around one Dictionary.
class MutexDictionaryAdapter {
public:
    bool Insert(Key key, Value value) {
        std::lock_guard<std::mutex> lock(_mutex);
        return _map.Insert(key, value);
    }
    bool Find(Key key, Value &value) const {
        std::lock_guard<std::mutex> lock(_mutex);
        return _map.Find(key, value);
    }
    bool Erase(Key key) {
        std::lock_guard<std::mutex> lock(_mutex);
        return _map.Erase(key);
    }
    template <typename F>
    Value GetOrCreate(Key key, F &&creator) {
        std::lock_guard<std::mutex> lock(_mutex);
        return _map.GetOrCreate(key, creator);
    }
    size_t Size() const {
        std::lock_guard<std::mutex> lock(_mutex);
        return _map.Size();
    }
    std::string Describe() const { return "one std::mutex"; }

private:
    mutable std::mutex _mutex;
    PlainDictionaryAdapter _map;
};

/// 64 std::unordered_map shards, each under a std::shared_mutex (finds share it).
class ShardedUnorderedMapAdapter {
    static constexpr size_t shardBits = 6;

    struct alignas(128) Shard {
        mutable std::shared_mutex mutex;
        std::unordered_map<Key, Value> map;
    };

public:
    bool Insert(Key key, Value value) {
        Shard &shard = ShardOf(key);
        std::unique_lock<std::shared_mutex> lock(shard.mutex);
        return shard.map.emplace(key, value).second;
    }
    bool Find(Key key, Value &value) const {
        const Shard &shard = ShardOf(key);
        std::shared_lock<std::shared_mutex> lock(shard.mutex);
        const auto found = shard.map.find(key);
        if (found == shard.map.end()) {
            return false;
        }
        value = found->second;
        return true;
    }
    bool Erase(Key key) {
        Shard &shard = ShardOf(key);
        std::unique_lock<std::shared_mutex> lock(shard.mutex);
        return shard.map.erase(key) != 0;
    }
    template <typename F>
    Value GetOrCreate(Key key, F &&creator) {
        Shard &shard = ShardOf(key);
        {
            std::shared_lock<std::shared_mutex> lock(shard.mutex);
            const auto found = shard.map.find(key);
            if (found != shard.map.end()) {
                return found->second;
            }
        }
        std::unique_lock<std::shared_mutex> lock(shard.mutex);
        const auto found = shard.map.find(key);
        if (found != shard.map.end()) {
            return found->second;
        }
        return shard.map.emplace(key, creator(key)).first->second;
    }
    size_t Size() const {
        size_t size = 0;
        for (const Shard &shard : _shards) {
            std::shared_lock<std::shared_mutex> lock(shard.mutex);
            size += shard.map.size();
        }
        return size;
    }
    std::string Describe() const { return "64 shards, std::shared_mutex"; }

private:
    Shard &ShardOf(Key key) const {
        return _shards[(key * 0x9E3779B97F4A7C15ull) >> (64 - shardBits)];
    }

    mutable Shard _shards[size_t(1) << shardBits];
};

#if CONCURRENT_HAVE_TBB
/// oneTBB's concurrent_hash_map: accessors lock the element; get-or-create holds the write
/// accessor of a new element while its value is created.
class TbbAdapter {
public:
    bool Insert(Key key, Value value) { return _map.insert(Map::value_type(key, value)); }
    bool Find(Key key, Value &value) const {
        Map::const_accessor accessor;
        if (!_map.find(accessor, key)) {
            return false;
        }
        value = accessor->second;
        return true;
    }
    bool Erase(Key key) { return _map.erase(key); }
    template <typename F>
    Value GetOrCreate(Key key, F &&creator) {
        {
            Map::const_accessor accessor;
            if (_map.find(accessor, key)) {
                return accessor->second;
            }
        }
        Map::accessor accessor;
        if (_map.insert(accessor, key)) {
            accessor->second = creator(key);
        }
        return accessor->second;
    }
    size_t Size() const { return _map.size(); }
    std::string Describe() const { return "oneTBB concurrent_hash_map"; }

private:
    using Map = tbb::concurrent_hash_map<Key, Value>;
    Map _map;
};
#endif

#if CONCURRENT_HAVE_LIBCUCKOO
/// libcuckoo's cuckoohash_map: get-or-create passes a value that converts itself, by running the
/// creator, only when the map constructs it for a new element.
class LibcuckooAdapter {
    template <typename F>
    struct LazyValue {
        F &creator;
        Key key;
        Value &result;
        operator Value() const { // NOLINT: the conversion is the point
            result = creator(key);
            return result;
        }
    };

public:
    bool Insert(Key key, Value value) { return _map.insert(key, value); }
    bool Find(Key key, Value &value) const { return _map.find(key, value); }
    bool Erase(Key key) { return _map.erase(key); }
    template <typename F>
    Value GetOrCreate(Key key, F &&creator) {
        Value result = 0;
        if (_map.find(key, result)) {
            return result;
        }
        _map.uprase_fn(
            key,
            [&result](Value &stored) {
                result = stored;
                return false;
            },
            LazyValue<F>{creator, key, result});
        return result;
    }
    size_t Size() const { return _map.size(); }
    std::string Describe() const { return "libcuckoo cuckoohash_map"; }

private:
    libcuckoo::cuckoohash_map<Key, Value> _map;
};
#endif

} // namespace concurrent_race
