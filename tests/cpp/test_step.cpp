// The pipe phase of the time step, the junction and fixed-head boundary conditions, the signed
// orifice solve and the vapour-cavity bookkeeping, on hand-built solver states; and which run
// parameters a failing run keeps.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "model/errors.hpp"
#include "model/units.hpp"
#include "solver/moc_solver.hpp"
#include "node_rig.hpp"
#include "step/node_bc.hpp"
#include "step/step.hpp"

namespace tavro {
namespace {

// --- pipe phase -----------------------------------------------------------------------------

// A solver holding one 12-inch pipe whose ends touch no node, so a step runs the pipe phase
// alone: the interior points and the end characteristics can be read after the swap.
MOCSolver lonePipe(double length, double k_bru, double usf_tau = 0.5) {
    MOCSolver s;
    PipeInput p;
    p.id = "P";
    p.from_node = "upstream";
    p.to_node = "downstream";
    p.length = length;
    p.diameter = 12.0;
    s.add_pipe(p);
    s.params.dt = 0.01;
    s.params.k_bru = k_bru;
    s.params.usf_tau = usf_tau;
    s.initGrid();
    return s;
}

// The grid at the start of a step: heads, velocities now, and velocities two steps back (the
// history that unsteady friction reads); one step back is set to the present.
void setGrid(MOCSolver& s, const std::vector<double>& h, const std::vector<double>& v, const std::vector<double>& v_back2) {
    Grid& g = s.state.grid;
    ASSERT_EQ(h.size(), static_cast<std::size_t>(g.pipes.at(0).num_points));
    std::copy(h.begin(), h.end(), g.headOf(0).begin());
    std::copy(v.begin(), v.end(), g.velocityOf(0).begin());
    std::copy(v.begin(), v.end(), g.of(g.velocity_prev, 0).begin());
    std::copy(v_back2.begin(), v_back2.end(), g.of(g.velocity_back2, 0).begin());
}

// A rough, non-uniform state: heads and velocities of both signs, velocities two steps back
// differing from the present ones.
void roughState(std::size_t n, std::vector<double>& h, std::vector<double>& v, std::vector<double>& v_back2) {
    h.resize(n);
    v.resize(n);
    v_back2.resize(n);
    for (std::size_t j = 0; j < n; ++j) {
        const double x = static_cast<double>(j);
        h[j] = 150.0 + 20.0 * std::sin(0.7 * x) - 0.3 * x;
        v[j] = 2.0 * std::cos(0.45 * x + 0.3) + 0.4;
        v_back2[j] = v[j] - 0.6 * std::sin(1.3 * x);
    }
}

TEST(StepPipePhase, TwoPointPipeTakesItsEndCharacteristicsFromTheOppositePoints) {
    MOCSolver s = lonePipe(10.0, 0.0);  // 10 ft at 4000 ft/s and 10 ms: one reach
    const PipeState& ps = s.state.grid.pipes[0];
    ASSERT_EQ(ps.num_points, 2);
    setGrid(s, {50.0, 70.0}, {1.0, -2.0}, {1.0, -2.0});
    const double b = ps.wave_speed / G_FT_S2;
    const double r = (s.params.dt * ps.wave_speed * ps.friction_factor / ps.diameter_ft + ps.minor_loss_per_reach) / 64.4;

    s.stepMOC();

    const PipeEnds& e = s.state.grid.ends[0];
    EXPECT_DOUBLE_EQ(e.area, ps.area);
    EXPECT_DOUBLE_EQ(e.a_over_g, 1000.0 / 32.2);
    // C+ reaching point 1 starts at point 0; C- reaching point 0 starts at point 1.
    EXPECT_DOUBLE_EQ(e.c_plus, 50.0 + b * 1.0 - r * 1.0);
    EXPECT_DOUBLE_EQ(e.c_minus, 70.0 + b * 2.0 - r * 4.0);
}

struct StepOutcome {
    std::vector<double> head;
    std::vector<double> velocity;
    std::vector<double> previous;
    PipeEnds ends;
};

StepOutcome stepOnce(double length, double k_bru, double usf_tau, const std::vector<double>& h,
                     const std::vector<double>& v, const std::vector<double>& v_back2) {
    MOCSolver s = lonePipe(length, k_bru, usf_tau);
    setGrid(s, h, v, v_back2);
    s.stepMOC();
    const Grid& g = s.state.grid;
    const auto head = g.headOf(0);
    const auto velocity = g.velocityOf(0);
    const auto previous = g.velocityPrevOf(0);
    // The end points belong to the node phase: compare the interior only.
    return {std::vector<double>(head.begin() + 1, head.end() - 1),
            std::vector<double>(velocity.begin() + 1, velocity.end() - 1),
            std::vector<double>(previous.begin(), previous.end()), g.ends[0]};
}

void expectSameFlow(const StepOutcome& a, const StepOutcome& b) {
    EXPECT_EQ(a.head, b.head);
    EXPECT_EQ(a.velocity, b.velocity);
    EXPECT_EQ(a.ends.c_plus, b.ends.c_plus);
    EXPECT_EQ(a.ends.c_minus, b.ends.c_minus);
}

TEST(StepPipePhase, UnsteadyFrictionActsOnlyOnAFlowThatChanges) {
    // A uniform flow that has not changed for two steps carries steady friction only, whatever
    // the coefficient.
    const std::size_t n = 26;
    std::vector<double> h(n), v(n, 1.7);
    for (std::size_t j = 0; j < n; ++j) h[j] = 200.0 - 0.5 * static_cast<double>(j);
    for (double k_bru : {-1.0, 0.05}) {
        expectSameFlow(stepOnce(1000.0, k_bru, 0.5, h, v, v), stepOnce(1000.0, 0.0, 0.5, h, v, v));
    }
    // A flow that accelerates, or varies along the pipe, feels it.
    std::vector<double> rough_h, rough_v, back2;
    roughState(n, rough_h, rough_v, back2);
    for (double k_bru : {-1.0, 0.05}) {
        EXPECT_NE(stepOnce(1000.0, k_bru, 0.5, rough_h, rough_v, back2).head,
                  stepOnce(1000.0, 0.0, 0.5, rough_h, rough_v, back2).head);
        EXPECT_NE(stepOnce(1000.0, k_bru, 0.5, rough_h, rough_v, rough_v).head,
                  stepOnce(1000.0, 0.0, 0.5, rough_h, rough_v, rough_v).head);
    }
}

TEST(StepPipePhase, SteadyFrictionOnlyIgnoresTheHistoryAndTheFilterTimeConstant) {
    std::vector<double> h, v, back2;
    roughState(26, h, v, back2);
    const StepOutcome base = stepOnce(1000.0, 0.0, 0.5, h, v, back2);
    expectSameFlow(stepOnce(1000.0, 0.0, 0.02, h, v, back2), base);
    expectSameFlow(stepOnce(1000.0, 0.0, 0.5, h, v, v), base);
    // Not even a history holding non-finite values reaches the heads.
    std::vector<double> wild = back2;
    wild[3] = std::numeric_limits<double>::infinity();
    wild[7] = -std::numeric_limits<double>::infinity();
    wild[11] = std::nan("");
    wild[12] = 1e308;
    expectSameFlow(stepOnce(1000.0, 0.0, 0.004, h, v, wild), base);
    // After the step, one step back holds the velocities the step started from.
    EXPECT_EQ(base.previous.size(), v.size());
    for (std::size_t j = 1; j + 1 < v.size(); ++j) EXPECT_EQ(base.previous[j], v[j]) << j;
}

struct MirrorCase {
    const char* name;
    double length;
    double k_bru;
};

class StepPipeMirror : public ::testing::TestWithParam<MirrorCase> {};

TEST_P(StepPipeMirror, ReversedPointsAndNegatedVelocitiesGiveTheMirroredStep) {
    const MirrorCase& c = GetParam();
    MOCSolver probe = lonePipe(c.length, c.k_bru);
    const auto n = static_cast<std::size_t>(probe.state.grid.pipes[0].num_points);
    std::vector<double> h, v, back2;
    roughState(n, h, v, back2);
    std::vector<double> hm(n), vm(n), back2m(n);
    for (std::size_t j = 0; j < n; ++j) {
        hm[j] = h[n - 1 - j];
        vm[j] = -v[n - 1 - j];
        back2m[j] = -back2[n - 1 - j];
    }
    const StepOutcome a = stepOnce(c.length, c.k_bru, 0.5, h, v, back2);
    const StepOutcome m = stepOnce(c.length, c.k_bru, 0.5, hm, vm, back2m);
    const std::size_t interior = n - 2;
    for (std::size_t i = 0; i < interior; ++i) {
        EXPECT_DOUBLE_EQ(m.head[i], a.head[interior - 1 - i]) << i;
        EXPECT_DOUBLE_EQ(m.velocity[i], -a.velocity[interior - 1 - i]) << i;
    }
    EXPECT_DOUBLE_EQ(m.ends.c_plus, a.ends.c_minus);
    EXPECT_DOUBLE_EQ(m.ends.c_minus, a.ends.c_plus);
}

INSTANTIATE_TEST_SUITE_P(
    Friction, StepPipeMirror,
    ::testing::Values(MirrorCase{"steady_only", 1000.0, 0.0}, MirrorCase{"fixed_brunone", 1000.0, 0.07},
                      // An odd point count keeps the middle point on itself under the mirror.
                      MirrorCase{"dynamic_brunone_odd_points", 960.0, -1.0},
                      MirrorCase{"fixed_brunone_two_points", 10.0, 0.07},
                      MirrorCase{"fixed_brunone_three_points", 20.0, 0.07}),
    test::caseName<MirrorCase>);

TEST(StepPipePhase, UniformFrictionlessFlowIsReproduced) {
    MOCSolver s = lonePipe(1000.0, -1.0);
    PipeState& ps = s.state.grid.pipes[0];
    ps.friction_factor = 0.0;
    ps.minor_loss_per_reach = 0.0;
    s.state.grid.steps[0].r = 0.0;  // the steady loss coefficient formed from them at set-up
    const auto n = static_cast<std::size_t>(ps.num_points);
    setGrid(s, std::vector<double>(n, 123.4), std::vector<double>(n, 2.5), std::vector<double>(n, 2.5));
    const double b = ps.wave_speed / G_FT_S2;

    s.stepMOC();

    for (std::size_t i = 1; i + 1 < n; ++i) {
        EXPECT_NEAR(s.state.grid.headOf(0)[i], 123.4, 1e-12) << i;
        EXPECT_NEAR(s.state.grid.velocityOf(0)[i], 2.5, 1e-13) << i;
    }
    EXPECT_NEAR(s.state.grid.ends[0].c_plus, 123.4 + b * 2.5, 1e-11);
    EXPECT_NEAR(s.state.grid.ends[0].c_minus, 123.4 - b * 2.5, 1e-11);
}

// --- signed orifice solve -------------------------------------------------------------------

struct OrificeCase {
    const char* name;
    double k;
    double b;
    double c;
};

class StepOrificeFlow : public ::testing::TestWithParam<OrificeCase> {};

TEST_P(StepOrificeFlow, SolvesTheSignedQuadraticWithTheSignOfTheRightHandSide) {
    const OrificeCase& p = GetParam();
    const double q = solveOrificeFlow(p.k, p.b, p.c);
    if (p.k < 1e-4) {
        EXPECT_EQ(q, p.c / p.b);  // a negligible loss: the element is linear
    } else {
        EXPECT_NEAR(p.k * q * std::fabs(q) + p.b * q, p.c, 1e-9 * (1.0 + std::fabs(p.c)));
    }
    if (p.c > 0.0) {
        EXPECT_GT(q, 0.0);
    } else if (p.c < 0.0) {
        EXPECT_LT(q, 0.0);
    } else {
        EXPECT_EQ(q, 0.0);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Branches, StepOrificeFlow,
    ::testing::Values(OrificeCase{"no_loss", 0.0, 2.0, 3.0}, OrificeCase{"loss_below_floor", 5e-5, 2.0, -3.0},
                      OrificeCase{"loss_at_floor_forward", 1e-4, 2.0, 3.0},
                      OrificeCase{"forward", 40.0, 0.5, 120.0}, OrificeCase{"reverse", 40.0, 0.5, -120.0},
                      OrificeCase{"zero_drive", 40.0, 0.5, 0.0},
                      OrificeCase{"large_loss_tiny_drive", 1e8, 1e-3, -1e-6}),
    test::caseName<OrificeCase>);

// --- discrete vapour cavity update ----------------------------------------------------------

// A junction-like node of admittance W = 2 ft^2/s, dt = 0.01 s: its cavity grows by
// dt * W * (Hv - H_L) while it holds vapour, and closes with the head whose inflow fills it.
struct CavityCase {
    const char* name;
    double volume;        // ft^3 at the start of the step
    double liquid_below;  // Hv - H_L, ft
    double head_above;    // written head - Hv, ft
    double new_volume;
    std::int32_t new_state;
    bool collapse;
};

class StepCavityTable : public ::testing::TestWithParam<CavityCase> {};

TEST_P(StepCavityTable, HoldsVapourWhileTheCavityLastsAndConservesItsVolume) {
    const CavityCase& c = GetParam();
    const double hv = -20.0;
    NodeState node;
    node.cavity_volume = c.volume;
    node.cavity_state = c.volume > 0.0 ? 1 : 0;
    node.cavity_active = c.volume > 0.0;
    node.cavity_collapse_count = 3;

    const double h = junctionCavityHead(node, hv - c.liquid_below, 2.0, hv, 0.01);

    EXPECT_NEAR(h - hv, c.head_above, 1e-9);
    EXPECT_NEAR(node.cavity_volume, c.new_volume, 1e-12);
    EXPECT_EQ(node.cavity_state, c.new_state);
    EXPECT_EQ(node.cavity_active, c.new_volume > 0.0);
    EXPECT_EQ(node.cavity_collapse_flag, c.collapse);
    EXPECT_EQ(node.cavity_collapse_count, c.collapse ? 4 : 3);
    // Whatever happens, the node's volume balance closes: the cavity changes by dt times what
    // the pipes take out at the written head, W * (H - H_L).
    EXPECT_NEAR(node.cavity_volume - c.volume, 0.01 * 2.0 * (h - (hv - c.liquid_below)), 1e-12);
}

INSTANTIATE_TEST_SUITE_P(
    States, StepCavityTable,
    ::testing::Values(
        //          name                               vol    below   head   new vol  state collapse
        CavityCase{"liquid_above_vapour_stays_liquid", 0.0, -5.0, 5.0, 0.0, 0, false},
        CavityCase{"liquid_on_the_vapour_line", 0.0, 0.0, 0.0, 0.0, 0, false},
        CavityCase{"below_vapour_starts_a_cavity", 0.0, 3.0, 0.0, 0.06, 1, false},
        CavityCase{"cavity_grows_while_below", 0.5, 3.0, 0.0, 0.56, 1, false},
        CavityCase{"cavity_holds_vapour_above_until_closed", 0.5, -10.0, 0.0, 0.3, 2, false},
        CavityCase{"cavity_closes_with_the_filling_head", 0.05, -10.0, 7.5, 0.0, 0, true},
        CavityCase{"cavity_closes_exactly", 0.2, -10.0, 0.0, 0.0, 0, true}),
    test::caseName<CavityCase>);

// --- junctions and fixed heads --------------------------------------------------------------

// Hand-built node phase: pipe p has area 1 ft^2, B = 100 s, length 100 ft and 3 points; the end
// points no condition writes keep -999.
test::NodeRig nodeBench() {
    test::NodeRig bench;
    bench.unwritten = -999.0;
    return bench;
}

TEST(StepJunction, DeadEndReflectsTheArrivingWave) {
    test::NodeRig bench = nodeBench();
    bench.addPipe(137.25, 0.0);
    bench.addPipe(0.0, 88.5);

    NodeState in_end = test::nodeState(NodeKind::Junction, {0}, {});
    StepView v = bench.view(in_end);
    solveJunction(in_end, v);
    EXPECT_NEAR(bench.inHead(0), 137.25, 1e-12);
    EXPECT_NEAR(bench.inVelocity(0), 0.0, 1e-14);

    NodeState out_end = test::nodeState(NodeKind::Junction, {}, {1});
    StepView w = bench.view(out_end);
    solveJunction(out_end, w);
    EXPECT_NEAR(bench.outHead(1), 88.5, 1e-12);
    EXPECT_NEAR(bench.outVelocity(1), 0.0, 1e-14);
    // Only the end that touches the node is written.
    EXPECT_EQ(bench.outHead(0), -999.0);
    EXPECT_EQ(bench.inHead(1), -999.0);
}

TEST(StepJunction, DemandIsWithdrawnExceptAtAnInflowNode) {
    // Two pipes meeting at the node, both arriving at 100 ft: W = 0.02 ft^2/s, so a demand
    // of Q ft^3/s moves the head by Q / W.
    const double demand_gpm = 449.0;
    const double shift = demand_gpm * GPM_TO_CFS / 0.02;
    for (const auto& [kind, sign] : {std::pair{NodeKind::Junction, -1.0}, std::pair{NodeKind::OutflowNode, -1.0},
                                     std::pair{NodeKind::InflowNode, +1.0}}) {
        test::NodeRig bench = nodeBench();
        bench.addPipe(100.0, 0.0);
        bench.addPipe(0.0, 100.0);
        NodeState node = test::nodeState(kind, {0}, {1});
        node.input.demand = demand_gpm;
        StepView v = bench.view(node);
        solveJunction(node, v);
        EXPECT_NEAR(bench.inHead(0), 100.0 + sign * shift, 1e-9) << nodeKindName(kind);
        EXPECT_NEAR(bench.outHead(1), 100.0 + sign * shift, 1e-9) << nodeKindName(kind);
        // Continuity: inflow at the last point of pipe 0 minus outflow at the first point of pipe 1.
        const double net_in = bench.inVelocity(0) - bench.outVelocity(1);
        EXPECT_NEAR(net_in, -sign * demand_gpm * GPM_TO_CFS, 1e-12) << nodeKindName(kind);
    }
}

TEST(StepJunction, EmitterDischargesByTheOrificeLawOnTopOfTheDemand) {
    // Two pipes arriving at 150 ft at a node 20 ft up; the emitter's outflow is Ce*sqrt(p).
    const double ce_gpm = 80.0;  // GPM at 1 psi
    for (const double demand_gpm : {0.0, 300.0, -300.0}) {
        test::NodeRig bench = nodeBench();
        bench.addPipe(150.0, 0.0);
        bench.addPipe(0.0, 150.0);
        NodeState node = test::nodeState(NodeKind::Junction, {0}, {1});
        node.input.elevation = 20.0;
        node.input.demand = demand_gpm;
        node.input.emitter_coefficient = ce_gpm;
        StepView v = bench.view(node);
        solveJunction(node, v);
        const double h = bench.inHead(0);
        EXPECT_NEAR(bench.outHead(1), h, 1e-12);
        const double p_psi = (h - 20.0) / 2.31;
        ASSERT_GT(p_psi, 0.0);
        // What leaves the pipes is the demand plus the orifice discharge at the node's pressure.
        const double outflow_gpm = (bench.inFlow(0) - bench.outFlow(1)) / GPM_TO_CFS;
        EXPECT_NEAR(outflow_gpm, demand_gpm + ce_gpm * std::sqrt(p_psi), 1e-9) << demand_gpm;
        EXPECT_LT(h, 150.0 - demand_gpm * GPM_TO_CFS / 0.02);  // the emitter lowers the head
    }
}

TEST(StepJunction, EmitterIsDryAtOrBelowZeroPressure) {
    // A dead end arriving at 5 ft below a node 10 ft up: no pressure, no emitter flow, the wave
    // is reflected as at a plain dead end.
    test::NodeRig bench = nodeBench();
    bench.addPipe(5.0, 0.0);
    NodeState node = test::nodeState(NodeKind::Junction, {0}, {});
    node.input.elevation = 10.0;
    node.input.emitter_coefficient = 50.0;
    StepView v = bench.view(node);
    solveJunction(node, v);
    EXPECT_NEAR(bench.inHead(0), 5.0, 1e-12);
    EXPECT_NEAR(bench.inVelocity(0), 0.0, 1e-14);
}

TEST(StepJunction, PipeLoopingBackToTheNodeGetsBothEndWrites) {
    test::NodeRig bench = nodeBench();
    bench.addPipe(120.0, 80.0);
    NodeState node = test::nodeState(NodeKind::Junction, {0}, {0});
    StepView v = bench.view(node);
    solveJunction(node, v);
    EXPECT_NEAR(bench.outHead(0), 100.0, 1e-12);
    EXPECT_NEAR(bench.inHead(0), 100.0, 1e-12);
    EXPECT_NEAR(bench.outVelocity(0), 0.2, 1e-14);
    EXPECT_NEAR(bench.inVelocity(0), 0.2, 1e-14);
}

struct VapourCase {
    const char* name;
    CavitationModel model;
    double offset;  // computed junction head minus Hv, ft
    bool starts_cavity;
};

class StepJunctionVapour : public ::testing::TestWithParam<VapourCase> {};

TEST_P(StepJunctionVapour, HeadIsHeldAtTheVapourLineAndDvcmStartsACavityBelowIt) {
    const VapourCase& c = GetParam();
    test::NodeRig bench = nodeBench();
    NodeState node = test::nodeState(NodeKind::Junction, {0}, {});
    node.input.elevation = 10.0;
    const double hv = -32.34 + 10.0;
    bench.addPipe(hv + c.offset, 0.0);
    bench.model = c.model;
    StepView v = bench.view(node);

    solveJunction(node, v);

    const double written = std::max(hv + c.offset, hv);
    EXPECT_NEAR(bench.inHead(0), written, 1e-12);
    EXPECT_NEAR(bench.inVelocity(0), (hv + c.offset - written) / 100.0, 1e-14);
    EXPECT_EQ(node.cavity_state, c.starts_cavity ? 1 : 0);
    EXPECT_EQ(node.cavity_active, c.starts_cavity);
    if (c.starts_cavity) {
        // One step of the shortfall of the pipe's flow at Hv: dt * |c_plus - Hv| * A / B.
        EXPECT_NEAR(node.cavity_volume, 0.01 * std::fabs(c.offset) / 100.0, 1e-15);
    } else {
        EXPECT_EQ(node.cavity_volume, 0.0);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Models, StepJunctionVapour,
    ::testing::Values(VapourCase{"legacy_far_below", CavitationModel::LegacyClamp, -5.0, false},
                      VapourCase{"legacy_above", CavitationModel::LegacyClamp, 0.5, false},
                      VapourCase{"dvcm_shallow_below_starts_cavity", CavitationModel::DVCM, -0.1, true},
                      VapourCase{"dvcm_deep_below_starts_cavity", CavitationModel::DVCM, -0.3, true},
                      VapourCase{"dvcm_above", CavitationModel::DVCM, 0.5, false}),
    test::caseName<VapourCase>);

// The head above elevation at which a junction's pressure reaches its vapour pressure, found
// once so that each step compares without dividing: at the threshold the rounded pressure is at
// or below vapour, one double above it is not.
TEST(StepVapourThreshold, HeadSplitsThePressuresAtTheVapourPressureExactly) {
    constexpr double INF = std::numeric_limits<double>::infinity();
    constexpr double BIG = std::numeric_limits<double>::max();
    auto atOrBelow = [](double pv, double d) { return pv >= d / PSI_TO_FT; };
    for (double pv : {-14.0, -14.7, -10.132, -0.0, 0.0, 3.7, 1e-310, -1e-310, 1e300, -1e300, BIG}) {
        SCOPED_TRACE(pv);
        const double d = vapourHeadAbove(pv);
        ASSERT_TRUE(std::isfinite(d));
        EXPECT_TRUE(atOrBelow(pv, d));
        EXPECT_FALSE(atOrBelow(pv, std::nextafter(d, INF)));
        if (pv != BIG) {
            EXPECT_NEAR(d, pv * PSI_TO_FT, std::fabs(pv * PSI_TO_FT) * 1e-15 + 1e-300);
        }
    }
    // Nothing finite is at or below the lowest pressure: only -inf.
    EXPECT_EQ(vapourHeadAbove(-BIG), -INF);
    EXPECT_EQ(vapourHeadAbove(INF), INF);
    EXPECT_EQ(vapourHeadAbove(-INF), -INF);
    EXPECT_TRUE(std::isnan(vapourHeadAbove(std::numeric_limits<double>::quiet_NaN())));
}

TEST(StepFixedHead, HoldsItsHeadEvenBelowTheVapourLine) {
    test::NodeRig bench = nodeBench();
    bench.addPipe(10.0, 0.0);
    bench.addPipe(0.0, 30.0);
    bench.model = CavitationModel::DVCM;
    NodeState tank = test::nodeState(NodeKind::Tank, {0}, {1});
    tank.input.head = -80.0;
    StepView v = bench.view(tank);
    solveFixedHead(tank, v);
    EXPECT_EQ(bench.inHead(0), -80.0);
    EXPECT_EQ(bench.outHead(1), -80.0);
    EXPECT_NEAR(bench.inVelocity(0), 0.9, 1e-14);
    EXPECT_NEAR(bench.outVelocity(1), -1.1, 1e-14);
    EXPECT_EQ(tank.cavity_state, 0);
    EXPECT_FALSE(tank.cavity_active);
}

// --- run parameters -------------------------------------------------------------------------

struct RunParams {
    double dt, vapor_head, usf_tau, k_bru;
    CavitationModel model;
};

RunParams paramsOf(const MOCSolver& s) { return {s.params.dt, s.params.vapor_head, s.params.usf_tau, s.params.k_bru, s.params.cavitation_model}; }

void expectParams(const MOCSolver& s, const RunParams& p) {
    EXPECT_EQ(s.params.dt, p.dt);
    EXPECT_EQ(s.params.vapor_head, p.vapor_head);
    EXPECT_EQ(s.params.usf_tau, p.usf_tau);
    EXPECT_EQ(s.params.k_bru, p.k_bru);
    EXPECT_EQ(s.params.cavitation_model, p.model);
}

MOCSolver twoTanks(double upstream_head) {
    MOCSolver s;
    NodeInput a;
    a.id = "A";
    a.type = NodeKind::Tank;
    a.head = upstream_head;
    NodeInput b = a;
    b.id = "B";
    b.head = 100.0;
    s.add_node(a);
    s.add_node(b);
    PipeInput p;
    p.id = "P";
    p.from_node = "A";
    p.to_node = "B";
    s.add_pipe(p);
    return s;
}

TEST(StepRunParameters, RejectedArgumentsLeaveTheStoredParametersAsTheyWere) {
    MOCSolver s = twoTanks(100.0);
    s.run(0.04, 0.02, -10.0, 0.3, 0.2, CavitationModel::DVCM);
    const RunParams before = paramsOf(s);
    EXPECT_EQ(before.dt, 0.02);

    // dt is checked first, so a bad total time with it gives the dt message.
    try {
        s.run(-1.0, 0.0);
        FAIL() << "run accepted dt = 0";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Timestep dt must be strictly positive");
    }
    expectParams(s, before);
    EXPECT_THROW(s.run(-1.0, 0.01), std::invalid_argument);
    EXPECT_THROW(s.run(1.0, 0.01, -14.0, 0.0, 0.0), std::invalid_argument);
    expectParams(s, before);

    // A network that cannot be run is rejected before anything is stored.
    const NodeInput repeated = s.network.nodes[0];
    s.add_node(repeated);
    EXPECT_THROW(s.run(1.0, 0.01, -14.0, 0.5, -1.0, CavitationModel::LegacyClamp), std::invalid_argument);
    expectParams(s, before);
}

TEST(StepRunParameters, FailuresAfterTheChecksKeepTheNewParameters) {
    const RunParams stored{0.005, -12.0 * PSI_TO_FT, 0.25, 0.05, CavitationModel::DVCM};

    MOCSolver too_long = twoTanks(100.0);
    EXPECT_THROW(too_long.run(std::numeric_limits<double>::infinity(), 0.005, -12.0, 0.25, 0.05,
                              CavitationModel::DVCM),
                 std::invalid_argument);
    expectParams(too_long, stored);

    // A finite head so high that the pipe's flow overflows in the first step.
    MOCSolver unstable = twoTanks(1e300);
    EXPECT_THROW(unstable.run(0.1, 0.005, -12.0, 0.25, 0.05, CavitationModel::DVCM), std::runtime_error);
    expectParams(unstable, stored);
}

TEST(StepChecks, AnEndSpeedThatOverflowsFailsTheRunEvenWithoutInteriorPoints) {
    // One reach: every speed of the pipe is written by the tanks' boundary conditions, and the
    // huge head drives them past any finite flow within a few steps.
    MOCSolver s = twoTanks(1e300);
    ASSERT_EQ(s.discretisation(0.5).front().reaches, 1);
    try {
        s.run(20.0, 0.5);
        FAIL() << "the run should have failed";
    } catch (const NumericalFailure& e) {
        EXPECT_STREQ(e.what(), "Numerical instability: NaN/Inf detected in flow velocity for pipe 'P'");
    }
}

// Junctions in a row between two tanks at 100 ft, everything at rest: pipe P1 from tank A to the
// first junction, P2 to the next, ..., the last pipe to tank B (1000 ft, 12 in, 4000 ft/s); the
// junctions stand at `elevation`.
void junctionsBetweenTanks(MOCSolver& s, std::initializer_list<const char*> junctions, double elevation = 0.0) {
    for (const char* id : {"A", "B"}) {
        NodeInput tank;
        tank.id = id;
        tank.type = NodeKind::Tank;
        tank.head = 100.0;
        s.add_node(tank);
    }
    std::vector<std::string> row{"A"};
    for (const char* id : junctions) {
        NodeInput j;
        j.id = id;
        j.head = 100.0;
        j.elevation = elevation;
        s.add_node(j);
        row.emplace_back(id);
    }
    row.emplace_back("B");
    for (std::size_t i = 0; i + 1 < row.size(); ++i) {
        PipeInput p;
        p.id = "P" + std::to_string(i + 1);
        p.from_node = row[i];
        p.to_node = row[i + 1];
        p.length = 1000.0;
        p.diameter = 12.0;
        p.wave_speed = 4000.0;
        s.add_pipe(p);
    }
    s.params.dt = 0.01;
    s.initGrid();
}

// A junction between two pipes from two tanks at the same head, stepped by the solver: a demand
// set while the run goes on, by a schedule or by a caller between steps, is withdrawn from the
// next step on (the pipe ends at the node carry it away, as continuity requires), and a node
// whose kind a caller changes is stepped as its new kind.
TEST(StepJunction, DemandAndKindSetDuringARunTakeEffectAtTheNextStep) {
    auto build = [](MOCSolver& s) { junctionsBetweenTanks(s, {"J"}); };
    // Flow into J by its pipe ends after the last step, GPM.
    auto netInflowGpm = [](const MOCSolver& s) {
        const Grid& g = s.state.grid;
        return (g.velocity[g.pipes[0].last()] * g.pipes[0].area - g.velocity[g.pipes[1].first()] * g.pipes[1].area) /
               GPM_TO_CFS;
    };
    MOCSolver scheduled;
    build(scheduled);
    scheduled.set_demand_schedule("J", {{0.0, 250.0}});
    scheduled.initGrid();
    scheduled.applySchedules(0.0);
    scheduled.stepMOC();
    EXPECT_NEAR(netInflowGpm(scheduled), 250.0, 1e-9);

    MOCSolver called;
    build(called);
    called.stepMOC();
    EXPECT_NEAR(netInflowGpm(called), 0.0, 1e-9);
    called.set_node_demand("J", -120.0);
    called.stepMOC();
    EXPECT_NEAR(netInflowGpm(called), -120.0, 1e-9);
    // Made a fixed head, the node holds its head at both pipe ends.
    called.set_node_type("J", "Tank");
    called.set_node_head("J", 130.0);
    called.stepMOC();
    const Grid& g = called.state.grid;
    EXPECT_EQ(g.head[g.pipes[0].last()], 130.0);
    EXPECT_EQ(g.head[g.pipes[1].first()], 130.0);
}

// A pipe between two plain junctions leaves its end characteristics to those junctions alone;
// once a caller makes one of them a device, the device reads that pipe's characteristics of the
// step it is in, not ones left from before.
TEST(StepJunction, AJunctionMadeADeviceDuringARunReadsItsPipesPresentCharacteristics) {
    MOCSolver s;
    junctionsBetweenTanks(s, {"J1", "J2", "J3"});
    s.stepMOC();
    s.stepMOC();
    s.set_node_type("J2", "Valve");
    s.stepMOC();
    // At rest, the open valve passes no flow and both its faces hold the head all around.
    const Grid& g = s.state.grid;
    EXPECT_NEAR(g.head[g.pipes[1].last()], 100.0, 1e-9);
    EXPECT_NEAR(g.head[g.pipes[2].first()], 100.0, 1e-9);
}

// A junction whose head puts it exactly at its vapour pressure is cavitating, on whichever path
// the node phase steps it: here the vapour pressure is 0 psi and the junction stands at the very
// head its pipes give it at rest.
TEST(StepJunction, AJunctionExactlyAtItsVapourPressureCavitates) {
    MOCSolver probe;
    junctionsBetweenTanks(probe, {"J"});
    probe.stepMOC();
    const double h = probe.state.grid.head[probe.state.grid.pipe(0).last()];

    MOCSolver s;
    junctionsBetweenTanks(s, {"J"}, h);
    s.params.vapor_head = 0.0;
    s.stepMOC();
    const std::size_t j = 2;  // after the two tanks
    ASSERT_EQ(s.state.nodes[j].input.id, "J");
    EXPECT_EQ(s.state.grid.head[s.state.grid.pipe(0).last()], h);
    EXPECT_TRUE(s.state.nodes[j].cavity_active);
    EXPECT_EQ(s.state.envelopes.node_cavitated[j], 1);
}

}  // namespace
}  // namespace tavro
