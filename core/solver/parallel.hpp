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

// Whether the next step runs on the pool's threads or on the calling thread alone. Other
// programs busy on the cores can make the threads lose to one: each thread's share waits for a
// core. So the steps are timed in windows, a window now and then runs on the other choice, and
// the faster is kept. The threads are tried against one thread once early in a run, then only
// every LONGEST_WAIT windows or when a window is much slower than the last (load has come);
// while one thread is kept, the threads are tried again after a wait that doubles each time
// they lose. The choice changes the speed only: the results are the same bits either way.
class ThreadChoice {
public:
    static constexpr int WINDOW = 32;         // steps timed together
    static constexpr int FIRST_WAIT = 4;      // windows before the first trial
    static constexpr int LONGEST_WAIT = 64;   // windows between trials at most
    static constexpr double SWITCH = 0.97;    // a trial must take at most this share of the time
    static constexpr double CHANGED = 1.25;   // a kept window this much slower than the last calls a trial

    bool threaded() const { return threaded_; }
    // The wall time of the step just taken, s.
    void stepped(double seconds);
    // Back to the threads, as for a new run.
    void reset() { *this = ThreadChoice{}; }

private:
    bool threaded_ = true;
    bool trial_ = false;       // the present window runs on the other choice
    int steps_ = 0;            // steps timed in the present window
    double sum_ = 0.0;         // s
    double kept_ = 0.0;        // s per step of the kept choice's last window (0: none yet)
    int wait_ = FIRST_WAIT;    // windows from one trial to the next
    int left_ = FIRST_WAIT;    // windows before the next trial
};

}  // namespace tavro
