// The worker pool and the shared step: a run on several threads gives the same bits as on one.
#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <string>
#include <vector>

#include "network_rig.hpp"
#include "solver/moc_solver.hpp"
#include "solver/parallel.hpp"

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

// A tree of 12-inch pipes from a reservoir through a closing valve to dead ends with demands.
MOCSolver branchedNetwork(std::int32_t threads) {
    MOCSolver s;
    auto node = [&s](const std::string& id, NodeKind kind, double head) {
        NodeInput n = test::nodeRecord(id, kind, head);
        n.diameter = 12.0;
        n.demand = kind == NodeKind::Junction ? 50.0 : 0.0;
        s.add_node(n);
    };
    auto pipe = [&s](const std::string& id, const std::string& a, const std::string& b, double length, double flow) {
        s.add_pipe(test::pipeRecord(id, a, b, length, flow));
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
    s.set_threads(threads);
    return s;
}

TEST(ThreadedStep, SameResultsOnOneAndOnSeveralThreads) {
    for (CavitationModel model : {CavitationModel::LegacyClamp, CavitationModel::DVCM}) {
        MOCSolver one = branchedNetwork(1);
        const RunResult a = one.run(1.5, 0.005, -14.0, 0.5, -1.0, model);
        for (std::int32_t threads : {2, 3}) {
            MOCSolver many = branchedNetwork(threads);
            const RunResult b = many.run(1.5, 0.005, -14.0, 0.5, -1.0, model);
            ASSERT_EQ(a.node_head.size(), b.node_head.size());
            for (std::size_t k = 0; k < a.node_head.size(); ++k) {
                EXPECT_EQ(a.node_head[k].values, b.node_head[k].values) << a.node_head[k].id << " on " << threads;
                EXPECT_EQ(a.node_cavity_volume[k].values, b.node_cavity_volume[k].values) << a.node_head[k].id;
            }
            for (std::size_t p = 0; p < a.pipe_flow_gpm.size(); ++p) {
                EXPECT_EQ(a.pipe_flow_gpm[p].values, b.pipe_flow_gpm[p].values) << a.pipe_flow_gpm[p].id;
            }
            EXPECT_EQ(one.state.grid.head, many.state.grid.head);
        }
    }
}

}  // namespace
}  // namespace tavro
