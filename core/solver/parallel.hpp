// A small pool of worker threads for the phases of a step: it runs one job on every thread at
// once and returns when all have finished. The caller's thread takes part 0.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <thread>
#include <vector>

namespace tavro {

class WorkerPool {
public:
    explicit WorkerPool(std::size_t threads);
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    std::size_t size() const { return workers_.size() + 1; }

    // Calls job(part) for every part 0 .. size() - 1, each on its own thread, and waits for all.
    template <class Job>
    void run(const Job& job) {
        dispatch(&job, [](const void* context, std::size_t part) { (*static_cast<const Job*>(context))(part); });
    }

private:
    using Trampoline = void (*)(const void*, std::size_t);
    void dispatch(const void* context, Trampoline call);
    void work(std::size_t part);

    std::vector<std::thread> workers_;
    std::atomic<std::uint64_t> generation_{0};
    std::atomic<std::size_t> remaining_{0};
    std::atomic<bool> stopping_{false};
    std::atomic<int> sleeping_workers_{0};  // workers asleep on generation_
    std::atomic<int> sleeping_caller_{0};   // 1 while the caller sleeps on remaining_
    const void* context_ = nullptr;
    Trampoline call_ = nullptr;
};

}  // namespace tavro
