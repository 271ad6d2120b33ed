// How the benchmark drives the core beyond a plain run(): the thread count and a run without
// recording. Both are the one place to change when the core gains the matching run option.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include "model/run_params.hpp"
#include "model/units.hpp"
#include "solver/run_result.hpp"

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

// Whether the core can be given a thread count: a solver with set_threads(int) is recognised; a
// core that reads only TAVRO_THREADS should make this return true.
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

// A run of `steps` steps that records no series: grid set-up, schedules, steps and the checks
// after each step, as run() does them. The solver's run parameters (dt and the rest) are those of
// its last run(). With `envelopes` false the run keeps no envelopes either, to measure their cost;
// a `k_bru` of 0 runs it with steady friction only, to measure what unsteady friction costs.
template <class Solver>
void runWithoutRecording(Solver& s, int steps, bool envelopes = true, std::optional<double> k_bru = std::nullopt) {
    RecordOptions nothing;
    nothing.default_series = false;
    nothing.all_nodes = false;
    nothing.all_pipes = false;
    s.params.keep_envelopes = envelopes;
    const RunParams p = s.params;
    s.run(steps * p.dt, p.dt, p.vapor_head / PSI_TO_FT, p.usf_tau, k_bru.value_or(p.k_bru), p.cavitation_model, nothing,
          nullptr);
    s.params = p;  // the parameters of the last run() stay for the next
    s.params.keep_envelopes = true;
}

}  // namespace tavro::bench
