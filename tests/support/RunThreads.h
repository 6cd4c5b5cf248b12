// RunThreads.h - the concurrent tests' way of starting threads together.
#pragma once

#include <atomic>
#include <thread>
#include <vector>

/// Runs `body(thread)` on `threads` threads released together, and joins them.
template <typename F>
void RunThreads(unsigned threads, F body) {
    std::atomic<unsigned> waiting{threads};
    std::vector<std::thread> workers;
    for (unsigned t = 0; t < threads; ++t) {
        workers.emplace_back([&, t]() {
            waiting.fetch_sub(1);
            while (waiting.load() != 0) {
                std::this_thread::yield();
            }
            body(t);
        });
    }
    for (std::thread &worker : workers) {
        worker.join();
    }
}
