// The worker pool. Between the phases of a step the wait is short, so a waiting thread first
// spins on the counter it waits for (SPIN_ROUNDS looks, a fifth of a millisecond or so), yielding
// its core every PAUSES_PER_YIELD looks so that a thread sharing the core can run, and only then
// sleeps on it (a futex). Whoever changes a counter wakes sleepers only when some thread has said
// it sleeps, so a step whose threads never sleep makes no such system call.
#include "solver/parallel.hpp"

#include <algorithm>
#include <stdexcept>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace tavro {
namespace {

constexpr int SPIN_ROUNDS = 1 << 14;
constexpr std::uint64_t CHUNK_MASK = 0xffffffffu;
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
    for (std::size_t t = 0; t < extra; ++t) workers_.emplace_back([this] { work(); });
}

WorkerPool::~WorkerPool() {
    stopping_.store(true);
    generation_.fetch_add(1);
    generation_.notify_all();
    for (std::thread& w : workers_) w.join();
}

void WorkerPool::dispatch(const void* context, Trampoline call, std::size_t chunks) {
    if (workers_.empty() || chunks <= 1) {
        for (std::size_t c = 0; c < chunks; ++c) call(context, c);
        return;
    }
    if (chunks > CHUNK_MASK) throw std::length_error("a job of more than 2^32 - 1 chunks");  // counted in 32 bits
    context_ = context;
    call_ = call;
    done_.store(0, std::memory_order_relaxed);
    next_.store(static_cast<std::uint64_t>(chunks) << 32, std::memory_order_release);
    generation_.fetch_add(1);
    if (sleeping_workers_.load() > 0) generation_.notify_all();
    takeChunks();
    // Wait for the chunks others took; their results are visible once the count is complete.
    for (std::size_t d = done_.load(std::memory_order_acquire); d != chunks;) {
        d = awaitChange(done_, d, sleeping_caller_);
    }
}

void WorkerPool::takeChunks() {
    std::uint64_t word = next_.load(std::memory_order_acquire);
    for (;;) {
        const std::uint64_t chunks = word >> 32;
        const std::uint64_t chunk = word & CHUNK_MASK;
        if (chunk >= chunks) return;
        if (!next_.compare_exchange_weak(word, word + 1, std::memory_order_acq_rel, std::memory_order_acquire)) {
            continue;  // another thread took it; `word` holds what it left
        }
        // The job cannot end, nor another open, before this chunk is counted done.
        call_(context_, static_cast<std::size_t>(chunk));
        if (done_.fetch_add(1, std::memory_order_acq_rel) + 1 == chunks && sleeping_caller_.load() > 0) {
            done_.notify_one();
        }
        word = next_.load(std::memory_order_acquire);
    }
}

void WorkerPool::work() {
    std::uint64_t seen = 0;
    for (;;) {
        seen = awaitChange(generation_, seen, sleeping_workers_);
        if (stopping_.load()) return;
        takeChunks();
    }
}

void ThreadChoice::stepped(double seconds) {
    sum_ += seconds;
    if (++steps_ < WINDOW) return;
    const double per_step = sum_ / steps_;
    steps_ = 0;
    sum_ = 0.0;
    if (trial_) {
        trial_ = false;
        if (per_step < SWITCH * kept_) {
            kept_ = per_step;  // the trial's choice is kept
            wait_ = FIRST_WAIT;
        } else {
            threaded_ = !threaded_;  // back to the kept choice, tried again later
            wait_ = threaded_ ? LONGEST_WAIT : std::min(2 * wait_, LONGEST_WAIT);
        }
        left_ = wait_;
        return;
    }
    const bool changed = kept_ > 0.0 && per_step > CHANGED * kept_;
    kept_ = per_step;
    if (changed) left_ = 0;
    if (--left_ <= 0) {
        trial_ = true;
        threaded_ = !threaded_;
    }
}

}  // namespace tavro
