// Surge and air devices on hand-built pipe ends: the open standpipe, the hydropneumatic vessel,
// the air valve and the compressible air flow through an orifice, with their start states.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "grid/init_grid.hpp"
#include "model/units.hpp"
#include "node_rig.hpp"
#include "step/node_bc.hpp"

namespace tavro {
namespace {

constexpr double DT = 0.01;
constexpr double VAPOUR_HEAD = -32.34;
constexpr double WAVE_B = 4000.0 / 32.2;  // a/g of a rigid pipe, s
constexpr double PIPE_AREA = 0.7853981633974483;  // 12-inch pipe, ft^2
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

// Independent isentropic air flow, k = 1.4, R = 1716 ft*lb/(slug*R).
double isentropicAirFlow(double cd, double area, double p_up, double r, double temp) {
    const double k = 1.4;
    const double gas_r = 1716.0;
    const double critical = std::pow(2.0 / (k + 1.0), k / (k - 1.0));
    if (r <= critical) {
        return cd * area * p_up * std::sqrt(k / (gas_r * temp)) *
               std::pow(2.0 / (k + 1.0), (k + 1.0) / (2.0 * (k - 1.0)));
    }
    return cd * area * p_up *
           std::sqrt(2.0 * k / ((k - 1.0) * gas_r * temp) * (std::pow(r, 2.0 / k) - std::pow(r, (k + 1.0) / k)));
}

double circleArea(double diameter_in) { return PI * std::pow(diameter_in / 24.0, 2); }

// One node with hand-made pipe ends around it, each pipe 100 ft long and either an in-pipe or an
// out-pipe of the node. Unwritten end points stay NaN.
struct Bench : test::NodeRig {
    std::vector<bool> is_in;
    NodeState node;

    explicit Bench(const NodeInput& in)
        : NodeRig(test::PipeShape{PIPE_AREA, 100.0, WAVE_B}, VAPOUR_HEAD), node(initNodeState(in)) {}

    std::int32_t addPipe(bool in_pipe, double area, double b, double characteristic) {
        const test::PipeShape pipe_shape{area, 100.0, b};
        const std::int32_t p = in_pipe ? NodeRig::addPipe(characteristic, 0.0, pipe_shape)
                                       : NodeRig::addPipe(0.0, characteristic, pipe_shape);
        is_in.push_back(in_pipe);
        (in_pipe ? node.in_pipes : node.out_pipes).push_back(p);
        return p;
    }
    // An in-pipe whose end would carry velocity v into the node at head h.
    std::int32_t inPipe(double h, double v, double area = PIPE_AREA, double b = WAVE_B) {
        return addPipe(true, area, b, h + b * v);
    }
    // An out-pipe whose end would carry velocity v away from the node at head h.
    std::int32_t outPipe(double h, double v, double area = PIPE_AREA, double b = WAVE_B) {
        return addPipe(false, area, b, h - b * v);
    }
    // Re-aim a pipe so that at head h its end carries velocity v (positive toward the node for
    // an in-pipe, away from it for an out-pipe).
    void aim(std::int32_t p, double h, double v) {
        PipeEnds& e = grid.ends[at(p)];
        if (is_in[at(p)]) {
            e.c_plus = h + e.a_over_g * v;
        } else {
            e.c_minus = h - e.a_over_g * v;
        }
    }

    double head(std::int32_t p) const { return is_in[at(p)] ? inHead(p) : outHead(p); }
    double velocity(std::int32_t p) const { return is_in[at(p)] ? inVelocity(p) : outVelocity(p); }
    // Velocity the pipe's characteristic gives at head h (the compatibility equation).
    double characteristicVelocity(std::int32_t p, double h) const {
        const PipeEnds& e = grid.ends[at(p)];
        return is_in[at(p)] ? (e.c_plus - h) / e.a_over_g : (h - e.c_minus) / e.a_over_g;
    }
    // Water flow into the node from the written ends, ft^3/s.
    double writtenInflow() const {
        double q = 0.0;
        for (std::size_t p = 0; p < grid.pipes.size(); ++p) {
            const double flow = velocity(static_cast<std::int32_t>(p)) * grid.pipes[p].area;
            q += is_in[p] ? flow : -flow;
        }
        return q;
    }
    // Admittance sum and weighted characteristic sum of the node.
    double S() const {
        double s = 0.0;
        for (const PipeEnds& e : grid.ends) s += e.area / e.a_over_g;
        return s;
    }
    double T() const {
        double t = 0.0;
        for (std::size_t p = 0; p < grid.ends.size(); ++p) {
            const PipeEnds& e = grid.ends[p];
            t += e.area / e.a_over_g * (is_in[p] ? e.c_plus : e.c_minus);
        }
        return t;
    }
    void expectEveryEndAt(double h, double tol = 1e-9) const {
        for (std::size_t p = 0; p < grid.pipes.size(); ++p) {
            const auto i = static_cast<std::int32_t>(p);
            EXPECT_NEAR(head(i), h, tol) << "pipe " << p;
            EXPECT_NEAR(velocity(i), characteristicVelocity(i, h), 1e-9) << "pipe " << p;
        }
    }
};

// --- start states --------------------------------------------------------------------------

TEST(SurgeStartState, StandpipeStartsAtItsHeadWithAPositiveArea) {
    NodeInput in = test::nodeInput(NodeKind::Standpipe);
    in.head = 180.0;
    in.tank_area = 0.0;
    const NodeState s = initNodeState(in);
    EXPECT_EQ(s.standpipe_level, 180.0);
    EXPECT_EQ(s.input.tank_area, 0.0001);
    EXPECT_EQ(s.tank_flow_gpm, 0.0);
}

TEST(SurgeStartState, VesselGasStartsAtTheAbsolutePressureOfTheSteadyHead) {
    NodeInput in = test::nodeInput(NodeKind::HydropneumaticTank);
    in.gas_volume = 10.0;
    in.polytropic_n = 1.2;
    in.head = 150.0;
    in.elevation = 100.0;
    const NodeState s = initNodeState(in);
    EXPECT_EQ(s.current_gas_volume, 10.0);
    EXPECT_NEAR(s.gas_constant, std::pow(10.0, 1.2) * 83.9, 1e-12 * s.gas_constant);
    EXPECT_EQ(s.tank_flow_gpm, 0.0);
}

struct AirStartCase {
    std::string name;
    double gas_volume;
    double tank_volume;
    double air_release_head;
    double pocket;
    double mass;
};

class AirValveStartState : public ::testing::TestWithParam<AirStartCase> {};

TEST_P(AirValveStartState, PocketIsClippedToTheChamberAndHoldsAirAtVentPressure) {
    const AirStartCase& c = GetParam();
    NodeInput in = test::nodeInput(NodeKind::AirValve);
    in.gas_volume = c.gas_volume;
    in.tank_volume = c.tank_volume;
    in.air_release_head = c.air_release_head;
    in.head = in.elevation + c.air_release_head - 1.0;  // drained: steady head below the vent reference
    const NodeState s = initNodeState(in);
    EXPECT_EQ(s.current_gas_volume, c.pocket);
    EXPECT_NEAR(s.gas_constant, c.mass, 1e-15);
}

const double VENT_MASS_10 = 33.9 * 62.4 * 10.0 / 908913.72;

INSTANTIATE_TEST_SUITE_P(
    Surge, AirValveStartState,
    ::testing::Values(AirStartCase{"Pocket10", 10.0, 30.0, 0.0, 10.0, VENT_MASS_10},
                      AirStartCase{"LargerThanChamber", 50.0, 30.0, 0.0, 30.0, 3.0 * VENT_MASS_10},
                      AirStartCase{"NoPocket", 0.0, 30.0, 0.0, 0.0, 0.0},
                      AirStartCase{"NegativeVolume", -5.0, 30.0, 0.0, 0.0, 0.0},
                      AirStartCase{"VentAboveAtmosphere", 10.0, 30.0, 5.0, 10.0, 38.9 * 62.4 * 10.0 / 908913.72},
                      AirStartCase{"ChamberBelowFloorHoldsNoAir", 10.0, 0.0, 0.0, 1e-6, 0.0}),
    test::caseName<AirStartCase>);

// --- standpipe -----------------------------------------------------------------------------

NodeInput standpipe(double level, double area) {
    NodeInput in = test::nodeInput(NodeKind::Standpipe);
    in.head = level;
    in.tank_area = area;
    return in;
}

TEST(Standpipe, KeepsItsLevelWhenInflowEqualsOutflow) {
    Bench b(standpipe(100.0, 10.0));
    const auto u = b.inPipe(100.0, 2.0);
    const auto d = b.outPipe(100.0, 2.0);
    for (int i = 0; i < 5; ++i) {
        StepView v = b.view(b.node);
        solveStandpipe(b.node, v);
        EXPECT_DOUBLE_EQ(b.node.standpipe_level, 100.0);
        EXPECT_DOUBLE_EQ(b.head(u), 100.0);
        EXPECT_DOUBLE_EQ(b.head(d), 100.0);
        EXPECT_NEAR(b.velocity(u), 2.0, 1e-12);
        EXPECT_NEAR(b.velocity(d), 2.0, 1e-12);
    }
}

TEST(Standpipe, NetInflowOfOneCubicFootPerSecondRaisesTenSquareFeetOneThousandthFootPerStep) {
    // 2 ft^3/s in through one pipe, 1 ft^3/s out through another: 1 ft^3/s into 10 ft^2.
    Bench b(standpipe(100.0, 10.0));
    const auto u = b.inPipe(100.0, 2.0, 1.0, 50.0);
    const auto d = b.outPipe(100.0, 1.0, 1.0, 80.0);
    for (int i = 0; i < 5; ++i) {
        const double level = b.node.standpipe_level;
        b.aim(u, level, 2.0);
        b.aim(d, level, 1.0);
        StepView v = b.view(b.node);
        solveStandpipe(b.node, v);
        // The pipes see the level of the previous step as a fixed head.
        b.expectEveryEndAt(level, 0.0);
        EXPECT_NEAR(b.node.standpipe_level - level, 0.001, 1e-12);
    }
    EXPECT_NEAR(b.node.standpipe_level, 100.005, 1e-10);
}

TEST(Standpipe, DeliversNoMoreThanItHoldsThenLetsAirInAtItsBase) {
    // 0.001 ft^3 above the base of a 2 ft^2 standpipe; the pipe would draw 0.5 ft/s at the level.
    NodeInput in = standpipe(100.0005, 2.0);
    in.elevation = 100.0;
    Bench b(in);
    const auto d = b.outPipe(100.0005, 0.5);
    StepView v = b.view(b.node);
    solveStandpipe(b.node, v);
    // It runs dry within the step: its base stays at atmospheric pressure (head = base), the pipe
    // takes its characteristic's flow there, and air takes what the water did not fill.
    const double drawn = (0.5 - 0.0005 / WAVE_B) * PIPE_AREA * DT;
    EXPECT_DOUBLE_EQ(b.head(d), 100.0);
    EXPECT_NEAR(b.velocity(d) * PIPE_AREA * DT, drawn, 1e-12);
    EXPECT_EQ(b.node.standpipe_level, 100.0);
    EXPECT_NEAR(b.node.current_gas_volume, drawn - 0.001, 1e-12);

    // Dry, it holds its base's head while the line keeps drawing: never below atmospheric.
    for (int i = 0; i < 3; ++i) {
        StepView w = b.view(b.node);
        solveStandpipe(b.node, w);
        EXPECT_DOUBLE_EQ(b.head(d), 100.0);
        EXPECT_EQ(b.node.standpipe_level, 100.0);
    }
    const double air = b.node.current_gas_volume;
    EXPECT_NEAR(air, 4.0 * drawn - 0.001, 1e-12);

    // Water that returns first drives the air out, at the base's head...
    b.aim(d, 100.0, -0.5 * air / (PIPE_AREA * DT));
    StepView half = b.view(b.node);
    solveStandpipe(b.node, half);
    EXPECT_DOUBLE_EQ(b.head(d), 100.0);
    EXPECT_NEAR(b.node.current_gas_volume, 0.5 * air, 1e-12);
    EXPECT_EQ(b.node.standpipe_level, 100.0);
    // ...then fills the standpipe, which is a fixed head at its level again.
    b.aim(d, 100.0, -air / (PIPE_AREA * DT));
    StepView back = b.view(b.node);
    solveStandpipe(b.node, back);
    EXPECT_EQ(b.node.current_gas_volume, 0.0);
    EXPECT_NEAR((b.node.standpipe_level - 100.0) * 2.0, 0.5 * air, 1e-12);
    b.aim(d, b.node.standpipe_level, -0.1);
    const double level = b.node.standpipe_level;
    StepView full = b.view(b.node);
    solveStandpipe(b.node, full);
    EXPECT_DOUBLE_EQ(b.head(d), level);
}

// --- hydropneumatic vessel -----------------------------------------------------------------

constexpr double VESSEL_Z = 100.0;
constexpr double VESSEL_HEAD = 150.0;
constexpr double VESSEL_N = 1.2;
constexpr double VESSEL_VT = 30.0;

NodeInput vessel() {
    NodeInput in = test::nodeInput(NodeKind::HydropneumaticTank);
    in.elevation = VESSEL_Z;
    in.head = VESSEL_HEAD;
    in.gas_volume = 10.0;
    in.tank_volume = VESSEL_VT;
    in.polytropic_n = VESSEL_N;
    in.diameter = 4.0;
    in.loss_coeff_in = 0.4;
    in.loss_coeff_out = 0.9;
    return in;
}

// Put the vessel's gas at volume vol with its gas head (HGL) at hg.
void setGas(NodeState& node, double vol, double hg) {
    node.current_gas_volume = vol;
    node.gas_constant = (hg - VESSEL_Z + ATM_HEAD_FT) * std::pow(vol, VESSEL_N);
}

double vesselFlow(const NodeState& node) { return node.tank_flow_gpm * GPM_TO_CFS; }

TEST(HydropneumaticTank, SteadyStartKeepsItsGasVolumeAndPassesTheLineFlow) {
    Bench b(vessel());
    b.inPipe(VESSEL_HEAD, 2.5);
    b.outPipe(VESSEL_HEAD, 2.5);
    for (int i = 0; i < 20; ++i) {
        StepView v = b.view(b.node);
        solveHydropneumaticTank(b.node, v);
    }
    EXPECT_NEAR(b.node.current_gas_volume, 10.0, 1e-9);
    EXPECT_NEAR(b.node.tank_flow_gpm, 0.0, 1e-6);
    b.expectEveryEndAt(VESSEL_HEAD, 1e-9);
}

struct OrificeCase {
    std::string name;
    double surge;    // ft above (below) the gas head that the line's characteristic brings
    double sign;     // expected direction of the vessel flow
    double cd;       // coefficient that must govern the orifice
};

class VesselOrifice : public ::testing::TestWithParam<OrificeCase> {};

TEST_P(VesselOrifice, PressureRiseFillsThroughInflowCoefficientAndDropDrainsThroughOutflowCoefficient) {
    const OrificeCase& c = GetParam();
    Bench b(vessel());
    const auto u = b.inPipe(VESSEL_HEAD + c.surge, 0.0);
    StepView v = b.view(b.node);
    solveHydropneumaticTank(b.node, v);

    const double q = vesselFlow(b.node);
    const double h = b.head(u);
    EXPECT_GT(q * c.sign, 0.0);
    // Continuity: what the pipe delivers goes into the vessel.
    EXPECT_NEAR(b.writtenInflow(), q, 1e-12);
    EXPECT_NEAR(b.velocity(u), b.characteristicVelocity(u, h), 1e-12);
    // Orifice law between the node and the gas, with the coefficient of the flow's direction.
    const double cda = c.cd * circleArea(4.0);
    const double loss = h - VESSEL_HEAD;
    EXPECT_GT(std::fabs(loss), 0.01);  // large enough that the other coefficient would show
    EXPECT_NEAR(loss, q * std::fabs(q) / (64.4 * cda * cda), 1e-9);
    // The water taken in displaces gas.
    EXPECT_NEAR(b.node.current_gas_volume, 10.0 - q * DT, 1e-12);
}

INSTANTIATE_TEST_SUITE_P(Surge, VesselOrifice,
                         ::testing::Values(OrificeCase{"RiseFills", 20.0, 1.0, 0.4},
                                           OrificeCase{"DropDrains", -20.0, -1.0, 0.9}),
                         test::caseName<OrificeCase>);

struct EndCase {
    std::string name;
    double volume;
    double line_head;   // the characteristic's head at zero flow
    double expect_head;
};

class VesselAtEnd : public ::testing::TestWithParam<EndCase> {};

TEST_P(VesselAtEnd, RefusesFlowThatWouldCrossFullOrEmptyAndActsAsDeadEnd) {
    const EndCase& c = GetParam();
    Bench b(vessel());
    setGas(b.node, c.volume, VESSEL_HEAD);
    const auto u = b.inPipe(c.line_head, 0.0);
    StepView v = b.view(b.node);
    solveHydropneumaticTank(b.node, v);

    EXPECT_NEAR(b.head(u), c.expect_head, 1e-9);
    EXPECT_NEAR(b.velocity(u), b.characteristicVelocity(u, c.expect_head), 1e-12);
    // Whatever the pipe end carries is the vessel flow (zero when refused at a dead end).
    EXPECT_NEAR(vesselFlow(b.node), b.writtenInflow(), 1e-12);
    EXPECT_GE(b.node.current_gas_volume, 0.0);
    EXPECT_LE(b.node.current_gas_volume, VESSEL_VT);
    EXPECT_NEAR(b.node.current_gas_volume, c.volume, 1e-12);
}

INSTANTIATE_TEST_SUITE_P(
    Surge, VesselAtEnd,
    ::testing::Values(
        // Full of water: a rise may not push more water in.
        EndCase{"FullRefusesInflow", 1e-6, VESSEL_HEAD + 30.0, VESSEL_HEAD + 30.0},
        // Empty of water: a drop may not draw water out.
        EndCase{"EmptyRefusesOutflow", VESSEL_VT, VESSEL_HEAD - 30.0, VESSEL_HEAD - 30.0}),
    test::caseName<EndCase>);

struct LimitCase {
    std::string name;
    double volume;
    double surge;
    double expect_volume;
};

class VesselVolumeLimit : public ::testing::TestWithParam<LimitCase> {};

TEST_P(VesselVolumeLimit, OneStepMovesTheGasVolumeAtMostToTheMarginFromEitherEnd) {
    const LimitCase& c = GetParam();
    NodeInput in = vessel();
    in.diameter = 24.0;  // a wide orifice, so the line could move far more than the margin
    Bench b(in);
    setGas(b.node, c.volume, VESSEL_HEAD);
    const auto u = b.inPipe(VESSEL_HEAD + c.surge, 0.0);
    StepView v = b.view(b.node);
    solveHydropneumaticTank(b.node, v);

    EXPECT_NEAR(b.node.current_gas_volume, c.expect_volume, 1e-12);
    EXPECT_NEAR(vesselFlow(b.node), (c.volume - c.expect_volume) / DT, 1e-9);
    // The node head is the one at which the pipe delivers exactly that flow.
    EXPECT_NEAR(b.writtenInflow(), vesselFlow(b.node), 1e-12);
    EXPECT_NEAR(b.velocity(u), b.characteristicVelocity(u, b.head(u)), 1e-12);
}

INSTANTIATE_TEST_SUITE_P(Surge, VesselVolumeLimit,
                         ::testing::Values(LimitCase{"AlmostFull", 0.002, 400.0, 1e-5},
                                           LimitCase{"AlmostEmpty", VESSEL_VT - 0.002, -40.0, VESSEL_VT - 1e-5}),
                         test::caseName<LimitCase>);

struct DryCase {
    std::string name;
    double gas_volume;      // ft^3; the vessel holds VESSEL_VT - gas_volume of water
    double orifice_in;
    CavitationModel model;
};

class VesselPulledBelowVapour : public ::testing::TestWithParam<DryCase> {};

TEST_P(VesselPulledBelowVapour, HoldsTheVapourHeadAndGivesNoMoreThanItsOrificeAndItsWater) {
    // The line pulls far below vapour. The node holds the vapour head; the vessel gives only what
    // its orifice passes (nothing once empty), never what the pipe would draw at vapour, and under
    // the discrete cavity model a cavity takes the rest, so no water appears from nowhere.
    const DryCase& c = GetParam();
    NodeInput in = vessel();
    in.diameter = c.orifice_in;
    Bench b(in);
    b.model = c.model;
    setGas(b.node, c.gas_volume, VESSEL_HEAD);
    const auto u = b.inPipe(0.0, 0.0);
    const double hv = VESSEL_Z + VAPOUR_HEAD;
    StepView v = b.view(b.node);
    solveHydropneumaticTank(b.node, v);

    EXPECT_NEAR(b.head(u), hv, 1e-12);
    const double drawn = -b.writtenInflow();      // what the pipe takes at the vapour head
    const double given = -vesselFlow(b.node);     // what the vessel gave
    EXPECT_GT(drawn, 0.0);
    EXPECT_GE(given, 0.0);
    EXPECT_LT(given, drawn);
    EXPECT_LE(given * DT, VESSEL_VT - c.gas_volume + 1e-12);
    EXPECT_NEAR(b.node.current_gas_volume, c.gas_volume + given * DT, 1e-12);
    if (c.model == CavitationModel::DVCM) {
        EXPECT_NEAR(b.node.cavity_volume, (drawn - given) * DT, 1e-12);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Surge, VesselPulledBelowVapour,
    ::testing::Values(DryCase{"NarrowOrificeClamp", 10.0, 0.5, CavitationModel::LegacyClamp},
                      DryCase{"NarrowOrificeDvcm", 10.0, 0.5, CavitationModel::DVCM},
                      DryCase{"EmptyClamp", VESSEL_VT, 4.0, CavitationModel::LegacyClamp},
                      DryCase{"EmptyDvcm", VESSEL_VT, 4.0, CavitationModel::DVCM},
                      DryCase{"AlmostEmptyDvcm", VESSEL_VT - 1e-4, 24.0, CavitationModel::DVCM}),
    test::caseName<DryCase>);

TEST(HydropneumaticTank, WithoutAdmittanceKeepsItsStateAndClosesThePipeEnds) {
    Bench b(vessel());
    const auto u = b.addPipe(true, 1e-14, 1.0, 300.0);
    const auto d = b.addPipe(false, 1e-14, 1.0, 20.0);
    b.node.tank_flow_gpm = 55.0;
    const NodeState before = b.node;
    StepView v = b.view(b.node);
    solveHydropneumaticTank(b.node, v);

    EXPECT_EQ(b.node.current_gas_volume, before.current_gas_volume);
    EXPECT_EQ(b.node.gas_constant, before.gas_constant);
    EXPECT_EQ(b.node.tank_flow_gpm, 55.0);
    EXPECT_EQ(b.head(u), 300.0);
    EXPECT_EQ(b.velocity(u), 0.0);
    EXPECT_EQ(b.head(d), 20.0);
    EXPECT_EQ(b.velocity(d), 0.0);
}

// --- air valve -----------------------------------------------------------------------------

constexpr double AV_Z = 100.0;

NodeInput airValve(double gas_volume, double vent_head = 0.0) {
    NodeInput in = test::nodeInput(NodeKind::AirValve);
    in.elevation = AV_Z;
    in.gas_volume = gas_volume;
    in.tank_volume = 30.0;
    in.air_release_head = vent_head;
    in.diameter = 2.0;
    in.air_release_diameter = 0.5;
    in.loss_coeff_in = 0.6;
    in.loss_coeff_out = 0.8;
    in.demand = 100.0;
    in.head = AV_Z + vent_head - 1.0;  // drained: a start pocket forms only below the vent reference
    return in;
}

double ventMass(double vent_head, double vol) { return (vent_head + 33.9) * 62.4 * vol / 908913.72; }

struct FullLineCase {
    std::string name;
    double vent_head;
    double free_head;  // head of the junction balance with the node's demand
    bool clamped;
};

class AirValveFullLine : public ::testing::TestWithParam<FullLineCase> {};

TEST_P(AirValveFullLine, WithoutPocketActsAsJunctionWithDemand) {
    const FullLineCase& c = GetParam();
    Bench b(airValve(0.0, c.vent_head));
    const double q_demand = 100.0 * GPM_TO_CFS;
    // Both pipes carry the same flow at the line head; the demand lowers the node below it.
    const double line_head = c.free_head + q_demand / (2.0 * PIPE_AREA / WAVE_B);
    b.inPipe(line_head, 1.0);
    b.outPipe(line_head, 1.0);
    StepView v = b.view(b.node);
    solveAirValve(b.node, v);

    const double free_head = (b.T() - q_demand) / b.S();
    ASSERT_NEAR(free_head, c.free_head, 1e-9);
    const double hv = AV_Z + VAPOUR_HEAD;
    if (c.clamped) {
        ASSERT_LT(free_head, hv);
        b.expectEveryEndAt(hv);
    } else {
        b.expectEveryEndAt(free_head);
        // The demand leaves the line at the node.
        EXPECT_NEAR(b.writtenInflow(), q_demand, 1e-12);
    }
    EXPECT_EQ(b.node.current_gas_volume, 0.0);
    EXPECT_EQ(b.node.gas_constant, 0.0);
}

INSTANTIATE_TEST_SUITE_P(Surge, AirValveFullLine,
                         ::testing::Values(FullLineCase{"AboveVent", 0.0, AV_Z + 30.0, false},
                                           // a vent reference below vapour: the line is full
                                           // between the two and takes the vapour head
                                           FullLineCase{"ClampedAtVapour", -40.0, AV_Z - 35.0, true}),
                         test::caseName<FullLineCase>);

TEST(AirValve, NewPocketFormsAtVentPressureWithoutAirExchangeAndIgnoresDemand) {
    // No pocket (as after a collapse); the line wants to fall below the vent reference.
    const double vent = 5.0;
    Bench b(airValve(2.0, vent));
    b.node.current_gas_volume = 0.0;
    b.node.gas_constant = 0.0;
    b.inPipe(AV_Z - 10.0, 0.5);
    b.outPipe(AV_Z - 10.0, 0.5, 0.5);
    ASSERT_LT((b.T() - 100.0 * GPM_TO_CFS) / b.S(), AV_Z + vent);
    StepView v = b.view(b.node);
    solveAirValve(b.node, v);

    b.expectEveryEndAt(AV_Z + vent);
    EXPECT_DOUBLE_EQ(b.node.gas_constant, ventMass(vent, 2.0));
    // Water leaves the pocket's chamber by what the pipes carry, not by the demand.
    const double qw = b.writtenInflow();
    ASSERT_LT(qw, 0.0);
    EXPECT_NEAR(b.node.current_gas_volume, 2.0 - DT * qw, 1e-12);
}

struct ExchangeCase {
    std::string name;
    double mass_ratio;  // pocket mass over the mass at vent pressure, at the same volume
    bool admits;
};

class AirValveExchange : public ::testing::TestWithParam<ExchangeCase> {};

TEST_P(AirValveExchange, PocketBelowVentAdmitsThroughLargeOrificeAndAboveReleasesThroughSmall) {
    const ExchangeCase& c = GetParam();
    Bench b(airValve(1.0));
    const double m0 = ventMass(0.0, 1.0);
    b.node.current_gas_volume = 1.0;
    b.node.gas_constant = c.mass_ratio * m0;
    // Isothermal pocket head; the pipes are aimed so no water moves at it.
    const double p_air = c.mass_ratio * m0 * 1716.0 * 529.67 / 1.0;
    const double h = p_air / 62.4 + AV_Z - 33.9;
    b.inPipe(h, 0.0);
    b.outPipe(h, 0.0);
    StepView v = b.view(b.node);
    solveAirValve(b.node, v);

    b.expectEveryEndAt(h);
    EXPECT_NEAR(b.node.current_gas_volume, 1.0, 1e-12);
    const double p_vent = 33.9 * 62.4;
    const double dm = c.admits ? DT * isentropicAirFlow(0.6, circleArea(2.0), p_vent, p_air / p_vent, 529.67)
                               : -DT * isentropicAirFlow(0.8, circleArea(0.5), p_air, p_vent / p_air, 529.67);
    EXPECT_NE(dm, 0.0);
    EXPECT_NEAR(b.node.gas_constant - c.mass_ratio * m0, dm, 1e-12 * m0);
}

INSTANTIATE_TEST_SUITE_P(Surge, AirValveExchange,
                         ::testing::Values(ExchangeCase{"SubsonicAdmission", 0.7, true},
                                           ExchangeCase{"ChokedAdmission", 0.3, true},
                                           ExchangeCase{"SubsonicRelease", 1.5, false},
                                           ExchangeCase{"ChokedRelease", 2.5, false}),
                         test::caseName<ExchangeCase>);

struct OvershootCase {
    std::string name;
    double mass_ratio;
};

class AirValveExchangeLimit : public ::testing::TestWithParam<OvershootCase> {};

TEST_P(AirValveExchangeLimit, SmallPocketExchangesAirOnlyUpToVentPressure) {
    // A tiny pocket far from vent pressure behind wide orifices: one step's orifice flow would
    // carry many times the pocket's own mass, so the exchange stops at the vent pressure.
    const OvershootCase& c = GetParam();
    NodeInput in = airValve(0.001);
    in.diameter = 8.0;
    in.air_release_diameter = 4.0;
    Bench b(in);
    const double vol = 0.001;
    b.node.gas_constant = c.mass_ratio * ventMass(0.0, vol);
    const double p_air = b.node.gas_constant * 1716.0 * 529.67 / vol;
    const double h = std::max(p_air / 62.4 + AV_Z - 33.9, AV_Z + VAPOUR_HEAD);
    b.inPipe(h, 0.0);
    b.outPipe(h, 0.0);
    StepView v = b.view(b.node);
    solveAirValve(b.node, v);
    ASSERT_NEAR(b.node.current_gas_volume, vol, 1e-12);
    const double p_vent = 33.9 * 62.4;
    const double orifice_flow = c.mass_ratio < 1.0
                                    ? isentropicAirFlow(0.6, circleArea(8.0), p_vent, p_air / p_vent, 529.67)
                                    : isentropicAirFlow(0.8, circleArea(4.0), p_air, p_vent / p_air, 529.67);
    ASSERT_GT(DT * orifice_flow, 10.0 * ventMass(0.0, vol));
    EXPECT_NEAR(b.node.gas_constant, ventMass(0.0, vol), 1e-9 * ventMass(0.0, vol));

    // The next step finds the pocket at vent pressure: the node sits at the vent reference.
    StepView v2 = b.view(b.node);
    solveAirValve(b.node, v2);
    b.expectEveryEndAt(AV_Z, 1e-6);
}

INSTANTIATE_TEST_SUITE_P(Surge, AirValveExchangeLimit,
                         ::testing::Values(OvershootCase{"AdmissionStopsAtVent", 0.01},
                                           OvershootCase{"ReleaseStopsAtVent", 3.0}),
                         test::caseName<OvershootCase>);

TEST(AirValve, PocketAtVentPressureExchangesNoAir) {
    Bench b(airValve(1.0));
    const double m0 = b.node.gas_constant;
    b.inPipe(AV_Z, 0.0);
    b.outPipe(AV_Z, 0.0);
    StepView v = b.view(b.node);
    solveAirValve(b.node, v);
    b.expectEveryEndAt(AV_Z);
    EXPECT_EQ(b.node.gas_constant, m0);
    EXPECT_NEAR(b.node.current_gas_volume, 1.0, 1e-12);
}

TEST(AirValve, PocketCompressedToCollapseVolumeVanishesWithItsAirAndLineRunsFullNextStep) {
    Bench b(airValve(0.001));
    ASSERT_GT(b.node.gas_constant, 0.0);
    // Water arrives at 0.06 ft^3/s: 0.0004 ft^3 of the 0.001 ft^3 pocket is left after the step.
    const auto u = b.inPipe(AV_Z, 0.06 / PIPE_AREA);
    StepView v = b.view(b.node);
    solveAirValve(b.node, v);
    EXPECT_NEAR(b.head(u), AV_Z, 1e-9);
    EXPECT_EQ(b.node.current_gas_volume, 0.0);
    EXPECT_EQ(b.node.gas_constant, 0.0);

    // Next step the line is full: a dead end with the node's demand.
    b.aim(u, AV_Z + 50.0, 0.0);
    StepView v2 = b.view(b.node);
    solveAirValve(b.node, v2);
    const double free_head = (b.T() - 100.0 * GPM_TO_CFS) / b.S();
    EXPECT_GT(free_head, AV_Z);
    b.expectEveryEndAt(free_head);
    EXPECT_NEAR(b.writtenInflow(), 100.0 * GPM_TO_CFS, 1e-12);
    EXPECT_EQ(b.node.current_gas_volume, 0.0);
}

TEST(AirValve, PocketJustAboveCollapseVolumeSurvives) {
    Bench b(airValve(0.001));
    const double m0 = b.node.gas_constant;
    // 0.0004 ft^3 fills in the step, leaving 0.0006 ft^3.
    b.inPipe(AV_Z, 0.04 / PIPE_AREA);
    StepView v = b.view(b.node);
    solveAirValve(b.node, v);
    EXPECT_NEAR(b.node.current_gas_volume, 0.0006, 1e-12);
    EXPECT_EQ(b.node.gas_constant, m0);
}

TEST(AirValve, PocketNeverGrowsBeyondTheChamber) {
    Bench b(airValve(29.99));
    b.outPipe(AV_Z, 5.0);  // the line drains the chamber fast
    StepView v = b.view(b.node);
    solveAirValve(b.node, v);
    EXPECT_EQ(b.node.current_gas_volume, 30.0);
}

// --- air mass flow -------------------------------------------------------------------------

struct AirFlowCase {
    std::string name;
    double cd;
    double area;
    double p_up;
    double r;
    double expect;  // NaN: compare with the isentropic law
};

class AirMassFlow : public ::testing::TestWithParam<AirFlowCase> {};

TEST_P(AirMassFlow, FollowsIsentropicOrificeLaw) {
    const AirFlowCase& c = GetParam();
    const double got = airMassFlow(c.cd, c.area, c.p_up, c.r, 529.67);
    const double truth = std::isnan(c.expect) ? isentropicAirFlow(c.cd, c.area, c.p_up, c.r, 529.67) : c.expect;
    EXPECT_NEAR(got, truth, 1e-12 * std::max(1.0, std::fabs(truth)));
}

INSTANTIATE_TEST_SUITE_P(Surge, AirMassFlow,
                         ::testing::Values(AirFlowCase{"ChokedHalf", 0.7, 0.3, 2115.36, 0.5, NaN},
                                           AirFlowCase{"ChokedDeep", 0.7, 0.3, 2115.36, 0.1, NaN},
                                           AirFlowCase{"SubsonicSixTenths", 0.7, 0.3, 2115.36, 0.6, NaN},
                                           AirFlowCase{"SubsonicNearlyEqual", 0.5, 0.01, 3000.0, 0.99, NaN},
                                           AirFlowCase{"EqualPressuresNoFlow", 0.7, 0.3, 2115.36, 1.0, 0.0},
                                           AirFlowCase{"ReversedRatioNoFlow", 0.7, 0.3, 2115.36, 1.2, 0.0},
                                           AirFlowCase{"NoUpstreamPressure", 0.7, 0.3, 0.0, 0.5, 0.0},
                                           AirFlowCase{"NoCoefficient", 0.0, 0.3, 2115.36, 0.5, 0.0},
                                           AirFlowCase{"NoArea", 0.7, 0.0, 2115.36, 0.5, 0.0}),
                         test::caseName<AirFlowCase>);

TEST(AirMassFlowBranches, ChokedFlowDoesNotDependOnDownstreamAndMeetsSubsonicAtCriticalRatio) {
    const double choked = airMassFlow(0.7, 0.3, 2115.36, 0.5, 529.67);
    EXPECT_EQ(airMassFlow(0.7, 0.3, 2115.36, 0.2, 529.67), choked);
    EXPECT_GT(choked, 0.0);
    const double just_subsonic = airMassFlow(0.7, 0.3, 2115.36, 0.52829, 529.67);
    EXPECT_NEAR(just_subsonic / choked, 1.0, 1e-6);
    // Subsonic flow falls as the ratio approaches one.
    EXPECT_GT(airMassFlow(0.7, 0.3, 2115.36, 0.6, 529.67), airMassFlow(0.7, 0.3, 2115.36, 0.9, 529.67));
}

}  // namespace
}  // namespace tavro
