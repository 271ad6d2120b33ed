// The grid a run starts from: reach counts and wave speeds, friction factors, start profiles and
// connectivity of the pipes; start states of devices and rules; schedules bound to nodes.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <stdexcept>
#include <span>
#include <string>
#include <vector>

#include "grid/discretise.hpp"
#include "grid/init_grid.hpp"
#include "node_rig.hpp"
#include "solver/moc_solver.hpp"

namespace tavro {
namespace {

constexpr double kPi = 3.141592653589793;

// Head loss of the Hazen-Williams formula in ft, Q in GPM, D in inches.
double hazenWilliams(double q_gpm, double length_ft, double d_in, double c) {
    // The flow enters as a magnitude, so the result is a loss without direction and callers add or
    // subtract it by the sign of the flow. A C of zero makes the divisor zero and the loss
    // infinite, which one of the friction cases relies on.
    return std::pow(std::fabs(q_gpm), 1.852) * length_ft * 10.44 / (std::pow(c, 1.852) * std::pow(d_in, 4.871));
}

// Sets just the id, kind and head; the remaining fields keep the defaults of NodeInput. Several
// tests read those defaults back, such as a head of 100 and a current speed of 100, so changing
// either default changes what they expect.
NodeInput node(const std::string& id, NodeKind kind, double head = 100.0) {
    NodeInput n;
    n.id = id;
    n.type = kind;
    n.head = head;
    return n;
}

// The tweak runs last, so it can override anything set here, and an empty one is skipped. Fields
// left alone keep the PipeInput defaults, and tests depend on them: a pipe with no tweak carries
// no flow, has a Hazen-Williams C of 120 and measures 8 in across with a 0.25 in wall.
PipeInput pipe(const std::string& id, const std::string& from, const std::string& to,
               const std::function<void(PipeInput&)>& tweak = {}) {
    PipeInput p;
    p.id = id;
    p.from_node = from;
    p.to_node = to;
    if (tweak) tweak(p);
    return p;
}

// A solver holding one pipe between two nodes (either may be absent), initialised.
struct OnePipe {
    // The accessors below read entry 0, which is the only pipe. The spans they return are views
    // that own nothing, so they must not be used after this object is gone.
    MOCSolver solver;
    OnePipe(std::optional<NodeInput> from, std::optional<NodeInput> to, const PipeInput& p, double dt = 0.01) {
        // An absent node is simply not added while the pipe still names it. That is how the tests
        // get a pipe end whose id resolves to nothing.
        if (from) solver.add_node(*from);
        if (to) solver.add_node(*to);
        solver.add_pipe(p);
        // The time step has to be set before initGrid, because the reach count and the adjusted
        // wave speed are both worked out from it.
        solver.params.dt = dt;
        solver.initGrid();
    }
    const PipeState& ps() const { return solver.state.grid.pipes.at(0); }
    std::span<const double> head() const { return solver.state.grid.headOf(0); }
    std::span<const double> velocity() const { return solver.state.grid.velocityOf(0); }
    std::span<const double> velocityPrev() const { return solver.state.grid.velocityPrevOf(0); }
};

// --- kind names ---------------------------------------------------------------------------

TEST(GridKindNames, CodesOutsideTheTableReadAsJunctionAndNamesParseExactly) {
    // The table holds codes 0 to 14. Codes just past either end, 15 and -1, must give a usable
    // name instead of reading outside the table.
    EXPECT_EQ(nodeKindName(15), "Junction");
    EXPECT_EQ(nodeKindName(-1), "Junction");
    EXPECT_EQ(nodeKindName(0), "Junction");
    EXPECT_EQ(nodeKindName(14), "OutflowNode");
    // Each code goes to its name and back. A duplicated or misspelt name in either direction would
    // return a different code here, or fall back to 0.
    for (std::int32_t code = 0; code <= 14; ++code) {
        EXPECT_EQ(static_cast<std::int32_t>(parseNodeKind(nodeKindName(code))), code);
    }
    // Parsing neither trims blanks nor folds case, so a near miss becomes a Junction without an
    // error. The proof lies in entries such as "PUMP" and "Tank ", which would give another kind
    // if matching were looser; "junction" would read as Junction either way.
    for (const char* name : {"", "junction", " Tank", "Tank ", "PUMP", "Standpipe\n"}) {
        EXPECT_EQ(parseNodeKind(name), NodeKind::Junction) << "'" << name << "'";
    }
}

// --- reach count and wave speed -------------------------------------------------------------

struct ReachCase {
    const char* name;
    double length;
    // In psi. Zero or a negative value marks a rigid wall, which takes a free wave speed of 4000
    // ft/s instead of one worked out from the wall.
    double youngs_modulus;
    int reaches;
    double wave_speed;
};

class GridReachCount : public ::testing::TestWithParam<ReachCase> {};

// The pipe is cut into a whole number of reaches by rounding length / (free speed * dt), and then
// the wave speed is adjusted so that a wave crosses one reach in one step. For 1000 ft at 4000
// ft/s and 0.01 s that is 1000 / 40 = 25 reaches, hence 26 points.
TEST_P(GridReachCount, OneReachIsCrossedInExactlyOneStep) {
    const ReachCase& c = GetParam();
    const PipeInput p = pipe("P", "A", "B", [&](PipeInput& q) {
        q.length = c.length;
        q.diameter = 12.0;
        q.wall_thickness = 0.25;
        q.youngs_modulus = c.youngs_modulus;
        q.poissons_ratio = 0.3;
    });
    OnePipe g(node("A", NodeKind::Junction), node("B", NodeKind::Junction), p);
    const PipeState& ps = g.ps();
    EXPECT_EQ(ps.num_points, c.reaches + 1);
    EXPECT_DOUBLE_EQ(ps.wave_speed, c.wave_speed);
    // The Courant number is one: the reach length is the distance the wave runs in dt.
    EXPECT_DOUBLE_EQ(ps.length / (ps.num_points - 1), ps.wave_speed * 0.01);
    // Head, velocity and previous velocity hold one value per point, both ends included, so their
    // size is one more than the number of reaches.
    EXPECT_EQ(g.head().size(), static_cast<std::size_t>(ps.num_points));
    EXPECT_EQ(g.velocity().size(), static_cast<std::size_t>(ps.num_points));
    EXPECT_EQ(g.velocityPrev().size(), static_cast<std::size_t>(ps.num_points));
    // Rounding is absorbed by the wave speed alone. The pipe keeps its given length, so friction
    // over the whole pipe is not altered by the choice of dt.
    EXPECT_DOUBLE_EQ(ps.length, c.length);
}

// With a 40 ft step distance, 30 ft is 0.75 of a reach and rounds to 1, so the speed drops to 30 /
// 0.01 = 3000 ft/s. A 10 ft pipe is 0.25 of a reach, which rounds to 0 and is raised to 1, giving
// 1000 ft/s. The 100 ft pipe gets 3 reaches of 33.3 ft and so 3333.3 ft/s.
INSTANTIATE_TEST_SUITE_P(
    Cases, GridReachCount,
    ::testing::Values(ReachCase{"Rigid1000ft", 1000.0, 0.0, 25, 4000.0},
                      // a0 a little above 4000 ft/s: 24.9 reaches round to 25 and the speed to 4000.
                      ReachCase{"SteelWall1000ft", 1000.0, 30e6, 25, 4000.0},
                      // 2.5 reaches: a half rounds away from zero.
                      ReachCase{"Rigid100ftHalfRoundsUp", 100.0, 0.0, 3, 100.0 / 3.0 / 0.01},
                      ReachCase{"Rigid10ftOneReach", 10.0, 0.0, 1, 1000.0},
                      ReachCase{"Rigid30ftRoundsBelowOne", 30.0, 0.0, 1, 3000.0},
                      ReachCase{"NegativeModulusIsRigid", 1000.0, -5.0, 25, 4000.0}),
    test::caseName<ReachCase>);

// These checks look at the free wave speed, before rounding to whole reaches changes it. For the
// steel pipe the term under the root is 1 + 0.464, so the speed is 4860 / 1.210, about 4016 ft/s.
TEST(GridWaveSpeed, ElasticWallFollowsTheKortewegFormula) {
    PipeInput p = pipe("P", "A", "B");
    p.diameter = 12.0;
    p.wall_thickness = 0.25;
    p.youngs_modulus = 30e6;
    p.poissons_ratio = 0.3;
    // Water 319000 psi, steel 30e6 psi, D/e = 48, restraint 1 - 0.09.
    const double expected = 4860.0 / std::sqrt(1.0 + 319000.0 / 30e6 * 48.0 * 0.91);
    EXPECT_NEAR(freeWaveSpeed(p), expected, 1e-9);
    EXPECT_GT(freeWaveSpeed(p), 4000.0);
    EXPECT_LT(freeWaveSpeed(p), 4030.0);

    // A stiffer wall carries a faster wave, towards 4860 ft/s in an unyielding one.
    PipeInput stiff = p;
    // At this modulus the wall term is about 5e-7 and lowers the speed by roughly 0.001 ft/s. This
    // limit of 4860 is not what a zero modulus gives: that selects the fixed 4000 ft/s of a rigid
    // wall.
    stiff.youngs_modulus = 30e12;
    EXPECT_NEAR(freeWaveSpeed(stiff), 4860.0, 0.01);
    // A wall thinner than 0.01 in is taken as 0.01 in.
    PipeInput thin = p;
    // The floor keeps diameter / thickness finite. At 0.01 in the ratio is 1200, the term under
    // the root is about 12.6, and the speed falls to roughly 1370 ft/s.
    thin.wall_thickness = 0.0;
    PipeInput floor = p;
    floor.wall_thickness = 0.01;
    EXPECT_DOUBLE_EQ(freeWaveSpeed(thin), freeWaveSpeed(floor));
    EXPECT_LT(freeWaveSpeed(floor), 1500.0);  // a thin wall slows the wave
}

TEST(GridWaveSpeed, GivenWaveSpeedReplacesTheWallsAndIsStillMadeWhole) {
    PipeInput p = pipe("P", "A", "B");
    p.length = 1000.0;
    p.youngs_modulus = 30e6;  // the wall would give about 4000 ft/s
    p.wave_speed = 4900.0;    // above what any wall allows: only a given speed reaches it
    EXPECT_DOUBLE_EQ(freeWaveSpeed(p), 4900.0);
    OnePipe g(node("A", NodeKind::Junction), node("B", NodeKind::Junction), p);
    // 1000 / (4900 * 0.01) = 20.4 reaches: 20, and the speed made whole to 5000 ft/s.
    EXPECT_EQ(g.ps().num_points, 21);
    EXPECT_DOUBLE_EQ(g.ps().wave_speed, 5000.0);
    // Zero keeps the wall's speed.
    p.wave_speed = 0.0;
    // The 8.0 and 0.25 are the default diameter and wall thickness, which this test leaves
    // untouched, and 0.91 comes from the default Poisson ratio. Changing those defaults means
    // changing this line.
    EXPECT_NEAR(freeWaveSpeed(p), 4860.0 / std::sqrt(1.0 + 319000.0 / 30e6 * 8.0 / 0.25 * 0.91), 1e-9);
}

// --- friction factor and initial velocity ---------------------------------------------------

TEST(GridFriction, HazenWilliamsLossBecomesAnEquivalentDarcyFactor) {
    // The solver steps with a Darcy friction factor while the input gives a Hazen-Williams C, so
    // the factor is chosen to reproduce the same loss at the initial flow.
    const PipeInput p = pipe("P", "T", "J", [](PipeInput& q) {
        q.length = 1000.0;
        q.diameter = 12.0;
        q.roughness = 120.0;
        q.flow_gpm = 1000.0;
    });
    OnePipe g(node("T", NodeKind::Tank, 200.0), node("J", NodeKind::Junction, 150.0), p);
    const PipeState& ps = g.ps();
    EXPECT_DOUBLE_EQ(ps.diameter_ft, 1.0);
    EXPECT_NEAR(ps.area, kPi / 4.0, 1e-15);
    // The factor 0.002228 turns GPM into cubic feet per second: 1000 GPM is 2.228 ft3/s, and
    // through a 1 ft pipe of 0.785 ft2 that is 2.84 ft/s.
    const double v0 = 1000.0 * 0.002228 / (kPi / 4.0);
    EXPECT_NEAR(v0, 2.84, 0.005);
    // Both time levels start with the same uniform velocity, so a scheme that compares them sees
    // no acceleration at the first step.
    for (double v : g.velocity()) EXPECT_DOUBLE_EQ(v, v0);
    for (double v : g.velocityPrev()) EXPECT_DOUBLE_EQ(v, v0);
    EXPECT_NEAR(ps.friction_factor, 0.0235, 0.0005);

    // Darcy-Weisbach with that factor gives back the Hazen-Williams loss over the pipe, and the
    // start profile falls by exactly that much from the tank.
    const double hf = hazenWilliams(1000.0, 1000.0, 12.0, 120.0);
    EXPECT_NEAR(hf, 2.93, 0.01);
    // The 64.4 is twice gravity in ft/s2. With the numbers here 0.0235 * 1000 / 1 * 8.05 / 64.4
    // comes to about 2.93 ft, the loss computed above.
    EXPECT_NEAR(ps.friction_factor * 1000.0 / 1.0 * v0 * v0 / 64.4, hf, 1e-9);
    EXPECT_DOUBLE_EQ(g.head().front(), 200.0);
    // The junction's own head of 150 is ignored, because the tank fixes one end and the loss then
    // decides the other.
    EXPECT_NEAR(g.head().back(), 200.0 - hf, 1e-9);
}

struct FrictionCase {
    const char* name;
    double flow_gpm;
    double roughness;
    double diameter;
    double expected;
};

class GridFrictionClamp : public ::testing::TestWithParam<FrictionCase> {};

// The equivalent factor is kept between 0.001 and 0.5. When there is no flow or no loss to match,
// the quotient that defines it has no meaning, so 0.02 is used instead.
TEST_P(GridFrictionClamp, FactorStaysWithinItsRange) {
    const FrictionCase& c = GetParam();
    const PipeInput p = pipe("P", "A", "B", [&](PipeInput& q) {
        q.length = 1000.0;
        q.diameter = c.diameter;
        q.roughness = c.roughness;
        q.flow_gpm = c.flow_gpm;
    });
    OnePipe g(node("A", NodeKind::Junction), node("B", NodeKind::Junction), p);
    EXPECT_DOUBLE_EQ(g.ps().friction_factor, c.expected);
}

// A C of 1 multiplies the loss at C 120 by about 7000, so the factor would be near 166 and is cut
// to 0.5. A C of 1e6 pushes it to around 1e-9 and it is raised to 0.001. NaN compares false with
// both bounds, so the order of the comparisons decides the result; this case pins it to the floor,
// and a rewritten clamp must still not let NaN through.
INSTANTIATE_TEST_SUITE_P(
    Cases, GridFrictionClamp,
    ::testing::Values(FrictionCase{"NoFlowTakesDefault", 0.0, 120.0, 12.0, 0.02},
                      FrictionCase{"TinyFlowHasNoLossTakesDefault", 5e-5, 120.0, 12.0, 0.02},
                      FrictionCase{"VeryRoughCappedAtHalf", 1000.0, 1.0, 12.0, 0.5},
                      FrictionCase{"ZeroRoughnessInfiniteLossCappedAtHalf", 1000.0, 0.0, 12.0, 0.5},
                      FrictionCase{"VerySmoothFloored", 1000.0, 1e6, 12.0, 0.001},
                      FrictionCase{"NanRoughnessFloored", 1000.0, std::nan(""), 12.0, 0.001},
                      // Zero diameter: a 0.01 in grid pipe and no initial flow.
                      FrictionCase{"ZeroDiameterNoFlow", 1000.0, 120.0, 0.0, 0.02}),
    test::caseName<FrictionCase>);

// The loss depends on the size of the flow and the velocity on its sign. A negative flow must
// therefore give the same positive factor and a mirrored velocity.
TEST(GridFriction, ReverseFlowGivesTheSameFactorAsForwardFlow) {
    auto factor = [](double q) {
        OnePipe g(node("A", NodeKind::Junction), node("B", NodeKind::Junction),
                  pipe("P", "A", "B", [q](PipeInput& p) { p.flow_gpm = q; }));
        // Returns plain numbers because the solver is destroyed when the lambda ends, and a span
        // into its grid would be left dangling.
        return std::make_pair(g.ps().friction_factor, g.velocity()[0]);
    };
    const auto fwd = factor(300.0);
    const auto rev = factor(-300.0);
    EXPECT_DOUBLE_EQ(fwd.first, rev.first);
    EXPECT_GT(fwd.second, 0.0);
    EXPECT_DOUBLE_EQ(rev.second, -fwd.second);
}

// The bore is raised to 0.01 in so that the area stays above zero and can be divided by. The given
// flow has to be dropped as well: 500 GPM through that area of 5.5e-7 ft2 would start at about two
// million ft/s.
TEST(GridFriction, NonPositiveDiameterGivesTinyPipeWithoutFlow) {
    OnePipe g(node("A", NodeKind::Tank, 200.0), node("B", NodeKind::Junction, 150.0),
              pipe("P", "A", "B", [](PipeInput& p) {
                  p.diameter = -3.0;
                  p.flow_gpm = 500.0;
              }));
    const PipeState& ps = g.ps();
    EXPECT_DOUBLE_EQ(ps.diameter_ft, 0.01 / 12.0);
    EXPECT_DOUBLE_EQ(ps.area, kPi * (0.01 / 24.0) * (0.01 / 24.0));
    for (double v : g.velocity()) EXPECT_EQ(v, 0.0);
    // No flow, no loss: the profile stays at the tank's head.
    for (double h : g.head()) EXPECT_DOUBLE_EQ(h, 200.0);
}

// A minor loss acts in two places: in the step, as a share per reach, and in the start profile, as
// extra head drop over the whole pipe. Both must use the same coefficient, or the run would not
// start in balance.
TEST(GridMinorLoss, SpreadOverReachesAndAddedToTheHeadDrop) {
    auto build = [](double k) {
        return OnePipe(node("T", NodeKind::Tank, 200.0), node("J", NodeKind::Junction, 150.0),
                       pipe("P", "T", "J", [k](PipeInput& p) {
                           p.length = 1000.0;
                           p.diameter = 12.0;
                           p.flow_gpm = 1000.0;
                           p.minor_loss = k;
                       }));
    };
    const double v0 = 1000.0 * 0.002228 / (kPi / 4.0);
    const double hf = hazenWilliams(1000.0, 1000.0, 12.0, 120.0);

    const OnePipe with_k = build(5.0);
    // The pipe has 25 reaches, so a coefficient of 5 gives 0.2 per reach.
    EXPECT_DOUBLE_EQ(with_k.ps().minor_loss_per_reach, 5.0 / 25.0);
    // The added drop is 5 * 8.05 / 64.4, about 0.62 ft on top of the 2.93 ft of friction, so the
    // far end starts near 196.45 ft.
    EXPECT_NEAR(with_k.head().back(), 200.0 - hf - 5.0 * v0 * v0 / 64.4, 1e-9);

    // A negative coefficient counts as none, in the step and in the start profile.
    const OnePipe negative = build(-2.0);
    EXPECT_EQ(negative.ps().minor_loss_per_reach, 0.0);
    EXPECT_NEAR(negative.head().back(), 200.0 - hf, 1e-9);
}

// --- end heads and the start profile -------------------------------------------------------

struct EndCase {
    const char* name;
    // An empty value means that the node is never added to the solver, although the pipe still
    // refers to its id.
    std::optional<NodeInput> from;
    std::optional<NodeInput> to;
    double flow_gpm;
    double up;    // expected head at point 0; NaN: computed from the loss
    double down;  // expected head at the last point
};

// One head-loss unit for the pipe of these cases (1000 ft, 12 in, C 120) at 1000 GPM.
const double kDrop = hazenWilliams(1000.0, 1000.0, 12.0, 120.0);

class GridEndHeads : public ::testing::TestWithParam<EndCase> {};

// The two end heads are chosen first and the points between them are then interpolated in a
// straight line. From 200 down to 197.07 over 25 reaches, each point lies about 0.117 ft below the
// one before it.
TEST_P(GridEndHeads, ProfileRunsStraightBetweenTheChosenEndHeads) {
    const EndCase& c = GetParam();
    const PipeInput p = pipe("P", "A", "B", [&](PipeInput& q) {
        q.length = 1000.0;
        q.diameter = 12.0;
        q.flow_gpm = c.flow_gpm;
    });
    OnePipe g(c.from, c.to, p);
    // This is the number of reaches, not of points. It is at least 1, since a pipe never has fewer
    // than one reach, so the division in the loop is defined.
    const auto n = g.head().size() - 1;
    EXPECT_NEAR(g.head().front(), c.up, 1e-9);
    EXPECT_NEAR(g.head().back(), c.down, 1e-9);
    for (std::size_t k = 0; k <= n; ++k) {
        EXPECT_NEAR(g.head()[k], c.up + (c.down - c.up) * static_cast<double>(k) / static_cast<double>(n), 1e-9)
            << "point " << k;
    }
}

// A tank, pressure boundary, standpipe or hydropneumatic tank fixes its end, and the loss gives
// the other; two such ends keep their own heads. Without one, an inline device (valve, pump, check
// valve, PRV, PSV, PBV) drops its own head and follows the other end, which is why some carry 999.
// Two devices follow the downstream one. Two junctions, or a turbine and a junction, keep their
// heads. A missing node counts as a plain 100 ft end, neither fixed nor a device.
INSTANTIATE_TEST_SUITE_P(
    Cases, GridEndHeads,
    ::testing::Values(
        EndCase{"TankToJunctionFallsByTheLoss", node("A", NodeKind::Tank, 200), node("B", NodeKind::Junction, 150),
                1000.0, 200.0, 200.0 - kDrop},
        EndCase{"TankToJunctionReverseFlowRises", node("A", NodeKind::Tank, 200),
                node("B", NodeKind::Junction, 150), -1000.0, 200.0, 200.0 + kDrop},
        EndCase{"JunctionToTankRisesTowardsUpstream", node("A", NodeKind::Junction, 150),
                node("B", NodeKind::Tank, 200), 1000.0, 200.0 + kDrop, 200.0},
        EndCase{"PressureBoundaryIsFixedHead", node("A", NodeKind::PressureBoundary, 180),
                node("B", NodeKind::Valve, 20), 1000.0, 180.0, 180.0 - kDrop},
        EndCase{"StandpipeIsFixedHead", node("A", NodeKind::Junction, 10), node("B", NodeKind::Standpipe, 180),
                1000.0, 180.0 + kDrop, 180.0},
        EndCase{"HydropneumaticTankIsFixedHead", node("A", NodeKind::HydropneumaticTank, 160),
                node("B", NodeKind::Pump, 20), 1000.0, 160.0, 160.0 - kDrop},
        EndCase{"TwoFixedHeadsKeepTheirOwn", node("A", NodeKind::Tank, 200), node("B", NodeKind::Tank, 180),
                1000.0, 200.0, 180.0},
        EndCase{"TwoJunctionsKeepTheirOwnWhateverTheFlow", node("A", NodeKind::Junction, 150),
                node("B", NodeKind::Junction, 120), 1000.0, 150.0, 120.0},
        EndCase{"TwoJunctionsKeepTheirOwnInReverse", node("A", NodeKind::Junction, 150),
                node("B", NodeKind::Junction, 120), -1000.0, 150.0, 120.0},
        EndCase{"ValveToJunctionRisesFromTheJunctionByTheLoss", node("A", NodeKind::Valve, 999),
                node("B", NodeKind::Junction, 120), 1000.0, 120.0 + kDrop, 120.0},
        EndCase{"ValveToJunctionReverseFlowFalls", node("A", NodeKind::Valve, 999),
                node("B", NodeKind::Junction, 120), -1000.0, 120.0 - kDrop, 120.0},
        EndCase{"JunctionToPumpFallsFromTheJunctionByTheLoss", node("A", NodeKind::Junction, 150),
                node("B", NodeKind::Pump, 999), 1000.0, 150.0, 150.0 - kDrop},
        EndCase{"CheckValveIsInline", node("A", NodeKind::CheckValve, 999), node("B", NodeKind::Junction, 120),
                1000.0, 120.0 + kDrop, 120.0},
        EndCase{"PrvIsInline", node("A", NodeKind::Junction, 150), node("B", NodeKind::PRV, 60), 1000.0, 150.0,
                150.0 - kDrop},
        EndCase{"PsvIsInline", node("A", NodeKind::PSV, 60), node("B", NodeKind::Junction, 120), 1000.0,
                120.0 + kDrop, 120.0},
        EndCase{"PbvIsInline", node("A", NodeKind::Junction, 150), node("B", NodeKind::PBV, 5), 1000.0, 150.0,
                150.0 - kDrop},
        EndCase{"TwoDevicesFollowTheDownstreamHead", node("A", NodeKind::Valve, 140), node("B", NodeKind::Pump, 90),
                1000.0, 90.0 + kDrop, 90.0},
        EndCase{"TurbineKeepsItsOwnHead", node("A", NodeKind::Turbine, 170), node("B", NodeKind::Junction, 120),
                1000.0, 170.0, 120.0},
        EndCase{"ValveToTankFollowsTheTank", node("A", NodeKind::Valve, 999), node("B", NodeKind::Tank, 200),
                1000.0, 200.0 + kDrop, 200.0},
        EndCase{"MissingDownstreamNodeTakes100", node("A", NodeKind::Junction, 150), std::nullopt, 1000.0, 150.0,
                100.0},
        EndCase{"MissingUpstreamNodeIsNoFixedHead", std::nullopt, node("B", NodeKind::Tank, 200), 1000.0,
                200.0 + kDrop, 200.0},
        EndCase{"MissingNodeIsNoDevice", std::nullopt, node("B", NodeKind::Valve, 50), 0.0, 100.0, 100.0},
        EndCase{"NoFlowRunsBetweenTankAndItsOwnHead", node("A", NodeKind::Tank, 200),
                node("B", NodeKind::Junction, 150), 0.0, 200.0, 200.0}),
    test::caseName<EndCase>);

TEST(GridEndHeads, StandpipeEndTakesItsLevelNotAnotherKindsHead) {
    // Both the pipe and the node lists use the standpipe's level, which starts at its head.
    NodeInput sp = node("S", NodeKind::Standpipe, 175.0);
    // The pipe has no flow by default, so there is no loss and the junction end starts at the
    // standpipe's 175 ft and not at its own 120.
    OnePipe g(node("J", NodeKind::Junction, 120.0), sp, pipe("P", "J", "S"));
    EXPECT_DOUBLE_EQ(g.solver.state.nodes[1].standpipe_level, 175.0);
    EXPECT_DOUBLE_EQ(g.head().front(), 175.0);
}

// --- connectivity and scratch --------------------------------------------------------------

TEST(GridConnectivity, PipeListsAscendAndMissEndsWithoutNode) {
    // The pipes branch, run in parallel (p0 and p4) and end at an id without a node (p3). Lists
    // hold pipe numbers in the order the pipes were added, which is the same as ascending order.
    MOCSolver s;
    s.add_node(node("A", NodeKind::Tank, 200.0));
    s.add_node(node("B", NodeKind::Junction));
    s.add_node(node("C", NodeKind::Junction));
    s.add_node(node("Lonely", NodeKind::Junction));
    s.add_pipe(pipe("p0", "A", "B"));
    s.add_pipe(pipe("p1", "B", "C"));
    s.add_pipe(pipe("p2", "A", "C", [](PipeInput& p) { p.length = 300.0; }));
    s.add_pipe(pipe("p3", "C", "Ghost"));
    s.add_pipe(pipe("p4", "A", "B"));
    s.initGrid();

    // Captures the solver by reference and looks the node up at each call, so the same helper
    // shows the lists as rebuilt by the second initGrid. The pair it returns holds copies of the
    // lists.
    const auto lists = [&s](const char* id) {
        const NodeState& n = s.state.nodes.at(static_cast<std::size_t>(s.state.node_index.at(id)));
        return std::make_pair(n.in_pipes, n.out_pipes);
    };
    using V = std::vector<std::int32_t>;
    EXPECT_EQ(lists("A"), std::make_pair(V{}, V{0, 2, 4}));
    EXPECT_EQ(lists("B"), std::make_pair(V{0, 4}, V{1}));
    EXPECT_EQ(lists("C"), std::make_pair(V{1, 2}, V{3}));
    EXPECT_EQ(lists("Lonely"), std::make_pair(V{}, V{}));
    // An end without a node belongs to no node's list of ends.
    EXPECT_EQ(s.state.topology.ends.size(), 9u);
    // Five pipes have ten ends, and the one at Ghost is left out, which gives the nine above.
    // Looking an unknown id up must not create an entry for it in the index either.
    EXPECT_EQ(s.state.node_index.count("Ghost"), 0u);
    EXPECT_EQ(s.state.pipe_index.at("p3"), 3);

    // The next level is sized like the grid, whose pipes follow one another by their number of
    // points, each as the pipe phase reads it.
    std::size_t points = 0;
    // Tracks the point count of the previous pipe, to check that pipes are stored from the
    // shortest grid to the longest. Storage order can therefore differ from input order, and
    // step.pipe is the link back to the input number.
    std::int32_t before = 0;
    for (const PipeStep& step : s.state.grid.steps) {
        const PipeState& ps = s.state.grid.pipes.at(step.pipe);
        // The offset of a pipe equals the sum of the points of the pipes stored before it, so the
        // storage has no gaps or overlaps. The step carries its own copy of offset and point
        // count, and the two must agree.
        EXPECT_EQ(ps.offset, points);
        EXPECT_EQ(step.offset, ps.offset);
        EXPECT_EQ(step.num_points, ps.num_points);
        EXPECT_GE(ps.num_points, before);
        before = ps.num_points;
        points += static_cast<std::size_t>(ps.num_points);
    }
    EXPECT_EQ(s.state.grid.steps.size(), 5u);
    EXPECT_EQ(s.state.grid.points(), points);
    EXPECT_EQ(s.state.grid.next_head.size(), points);
    EXPECT_EQ(s.state.grid.next_velocity.size(), points);
    EXPECT_EQ(s.state.grid.ends.size(), 5u);

    // A second initialisation rebuilds rather than accumulates.
    s.state.sim_time = 7.0;
    s.initGrid();
    EXPECT_EQ(lists("A"), std::make_pair(V{}, V{0, 2, 4}));
    EXPECT_EQ(s.state.sim_time, 0.0);
    EXPECT_EQ(s.state.grid.pipes.size(), 5u);
    EXPECT_EQ(s.state.nodes.size(), 4u);
}

// Pipes name their nodes by id and the ids are resolved in initGrid, so the order of the add calls
// does not matter. Node numbers still follow that order: B is 0 and A is 1.
TEST(GridConnectivity, NodeAddedAfterAPipeStillGetsItsLists) {
    MOCSolver s;
    s.add_pipe(pipe("p0", "A", "B"));
    s.add_node(node("B", NodeKind::Junction, 120.0));
    s.add_node(node("A", NodeKind::Tank, 200.0));
    s.initGrid();
    EXPECT_EQ(s.state.nodes[0].in_pipes, std::vector<std::int32_t>{0});
    EXPECT_EQ(s.state.nodes[1].out_pipes, std::vector<std::int32_t>{0});
    EXPECT_DOUBLE_EQ(s.state.grid.headOf(0).front(), 200.0);
    // With no flow the tank's 200 ft holds along the whole pipe, and the 120 ft given for B is not
    // used.
    EXPECT_DOUBLE_EQ(s.state.grid.headOf(0).back(), 200.0);
}

// --- start states of nodes ----------------------------------------------------------------

NodeState startState(NodeKind kind, const std::function<void(NodeInput&)>& tweak) {
    NodeInput n = node("N", kind);
    tweak(n);
    return initNodeState(n);
}

// Rated torque is horsepower * 5252 / rpm, where horsepower is GPM * ft / 3960. Efficiency divides
// for a pump, which needs more shaft power than the water receives, and multiplies for a turbine,
// which delivers less.
TEST(GridStartState, PumpAndTurbineRatedTorques) {
    const auto zeroDesign = [](double eff) {
        return [eff](NodeInput& n) {
            // Zero design values stand for "not given" and are replaced by 50 ft and 100 GPM, so
            // that the torque is not zero.
            n.design_head = 0.0;
            n.design_flow = 0.0;
            n.efficiency = eff;
            n.speed_rpm = 1750.0;
            n.current_speed = 70.0;
        };
    };
    const NodeState pump = startState(NodeKind::Pump, zeroDesign(0.8));
    EXPECT_DOUBLE_EQ(pump.input.design_head, 50.0);
    EXPECT_DOUBLE_EQ(pump.input.design_flow, 100.0);
    // The commanded speed starts equal to the current one, so the machine has no speed change
    // pending when the run begins.
    EXPECT_DOUBLE_EQ(pump.command_speed, 70.0);
    // Brake horsepower 100 * 50 / (3960 * 0.8) at 1750 rpm.
    EXPECT_NEAR(pump.rated_torque, 100.0 * 50.0 / (3960.0 * 0.8) * 5252.0 / 1750.0, 1e-12);
    EXPECT_NEAR(pump.rated_torque, 4.74, 0.005);

    const NodeState turbine = startState(NodeKind::Turbine, zeroDesign(0.8));
    EXPECT_DOUBLE_EQ(turbine.command_speed, 70.0);
    EXPECT_NEAR(turbine.rated_torque, 100.0 * 50.0 * 0.8 / 3960.0 * 5252.0 / 1750.0, 1e-12);
    EXPECT_NEAR(turbine.rated_torque, 3.03, 0.005);

    // An efficiency of zero is raised to 0.01, since the pump formula divides by it. The torque is
    // then 80 times that at 0.8: 126.3 hp * 3.001 gives about 379.
    const NodeState no_eff = startState(NodeKind::Pump, zeroDesign(0.0));
    EXPECT_NEAR(no_eff.rated_torque, 100.0 * 50.0 / (3960.0 * 0.01) * 5252.0 / 1750.0, 1e-9);
    EXPECT_NEAR(no_eff.rated_torque, 379.0, 0.5);

    // Negative design values are replaced too; a standing machine (0 rpm) counts 1 rpm.
    const NodeState stopped = startState(NodeKind::Pump, [](NodeInput& n) {
        n.design_head = -5.0;
        n.design_flow = -1.0;
        n.speed_rpm = 0.0;
        n.efficiency = 1.0;
    });
    EXPECT_DOUBLE_EQ(stopped.input.design_head, 50.0);
    EXPECT_DOUBLE_EQ(stopped.input.design_flow, 100.0);
    EXPECT_NEAR(stopped.rated_torque, 100.0 * 50.0 / 3960.0 * 5252.0, 1e-9);

    // Given design values are kept; other kinds have no torque and the default command speed.
    const NodeState designed = startState(NodeKind::Pump, [](NodeInput& n) {
        n.design_head = 120.0;
        n.design_flow = 800.0;
    });
    EXPECT_DOUBLE_EQ(designed.input.design_head, 120.0);
    EXPECT_DOUBLE_EQ(designed.input.design_flow, 800.0);
    const NodeState valve = startState(NodeKind::Valve, [](NodeInput& n) { n.current_speed = 30.0; });
    EXPECT_EQ(valve.rated_torque, 0.0);
    EXPECT_EQ(valve.command_speed, 100.0);
    // The substitute design values belong to pumps and turbines; a valve keeps its zero.
    EXPECT_EQ(valve.input.design_head, 0.0);
}

// The gas law constant is volume to the power n times absolute pressure head, where 33.9 ft of
// water stands for the atmosphere. Taking the pressure from the node's start head puts the gas in
// balance with the pipeline at time zero. Here 15.85 * 83.9 is about 1330.
TEST(GridStartState, HydropneumaticGasStartsAtThePipelinePressure) {
    const NodeState tank = startState(NodeKind::HydropneumaticTank, [](NodeInput& n) {
        n.gas_volume = 10.0;
        n.polytropic_n = 1.2;
        n.head = 150.0;
        n.elevation = 100.0;
    });
    EXPECT_DOUBLE_EQ(tank.current_gas_volume, 10.0);
    // Absolute pressure head 150 - 100 + 33.9 times V^n.
    EXPECT_NEAR(tank.gas_constant, std::pow(10.0, 1.2) * 83.9, 1e-9);

    const NodeState empty = startState(NodeKind::HydropneumaticTank, [](NodeInput& n) {
        n.gas_volume = 0.0;
        n.polytropic_n = 1.0;
        n.head = 100.0;
        n.elevation = 0.0;
    });
    // The volume itself stays zero. A floor of 1e-9 ft3 is used just for the constant, which
    // therefore stays positive: 1e-9 * (100 - 0 + 33.9).
    EXPECT_EQ(empty.current_gas_volume, 0.0);
    EXPECT_NEAR(empty.gas_constant, 1e-9 * 133.9, 1e-18);
}

struct PocketCase {
    const char* name;
    // The pocket asked for, which is limited to the chamber volume below; a negative value counts
    // as none.
    double gas_volume;
    double tank_volume;
    double air_release_head;
    double pocket;
    double air_mass;
};

class GridAirPocket : public ::testing::TestWithParam<PocketCase> {};

TEST_P(GridAirPocket, PocketIsClippedToTheChamberAndHoldsItsAirMass) {
    const PocketCase& c = GetParam();
    const NodeState av = startState(NodeKind::AirValve, [&](NodeInput& n) {
        n.gas_volume = c.gas_volume;
        n.tank_volume = c.tank_volume;
        n.air_release_head = c.air_release_head;
        // Elevation plus vent head is the reference. At or above it the line counts as full and
        // the pocket is dropped, so the head is set 1 ft below to let the requested pocket
        // survive.
        n.head = n.elevation + c.air_release_head - 1.0;  // steady head below the vent reference
    });
    EXPECT_DOUBLE_EQ(av.current_gas_volume, c.pocket);
    // The tolerance has to be this tight because the smallest pocket that holds air, 2e-6 ft3,
    // weighs only about 4.7e-9 slug. A looser one would not tell it from the zero expected at
    // 1e-6.
    EXPECT_NEAR(av.gas_constant, c.air_mass, 1e-15);
}

TEST(GridStartState, AirValveOnALineFullOfWaterHoldsNoPocket) {
    // The first head lies exactly on the reference, so this also fixes the comparison: equality
    // counts as full.
    for (double head : {0.0, 5.0, 287.6}) {  // at or above the vent reference (elevation 0, vent 0)
        const NodeState av = startState(NodeKind::AirValve, [&](NodeInput& n) {
            n.gas_volume = 10.0;
            n.head = head;
        });
        EXPECT_EQ(av.current_gas_volume, 0.0) << head;
        EXPECT_EQ(av.gas_constant, 0.0) << head;
    }
}

// Air mass of a pocket at atmospheric pressure: p V / (R T) in slug.
const double kAirMassPerFt3 = 33.9 * 62.4 / (1716.0 * 529.67);

// One cubic foot at atmospheric pressure holds about 0.00233 slug. A vent head of 10 ft raises the
// absolute head from 33.9 to 43.9 and the mass in the same proportion. The last two cases show
// that air is counted strictly above 1e-6 ft3, not at it.
INSTANTIATE_TEST_SUITE_P(
    Cases, GridAirPocket,
    ::testing::Values(PocketCase{"InsideChamber", 10.0, 30.0, 0.0, 10.0, 10.0 * kAirMassPerFt3},
                      PocketCase{"ClippedToChamber", 50.0, 30.0, 0.0, 30.0, 30.0 * kAirMassPerFt3},
                      PocketCase{"NoPocketNoAir", 0.0, 30.0, 0.0, 0.0, 0.0},
                      PocketCase{"NegativePocketIsNone", -4.0, 30.0, 0.0, 0.0, 0.0},
                      PocketCase{"VentHeadRaisesThePressure", 10.0, 30.0, 10.0, 10.0,
                                 10.0 * 43.9 * 62.4 / 908913.72},
                      // A chamber below 1e-6 ft3 is 1e-6 ft3, and a pocket that small holds no air.
                      PocketCase{"TinyChamber", 10.0, 0.0, 0.0, 1e-6, 0.0},
                      PocketCase{"PocketAtTheThresholdHoldsNoAir", 1e-6, 30.0, 0.0, 1e-6, 0.0},
                      PocketCase{"PocketJustAboveTheThreshold", 2e-6, 30.0, 0.0, 2e-6, 2e-6 * kAirMassPerFt3}),
    test::caseName<PocketCase>);

TEST(GridStartState, StandpipeStartsAtItsHeadWithAPositiveArea) {
    const NodeState sp = startState(NodeKind::Standpipe, [](NodeInput& n) {
        n.head = 180.0;
        n.tank_area = 0.0;
    });
    EXPECT_DOUBLE_EQ(sp.standpipe_level, 180.0);
    // The floor is written into the state's own input record, so code that reads the area from the
    // state gets a positive number.
    EXPECT_DOUBLE_EQ(sp.input.tank_area, 0.0001);
    const NodeState wide = startState(NodeKind::Standpipe, [](NodeInput& n) { n.tank_area = 25.0; });
    EXPECT_DOUBLE_EQ(wide.input.tank_area, 25.0);
    // Other kinds keep a zero level and their area as given.
    const NodeState j = startState(NodeKind::Junction, [](NodeInput& n) { n.tank_area = 0.0; });
    EXPECT_EQ(j.standpipe_level, 0.0);
    EXPECT_EQ(j.input.tank_area, 0.0);
}

TEST(GridStartState, EveryKindStartsWithPositiveOrificesNoCavityAndOpenDisc) {
    // Runs through the full range of kind codes, 0 to 14. A kind added to the table needs this
    // bound raised, and the one in the name test with it.
    for (std::int32_t code = 0; code <= 14; ++code) {
        const auto kind = static_cast<NodeKind>(code);
        const NodeState s = startState(kind, [](NodeInput& n) {
            n.diameter = 0.0;
            n.air_release_diameter = -1.0;
            // The level is set above its own maximum on purpose: initialisation must hand both on
            // as given, without clipping the level.
            n.level = 3.0;
            n.max_level = 1.0;
            n.current_setting = 40.0;
            n.flipped = true;
        });
        // Names the kind in a failure message, as the checks below are the same for each pass of
        // the loop.
        SCOPED_TRACE(nodeKindName(kind));
        EXPECT_DOUBLE_EQ(s.input.diameter, 0.01);
        EXPECT_DOUBLE_EQ(s.input.air_release_diameter, 0.01);
        EXPECT_EQ(s.valve_position, 1.0);
        EXPECT_EQ(s.valve_velocity, 0.0);
        EXPECT_FALSE(s.valve_closing);
        EXPECT_FALSE(s.cavity_active);
        EXPECT_EQ(s.cavity_volume, 0.0);
        EXPECT_FALSE(s.cavity_collapse_flag);
        EXPECT_EQ(s.cavity_collapse_count, 0);
        EXPECT_EQ(s.cavity_state, 0);
        EXPECT_EQ(s.tank_flow_gpm, 0.0);
        // Passed through unchanged.
        EXPECT_EQ(s.input.current_setting, 40.0);
        EXPECT_EQ(s.input.level, 3.0);
        EXPECT_TRUE(s.input.flipped);
        EXPECT_EQ(s.input.head, 100.0);
    }
    const NodeState keep = startState(NodeKind::Valve, [](NodeInput& n) {
        n.diameter = 6.0;
        n.air_release_diameter = 0.5;
    });
    EXPECT_EQ(keep.input.diameter, 6.0);
    EXPECT_EQ(keep.input.air_release_diameter, 0.5);
}

// --- start states of rules ------------------------------------------------------------------

// A solver with a Pump "P", a Valve "V", a Junction "J" and a Turbine "U", linked by a pipe "L".
struct RuleNet {
    // Nodes are numbered in the order they are added: P is 0, V is 1, J is 2 and U is 3; the pipe
    // L is 0. The rule tests below compare against these numbers.
    MOCSolver s;
    RuleNet(double pump_speed, double valve_setting) {
        NodeInput p = node("P", NodeKind::Pump);
        p.current_speed = pump_speed;
        NodeInput v = node("V", NodeKind::Valve);
        v.current_setting = valve_setting;
        NodeInput u = node("U", NodeKind::Turbine);
        // The turbine is shut while its speed keeps the default of 100. A rule that read the speed
        // where it should read the opening would take it for running.
        u.current_setting = 0.0;
        s.add_node(p);
        s.add_node(v);
        s.add_node(node("J", NodeKind::Junction));
        s.add_node(u);
        s.add_pipe(pipe("L", "P", "V"));
    }
    // Replaces any earlier rule, so the new one is always number 0, and initialises again to build
    // its state. The reference points into the solver's rule list, which the next call rebuilds,
    // so callers that keep the result copy it.
    const RuleState& rule(ControlType type, const char* monitored, const char* controlled,
                          const std::function<void(ControlRuleInput&)>& tweak = {}) {
        ControlRuleInput r;
        r.type = type;
        r.monitored_node = monitored;
        r.controlled_node = controlled;
        if (tweak) tweak(r);
        s.clear_control_rules();
        s.add_control_rule(r);
        s.initGrid();
        return s.state.rules.at(0);
    }
};

TEST(GridRuleStart, IndicesResolveOrAreMinusOne) {
    RuleNet net(100.0, 100.0);
    const RuleState r = net.rule(ControlType::Threshold, "J", "V", [](ControlRuleInput& c) {
        c.monitored_pipe = "L";
        c.id = "r1";
    });
    EXPECT_EQ(r.monitored_node_index, 2);
    EXPECT_EQ(r.controlled_node_index, 1);
    EXPECT_EQ(r.monitored_pipe_index, 0);
    EXPECT_EQ(r.input.id, "r1");
    EXPECT_EQ(r.prev_error, 0.0);
    EXPECT_FALSE(r.has_prev_error);
    // An elapsed time of -1 means that no phase is being timed. Zero would mean a phase that has
    // just begun, as in the Opening and Closing cases further down.
    EXPECT_EQ(r.phase_elapsed, -1.0);
    EXPECT_EQ(r.pcv_state, PcvPhase::Idle);

    // An empty id and an unknown one both end as -1, as does the monitored pipe that was never
    // named. Code using these indices must test for -1 before it indexes a list.
    const RuleState none = net.rule(ControlType::Threshold, "", "nope");
    EXPECT_EQ(none.monitored_node_index, -1);
    EXPECT_EQ(none.controlled_node_index, -1);
    EXPECT_EQ(none.monitored_pipe_index, -1);
    EXPECT_FALSE(none.output_on);
}

// The integral is preset to setting / ki, so that ki * integral equals the present setting and the
// controller does not jerk the device at the first step. For the valve at 40 % and ki 0.01 that is
// 40 / 0.01 = 4000.
TEST(GridRuleStart, PidIntegralStartsAtTheDevicesSetting) {
    RuleNet net(80.0, 40.0);
    EXPECT_NEAR(net.rule(ControlType::PID, "J", "V").integral, 4000.0, 1e-9);  // ki 0.01 by default
    EXPECT_NEAR(net.rule(ControlType::PID, "J", "P").integral, 8000.0, 1e-9);  // a pump's speed
    // The sign of ki is kept: 40 / -0.5 is -80, and multiplied by ki again it gives back 40.
    EXPECT_NEAR(net.rule(ControlType::PID, "J", "V", [](ControlRuleInput& c) { c.ki = -0.5; }).integral, -80.0,
                1e-12);
    // With ki at zero no integral can reproduce the setting and the division is undefined, so the
    // integral stays zero.
    const RuleState zero_ki = net.rule(ControlType::PID, "J", "V", [](ControlRuleInput& c) { c.ki = 0.0; });
    EXPECT_EQ(zero_ki.integral, 0.0);
    EXPECT_FALSE(zero_ki.output_on);
    const RuleState missing = net.rule(ControlType::PID, "J", "nope");
    EXPECT_EQ(missing.integral, 0.0);
    EXPECT_FALSE(missing.output_on);
}

struct PcvCase {
    const char* name;
    double pump_speed;
    double valve_setting;
    const char* monitored;
    PcvPhase phase;
    double elapsed;
};

class GridPcvStart : public ::testing::TestWithParam<PcvCase> {};

// The start phase follows from two questions, whether the pump turns and whether the valve is
// open. If they agree the rule rests in Running or Idle with no timer; if they differ it starts in
// Opening or Closing with the timer at 0.
TEST_P(GridPcvStart, PhaseMatchesPumpAndValve) {
    const PcvCase& c = GetParam();
    RuleNet net(c.pump_speed, c.valve_setting);
    const RuleState r = net.rule(ControlType::PCV, c.monitored, "V");
    EXPECT_EQ(r.pcv_state, c.phase);
    EXPECT_EQ(r.phase_elapsed, c.elapsed);
    EXPECT_FALSE(r.output_on);
    EXPECT_EQ(r.integral, 0.0);
}

// The turbine case has a speed of 100 and still counts as a stopped pump, so the kind of the
// monitored node is checked and not just its speed.
INSTANTIATE_TEST_SUITE_P(
    Cases, GridPcvStart,
    ::testing::Values(PcvCase{"RunningPumpOpenValveRuns", 100.0, 100.0, "P", PcvPhase::Running, -1.0},
                      PcvCase{"RunningPumpShutValveOpens", 100.0, 0.0, "P", PcvPhase::Opening, 0.0},
                      PcvCase{"StoppedPumpOpenValveCloses", 0.0, 30.0, "P", PcvPhase::Closing, 0.0},
                      PcvCase{"StoppedPumpShutValveIdles", 0.0, 0.0, "P", PcvPhase::Idle, -1.0},
                      PcvCase{"MonitoredJunctionCountsAsStoppedPump", 100.0, 30.0, "J", PcvPhase::Closing, 0.0},
                      PcvCase{"MonitoredTurbineCountsAsStoppedPump", 100.0, 0.0, "U", PcvPhase::Idle, -1.0},
                      PcvCase{"MissingPumpCountsAsStopped", 100.0, 30.0, "nope", PcvPhase::Closing, 0.0}),
    test::caseName<PcvCase>);

// The pump runs and a valve that cannot be found counts as shut, which is the same combination as
// a running pump behind a closed valve, hence Opening.
TEST(GridRuleStart, PcvWithMissingValveCountsItShut) {
    RuleNet net(100.0, 100.0);
    const RuleState r = net.rule(ControlType::PCV, "P", "nope");
    EXPECT_EQ(r.pcv_state, PcvPhase::Opening);
    EXPECT_EQ(r.phase_elapsed, 0.0);
}

// The output starts on when the controlled device is already active, meaning speed above zero for
// a pump and opening above zero for a valve or turbine. Even 5 % open counts as on. The monitored
// node plays no part, so it is the same junction throughout.
TEST(GridRuleStart, OnOffRulesStartFromTheDeviceState) {
    struct Case {
        ControlType type;
        double pump_speed;
        double valve_setting;
        const char* controlled;
        bool on;
    };
    const Case cases[] = {
        {ControlType::Threshold, 0.0, 100.0, "P", false},   // stopped pump
        {ControlType::Threshold, 100.0, 100.0, "P", true},  // running pump
        {ControlType::Threshold, 0.0, 100.0, "V", true},    // open valve
        {ControlType::Threshold, 100.0, 0.0, "V", false},   // shut valve
        {ControlType::Threshold, 100.0, 100.0, "J", false}, // a junction has no output
        {ControlType::Threshold, 100.0, 100.0, "U", false}, // turbine at 0 % open
        {ControlType::Deadband, 50.0, 0.0, "P", true},
        {ControlType::Deadband, 0.0, 5.0, "V", true},
        {ControlType::Deadband, 100.0, 100.0, "nope", false},
    };
    for (const Case& c : cases) {
        // A fresh network for each case keeps the device states of one case out of the next.
        RuleNet net(c.pump_speed, c.valve_setting);
        const RuleState r = net.rule(c.type, "J", c.controlled);
        EXPECT_EQ(r.output_on, c.on) << "type " << static_cast<int>(c.type) << " controlling " << c.controlled
                                     << " pump " << c.pump_speed << " valve " << c.valve_setting;
        EXPECT_EQ(r.integral, 0.0);
        EXPECT_EQ(r.pcv_state, PcvPhase::Idle);
    }
}

TEST(GridRuleStart, RuleStatesAreRebuiltEveryInitialisation) {
    RuleNet net(100.0, 40.0);
    net.rule(ControlType::PID, "J", "V");
    // Spoils the built state directly, leaving the inputs alone, so that a correct value
    // afterwards can only come from a rebuild.
    net.s.state.rules[0].integral = -1.0;
    net.s.state.rules[0].has_prev_error = true;
    net.s.initGrid();
    ASSERT_EQ(net.s.state.rules.size(), 1u);
    EXPECT_NEAR(net.s.state.rules[0].integral, 4000.0, 1e-9);
    EXPECT_FALSE(net.s.state.rules[0].has_prev_error);
}

// --- schedule binding -----------------------------------------------------------------------

TEST(GridScheduleBinding, LaterOfTwoSameIdNodesGetsTheSchedule) {
    // The id index keeps the last node added under an id, and schedules are bound through that
    // index. The first V therefore keeps its setting for the whole run.
    MOCSolver s;
    s.add_node(node("V", NodeKind::Valve));
    s.add_node(node("J", NodeKind::Junction));
    s.add_node(node("V", NodeKind::Valve));
    s.set_valve_schedule("V", {{0.0, 100.0}, {2.0, 0.0}});
    s.set_demand_schedule("J", {{0.0, 5.0}});
    s.initGrid();
    ASSERT_EQ(s.state.bound_valve_schedules.size(), 1u);
    EXPECT_EQ(s.state.bound_valve_schedules[0].node_index, 2);
    EXPECT_EQ(s.state.bound_valve_schedules[0].points, (SchedulePoints{{0.0, 100.0}, {2.0, 0.0}}));
    EXPECT_EQ(s.state.node_index.at("V"), 2);
    ASSERT_EQ(s.state.bound_demand_schedules.size(), 1u);
    EXPECT_EQ(s.state.bound_demand_schedules[0].node_index, 1);
    EXPECT_TRUE(s.state.bound_pump_schedules.empty());
    EXPECT_TRUE(s.state.bound_head_schedules.empty());

    s.applySchedules(1.0);
    // One second is halfway between the points (0, 100) and (2, 0), so the interpolated setting is
    // 50. The first V still shows 100, which proves that it was not driven.
    EXPECT_DOUBLE_EQ(s.state.nodes[2].input.current_setting, 50.0);
    EXPECT_DOUBLE_EQ(s.state.nodes[0].input.current_setting, 100.0);
}

// Binding at initialisation goes by id alone. A schedule whose id has no node is passed over
// without an error and stays registered for later.
TEST(GridScheduleBinding, UnknownIdsSkippedAndKindNotRechecked) {
    MOCSolver s;
    s.add_node(node("T", NodeKind::Tank));
    s.add_node(node("P", NodeKind::Pump));
    s.set_head_schedule("T", {{0.0, 120.0}});
    s.set_pump_schedule("P", {{0.0, 0.0}, {1.0, 100.0}});
    // The node changes kind after registration: its schedule is still bound.
    s.set_node_type("T", "Junction");
    // The pump leaves; its schedule stays registered but has nothing to bind to.
    s.network.nodes[1].id = "P2";
    s.initGrid();
    ASSERT_EQ(s.state.bound_head_schedules.size(), 1u);
    EXPECT_EQ(s.state.bound_head_schedules[0].node_index, 0);
    EXPECT_TRUE(s.state.bound_pump_schedules.empty());
    EXPECT_EQ(s.network.pump_schedules.count("P"), 1u);

    // Back under its id, the next initialisation binds it again; the lists never accumulate.
    s.network.nodes[1].id = "P";
    s.initGrid();
    // The repeated call would leave two entries per schedule if the bound lists were not emptied
    // first.
    s.initGrid();
    ASSERT_EQ(s.state.bound_pump_schedules.size(), 1u);
    EXPECT_EQ(s.state.bound_pump_schedules[0].node_index, 1);
    ASSERT_EQ(s.state.bound_head_schedules.size(), 1u);
}

TEST(GridDuplicateIds, LaterNodeWinsTheMapsButEveryRecordIsBuilt) {
    MOCSolver s;
    s.add_node(node("N", NodeKind::Junction, 150.0));
    s.add_node(node("N", NodeKind::Tank, 210.0));
    s.add_node(node("J", NodeKind::Junction, 120.0));
    s.add_pipe(pipe("P", "N", "J"));
    s.add_pipe(pipe("P", "J", "N"));
    // Node records and pipe records are built by position, so duplicates survive and can be
    // reached by number. Lookup by id finds the later one, and the earlier pipe P is reachable as
    // number 0 only.
    s.initGrid();
    EXPECT_EQ(s.state.nodes.size(), 3u);
    EXPECT_EQ(s.state.grid.pipes.size(), 2u);
    EXPECT_EQ(s.state.node_index.at("N"), 1);
    EXPECT_EQ(s.state.pipe_index.at("P"), 1);
    // Both N records share the lists; the end heads come from the later one, a Tank.
    EXPECT_EQ(s.state.nodes[0].out_pipes, std::vector<std::int32_t>{0});
    EXPECT_EQ(s.state.nodes[1].out_pipes, std::vector<std::int32_t>{0});
    EXPECT_EQ(s.state.nodes[0].in_pipes, std::vector<std::int32_t>{1});
    EXPECT_DOUBLE_EQ(s.state.grid.headOf(0).front(), 210.0);
    EXPECT_DOUBLE_EQ(s.state.grid.headOf(1).back(), 210.0);
}

// --- setters once the state exists -----------------------------------------------------------

TEST(GridLiveState, SettersWriteTheInputAndTheBuiltState) {
    MOCSolver s;
    NodeInput pump = node("P", NodeKind::Pump);
    pump.current_speed = 100.0;
    s.add_node(pump);
    s.add_node(node("U", NodeKind::Turbine));
    s.add_node(node("J", NodeKind::Junction));
    s.add_node(node("T", NodeKind::Tank));

    // Before any initialisation only the inputs change.
    s.set_pump_speed("P", 80.0);
    EXPECT_EQ(s.network.nodes[0].current_speed, 80.0);
    EXPECT_TRUE(s.state.nodes.empty());

    s.initGrid();
    // A reference into the state's node list. It holds as long as the list is not rebuilt, so no
    // further initGrid may come before its last use.
    NodeState& p = s.state.nodes[0];
    EXPECT_EQ(p.command_speed, 80.0);

    // Setting the speed moves both the actual and the commanded value, so no ramp follows.
    s.set_pump_speed("P", 60.0);
    EXPECT_EQ(p.input.current_speed, 60.0);
    EXPECT_EQ(p.command_speed, 60.0);

    // The commanded speed leaves the actual speed to the ramp, but is where the next run starts.
    s.set_pump_command_speed("P", 30.0);
    EXPECT_EQ(p.command_speed, 30.0);
    EXPECT_EQ(p.input.current_speed, 60.0);
    EXPECT_EQ(s.network.nodes[0].current_speed, 30.0);

    s.set_generator_connected("U", false);
    EXPECT_FALSE(s.state.nodes[1].input.has_power);
    EXPECT_FALSE(s.network.nodes[1].has_power);
    // A setting above 100 is stored as given; this setter does not limit it.
    s.set_valve_setting("U", 150.0);
    EXPECT_EQ(s.state.nodes[1].input.current_setting, 150.0);
    s.set_node_demand("J", 12.5);
    EXPECT_EQ(s.state.nodes[2].input.demand, 12.5);
    s.set_node_head("T", 90.0);
    EXPECT_EQ(s.state.nodes[3].input.head, 90.0);
    EXPECT_EQ(s.network.nodes[3].head, 90.0);
    // The kind changes in place, in the input and in the built state, without a new
    // initialisation.
    s.set_node_type("J", "Standpipe");
    EXPECT_EQ(s.state.nodes[2].input.type, NodeKind::Standpipe);
    EXPECT_EQ(s.network.nodes[2].type, NodeKind::Standpipe);

    // A failed call writes nothing.
    EXPECT_THROW(s.set_pump_speed("U", 10.0), std::invalid_argument);
    EXPECT_EQ(s.state.nodes[1].input.current_speed, 100.0);
    EXPECT_EQ(s.state.nodes[1].command_speed, 100.0);
}

TEST(GridLiveState, ClearForgetsInputsButKeepsTheBuiltState) {
    MOCSolver s;
    s.add_node(node("T", NodeKind::Tank, 120.0));
    s.add_node(node("V", NodeKind::Valve));
    s.add_pipe(pipe("p", "T", "V"));
    s.set_valve_schedule("V", {{0.0, 10.0}});
    ControlRuleInput r;
    r.controlled_node = "V";
    s.add_control_rule(r);
    s.initGrid();
    // Clearing empties the network and the rule states, while the built nodes, grid and bound
    // schedules stay until the next initGrid. Results of a finished run can therefore still be
    // read.
    s.clear();
    EXPECT_TRUE(s.network.nodes.empty());
    EXPECT_TRUE(s.network.pipes.empty());
    EXPECT_TRUE(s.network.valve_schedules.empty());
    EXPECT_TRUE(s.network.rules.empty());
    EXPECT_TRUE(s.state.rules.empty());
    EXPECT_EQ(s.state.nodes.size(), 2u);
    EXPECT_EQ(s.state.grid.pipes.size(), 1u);
    // V was given a head of 100, yet 120 comes back: with no flow the valve end follows the tank,
    // and this value is read from the state that was kept.
    EXPECT_DOUBLE_EQ(s.get_node_head("V"), 120.0);
    EXPECT_EQ(s.state.bound_valve_schedules.size(), 1u);
}

// A reach count beyond a 32-bit grid is refused rather than wrapped.
TEST(GridReachLimit, CountBeyondInt32IsRefused) {
    // The function is called directly, without a solver. At 40 ft per reach, 1e12 ft would need
    // 2.5e10 reaches, far above the 32-bit limit, so it must throw before that number is narrowed.
    PipeInput p = pipe("P", "A", "B");
    p.length = 1e12;
    EXPECT_THROW(discretisePipe(p, 0.01, PipeEndNode{}, PipeEndNode{}), std::invalid_argument);
    // This length gives exactly 2147483646 reaches, the largest count accepted. One more is needed
    // for the number of points, and 2147483647 is the last value an int32 can hold. Only the
    // quotient is computed here, because a grid of that size would take many gigabytes.
    p.length = 4000.0 * 0.01 * 2147483646.0;
    EXPECT_NO_THROW(roundedReachQuotient(p, 0.01));
    EXPECT_EQ(roundedReachQuotient(p, 0.01), MAX_REACHES);
}

}  // namespace
}  // namespace tavro
