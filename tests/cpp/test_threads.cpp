// The worker pool and the shared step: a run on several threads gives the same bits as on one.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <thread>
#include <vector>

#include "network_rig.hpp"
#include "solver/moc_solver.hpp"
#include "solver/parallel.hpp"
#include "model/units.hpp"
#include "solver/recorder.hpp"
#include "step/step.hpp"

namespace tavro {
namespace {

TEST(WorkerPool, RunsEveryPartOnceAndWaitsForAll) {
    for (std::size_t threads : {1u, 2u, 5u}) {
        WorkerPool pool(threads);
        ASSERT_EQ(pool.size(), threads);
        std::vector<std::atomic<int>> hits(threads);
        for (int round = 0; round < 200; ++round) {
            pool.run([&hits](std::size_t part) { hits[part].fetch_add(1); });
        }
        for (std::size_t t = 0; t < threads; ++t) EXPECT_EQ(hits[t].load(), 200) << t;
    }
}

// Jobs of any number of chunks, one after another: each chunk is done exactly once, and its
// writes are seen once share() returns.
TEST(WorkerPool, DoesEveryChunkOnceWhateverTheirNumber) {
    WorkerPool pool(3);
    for (std::size_t chunks : {0u, 1u, 2u, 3u, 7u, 64u}) {
        std::vector<int> hits(chunks, 0);  // plain ints: each chunk writes only its own
        for (int round = 0; round < 100; ++round) {
            pool.share(chunks, [&hits](std::size_t c) { ++hits[c]; });
        }
        for (std::size_t c = 0; c < chunks; ++c) EXPECT_EQ(hits[c], 100) << chunks << " chunks, chunk " << c;
    }
}

// A thread held up in one chunk leaves the rest to the others: the first chunk taken waits until
// every other chunk is done, which a fixed share of the chunks per thread would never see.
TEST(WorkerPool, AThreadHeldInAChunkLeavesTheOthersToTheRest) {
    WorkerPool pool(2);
    constexpr std::size_t CHUNKS = 8;
    for (int round = 0; round < 20; ++round) {
        std::atomic<std::size_t> finished{0};
        std::atomic<bool> first{true};
        std::atomic<bool> saw_rest{false};
        pool.share(CHUNKS, [&](std::size_t) {
            if (first.exchange(false)) {
                const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
                while (finished.load() < CHUNKS - 1 && std::chrono::steady_clock::now() < give_up) {
                    std::this_thread::yield();
                }
                saw_rest = finished.load() == CHUNKS - 1;
            }
            finished.fetch_add(1);
        });
        ASSERT_TRUE(saw_rest.load()) << "round " << round;
        EXPECT_EQ(finished.load(), CHUNKS);
    }
}

// Feeds a ThreadChoice `windows` windows of steps whose time `cost(threaded, window)` gives;
// returns whether each window ran on the threads.
template <class Cost>
std::vector<bool> chooseOver(int windows, Cost cost) {
    ThreadChoice choice;
    std::vector<bool> threaded;
    for (int w = 0; w < windows; ++w) {
        threaded.push_back(choice.threaded());
        for (int i = 0; i < ThreadChoice::WINDOW; ++i) choice.stepped(cost(choice.threaded(), w));
    }
    return threaded;
}

std::size_t countOf(const std::vector<bool>& v, bool value, std::size_t from = 0) {
    return static_cast<std::size_t>(std::count(v.begin() + static_cast<std::ptrdiff_t>(from), v.end(), value));
}

// Threads that win are kept, with ever rarer trials of one thread; threads that lose give way to
// one thread within the first trials; load that comes during the run is noticed within a few
// windows.
TEST(ThreadChoice, KeepsWhicheverIsFasterAndNoticesLoadThatComesLater) {
    const std::vector<bool> winning = chooseOver(300, [](bool threaded, int) { return threaded ? 1e-3 : 2e-3; });
    EXPECT_TRUE(winning[0]);
    EXPECT_LE(countOf(winning, false), 6u);  // one early trial, then one every 64 windows
    EXPECT_LE(countOf(winning, false, 100), 3u);

    const std::vector<bool> losing = chooseOver(300, [](bool threaded, int) { return threaded ? 2e-3 : 1e-3; });
    EXPECT_LE(countOf(losing, true), 12u);  // the first windows, then trials ever further apart
    EXPECT_LE(countOf(losing, true, 200), 2u);

    // The threads win until window 100, when other programs take the cores and they lose.
    const std::vector<bool> loaded =
        chooseOver(200, [](bool threaded, int w) { return threaded ? (w < 100 ? 1e-3 : 3e-3) : 2e-3; });
    EXPECT_TRUE(loaded[99]);
    EXPECT_LE(countOf(loaded, true, 100), 10u);
    EXPECT_FALSE(loaded[101]);  // tried at once, and kept
}

// A tree of 12-inch pipes from a reservoir through a closing valve to dead ends with demands.
MOCSolver branchedNetwork(std::int32_t threads) {
    MOCSolver s;
    auto node = [&s](const std::string& id, NodeKind kind, double head) {
        NodeInput n = test::nodeRecord(id, kind, head);
        n.diameter = 12.0;
        n.demand = kind == NodeKind::Junction ? 50.0 : 0.0;
        s.add_node(n);
    };
    // Pipes of two sizes, so that each pipe's own area must reach its recorded flows.
    auto pipe = [&s](const std::string& id, const std::string& a, const std::string& b, double length, double flow,
                     double diameter = 12.0) {
        PipeInput p = test::pipeRecord(id, a, b, length, flow);
        p.diameter = diameter;
        s.add_pipe(p);
    };
    node("R", NodeKind::Tank, 200.0);
    node("V", NodeKind::Valve, 200.0);
    pipe("in", "R", "V", 900.0, 1000.0);
    auto named = [](char prefix, int i) {
        std::string id(1, prefix);
        id += std::to_string(i);
        return id;
    };
    for (int b = 0; b < 20; ++b) {
        node(named('J', b), NodeKind::Junction, 199.0);
        pipe(named('p', b), b == 0 ? std::string("V") : named('J', b - 1), named('J', b), 200.0 + 37.0 * b,
             1000.0 - 50.0 * b);
    }
    s.set_valve_schedule("V", {{0.0, 100.0}, {0.3, 0.0}});
    // Side branches behind valves joined directly between two junctions, which solve both
    // faces with themselves (whichever share of the node phase holds them).
    for (int b = 3; b < 20; b += 4) {
        node(named('S', b), NodeKind::Junction, 199.0);
        node(named('D', b), NodeKind::Junction, 199.0);
        pipe(named('q', b), named('S', b), named('D', b), 300.0, 50.0, 8.0);
        NodeInput w = test::nodeRecord(named('W', b), NodeKind::Valve, 199.0);
        w.upstream_node = named('J', b);
        w.downstream_node = named('S', b);
        s.add_node(w);
        s.set_valve_schedule(w.id, {{0.0, 100.0}, {0.1 + 0.02 * b, 0.0}});
    }
    // Devices solved together: a valve and a check valve in series through a node without
    // pipes, and two valves in parallel, each between a junction and a side branch.
    for (int b : {1, 2}) {
        node(named('S', b), NodeKind::Junction, 199.0);
        node(named('D', b), NodeKind::Junction, 199.0);
        pipe(named('q', b), named('S', b), named('D', b), 300.0, 50.0);
        auto device = [&](const std::string& id, NodeKind kind, const std::string& up, const std::string& down,
                          double close_at) {
            NodeInput w = test::nodeRecord(id, kind, 199.0);
            w.diameter = 8.0;
            w.upstream_node = up;
            w.downstream_node = down;
            s.add_node(w);
            if (kind == NodeKind::Valve) s.set_valve_schedule(id, {{0.0, 100.0}, {close_at, 0.0}});
        };
        if (b == 1) {
            s.add_node(test::nodeRecord("M1", NodeKind::Junction, 199.0));  // draws nothing
            device("X1", NodeKind::Valve, "J1", "M1", 0.25);
            device("Y1", NodeKind::CheckValve, "M1", "S1", 0.0);
        } else {
            device("X2", NodeKind::Valve, "J2", "S2", 0.15);
            device("Y2", NodeKind::Valve, "S2", "J2", 0.35);
        }
    }
    s.set_threads(threads);
    return s;
}

// Every series of two results, named, must hold the same values.
template <class T>
void expectSameSeries(const SeriesMap<T>& a, const SeriesMap<T>& b, const char* what, std::int32_t threads) {
    ASSERT_EQ(a.size(), b.size()) << what;
    for (std::size_t k = 0; k < a.size(); ++k) {
        EXPECT_EQ(a[k].id, b[k].id) << what;
        EXPECT_EQ(a[k].values, b[k].values) << what << " of " << a[k].id << " on " << threads << " threads";
    }
}

void expectSameResults(const RunResult& a, const RunResult& b, std::int32_t threads) {
    EXPECT_EQ(a.time, b.time);
    expectSameSeries(a.node_head, b.node_head, "node_head", threads);
    expectSameSeries(a.node_pressure, b.node_pressure, "node_pressure", threads);
    expectSameSeries(a.pipe_flow_gpm, b.pipe_flow_gpm, "pipe_flow_gpm", threads);
    expectSameSeries(a.node_cavitation, b.node_cavitation, "node_cavitation", threads);
    expectSameSeries(a.node_cavity_volume, b.node_cavity_volume, "node_cavity_volume", threads);
    expectSameSeries(a.node_cavity_active, b.node_cavity_active, "node_cavity_active", threads);
    expectSameSeries(a.node_cavity_collapse_flag, b.node_cavity_collapse_flag, "node_cavity_collapse_flag", threads);
    expectSameSeries(a.node_cavity_collapse_count, b.node_cavity_collapse_count, "node_cavity_collapse_count", threads);
    expectSameSeries(a.valve_position, b.valve_position, "valve_position", threads);
    expectSameSeries(a.valve_velocity, b.valve_velocity, "valve_velocity", threads);
    expectSameSeries(a.valve_setting, b.valve_setting, "valve_setting", threads);
    expectSameSeries(a.pump_speed, b.pump_speed, "pump_speed", threads);
    expectSameSeries(a.turbine_speed, b.turbine_speed, "turbine_speed", threads);
    expectSameSeries(a.vessel_gas_volume, b.vessel_gas_volume, "vessel_gas_volume", threads);
    expectSameSeries(a.vessel_flow_gpm, b.vessel_flow_gpm, "vessel_flow_gpm", threads);
    expectSameSeries(a.standpipe_level, b.standpipe_level, "standpipe_level", threads);
    expectSameSeries(a.air_pocket_volume, b.air_pocket_volume, "air_pocket_volume", threads);
    expectSameSeries(a.air_mass, b.air_mass, "air_mass", threads);
    expectSameSeries(a.device_head_upstream, b.device_head_upstream, "device_head_upstream", threads);
    expectSameSeries(a.device_head_downstream, b.device_head_downstream, "device_head_downstream", threads);
    expectSameSeries(a.pipe_flow_start_gpm, b.pipe_flow_start_gpm, "pipe_flow_start_gpm", threads);
    expectSameSeries(a.pipe_flow_end_gpm, b.pipe_flow_end_gpm, "pipe_flow_end_gpm", threads);
}

void expectSameEnvelopes(MOCSolver& a, MOCSolver& b) {
    const Envelopes& x = a.get_envelopes();
    const Envelopes& y = b.get_envelopes();
    EXPECT_EQ(x.node_head_max, y.node_head_max);
    EXPECT_EQ(x.node_head_min, y.node_head_min);
    EXPECT_EQ(x.node_pressure_max, y.node_pressure_max);
    EXPECT_EQ(x.node_pressure_min, y.node_pressure_min);
    EXPECT_EQ(x.node_head_max_time, y.node_head_max_time);
    EXPECT_EQ(x.node_head_min_time, y.node_head_min_time);
    EXPECT_EQ(x.node_pressure_max_time, y.node_pressure_max_time);
    EXPECT_EQ(x.node_pressure_min_time, y.node_pressure_min_time);
    EXPECT_EQ(x.node_cavitated, y.node_cavitated);
    EXPECT_EQ(x.point_head_max, y.point_head_max);
    EXPECT_EQ(x.point_head_min, y.point_head_min);
}

// The final grid, with the vapour cavities of the pipes' interior sections and their records.
void expectSameGrid(const Grid& a, const Grid& b) {
    EXPECT_EQ(a.head, b.head);
    EXPECT_EQ(a.velocity, b.velocity);
    EXPECT_EQ(a.cavity_volume, b.cavity_volume);
    EXPECT_EQ(a.face_split, b.face_split);
    EXPECT_EQ(a.cavity_largest, b.cavity_largest);
    EXPECT_EQ(a.cavity_collapses, b.cavity_collapses);
}

// The closure must have opened and closed cavities inside pipes, or the comparison shows little.
void expectCavitiesInsidePipes(const Grid& g) {
    std::int32_t collapses = 0;
    for (std::int32_t c : g.cavity_collapses) collapses += c;
    EXPECT_GT(collapses, 0);
}

TEST(ThreadedStep, SameResultsOnOneAndOnSeveralThreads) {
    // Every series of every node and pipe, over more steps than two cache lines of a series hold.
    RecordOptions everything;
    everything.default_series = false;
    for (std::string_view name : SERIES_NAMES) everything.series.emplace_back(name);
    for (CavitationModel model : {CavitationModel::LegacyClamp, CavitationModel::DVCM}) {
        MOCSolver one = branchedNetwork(1);
        const RunResult a = one.run(1.5, 0.005, -14.0, 0.5, -1.0, model, everything, nullptr);
        ASSERT_GT(a.time.size(), 2 * SampleBlock<double>::GRANULE + LineStage<double>::ROWS);
        for (std::int32_t threads : {2, 3}) {
            MOCSolver many = branchedNetwork(threads);
            const RunResult b = many.run(1.5, 0.005, -14.0, 0.5, -1.0, model, everything, nullptr);
            expectSameResults(a, b, threads);
            expectSameEnvelopes(one, many);
            expectSameGrid(one.state.grid, many.state.grid);
        }
        if (model == CavitationModel::DVCM) expectCavitiesInsidePipes(one.state.grid);
    }
}

TEST(WideLanes, LongPipesGiveTheSameBitsEightAndFourPointsAtATime) {
    // The tree's pipes run from 10 to 45 reaches, so some go eight points at a time and some
    // four; every series, the envelopes and the final grid must not tell the two apart, with
    // unsteady friction and with steady friction only.
    if (!useWideLanes(true)) GTEST_SKIP() << "this processor has no 512-bit vectors";
    RecordOptions everything;
    everything.default_series = false;
    for (std::string_view name : SERIES_NAMES) everything.series.emplace_back(name);
    // Under the discrete cavity model too, whose liquid pipes take the same vector loops.
    const std::pair<double, CavitationModel> cases[] = {{-1.0, CavitationModel::LegacyClamp},
                                                        {0.0, CavitationModel::LegacyClamp},
                                                        {-1.0, CavitationModel::DVCM}};
    for (const auto& [k_bru, model] : cases) {
        useWideLanes(true);
        MOCSolver wide = branchedNetwork(1);
        const RunResult a = wide.run(1.0, 0.005, -14.0, 0.5, k_bru, model, everything, nullptr);
        useWideLanes(false);
        MOCSolver narrow = branchedNetwork(1);
        const RunResult b = narrow.run(1.0, 0.005, -14.0, 0.5, k_bru, model, everything, nullptr);
        useWideLanes(true);
        ASSERT_GE(wide.state.grid.pipes.front().num_points, 24);
        expectSameResults(a, b, 1);
        expectSameEnvelopes(wide, narrow);
        expectSameGrid(wide.state.grid, narrow.state.grid);
    }
}

TEST(PhaseTimes, AddUpEveryStepOnOneAndOnSeveralThreads) {
    for (std::int32_t threads : {1, 2}) {
        MOCSolver s = branchedNetwork(threads);
        MOCSolver::PhaseTimes times;
        s.phase_times = &times;
        s.run(0.5, 0.005);
        EXPECT_EQ(times.steps, 100) << threads;
        EXPECT_GT(times.pipes, 0.0) << threads;
        EXPECT_GT(times.nodes, 0.0) << threads;
        s.phase_times = nullptr;
        s.run(0.5, 0.005);
        EXPECT_EQ(times.steps, 100) << threads;
    }
}

TEST(RecordedPipeFlows, AreTheMeanAndEndFlowsOfEachRecordedStep) {
    // The same steps taken one by one: each recorded sample must match the grid of its own step,
    // every third step and the last, across several cache lines of each series, on one and on two threads.
    constexpr double DT = 0.005;
    constexpr double TOTAL = 302 * DT;
    RecordOptions every_third;
    every_third.every = 3;
    every_third.default_series = false;
    every_third.series = {"pipe_flow_gpm", "pipe_flow_start_gpm", "pipe_flow_end_gpm"};
    for (std::int32_t threads : {1, 2}) {
        MOCSolver s = branchedNetwork(threads);
        const RunResult r = s.run(TOTAL, DT, -14.0, 0.5, -1.0, std::nullopt, every_third, nullptr);
        ASSERT_GT(r.time.size(), 2 * SampleBlock<double>::GRANULE);
        const auto steps = static_cast<std::int32_t>(std::ceil(TOTAL / DT));  // as run() counts them
        s.initGrid();
        std::size_t sample = 0;
        for (std::int32_t i = 0; i < steps; ++i) {
            s.applySchedules(i * DT);
            s.stepMOC();
            if (i % 3 != 0 && i != steps - 1) continue;
            const Grid& g = s.state.grid;
            for (std::size_t p = 0; p < g.pipes.size(); ++p) {
                const PipeState& ps = g.pipes[p];
                double sum = 0.0;
                for (std::size_t k = ps.first(); k <= ps.last(); ++k) sum += g.velocity[k];
                const double gpm = ps.area / GPM_TO_CFS;
                const double expected[3] = {sum / ps.num_points * gpm, g.velocity[ps.first()] * gpm,
                                            g.velocity[ps.last()] * gpm};
                const double recorded[3] = {r.pipe_flow_gpm[p].values[sample], r.pipe_flow_start_gpm[p].values[sample],
                                            r.pipe_flow_end_gpm[p].values[sample]};
                for (int k = 0; k < 3; ++k) {
                    EXPECT_NEAR(recorded[k], expected[k], 1e-9 * (1.0 + std::fabs(expected[k])))
                        << "pipe " << r.pipe_flow_gpm[p].id << " step " << i << " series " << k << " threads " << threads;
                }
            }
            ++sample;
        }
        EXPECT_EQ(sample, r.time.size());
    }
}

TEST(RecordedNodeSeries, AreEachNodesStateAfterItsStep) {
    // A dead end pulled down to vapour and let go, twice: its junction's cavity opens and
    // collapses, then the junction is quiet again with its collapses counted. The same steps
    // taken one by one: each recorded sample of every node must be that node's state after the
    // step, on one and on two threads.
    constexpr double DT = 0.005;
    constexpr double TOTAL = 400 * DT;
    RecordOptions node_series;
    node_series.default_series = false;
    node_series.all_pipes = false;
    node_series.series = {"node_head", "node_pressure", "node_cavitation", "node_cavity_volume", "node_cavity_active",
                          "node_cavity_collapse_flag", "node_cavity_collapse_count", "valve_position", "valve_velocity"};
    for (std::int32_t threads : {1, 2}) {
        MOCSolver s;
        s.add_node(test::nodeRecord("R", NodeKind::Tank, 150.0));
        s.add_node(test::nodeRecord("M", NodeKind::Junction, 150.0));
        s.add_node(test::nodeRecord("J", NodeKind::Junction, 150.0));
        s.add_pipe(test::pipeRecord("P1", "R", "M", 1200.0));
        s.add_pipe(test::pipeRecord("P2", "M", "J", 2000.0));
        s.set_demand_schedule("J", {{0.0, 0.0}, {0.05, 6000.0}, {0.3, 6000.0}, {0.35, 0.0}, {0.9, 0.0},
                                    {0.95, 6000.0}, {1.2, 6000.0}, {1.25, 0.0}});
        s.set_threads(threads);
        const RunResult r = s.run(TOTAL, DT, -14.0, 0.5, 0.0, CavitationModel::LegacyClamp, node_series, nullptr);
        const auto steps = static_cast<std::int32_t>(std::ceil(TOTAL / DT));
        ASSERT_EQ(r.time.size(), static_cast<std::size_t>(steps));
        s.initGrid();
        std::int32_t quiet_after_collapse = 0;  // steps of J above vapour with a collapse counted
        for (std::int32_t i = 0; i < steps; ++i) {
            s.applySchedules(i * DT);
            s.stepMOC();
            const auto sample = static_cast<std::size_t>(i);
            for (std::size_t k = 0; k < s.state.nodes.size(); ++k) {
                const NodeState& n = s.state.nodes[k];
                const std::string at = n.input.id + " step " + std::to_string(i) + " threads " + std::to_string(threads);
                EXPECT_EQ(r.node_cavity_volume[k].values[sample], n.cavity_volume) << at;
                EXPECT_EQ(r.node_cavity_active[k].values[sample], n.cavity_active ? 1 : 0) << at;
                EXPECT_EQ(r.node_cavity_collapse_flag[k].values[sample], n.cavity_collapse_flag ? 1 : 0) << at;
                EXPECT_EQ(r.node_cavity_collapse_count[k].values[sample], n.cavity_collapse_count) << at;
                EXPECT_EQ(r.valve_position[k].values[sample], n.valve_position) << at;
                EXPECT_EQ(r.valve_velocity[k].values[sample], n.valve_velocity) << at;
            }
            const NodeState& j = s.state.nodes[2];
            if (j.cavity_collapse_count > 0 && !j.cavity_active && !j.cavity_collapse_flag) ++quiet_after_collapse;
        }
        EXPECT_EQ(s.state.nodes[2].cavity_collapse_count, 2) << "J must cavitate and collapse twice";
        EXPECT_GT(quiet_after_collapse, 100);
    }
}

// The pages of [first, first + bytes) that hold memory.
std::size_t residentPages(const void* first, std::size_t bytes) {
    const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    const std::uintptr_t from = reinterpret_cast<std::uintptr_t>(first) / page * page;
    const std::uintptr_t to = reinterpret_cast<std::uintptr_t>(first) + bytes;
    std::vector<unsigned char> in((to - from + page - 1) / page);
    if (mincore(reinterpret_cast<void*>(from), to - from, in.data()) != 0) return static_cast<std::size_t>(-1);
    return static_cast<std::size_t>(std::count_if(in.begin(), in.end(), [](unsigned char c) { return (c & 1) != 0; }));
}

TEST(RecordedSeries, ThatStayZeroTakeNoMemory) {
    // A valve closing on a line with tees, far above vapour: no node cavitates, so its cavity
    // series stay zero and their pages are never touched, while the heads fill theirs. Each
    // id's samples span pages, staged and flushed many times over, two ids at a time and one.
    auto named = [](char prefix, int k) { return std::string(1, prefix) + std::to_string(k); };
    MOCSolver s;
    s.add_node(test::nodeRecord("R", NodeKind::Tank, 300.0));
    for (int k = 0; k < 7; ++k) s.add_node(test::nodeRecord(named('J', k), NodeKind::Junction, 300.0));
    NodeInput valve = test::nodeRecord("V", NodeKind::Valve, 300.0);
    valve.diameter = 12.0;
    s.add_node(valve);
    s.add_node(test::nodeRecord("E", NodeKind::Tank, 290.0));
    s.add_pipe(test::pipeRecord("P0", "R", "J0", 500.0, 500.0));
    for (int k = 1; k < 7; ++k) s.add_pipe(test::pipeRecord(named('P', k), named('J', k - 1), named('J', k), 500.0, 500.0));
    s.add_pipe(test::pipeRecord("P7", "J6", "V", 500.0, 500.0));
    s.add_pipe(test::pipeRecord("P8", "V", "E", 500.0, 500.0));
    s.set_valve_schedule("V", {{0.0, 100.0}, {0.5, 0.0}});
    constexpr double DT = 0.005;
    const RunResult r = s.run(3000 * DT, DT, -14.0, 0.5, 0.0, CavitationModel::LegacyClamp);
    const std::size_t ids = r.node_cavity_volume.size();
    ASSERT_EQ(ids, 10u);
    const std::size_t bytes = r.node_cavity_volume.block.stride() * ids * sizeof(double);
    ASSERT_GE(bytes, 4 * static_cast<std::size_t>(sysconf(_SC_PAGESIZE)));
    // (Before anything reads them: a page read maps the system's page of zeros.)
    EXPECT_EQ(residentPages(r.node_cavity_volume[0].values.data(), bytes), 0u);
    EXPECT_EQ(residentPages(r.node_cavity_active[0].values.data(), r.node_cavity_active.block.stride() * ids * sizeof(std::int32_t)), 0u);
    EXPECT_GT(residentPages(r.node_head[0].values.data(), bytes), 0u);
    for (const auto& series : r.node_cavity_volume) {
        for (double v : series.values) ASSERT_EQ(v, 0.0) << series.id;
    }
}

}  // namespace
}  // namespace tavro
