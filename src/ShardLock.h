// ShardLock.h - a shard's lock, which is also the version its lookups without the lock validate.
//
// Owns: one word that is the lock and the version (`ShardLock`), the wait of a thread that finds
// it held, and the refusal of a thread that would wait for a lock it holds itself. Knows nothing of
// what the lock protects.
//
//   The word. Bit 1 is set while a thread holds the lock, bit 0 (the word odd) while the holder may
//   be changing what it protects; a writer leaves the word 4 more than before when it releases it,
//   so no later value equals an earlier one. A holder that only reads leaves bit 0 clear and puts
//   the value back, so that lookups beside it still answer. A reader without the lock loads the
//   word before and after its reads: the same even value both times means that no writer ran in
//   between.
//
//   Taking it is one locked instruction (`lock bts`); a writer then marks itself with a store to the
//   line it now owns and releases the lock with another. A thread that finds the lock held spins on
//   a read of the word (no writes while it is held), then yields, then sleeps, so waiters for a
//   holder that is rehashing or was pre-empted do not burn the cores.
//
//   Holders that run other code under the lock (a caller's callbacks, a key's comparison) record
//   which thread they are. A thread that finds the lock held by itself would wait for ever; it gets
//   false from Lock instead, for its caller to refuse the call. This check reads nothing but the
//   lock's own line, and only on the contended path.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

#include "SharedStores.h"

namespace dictionary {

namespace detail {

class ShardLock {
public:
    static constexpr std::uint64_t writing = 1; // the word is odd while a writer holds it
    static constexpr std::uint64_t held = 2;
    static constexpr std::uint64_t step = 4;

    /// Takes the lock, marked as a writer's when `write`, and sets `before` to the word as it was;
    /// returns false, taking nothing, when the calling thread holds it already as a recorded holder
    /// (see RecordHolder).
    bool Lock(bool write, std::uint64_t &before) noexcept {
        // Only the bit of the old word is used, so that this is one `lock bts`: with the whole old
        // word, gcc makes it a load and a compare-exchange loop.
        if ((_word.fetch_or(held, std::memory_order_acquire) & held) != 0) {
            if (!_LockContended()) {
                return false;
            }
        }
        // Only the holder stores into the word (a waiter's fetch_or leaves a held word alone).
        before = _word.load(std::memory_order_relaxed) - held;
        if (write) {
            _word.store(before | held | writing, std::memory_order_relaxed);
            // Orders the mark before every store of the change.
            Fence(std::memory_order_release);
        }
        return true;
    }

    /// Releases the lock taken when the word was `before`: to the next version when `wrote`, else
    /// back to `before`.
    void Unlock(std::uint64_t before, bool wrote) noexcept {
        _word.store(wrote ? before + step : before, std::memory_order_release);
    }

    /// Records the calling thread as the holder, for as long as it may run code that could call
    /// back into the lock's owner; ForgetHolder before Unlock.
    void RecordHolder() noexcept { _holder.store(std::this_thread::get_id(), std::memory_order_relaxed); }
    void ForgetHolder() noexcept { _holder.store(std::thread::id(), std::memory_order_relaxed); }

    /// The word, for the lookups without the lock.
    std::uint64_t Load(std::memory_order order) const noexcept { return _word.load(order); }

private:
    /// Waits for the lock and takes it; false, taking nothing, when the calling thread holds it.
    [[gnu::noinline]] bool _LockContended() noexcept {
        if (_holder.load(std::memory_order_relaxed) == std::this_thread::get_id()) {
            return false;
        }
        for (unsigned waits = 0;;) {
            while ((_word.load(std::memory_order_relaxed) & held) != 0) {
                _Wait(waits);
                waits += waits < 128 ? 1 : 0;
            }
            if ((_word.fetch_or(held, std::memory_order_acquire) & held) == 0) {
                return true;
            }
        }
    }

    /// 64 pauses of the processor (a shard operation takes well under a microsecond), then 64
    /// yields, then sleeps of 50 microseconds (the holder is rehashing or was pre-empted).
    static void _Wait(unsigned waits) noexcept {
        if (waits < 64) {
            Pause();
        } else if (waits < 128) {
            std::this_thread::yield();
        } else {
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
    }

    std::atomic<std::uint64_t> _word{0};
    std::atomic<std::thread::id> _holder{std::thread::id()};
};

} // namespace detail

} // namespace dictionary
