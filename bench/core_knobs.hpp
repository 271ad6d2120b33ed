// How the benchmark drives the core beyond a plain run(): the thread count and a run without
// recording. Both are the one place to change when the core gains the matching run option.
#pragma once

#include <cstdlib>
#include <string>
#include <thread>

namespace tavro::bench {

// Threads of the "all threads" column: TAVRO_BENCH_THREADS, else every hardware thread.
inline int allThreads() {
    if (const char* env = std::getenv("TAVRO_BENCH_THREADS")) {
        const int n = std::atoi(env);
        if (n > 0) return n;
    }
    const unsigned hw = std::thread::hardware_concurrency();
    return hw > 0 ? static_cast<int>(hw) : 1;
}

// Whether the core can be given a thread count. It cannot yet: the step runs on the caller's
// thread. A solver with set_threads(int) is recognised; a core that reads TAVRO_THREADS instead
// should make this return true.
template <class Solver>
constexpr bool coreTakesThreadCount() {
    return requires(Solver& s) { s.set_threads(1); };
}

// Asks the core for `n` threads for the runs that follow, through every knob it may read.
template <class Solver>
void useThreads(Solver& s, int n) {
    ::setenv("TAVRO_THREADS", std::to_string(n).c_str(), 1);
    if constexpr (coreTakesThreadCount<Solver>()) s.set_threads(n);
}

// A run of `steps` steps without the recorder: grid set-up, schedules and steps, as run() does
// them but with no stability checks and no series. The solver's run parameters (dt and the
// rest) are those of its last run(). When run() can be told to record nothing, this should
// become that call, so that "recording off" keeps meaning run() minus the recorder.
template <class Solver>
void runWithoutRecording(Solver& s, int steps) {
    s.initGrid();
    for (int i = 0; i < steps; ++i) {
        s.applySchedules(static_cast<double>(i) * s.params.dt);
        s.stepMOC();
    }
}

}  // namespace tavro::bench
