// Core benchmarks: the time step and whole runs on growing networks, and the ceiling they are
// measured against, a plain loop streaming the same points through the frictionless interior
// update (no friction, no nodes, no recording).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <utility>
#include <vector>

#include "bench/networks.hpp"
#include "solver/moc_solver.hpp"

using namespace tavro;

namespace {

constexpr int STEPS = 200;

void setCounters(benchmark::State& state, std::int64_t points, std::int64_t steps) {
    state.counters["points"] = static_cast<double>(points);
    state.counters["updates_per_s"] =
        benchmark::Counter(static_cast<double>(points * steps), benchmark::Counter::kIsIterationInvariantRate);
}

std::int64_t totalPoints(const MOCSolver& s) {
    std::int64_t n = 0;
    for (const auto& p : s.pipe_states) n += p.num_points;
    return n;
}

void build(MOCSolver& s, int family, int size) {
    if (family == 0) {
        bench::buildLongPipes(s, size, 2000);
    } else {
        bench::buildShortPipes(s, size);
    }
}

// The ceiling: a plain loop streaming the points of the same pipes through the frictionless
// interior update, with no friction, no nodes and no recording.
struct CeilingLoop {
    std::vector<std::vector<double>> h, v, nh, nv;

    explicit CeilingLoop(const MOCSolver& s) {
        for (const auto& p : s.pipe_states) {
            h.push_back(p.head);
            v.push_back(p.velocity);
            nh.push_back(p.head);
            nv.push_back(p.velocity);
        }
    }
    void steps(int count) {
        const double b = 4000.0 / 32.2;
        const double inv_b = 1.0 / b;
        for (int step = 0; step < count; ++step) {
            for (std::size_t p = 0; p < h.size(); ++p) {
                const double* hp = h[p].data();
                const double* vp = v[p].data();
                double* nhp = nh[p].data();
                double* nvp = nv[p].data();
                const std::size_t n = h[p].size();
                for (std::size_t i = 1; i + 1 < n; ++i) {
                    nhp[i] = 0.5 * (hp[i - 1] + hp[i + 1] + b * (vp[i - 1] - vp[i + 1]));
                    nvp[i] = 0.5 * ((hp[i - 1] - hp[i + 1]) * inv_b + vp[i - 1] + vp[i + 1]);
                }
                nhp[0] = hp[0];
                nvp[0] = vp[0];
                nhp[n - 1] = hp[n - 1];
                nvp[n - 1] = vp[n - 1];
                std::swap(h[p], nh[p]);
                std::swap(v[p], nv[p]);
            }
        }
        benchmark::DoNotOptimize(h.data());
    }
};

void BM_Ceiling(benchmark::State& state) {
    MOCSolver s;
    build(s, static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    s.run(0.0, bench::BENCH_DT);
    CeilingLoop ceiling(s);
    for (auto _ : state) {
        ceiling.steps(STEPS);
    }
    setCounters(state, totalPoints(s), STEPS);
}

// stepMOC alone, without schedules or recording.
void BM_Step(benchmark::State& state) {
    MOCSolver s;
    build(s, static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    s.run(0.0, bench::BENCH_DT);
    for (auto _ : state) {
        for (int i = 0; i < STEPS; ++i) s.stepMOC();
    }
    setCounters(state, totalPoints(s), STEPS);
}

// A whole run: grid set-up, schedules, steps, checks and recording.
void BM_Run(benchmark::State& state) {
    MOCSolver s;
    build(s, static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    for (auto _ : state) {
        RunResult r = s.run(STEPS * bench::BENCH_DT, bench::BENCH_DT);
        benchmark::DoNotOptimize(r.time.data());
    }
    setCounters(state, totalPoints(s), STEPS);
}

// Whole runs, bare step loops of the same length and the ceiling loop, timed alternately so that
// the machine's drift touches all three alike; the best of each is compared. Reports the share of
// a run spent outside the time step (stability checks and recording) and the run's speed as a
// share of the ceiling's.
void BM_RunVersusCeiling(benchmark::State& state) {
    MOCSolver s;
    build(s, static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    s.run(0.0, bench::BENCH_DT);
    CeilingLoop ceiling(s);
    double best_run = 1e30;
    double best_steps = 1e30;
    double best_ceiling = 1e30;
    for (auto _ : state) {
        auto c0 = std::chrono::steady_clock::now();
        ceiling.steps(STEPS);
        best_ceiling = std::min(best_ceiling, std::chrono::duration<double>(std::chrono::steady_clock::now() - c0).count());
        auto t0 = std::chrono::steady_clock::now();
        RunResult r = s.run(STEPS * bench::BENCH_DT, bench::BENCH_DT);
        auto t1 = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(r.time.data());
        s.initGrid();
        auto t2 = std::chrono::steady_clock::now();
        for (int i = 0; i < STEPS; ++i) s.stepMOC();
        auto t3 = std::chrono::steady_clock::now();
        best_run = std::min(best_run, std::chrono::duration<double>(t1 - t0).count());
        best_steps = std::min(best_steps, std::chrono::duration<double>(t3 - t2).count());
    }
    state.counters["recording_share_pct"] = 100.0 * (1.0 - best_steps / best_run);
    state.counters["ceiling_share_pct"] = 100.0 * best_ceiling / best_run;
    setCounters(state, totalPoints(s), STEPS);
}

// Families: 0 = long pipes (pipes of 2000 reaches), 1 = short pipes (junction count).
void networkSizes(benchmark::internal::Benchmark* b) {
    for (int pipes : {1, 4, 16}) b->Args({0, pipes});
    for (int junctions : {1000, 4000, 16000}) b->Args({1, junctions});
    b->ArgNames({"family", "size"});
    b->Unit(benchmark::kMillisecond);
}

}  // namespace

BENCHMARK(BM_Ceiling)->Apply(networkSizes);
BENCHMARK(BM_Step)->Apply(networkSizes);
BENCHMARK(BM_Run)->Apply(networkSizes);
BENCHMARK(BM_RunVersusCeiling)->Apply(networkSizes);

BENCHMARK_MAIN();
