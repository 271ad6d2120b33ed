// Energy audit of a pipe after an instant closure: with a reservoir at one end and a shut valve
// at the other nothing can feed the pipe, so its kinetic plus elastic energy, measured from the
// state at rest at the reservoir head, may only fall, whatever the friction model.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <span>
#include <string>

#include "model/units.hpp"
#include "node_rig.hpp"
#include "solver/moc_solver.hpp"

namespace tavro {
namespace {

constexpr double RESERVOIR_HEAD = 300.0;  // ft
constexpr double FLOW_GPM = 1500.0;

struct AuditCase {
    std::string name;
    double length;  // ft
    double k_bru;
};

// Kinetic + elastic energy per unit weight density, sum over reaches of
// A*dx*(V^2/(2g) + g*(H - H_ref)^2/(2a^2)), trapezoidal over the points.
double pipeEnergy(const Grid& g) {
    const PipeState& ps = g.pipes[0];
    const std::span<const double> head = g.headOf(0);
    const std::span<const double> velocity = g.velocityOf(0);
    const auto n = static_cast<std::size_t>(ps.num_points);
    const double dx = ps.length / static_cast<double>(n - 1);
    const double a2 = ps.wave_speed * ps.wave_speed;
    double e = 0.0;
    for (std::size_t j = 0; j < n; ++j) {
        const double w = (j == 0 || j + 1 == n) ? 0.5 : 1.0;
        const double dh = head[j] - RESERVOIR_HEAD;
        e += w * (velocity[j] * velocity[j] / TWO_G_FT_S2 + G_FT_S2 * dh * dh / (2.0 * a2));
    }
    return e * ps.area * dx;
}

class FrictionEnergyAudit : public ::testing::TestWithParam<AuditCase> {};

TEST_P(FrictionEnergyAudit, PipeEnergyNeverRisesAboveItsValueAtClosure) {
    const AuditCase& c = GetParam();
    MOCSolver s;
    NodeInput r;
    r.id = "R";
    r.type = NodeKind::Tank;
    r.head = RESERVOIR_HEAD;
    s.add_node(r);
    NodeInput v;
    v.id = "V";
    v.type = NodeKind::Valve;
    v.diameter = 12.0;
    v.current_setting = 0.0;  // shut from the first step
    s.add_node(v);
    NodeInput out;
    out.id = "OUT";
    out.type = NodeKind::PressureBoundary;
    out.head = RESERVOIR_HEAD - 20.0;
    s.add_node(out);
    PipeInput p;
    p.id = "P";
    p.from_node = "R";
    p.to_node = "V";
    p.length = c.length;
    p.diameter = 12.0;
    p.flow_gpm = FLOW_GPM;
    s.add_pipe(p);
    PipeInput tail = p;
    tail.id = "T";
    tail.from_node = "V";
    tail.to_node = "OUT";
    tail.length = 40.0;
    s.add_pipe(tail);
    s.params.k_bru = c.k_bru;
    s.params.dt = 0.005;
    s.initGrid();

    const PipeState& ps = s.state.grid.pipes[0];
    const double e0 = pipeEnergy(s.state.grid);
    const double period = 4.0 * c.length / ps.wave_speed;
    const int steps = static_cast<int>(10.0 * period / s.params.dt);
    double worst = 0.0;
    double last = e0;
    for (int i = 0; i < steps; ++i) {
        s.stepMOC();
        const double e = pipeEnergy(s.state.grid);
        worst = std::max(worst, e / e0);
        last = e;
    }
    // The trapezoidal sum of a discrete field may wobble by a hair around the true energy.
    EXPECT_LE(worst, 1.0 + 1e-3) << "energy rose above its value at closure";
    EXPECT_LT(last, e0);
}

INSTANTIATE_TEST_SUITE_P(Models, FrictionEnergyAudit,
                         ::testing::Values(AuditCase{"SteadyOnly1000ft", 1000.0, 0.0},
                                           AuditCase{"VardyBrown1000ft", 1000.0, -1.0},
                                           AuditCase{"VardyBrown6000ft", 6000.0, -1.0},
                                           AuditCase{"FixedBrunone3000ft", 3000.0, 0.05},
                                           AuditCase{"StrongBrunone3000ft", 3000.0, 0.3}),
                         test::caseName<AuditCase>);

}  // namespace
}  // namespace tavro
