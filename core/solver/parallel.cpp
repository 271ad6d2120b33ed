// The worker pool: workers sleep on a generation counter between jobs (a futex wait, after a
// short spin inside the standard library), so a step's phases cost a wake-up, not a thread start.
#include "solver/parallel.hpp"

namespace tavro {

WorkerPool::WorkerPool(std::size_t threads) {
    const std::size_t extra = threads > 1 ? threads - 1 : 0;
    workers_.reserve(extra);
    for (std::size_t t = 0; t < extra; ++t) {
        workers_.emplace_back([this, part = t + 1] { work(part); });
    }
}

WorkerPool::~WorkerPool() {
    stopping_.store(true, std::memory_order_release);
    generation_.fetch_add(1, std::memory_order_acq_rel);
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
    remaining_.store(workers_.size(), std::memory_order_release);
    generation_.fetch_add(1, std::memory_order_acq_rel);
    generation_.notify_all();
    call(context, 0);
    // Wait for the other parts; their results are visible once the count reaches zero.
    for (std::size_t left = remaining_.load(std::memory_order_acquire); left != 0;
         left = remaining_.load(std::memory_order_acquire)) {
        remaining_.wait(left, std::memory_order_acquire);
    }
}

void WorkerPool::work(std::size_t part) {
    std::uint64_t seen = 0;
    for (;;) {
        generation_.wait(seen, std::memory_order_acquire);
        seen = generation_.load(std::memory_order_acquire);
        if (stopping_.load(std::memory_order_acquire)) return;
        call_(context_, part);
        if (remaining_.fetch_sub(1, std::memory_order_acq_rel) == 1) remaining_.notify_one();
    }
}

}  // namespace tavro
