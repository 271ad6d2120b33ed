// The worker pool. Between the phases of a step the wait is short, so a waiting thread first
// spins on the counter it waits for (SPIN_ROUNDS looks, a fifth of a millisecond or so), yielding
// its core every PAUSES_PER_YIELD looks so that a thread sharing the core can run, and only then
// sleeps on it (a futex). Whoever changes a counter wakes sleepers only when some thread has said
// it sleeps, so a step whose threads never sleep makes no such system call.
#include "solver/parallel.hpp"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace tavro {
namespace {

constexpr int SPIN_ROUNDS = 1 << 14;
constexpr int PAUSES_PER_YIELD = 1 << 10;

inline void relax() {
#if defined(__x86_64__) || defined(__i386__)
    _mm_pause();
#endif
}

// Waits until `value` differs from `old`: spins, yielding now and then, then sleeps, counted in
// `sleepers` (sequentially consistent with the changer's check, so that a change is never missed).
template <class T>
T awaitChange(const std::atomic<T>& value, T old, std::atomic<int>& sleepers) {
    for (int i = 1; i <= SPIN_ROUNDS; ++i) {
        const T now = value.load(std::memory_order_acquire);
        if (now != old) return now;
        if (i % PAUSES_PER_YIELD == 0) {
            std::this_thread::yield();
        } else {
            relax();
        }
    }
    for (;;) {
        sleepers.fetch_add(1);
        T now = value.load();
        if (now == old) {
            value.wait(old);
            now = value.load();
        }
        sleepers.fetch_sub(1);
        if (now != old) return now;
    }
}

}  // namespace

WorkerPool::WorkerPool(std::size_t threads) {
    const std::size_t extra = threads > 1 ? threads - 1 : 0;
    workers_.reserve(extra);
    for (std::size_t t = 0; t < extra; ++t) {
        workers_.emplace_back([this, part = t + 1] { work(part); });
    }
}

WorkerPool::~WorkerPool() {
    stopping_.store(true);
    generation_.fetch_add(1);
    generation_.notify_all();
    for (std::thread& w : workers_) w.join();
}

void WorkerPool::dispatch(const void* context, Trampoline call) {
    if (workers_.empty()) {
        call(context, 0);
        return;
    }
    context_ = context;
    call_ = call;
    remaining_.store(workers_.size());
    generation_.fetch_add(1);
    if (sleeping_workers_.load() > 0) generation_.notify_all();
    call(context, 0);
    // Wait for the other parts; their results are visible once the count reaches zero.
    for (std::size_t left = remaining_.load(std::memory_order_acquire); left != 0;) {
        left = awaitChange(remaining_, left, sleeping_caller_);
    }
}

void WorkerPool::work(std::size_t part) {
    std::uint64_t seen = 0;
    for (;;) {
        seen = awaitChange(generation_, seen, sleeping_workers_);
        if (stopping_.load()) return;
        call_(context_, part);
        if (remaining_.fetch_sub(1) == 1 && sleeping_caller_.load() > 0) remaining_.notify_one();
    }
}

}  // namespace tavro
