// A small pool of worker threads for the phases of a step: a job is cut into chunks, which the
// calling thread and the workers take one at a time as they come free, and the call returns when
// every chunk is done. A thread that is late (its core busy with another program) leaves the
// chunks it has not taken to the others, instead of holding up the phase.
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

    // Calls job(chunk) once for every chunk 0 .. chunks - 1, on whichever thread takes it, and
    // returns when all are done. A chunk's work must not depend on the thread that does it.
    template <class Job>
    void share(std::size_t chunks, const Job& job) {
        dispatch(&job, [](const void* context, std::size_t chunk) { (*static_cast<const Job*>(context))(chunk); },
                 chunks);
    }
    // The same with one chunk per thread.
    template <class Job>
    void run(const Job& job) {
        share(size(), job);
    }

private:
    using Trampoline = void (*)(const void*, std::size_t);
    void dispatch(const void* context, Trampoline call, std::size_t chunks);
    void work();
    // Takes and does chunks of the open job until none is left.
    void takeChunks();

    std::vector<std::thread> workers_;
    std::atomic<std::uint64_t> generation_{0};  // counts the jobs opened, to wake the workers
    // The open job's chunk count (high half) and the next chunk to take (low half): a thread
    // owns a chunk by moving the low half past it.
    std::atomic<std::uint64_t> next_{0};
    std::atomic<std::size_t> done_{0};          // chunks of the open job finished
    std::atomic<bool> stopping_{false};
    std::atomic<int> sleeping_workers_{0};      // workers asleep on generation_
    std::atomic<int> sleeping_caller_{0};       // 1 while the caller sleeps on done_
    // The open job, written before its chunks open and read only by a thread that has taken one
    // of them, so never while it changes.
    const void* context_ = nullptr;
    Trampoline call_ = nullptr;
};

}  // namespace tavro
