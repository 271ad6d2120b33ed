// stepMOC: one explicit Method-of-Characteristics time step, and its pipe phase.
#include <algorithm>
#include <cmath>
#include <utility>

#include "model/units.hpp"
#include "solver/moc_solver.hpp"
#include "step/node_bc.hpp"

namespace tavro {
namespace {

// Below this Reynolds number the flow is laminar and the Vardy-Brown shear decay coefficient
// takes its laminar value.
constexpr double LAMINAR_REYNOLDS = 2000.0;
constexpr double LAMINAR_SHEAR_DECAY = 0.00476;

// Brunone coefficient k of one pipe for this step. The dynamic form is Vardy and Brown's
// k = sqrt(C*) / 2 with C* = 7.41 / Re^(log10(14.3 / Re^0.05)) in turbulent flow.
double unsteadyFrictionCoefficient(double k_bru, double mid_velocity, double diameter_ft) {
    if (k_bru < 0.0) {
        const double re = std::fabs(mid_velocity) * diameter_ft / WATER_KINEMATIC_VISCOSITY;
        const double c_star =
            re > LAMINAR_REYNOLDS ? 7.41 / std::pow(re, std::log10(14.3 / std::pow(re, 0.05))) : LAMINAR_SHEAR_DECAY;
        return 0.5 * std::sqrt(c_star);
    }
    return k_bru;  // 0: steady friction only; > 0: a fixed coefficient
}

double signOf(double x) { return x > 0.0 ? 1.0 : (x < 0.0 ? -1.0 : 0.0); }

}  // namespace

void MOCSolver::stepMOC() {
    applyControlRules();
    rampPumpSpeeds();
    stepPipes();
    stepNodes();
    for (std::size_t p = 0; p < pipe_states.size(); ++p) {
        PipeState& ps = pipe_states[p];
        ps.head.swap(next_head[p]);
        // Three velocity levels rotate: the new field becomes current, the current one the
        // previous, and the storage of the one before is reused as the next step's scratch.
        ps.velocity.swap(next_velocity[p]);
        ps.velocity_prev.swap(next_velocity[p]);
    }
    postStepCavitation();
    sim_time += dt;
}

void MOCSolver::stepPipes() {
    for (std::size_t p = 0; p < pipe_states.size(); ++p) {
        PipeState& ps = pipe_states[p];
        const std::size_t n = static_cast<std::size_t>(ps.num_points);
        const double* h = ps.head.data();
        const double* vel = ps.velocity.data();
        double* nh = next_head[p].data();
        double* nv = next_velocity[p].data();  // holds V two steps back until the interior loop

        const double a = ps.wave_speed;
        const double b = a / G_FT_S2;
        const double r = (dt * a * ps.friction_factor / ps.diameter_ft + ps.minor_loss_per_reach) / TWO_G_FT_S2;
        const double kb = unsteadyFrictionCoefficient(k_bru, vel[n / 2], ps.diameter_ft) * b;

        // The head loss carried along a characteristic from each point: steady friction opposing
        // the flow, plus unsteady friction in Brunone's instantaneous-acceleration form with
        // Vitkovsky's sign term, k*B*(dV_t + sign(V)*|dV_x|). The characteristic grid is two
        // interleaved sub-grids, so both differences are taken on the point's own sub-grid
        // (two steps back, two reaches along; one reach next to an end): differences that
        // couple the sub-grids make the term chatter at a sharp closure. So formed, the term
        // only takes energy out of the pipe.
        double* loss_p = point_loss.data();
        double* loss_m = kb != 0.0 ? point_loss_minus.data() : loss_p;
        for (std::size_t j = 0; j < n; ++j) {
            loss_p[j] = r * vel[j] * std::fabs(vel[j]);
        }
        if (kb != 0.0) {
            for (std::size_t j = 0; j < n; ++j) {
                const double dvt = 0.5 * (vel[j] - nv[j]);
                const double dx_plus = j + 2 < n ? 0.5 * std::fabs(vel[j + 2] - vel[j])
                                                 : (j + 1 < n ? std::fabs(vel[j + 1] - vel[j]) : 0.0);
                const double dx_minus = j >= 2 ? 0.5 * std::fabs(vel[j] - vel[j - 2])
                                               : (j >= 1 ? std::fabs(vel[j] - vel[j - 1]) : 0.0);
                const double s = signOf(vel[j]);
                const double steady = loss_p[j];
                loss_p[j] = steady + kb * (dvt + s * dx_plus);
                loss_m[j] = steady + kb * (dvt + s * dx_minus);
            }
        }

        const double inv_2b = 1.0 / (2.0 * b);
        for (std::size_t i = 1; i + 1 < n; ++i) {
            const double cp = h[i - 1] + b * vel[i - 1] - loss_p[i - 1];
            const double cm = h[i + 1] - b * vel[i + 1] + loss_m[i + 1];
            nh[i] = (cp + cm) * 0.5;
            nv[i] = (cp - cm) * inv_2b;
        }

        PipeEnds& e = pipe_ends[p];
        e.area = ps.area;
        e.a_over_g = b;
        e.c_plus = h[n - 2] + b * vel[n - 2] - loss_p[n - 2];
        e.c_minus = h[1] - b * vel[1] + loss_m[1];
    }
}

void MOCSolver::stepNodes() {
    StepView view{pipe_states, pipe_ends, next_head, next_velocity, dt, vapor_head, cavitation_model};
    for (NodeState& node : node_states) {
        if (!node.hasPipes()) {
            continue;
        }
        node.cavity_collapse_flag = false;
        switch (node.kind()) {
            case NodeKind::Tank:
            case NodeKind::PressureBoundary:
                solveFixedHead(node, view);
                break;
            case NodeKind::AirValve:
                solveAirValve(node, view);
                break;
            case NodeKind::CheckValve:
                solveCheckValve(node, view);
                break;
            case NodeKind::PRV:
            case NodeKind::PSV:
            case NodeKind::PBV:
                solvePressureValve(node, view);
                break;
            case NodeKind::Valve:
                solveValve(node, view);
                break;
            case NodeKind::Turbine:
                solveValve(node, view);
                updateTurbineSpeed(node, view);
                break;
            case NodeKind::Pump: {
                const double alpha = node.input.current_speed / 100.0;
                const double q = solvePump(node, view);
                if (!node.input.has_power) {
                    runDownPump(node, q, alpha, dt);
                }
                break;
            }
            case NodeKind::Standpipe:
                solveStandpipe(node, view);
                break;
            case NodeKind::HydropneumaticTank:
                solveHydropneumaticTank(node, view);
                break;
            default:  // Junction, InflowNode, OutflowNode and unknown codes
                solveJunction(node, view);
                break;
        }
    }
}

double MOCSolver::recordedHead(const NodeState& node) const {
    const NodeKind kind = node.kind();
    if (kind == NodeKind::PRV || kind == NodeKind::PBV) {
        // Pressure-reducing and -breaking valves report their downstream side.
        if (!node.out_pipes.empty()) return pipe_states[static_cast<std::size_t>(node.out_pipes.front())].head.front();
        if (!node.in_pipes.empty()) return pipe_states[static_cast<std::size_t>(node.in_pipes.front())].head.back();
        return node.input.head;
    }
    return pipeEndHead(node);
}

void MOCSolver::postStepCavitation() {
    const double pv = vapor_head / PSI_TO_FT;
    const bool dvcm = cavitation_model == CavitationModel::DVCM;
    for (std::size_t k = 0; k < node_states.size(); ++k) {
        NodeState& node = node_states[k];
        // The head of the new arrays, kept for the recorder of this step.
        const double h = recordedHead(node);
        recorded_heads[k] = h;
        bool dvcm_managed = false;
        if (dvcm) {
            switch (node.kind()) {
                case NodeKind::Junction:
                case NodeKind::InflowNode:
                case NodeKind::OutflowNode:
                    dvcm_managed = true;
                    break;
                case NodeKind::CheckValve:
                case NodeKind::Valve:
                case NodeKind::Turbine:
                case NodeKind::Pump:
                    dvcm_managed = node.isTwoPipe();
                    break;
                default:
                    break;
            }
        }
        if (dvcm_managed) {
            node.cavity_volume = std::max(0.0, node.cavity_volume);
            continue;
        }
        const double p = (h - node.input.elevation) / PSI_TO_FT;
        const bool cavitating = pv >= p;
        if (node.cavity_active && !cavitating) {
            node.cavity_collapse_flag = true;
            ++node.cavity_collapse_count;
            node.cavity_active = false;
            node.cavity_state = static_cast<std::int32_t>(CavityState::None);
            node.cavity_volume = 0.0;
        } else {
            node.cavity_collapse_flag = false;
            if (cavitating) {
                node.cavity_active = true;
                node.cavity_state = static_cast<std::int32_t>(CavityState::Present);
                node.cavity_volume = std::max(0.0, node.cavity_volume);
            } else {
                node.cavity_active = false;
                node.cavity_state = static_cast<std::int32_t>(CavityState::None);
                node.cavity_volume = 0.0;
            }
        }
    }
}

}  // namespace tavro
