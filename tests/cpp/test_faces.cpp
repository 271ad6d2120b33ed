// Devices joined directly between two nodes. Each face node's pipes act on the device as one
// characteristic (H = (T - D)/S -/+ Q/S), so a device between two nodes of one pipe each must
// do what the same device between those two pipes of its own does; between nodes of several
// pipes, with a demand at a face, it must conserve water.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>

#include "model/errors.hpp"
#include "model/units.hpp"
#include "network_rig.hpp"
#include "node_rig.hpp"
#include "solver/moc_solver.hpp"

namespace tavro {
namespace {

using test::nodeRecord;
using test::pipeRecord;

struct DeviceCase {
    const char* name;
    NodeKind kind;
    CavitationModel model;
    double head_out;  // ft, the downstream boundary
    double flow_gpm = 3000.0;
};
using test::PrintTo;

// R1 - P1 - [device] - P2 - R2, the device between its own two pipes or between junctions A
// and B at the pipes' ends.
MOCSolver lineWith(const DeviceCase& c, bool faces) {
    MOCSolver s;
    s.add_node(nodeRecord("R1", NodeKind::Tank, 100.0));
    NodeInput dev = nodeRecord("V", c.kind, 80.0);
    dev.design_head = 60.0;
    dev.design_flow = 3000.0;
    dev.inertia_wr2 = 40.0;
    dev.has_power = c.kind != NodeKind::Pump;
    dev.diameter = 12.0;
    s.add_node(dev);
    s.add_node(nodeRecord("R2", NodeKind::PressureBoundary, c.head_out));
    const std::string up = faces ? "A" : "V";
    const std::string down = faces ? "B" : "V";
    if (faces) {
        s.add_node(nodeRecord("A", NodeKind::Junction, 100.0));
        s.add_node(nodeRecord("B", NodeKind::Junction, c.head_out));
        s.network.nodes[1].upstream_node = "A";
        s.network.nodes[1].downstream_node = "B";
    }
    s.add_pipe(pipeRecord("P1", "R1", up, 2000.0, c.flow_gpm));
    s.add_pipe(pipeRecord("P2", down, "R2", 1500.0, c.flow_gpm));
    if (c.kind == NodeKind::Valve) s.network.valve_schedules["V"] = {{0.0, 100.0}, {0.3, 0.0}};
    s.params.dt = 0.005;
    s.params.cavitation_model = c.model;
    s.params.vapor_head = -14.0 * PSI_TO_FT;
    s.initGrid();
    return s;
}

// Vapour held anywhere: at the device's faces, or at the face nodes.
double cavities(const MOCSolver& s) {
    double v = 0.0;
    for (const NodeState& n : s.state.nodes) v += n.cavity_volume;
    for (double c : s.state.grid.cavity_volume) v += c;  // at the pipes' interior sections
    return v;
}

class FacesOfOnePipe : public ::testing::TestWithParam<DeviceCase> {};

TEST_P(FacesOfOnePipe, ActAsTheDevicesOwnPipes) {
    MOCSolver own = lineWith(GetParam(), false);
    MOCSolver faced = lineWith(GetParam(), true);
    double largest_cavity = 0.0;
    for (int i = 0; i < 600; ++i) {
        const double t = i * own.params.dt;
        own.applySchedules(t);
        faced.applySchedules(t);
        own.stepMOC();
        faced.stepMOC();
        const auto& a = own.state.grid;
        const auto& b = faced.state.grid;
        // The same sums in another order: only rounding may differ, and the cavities' openings
        // and collapses carry it forward (to about 2e-5 ft over this run).
        for (std::size_t j = 0; j < a.head.size(); ++j) {
            ASSERT_NEAR(a.head[j], b.head[j], 1e-4 * (1.0 + std::fabs(a.head[j]))) << "step " << i << " point " << j;
            ASSERT_NEAR(a.velocity[j], b.velocity[j], 1e-4 * (1.0 + std::fabs(a.velocity[j]))) << "step " << i;
        }
        ASSERT_NEAR(cavities(own), cavities(faced), 1e-6) << "step " << i;
        ASSERT_NEAR(own.state.nodes[1].valve_position, faced.state.nodes[1].valve_position, 1e-9);
        ASSERT_NEAR(own.state.nodes[1].input.current_speed, faced.state.nodes[1].input.current_speed, 1e-7);
        largest_cavity = std::max(largest_cavity, cavities(own));
    }
    // The device is reported at its upstream face (PRV: downstream) in both.
    EXPECT_NEAR(own.get_node_head("V"), faced.get_node_head("V"), 1e-7);
    if (GetParam().model == CavitationModel::DVCM && GetParam().kind == NodeKind::Valve) {
        EXPECT_GT(largest_cavity, 0.01) << "the closure must open a cavity at the downstream face";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Devices, FacesOfOnePipe,
    // (Under the clamp a face, like any junction, stays at or above vapour, where the device's
    // own pipe may be left below it when both faces are held: the clamped closure stays liquid.)
    ::testing::Values(DeviceCase{"ValveClosingClamp", NodeKind::Valve, CavitationModel::LegacyClamp, 95.0, 300.0},
                      DeviceCase{"ValveClosingDvcm", NodeKind::Valve, CavitationModel::DVCM, 60.0},
                      DeviceCase{"CheckValveReversing", NodeKind::CheckValve, CavitationModel::DVCM, 140.0},
                      DeviceCase{"PumpTrip", NodeKind::Pump, CavitationModel::DVCM, 130.0},
                      DeviceCase{"PrvRegulating", NodeKind::PRV, CavitationModel::LegacyClamp, 60.0},
                      DeviceCase{"TurbineClamp", NodeKind::Turbine, CavitationModel::LegacyClamp, 60.0}),
    test::caseName<DeviceCase>);

// Water in the pipes above the state at rest at `rest`, less the vapour cavities.
double storedWater(const MOCSolver& s, double rest) {
    double w = 0.0;
    for (std::size_t p = 0; p < s.state.grid.pipes.size(); ++p) {
        const PipeState& ps = s.state.grid.pipes[p];
        const auto head = s.state.grid.headOf(p);
        const auto n = static_cast<std::size_t>(ps.num_points);
        const double dx = ps.length / static_cast<double>(n - 1);
        for (std::size_t j = 0; j < n; ++j) {
            const double weight = (j == 0 || j + 1 == n) ? 0.5 : 1.0;
            w += weight * dx * ps.area * G_FT_S2 * (head[j] - rest) / (ps.wave_speed * ps.wave_speed);
        }
    }
    for (const NodeState& n : s.state.nodes) w -= n.cavity_volume;
    for (double v : s.state.grid.cavity_volume) w -= v;  // at the pipes' interior sections
    return w;
}

// The rig of the volume balances: two dead ends feed junction A, a device joins it to junction
// B, whose own two dead ends and demand draw the water. Its six junctions; B is node 3.
void addRigJunctions(MOCSolver& s, double rest) {
    for (const char* id : {"J1", "J2", "A", "B", "J3", "J4"}) s.add_node(nodeRecord(id, NodeKind::Junction, rest));
}

// The rig's four dead-end pipes, B's demand drawn from 0.05 to 0.6 s, and its grid at 5 ms.
void finishRig(MOCSolver& s, CavitationModel model, double demand_gpm) {
    s.add_pipe(pipeRecord("P1", "J1", "A", 1200.0));
    s.add_pipe(pipeRecord("P2", "A", "J2", 800.0));
    s.add_pipe(pipeRecord("P3", "B", "J3", 1000.0));
    s.add_pipe(pipeRecord("P4", "J4", "B", 600.0));
    s.network.demand_schedules["B"] = {{0.0, 0.0}, {0.05, demand_gpm}, {0.6, demand_gpm}, {0.65, 0.0}};
    s.params.dt = 0.005;
    s.params.cavitation_model = model;
    s.params.vapor_head = -14.0 * PSI_TO_FT;
    s.initGrid();
}

// 800 steps of the rig, watch(s) after each; returns the share of the water B's demand drew that
// the pipes did not give up (0 when volume is conserved).
template <class Watch>
double lostWhileDrawing(MOCSolver& s, double rest, Watch watch) {
    const double start = storedWater(s, rest);
    double withdrawn = 0.0;
    for (int i = 0; i < 800; ++i) {
        s.applySchedules(i * s.params.dt);
        withdrawn += s.state.nodes[3].input.demand * GPM_TO_CFS * s.params.dt;
        s.stepMOC();
        watch(s);
    }
    EXPECT_GT(withdrawn, 0.0);
    return (start - storedWater(s, rest) - withdrawn) / withdrawn;
}

// A half-open valve joins A to B: what the demand takes, the pipes give up.
double lostThroughValve(CavitationModel model, double demand_gpm, double& largest_cavity, double& lowest) {
    constexpr double REST = 150.0;
    MOCSolver s;
    addRigJunctions(s, REST);
    NodeInput valve = nodeRecord("V", NodeKind::Valve, REST);
    valve.current_setting = 50.0;
    valve.upstream_node = "A";
    valve.downstream_node = "B";
    s.add_node(valve);
    finishRig(s, model, demand_gpm);
    largest_cavity = 0.0;
    lowest = REST;
    return lostWhileDrawing(s, REST, [&](const MOCSolver& m) {
        largest_cavity = std::max(largest_cavity, m.state.nodes[3].cavity_volume);
        lowest = std::min(lowest, m.state.recorded_heads[3]);
    });
}

TEST(FacesOfSeveralPipes, ConserveWaterThroughTheDevice) {
    double cavity = 0.0;
    double lowest = 0.0;
    EXPECT_LE(std::fabs(lostThroughValve(CavitationModel::LegacyClamp, 150.0, cavity, lowest)), 0.005);
    EXPECT_GT(lowest, 0.0) << "liquid throughout";
    // Drawn hard enough to hold the downstream face at vapour: its cavity is the face's own.
    EXPECT_LE(std::fabs(lostThroughValve(CavitationModel::DVCM, 6000.0, cavity, lowest)), 0.005);
    EXPECT_GT(cavity, 0.1);
}

// Devices that share a face, solved together between the junctions A and B of the rig above:
// a pump and its check valve in series through a node without pipes, or two pumps in parallel.
// The first pump loses its power at 0.2 s; what the demand at B takes, the pipes give up.
double lostThroughGroup(CavitationModel model, bool parallel, double demand_gpm, double& largest_cavity) {
    constexpr double REST = 150.0;
    MOCSolver s;
    addRigJunctions(s, REST);
    auto pump = [&s](const char* id, const char* up, const char* down) {
        NodeInput p = nodeRecord(id, NodeKind::Pump, REST);
        p.design_head = 40.0;
        p.design_flow = 800.0;
        p.inertia_wr2 = 5.0;
        p.has_power = true;
        p.current_speed = 100.0;
        p.upstream_node = up;
        p.downstream_node = down;
        s.add_node(p);
    };
    pump("PU", "A", parallel ? "B" : "M");
    if (parallel) {
        pump("PU2", "A", "B");
    } else {
        NodeInput cv = nodeRecord("CV", NodeKind::CheckValve, REST);
        cv.diameter = 8.0;
        cv.closure_time = 0.05;
        cv.upstream_node = "M";
        cv.downstream_node = "B";
        s.add_node(cv);
        s.add_node(nodeRecord("M", NodeKind::Junction, REST));  // between the two: no pipe
    }
    s.network.power_schedules["PU"] = {{0.0, 1.0}, {0.2, 0.0}};
    finishRig(s, model, demand_gpm);
    largest_cavity = 0.0;
    const double lost = lostWhileDrawing(s, REST, [&](const MOCSolver& m) {
        for (const NodeState& n : m.state.nodes) largest_cavity = std::max(largest_cavity, n.cavity_volume);
    });
    EXPECT_LT(s.state.nodes[6].input.current_speed, 50.0) << "the pump must have run down";
    return lost;
}

TEST(DevicesSolvedTogether, ConserveWaterInSeriesAndInParallel) {
    // Drawn hard under the discrete cavity model, the downstream face is held at vapour: its
    // cavity is the face's own.
    for (bool parallel : {false, true}) {
        const char* name = parallel ? "parallel" : "series";
        double cavity = 0.0;
        EXPECT_LE(std::fabs(lostThroughGroup(CavitationModel::LegacyClamp, parallel, 150.0, cavity)), 0.005) << name;
        EXPECT_LE(std::fabs(lostThroughGroup(CavitationModel::DVCM, parallel, 6000.0, cavity)), 0.005) << name;
        EXPECT_GT(cavity, 0.1) << name;
    }
}

// A device between two fixed heads: a throttled valve passes sqrt(dH/k) at once, and a check
// valve shuts when the heads turn round.
TEST(DevicesSolvedTogether, RunBetweenTwoFixedHeads) {
    MOCSolver s;
    s.add_node(nodeRecord("R1", NodeKind::Tank, 100.0));
    s.add_node(nodeRecord("R2", NodeKind::PressureBoundary, 80.0));
    s.add_node(nodeRecord("J", NodeKind::Junction, 80.0));
    NodeInput cv = nodeRecord("CV", NodeKind::CheckValve, 100.0);
    cv.diameter = 12.0;
    cv.closure_time = 0.02;
    cv.upstream_node = "R1";
    cv.downstream_node = "R2";
    s.add_node(cv);
    s.add_pipe(pipeRecord("P", "R2", "J", 1000.0));
    s.network.head_schedules["R2"] = {{0.0, 80.0}, {0.1, 80.0}, {0.2, 120.0}};
    s.params.dt = 0.005;
    s.initGrid();
    for (int i = 0; i < 20; ++i) {
        s.applySchedules(i * s.params.dt);
        s.stepMOC();
    }
    EXPECT_GT(s.state.nodes[3].valve_position, 0.99) << "forward: open";
    for (int i = 20; i < 120; ++i) {
        s.applySchedules(i * s.params.dt);
        s.stepMOC();
    }
    EXPECT_LT(s.state.nodes[3].valve_position, 0.01) << "reversed: shut";
    EXPECT_NEAR(s.get_node_head("CV"), 100.0, 1e-12);
}

// A pump on complete characteristics is solved alone: joined to a check valve through a node
// without pipes it is refused, not solved on the normal-zone law of a group.
TEST(DevicesSolvedTogether, LeaveOutAPumpOnCompleteCharacteristics) {
    MOCSolver s;
    for (const char* id : {"J1", "A", "M", "B", "J3"}) s.add_node(nodeRecord(id, NodeKind::Junction, 150.0));
    NodeInput pu = nodeRecord("PU", NodeKind::Pump, 150.0);
    pu.design_head = 40.0;
    pu.design_flow = 800.0;
    pu.upstream_node = "A";
    pu.downstream_node = "M";
    pu.pump_characteristic = "curve";
    s.add_node(pu);
    NodeInput cv = nodeRecord("CV", NodeKind::CheckValve, 150.0);
    cv.upstream_node = "M";
    cv.downstream_node = "B";
    s.add_node(cv);
    s.add_pipe(pipeRecord("P1", "J1", "A", 1200.0));
    s.add_pipe(pipeRecord("P3", "B", "J3", 1000.0));
    s.set_pump_suter_curve("PU", {{0.0, -1.0, 1.0}, {180.0, 1.3, 0.5}, {360.0, -1.0, 1.0}});
    try {
        s.run(1.0, 0.005);
        FAIL() << "a pump on complete characteristics in a chain must be refused";
    } catch (const InvalidInput& e) {
        EXPECT_NE(std::string(e.what()).find("requires the face 'M' of"), std::string::npos) << e.what();
    }
}

}  // namespace
}  // namespace tavro
