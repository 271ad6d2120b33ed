// The envelopes a run keeps: every grid point's highest and lowest head after any step, equal to
// the extremes of the heads read after each step, however many threads step the grid.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "network_rig.hpp"
#include "model/units.hpp"
#include "solver/moc_solver.hpp"

namespace tavro {
namespace {

// A tank, a long pipe, a valve closing in 0.4 s and a short pipe to a pressure boundary; with
// `junction`, a junction J cuts the long pipe 1000 ft from the tank.
MOCSolver closingLine(std::int32_t threads, bool junction = false) {
    MOCSolver s;
    s.add_node(test::nodeRecord("R", NodeKind::Tank, 150.0));
    NodeInput v = test::nodeRecord("V", NodeKind::Valve, 100.0);
    v.diameter = 12.0;
    s.add_node(v);
    s.add_node(test::nodeRecord("OUT", NodeKind::PressureBoundary, 140.0));
    if (junction) {
        NodeInput j = test::nodeRecord("J", NodeKind::Junction, 100.0);
        j.diameter = 12.0;
        s.add_node(j);
        s.add_pipe(test::pipeRecord("P1", "R", "J", 1000.0, 1200.0));
        s.add_pipe(test::pipeRecord("P", "J", "V", 2000.0, 1200.0));
    } else {
        s.add_pipe(test::pipeRecord("P", "R", "V", 3000.0, 1200.0));
    }
    s.add_pipe(test::pipeRecord("Q", "V", "OUT", 700.0, 1200.0));
    s.set_valve_schedule("V", {{0.0, 100.0}, {0.4, 0.0}});
    s.set_threads(threads);
    return s;
}

// With a junction cut into the line, which becomes a valve late in the run, the heads its
// pipe ends took while it was a junction are kept too.
TEST(Envelopes, PointsHoldTheExtremesOfEveryStepsHeads) {
    for (const bool junction : {false, true})
    for (std::int32_t threads : {1, 2}) {
        SCOPED_TRACE(junction ? "with a junction" : "without a junction");
        MOCSolver s = closingLine(threads, junction);
        s.params.dt = 0.005;
        s.params.cavitation_model = CavitationModel::DVCM;
        s.initGrid();
        const std::size_t points = s.state.grid.points();
        std::vector<double> hi(points, -std::numeric_limits<double>::infinity());
        std::vector<double> lo(points, std::numeric_limits<double>::infinity());
        for (int i = 0; i < 800; ++i) {
            s.applySchedules(i * s.params.dt);
            s.stepMOC();
            for (std::size_t j = 0; j < points; ++j) {
                hi[j] = std::max(hi[j], s.state.grid.head[j]);
                lo[j] = std::min(lo[j], s.state.grid.head[j]);
            }
            if (junction && i == 250) s.set_node_type("J", "Valve");
            if (i == 400) {  // read halfway: the envelope so far, and stepping goes on from it
                const Envelopes& halfway = s.get_envelopes();
                EXPECT_EQ(halfway.point_head_max, hi) << threads << " threads, halfway";
                EXPECT_EQ(halfway.point_head_min, lo) << threads << " threads, halfway";
            }
        }
        const Envelopes& e = s.get_envelopes();
        EXPECT_EQ(e.point_head_max, hi) << threads << " threads";
        EXPECT_EQ(e.point_head_min, lo) << threads << " threads";
        // The surge: the valve end of the long pipe rose far above its start.
        EXPECT_GT(hi[s.state.grid.pipe(junction ? 1 : 0).last()] - 150.0, 200.0);
    }
}

// The heads a run starts from stay what they were while it steps: a closure's surge leaves them,
// and a steady line left alone records them from its first step on.
TEST(Envelopes, StartHeadsAreTheSteadyStateTheRunStartedFrom) {
    MOCSolver closing = closingLine(1);
    const RunResult surged = closing.run(2.0, 0.005);
    ASSERT_EQ(closing.state.start_heads.size(), 3u);
    EXPECT_EQ(closing.state.start_heads[0], 150.0);
    EXPECT_EQ(closing.state.start_heads[2], 140.0);
    const auto& surge = *findSeries(surged.node_head, "V");
    EXPECT_GT(*std::max_element(surge.begin(), surge.end()), closing.state.start_heads[1] + 100.0);

    // Hazen-Williams losses of the two pipes at 1200 GPM set the outlet's head of a steady line.
    auto loss = [](double length) {
        return HW_COEFF * length * std::pow(1200.0, HW_FLOW_EXP) /
               (std::pow(PipeInput{}.roughness, HW_FLOW_EXP) * std::pow(12.0, HW_DIAMETER_EXP));
    };
    MOCSolver still;
    still.add_node(test::nodeRecord("R", NodeKind::Tank, 150.0));
    NodeInput v = test::nodeRecord("V", NodeKind::Valve, 100.0);
    v.diameter = 12.0;
    still.add_node(v);
    still.add_node(test::nodeRecord("OUT", NodeKind::PressureBoundary, 150.0 - loss(3000.0) - loss(700.0)));
    still.add_pipe(test::pipeRecord("P", "R", "V", 3000.0, 1200.0));
    still.add_pipe(test::pipeRecord("Q", "V", "OUT", 700.0, 1200.0));
    const RunResult steady = still.run(0.5, 0.005);
    EXPECT_NEAR(still.state.start_heads[1], 150.0 - loss(3000.0), 1e-9);
    for (double h : *findSeries(steady.node_head, "V")) EXPECT_NEAR(h, still.state.start_heads[1], 0.01);
}

}  // namespace
}  // namespace tavro
