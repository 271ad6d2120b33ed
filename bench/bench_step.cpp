// Core benchmark: for each benchmark network, whole runs (recording on), step loops without the
// recorder (recording off) and the ceiling they are measured against, timed alternately in one
// process so that the machine's drift touches all of them alike.
//
// The ceiling is a plain loop streaming the same points through the frictionless interior
// update with every pipe's points in one flat array addressed by per-pipe offsets (no friction,
// no nodes, no recording). The same loop over one vector per pipe (the nested ceiling) shows
// what that layout costs by itself. The flat ceiling also runs on all threads, one range of
// pipes per thread on the core's worker pool, to show what the machine gives a parallel step.
// A run without recording is also timed phase by phase, for the time per pipe and per node.
//
//   tavro_bench [Google Benchmark flags]
//   tavro_bench --write-networks=DIR   writes the distribution networks for bench_run.py
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bench/core_knobs.hpp"
#include "bench/networks.hpp"
#include "solver/moc_solver.hpp"
#include "solver/parallel.hpp"

using namespace tavro;

namespace {

constexpr int STEPS = 200;

struct Case {
    int family;
    int size;
};
// Family 0: long pipes (pipe count); 1: short pipes (junction count); 2: distribution network
// (grid side; about 10k and 115k points).
constexpr Case CASES[] = {{0, 1}, {0, 4}, {0, 16}, {1, 1000}, {1, 4000}, {1, 16000}, {2, 15}, {2, 50}};

bench::NetworkSpec networkFor(const Case& c) {
    switch (c.family) {
        case 0:
            return bench::longPipes(c.size);
        case 1:
            return bench::shortPipes(c.size);
        default:
            return bench::distributionNetwork(c.size);
    }
}

// One ceiling sweep over the pipes [p0, p1): the frictionless interior update; the end points
// are carried over unchanged.
void sweepPipes(const std::int64_t* offset, const double* b, const double* inv_b, std::size_t p0, std::size_t p1,
                const double* __restrict h, const double* __restrict v, double* __restrict nh,
                double* __restrict nv) {
    for (std::size_t p = p0; p < p1; ++p) {
        const auto first = static_cast<std::size_t>(offset[p]);
        const auto last = static_cast<std::size_t>(offset[p + 1]) - 1;
        const double bp = b[p];
        const double ib = inv_b[p];
        for (std::size_t i = first + 1; i < last; ++i) {
            nh[i] = 0.5 * (h[i - 1] + h[i + 1] + bp * (v[i - 1] - v[i + 1]));
            nv[i] = 0.5 * ((h[i - 1] - h[i + 1]) * ib + v[i - 1] + v[i + 1]);
        }
        nh[first] = h[first];
        nv[first] = v[first];
        nh[last] = h[last];
        nv[last] = v[last];
    }
}

// Start values of a pipe's points: a gentle head gradient and the start velocity.
void startValues(const PipeInput& p, std::int32_t points, double* h, double* v) {
    const double area = PI * (p.diameter / 24.0) * (p.diameter / 24.0);
    for (std::int32_t i = 0; i < points; ++i) {
        h[i] = 200.0 - 0.01 * i;
        v[i] = p.flow_gpm * GPM_TO_CFS / area;
    }
}

// The ceiling: all pipes' points in one array, per-pipe offsets.
class FlatCeiling {
public:
    explicit FlatCeiling(const bench::NetworkSpec& net) {
        offset_.push_back(0);
        for (const PipeInput& p : net.pipes) {
            offset_.push_back(offset_.back() + bench::reachCount(p, net.dt) + 1);
            b_.push_back(RIGID_WAVE_SPEED_FT_S / G_FT_S2);
            inv_b_.push_back(1.0 / b_.back());
        }
        const auto n = static_cast<std::size_t>(offset_.back());
        for (std::vector<double>* a : {&h_, &v_, &nh_, &nv_}) a->assign(n, 0.0);
        for (std::size_t p = 0; p < net.pipes.size(); ++p) {
            const auto points = static_cast<std::int32_t>(offset_[p + 1] - offset_[p]);
            startValues(net.pipes[p], points, h_.data() + offset_[p], v_.data() + offset_[p]);
        }
        nh_ = h_;
        nv_ = v_;
    }

    void steps(int count, int threads) {
        const std::size_t pipes = b_.size();
        double* h = h_.data();
        double* v = v_.data();
        double* nh = nh_.data();
        double* nv = nv_.data();
        if (threads <= 1) {
            for (int s = 0; s < count; ++s) {
                sweepPipes(offset_.data(), b_.data(), inv_b_.data(), 0, pipes, h, v, nh, nv);
                std::swap(h, nh);
                std::swap(v, nv);
            }
        } else {
            // Contiguous ranges of pipes with about the same number of points each, stepped on the
            // core's own worker pool, as the core steps its phases.
            std::vector<std::size_t> cut(static_cast<std::size_t>(threads) + 1, pipes);
            cut[0] = 0;
            for (int t = 1; t < threads; ++t) {
                const std::int64_t target = offset_.back() * t / threads;
                cut[static_cast<std::size_t>(t)] = static_cast<std::size_t>(
                    std::lower_bound(offset_.begin(), offset_.end(), target) - offset_.begin());
                cut[static_cast<std::size_t>(t)] = std::min(cut[static_cast<std::size_t>(t)], pipes);
            }
            WorkerPool pool(static_cast<std::size_t>(threads));
            for (int s = 0; s < count; ++s) {
                pool.run([&](std::size_t t) {
                    sweepPipes(offset_.data(), b_.data(), inv_b_.data(), cut[t], cut[t + 1], h, v, nh, nv);
                });
                std::swap(h, nh);
                std::swap(v, nv);
            }
        }
        if (count % 2 == 1) {
            std::swap(h_, nh_);
            std::swap(v_, nv_);
        }
        benchmark::DoNotOptimize(h_.data());
        benchmark::ClobberMemory();
    }

private:
    std::vector<std::int64_t> offset_;
    std::vector<double> b_, inv_b_;
    std::vector<double> h_, v_, nh_, nv_;
};

// The same loop with one vector per pipe.
class NestedCeiling {
public:
    explicit NestedCeiling(const bench::NetworkSpec& net) {
        for (const PipeInput& p : net.pipes) {
            const std::int32_t points = bench::reachCount(p, net.dt) + 1;
            h_.emplace_back(static_cast<std::size_t>(points));
            v_.emplace_back(static_cast<std::size_t>(points));
            startValues(p, points, h_.back().data(), v_.back().data());
            b_.push_back(RIGID_WAVE_SPEED_FT_S / G_FT_S2);
        }
        nh_ = h_;
        nv_ = v_;
    }

    void steps(int count) {
        for (int s = 0; s < count; ++s) {
            for (std::size_t p = 0; p < h_.size(); ++p) {
                const std::int64_t range[2] = {0, static_cast<std::int64_t>(h_[p].size())};
                const double ib = 1.0 / b_[p];
                sweepPipes(range, &b_[p], &ib, 0, 1, h_[p].data(), v_[p].data(), nh_[p].data(), nv_[p].data());
                std::swap(h_[p], nh_[p]);
                std::swap(v_[p], nv_[p]);
            }
        }
        benchmark::DoNotOptimize(h_.data());
        benchmark::ClobberMemory();
    }

private:
    std::vector<std::vector<double>> h_, v_, nh_, nv_;
    std::vector<double> b_;
};

double seconds(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Every measurement of one network, timed alternately; the best of each is kept. Counters are
// in M point-steps/s (0 where a measurement cannot be taken on this core).
void BM_Throughput(benchmark::State& state, Case c) {
    const bench::NetworkSpec net = networkFor(c);
    const std::int64_t points = bench::gridPoints(net);
    const int threads = bench::allThreads();
    constexpr bool threaded_core = bench::coreTakesThreadCount<MOCSolver>();

    MOCSolver s;
    bench::addTo(s, net);
    bench::useThreads(s, 1);
    s.run(0.0, net.dt);  // stores the run parameters for the runs without recording
    FlatCeiling flat(net);
    NestedCeiling nested(net);

    // The distribution networks also time the 16 long pipes, so that their ratio to the long-pipe
    // rate is taken alternately too.
    const bool with_long = c.family == 2;
    const bench::NetworkSpec long_net = bench::longPipes(16);
    MOCSolver longs;
    if (with_long) {
        bench::addTo(longs, long_net);
        longs.run(0.0, long_net.dt);
    }

    enum { CEILING_1, CEILING_N, NESTED_1, SETUP, OFF_1, ON_1, OFF_N, ON_N, LONG_OFF, LONG_ON, NO_ENV_1, STEADY_1,
           PIPE_PHASE, NODE_PHASE, COUNT };
    std::vector<double> best(COUNT, 1e300);
    auto keep = [&](int k, double t) { best[static_cast<std::size_t>(k)] = std::min(best[static_cast<std::size_t>(k)], t); };
    auto coreRuns = [&](MOCSolver& solver, double dt, int n, int off, int on) {
        bench::useThreads(solver, n);
        auto t0 = std::chrono::steady_clock::now();
        bench::runWithoutRecording(solver, STEPS);
        keep(off, seconds(t0));
        t0 = std::chrono::steady_clock::now();
        RunResult r = solver.run(STEPS * dt, dt);
        keep(on, seconds(t0));
        benchmark::DoNotOptimize(r.time.data());
    };
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        flat.steps(STEPS, 1);
        keep(CEILING_1, seconds(t0));
        coreRuns(s, net.dt, 1, OFF_1, ON_1);
        t0 = std::chrono::steady_clock::now();
        bench::runWithoutRecording(s, STEPS, false);
        keep(NO_ENV_1, seconds(t0));
        t0 = std::chrono::steady_clock::now();
        bench::runWithoutRecording(s, STEPS, true, 0.0);
        keep(STEADY_1, seconds(t0));
        // The same run without recording, with the time of each phase of its steps added up.
        MOCSolver::PhaseTimes phases;
        s.phase_times = &phases;
        bench::runWithoutRecording(s, STEPS);
        s.phase_times = nullptr;
        keep(PIPE_PHASE, phases.pipes);
        keep(NODE_PHASE, phases.nodes);
        t0 = std::chrono::steady_clock::now();
        s.initGrid();
        keep(SETUP, seconds(t0));
        t0 = std::chrono::steady_clock::now();
        nested.steps(STEPS);
        keep(NESTED_1, seconds(t0));
        t0 = std::chrono::steady_clock::now();
        flat.steps(STEPS, threads);
        keep(CEILING_N, seconds(t0));
        if (threaded_core) coreRuns(s, net.dt, threads, OFF_N, ON_N);
        if (with_long) coreRuns(longs, long_net.dt, 1, LONG_OFF, LONG_ON);
    }
    bench::useThreads(s, 1);

    const double work = static_cast<double>(points) * STEPS / 1e6;
    auto rate = [&](int k) { return best[static_cast<std::size_t>(k)] < 1e300 ? work / best[static_cast<std::size_t>(k)] : 0.0; };
    state.counters["points"] = static_cast<double>(points);
    state.counters["pipes"] = static_cast<double>(net.pipes.size());
    state.counters["nodes"] = static_cast<double>(net.nodes.size());
    state.counters["steps"] = STEPS;
    state.counters["threads"] = threads;
    state.counters["core_threaded"] = threaded_core ? 1.0 : 0.0;
    state.counters["ceiling_1t"] = rate(CEILING_1);
    state.counters["ceiling_nt"] = rate(CEILING_N);
    state.counters["nested_ceiling_1t"] = rate(NESTED_1);
    state.counters["off_1t"] = rate(OFF_1);
    state.counters["off_steady_1t"] = rate(STEADY_1);
    state.counters["on_1t"] = rate(ON_1);
    state.counters["off_nt"] = rate(OFF_N);
    state.counters["on_nt"] = rate(ON_N);
    const double long_work = static_cast<double>(bench::gridPoints(long_net)) * STEPS / 1e6;
    state.counters["long_off_1t"] = with_long ? long_work / best[LONG_OFF] : 0.0;
    state.counters["long_on_1t"] = with_long ? long_work / best[LONG_ON] : 0.0;
    // Grid set-up's share of a run without recording.
    state.counters["setup_share"] = best[SETUP] / best[OFF_1];
    state.counters["envelope_share"] = 1.0 - best[NO_ENV_1] / best[OFF_1];
    // One thread, recording off: ns per pipe and step in the pipe phase, per node and step in the
    // node phase (best of the alternations).
    state.counters["pipe_phase_ns"] = best[PIPE_PHASE] * 1e9 / STEPS / static_cast<double>(net.pipes.size());
    state.counters["node_phase_ns"] = best[NODE_PHASE] * 1e9 / STEPS / static_cast<double>(net.nodes.size());
}

// Alternations per network: enough for a best-of on a shared machine, few on the large ones.
int iterationsFor(const Case& c) {
    const double work = static_cast<double>(bench::gridPoints(networkFor(c))) * STEPS;
    return static_cast<int>(std::clamp(2e8 / work, 5.0, 100.0));
}

int writeNetworks(const std::string& dir) {
    for (const Case& c : CASES) {
        if (c.family != 2) continue;
        const std::string path = dir + "/network_" + std::to_string(c.size) + ".txt";
        std::ofstream out(path);
        bench::writeNetwork(out, networkFor(c));
        if (!out) {
            std::cerr << "cannot write " << path << '\n';
            return 1;
        }
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    constexpr const char* WRITE = "--write-networks=";
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], WRITE, std::strlen(WRITE)) == 0) return writeNetworks(argv[i] + std::strlen(WRITE));
    }
    for (const Case& c : CASES) {
        const std::string name =
            "BM_Throughput/family:" + std::to_string(c.family) + "/size:" + std::to_string(c.size);
        benchmark::RegisterBenchmark(name.c_str(), [c](benchmark::State& state) { BM_Throughput(state, c); })
            ->Iterations(iterationsFor(c))
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
