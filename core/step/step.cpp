// stepMOC: one explicit Method-of-Characteristics time step, and its pipe phase.
#include <algorithm>
#include <cmath>
#include <utility>

#include "model/units.hpp"
#include "solver/moc_solver.hpp"
#include "step/node_bc.hpp"

namespace tavro {
namespace {

constexpr double LAMINAR_REYNOLDS = 100.0;
constexpr double REFERENCE_DT = 0.01;  // the unsteady-friction weight is calibrated at 10 ms

// Brunone coefficient of one pipe for this step.
double unsteadyFrictionCoefficient(double k_bru, double mid_velocity, double diameter_ft) {
    if (k_bru < 0.0) {
        // Vardy-Brown: C* = 7.41 / Re^0.352, k = C* / sqrt(pi).
        const double re = std::fabs(mid_velocity) * diameter_ft / WATER_KINEMATIC_VISCOSITY;
        return re > LAMINAR_REYNOLDS ? (7.41 / std::pow(re, 0.352)) / SQRT_PI : 0.0;
    }
    if (k_bru == 0.0) {
        return 0.0;
    }
    return k_bru;
}

}  // namespace

void MOCSolver::stepMOC() {
    applyControlRules();
    rampPumpSpeeds();
    stepPipes();
    stepNodes();
    for (std::size_t p = 0; p < pipe_states.size(); ++p) {
        pipe_states[p].head.swap(next_head[p]);
        pipe_states[p].velocity.swap(next_velocity[p]);
    }
    postStepCavitation();
    sim_time += dt;
}

void MOCSolver::stepPipes() {
    const double phi = dt / usf_tau;
    for (std::size_t p = 0; p < pipe_states.size(); ++p) {
        PipeState& ps = pipe_states[p];
        const std::size_t n = static_cast<std::size_t>(ps.num_points);
        const double* h = ps.head.data();
        const double* vel = ps.velocity.data();
        double* vf = ps.filtered_velocity.data();
        double* nh = next_head[p].data();
        double* nv = next_velocity[p].data();

        const double a = ps.wave_speed;
        const double b = a / G_FT_S2;
        const double r = (dt * a * ps.friction_factor / ps.diameter_ft + ps.minor_loss_per_reach) / TWO_G_FT_S2;
        const double ku = unsteadyFrictionCoefficient(k_bru, vel[n / 2], ps.diameter_ft) * b * (dt / REFERENCE_DT);

        // The filter moves first; then the head loss carried along a characteristic from each
        // point is formed once: steady friction opposing the flow plus the unsteady (Brunone)
        // term on the filtered velocity. Without an unsteady coefficient the filter carries no
        // weight at all: a filter driven unstable by dt > 2 * usf_tau may run off to infinity,
        // and 0 * inf must not poison the heads, so the term is then left out.
        double* loss = point_loss.data();
        if (ku != 0.0) {
            for (std::size_t j = 0; j < n; ++j) {
                const double filtered = vf[j] + (vel[j] - vf[j]) * phi;
                vf[j] = filtered;
                loss[j] = r * vel[j] * std::fabs(vel[j]) + ku * (vel[j] - filtered);
            }
        } else {
            for (std::size_t j = 0; j < n; ++j) {
                vf[j] += (vel[j] - vf[j]) * phi;
                loss[j] = r * vel[j] * std::fabs(vel[j]);
            }
        }

        const double inv_2b = 1.0 / (2.0 * b);
        for (std::size_t i = 1; i + 1 < n; ++i) {
            const double cp = h[i - 1] + b * vel[i - 1] - loss[i - 1];
            const double cm = h[i + 1] - b * vel[i + 1] + loss[i + 1];
            nh[i] = (cp + cm) * 0.5;
            nv[i] = (cp - cm) * inv_2b;
        }

        PipeEnds& e = pipe_ends[p];
        e.area = ps.area;
        e.a_over_g = b;
        e.c_plus = h[n - 2] + b * vel[n - 2] - loss[n - 2];
        e.c_minus = h[1] - b * vel[1] + loss[1];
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
