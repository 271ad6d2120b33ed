// The envelopes a run keeps: every grid point's highest and lowest head after any step, equal to
// the extremes of the heads read after each step, however many threads step the grid.
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <string>
#include <vector>

#include "network_rig.hpp"
#include "solver/moc_solver.hpp"

namespace tavro {
namespace {

MOCSolver closingLine(std::int32_t threads) {
    MOCSolver s;
    s.add_node(test::nodeRecord("R", NodeKind::Tank, 150.0));
    NodeInput v = test::nodeRecord("V", NodeKind::Valve, 100.0);
    v.diameter = 12.0;
    s.add_node(v);
    s.add_node(test::nodeRecord("OUT", NodeKind::PressureBoundary, 140.0));
    s.add_pipe(test::pipeRecord("P", "R", "V", 3000.0, 1200.0));
    s.add_pipe(test::pipeRecord("Q", "V", "OUT", 700.0, 1200.0));
    s.set_valve_schedule("V", {{0.0, 100.0}, {0.4, 0.0}});
    s.set_threads(threads);
    return s;
}

TEST(Envelopes, PointsHoldTheExtremesOfEveryStepsHeads) {
    for (std::int32_t threads : {1, 2}) {
        MOCSolver s = closingLine(threads);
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
        EXPECT_GT(hi[s.state.grid.pipes[0].last()] - 150.0, 200.0);
    }
}

}  // namespace
}  // namespace tavro
