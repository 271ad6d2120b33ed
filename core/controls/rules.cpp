// Control rules: evaluated first in every step, in registration order, from the state the
// previous step left. Threshold, Deadband and PID write a percentage to a Pump's commanded
// speed or a Valve's or Turbine's opening; a PCV rule sequences a pump with its control valve.
#include <algorithm>
#include <cmath>

#include "model/units.hpp"
#include "controls/rules.hpp"
#include "grid/queries.hpp"

namespace tavro {
namespace {

constexpr double MIN_MAX_LEVEL = 1e-6;
constexpr double MIN_PCV_TIME = 1e-6;

double clampPercent(double x) { return std::min(std::max(x, 0.0), 100.0); }

void writeOutput(std::vector<NodeState>& nodes, std::int32_t index, double value) {
    if (index < 0) return;
    NodeState& node = nodes[static_cast<std::size_t>(index)];
    switch (node.kind()) {
        case NodeKind::Pump:
            node.command_speed = value;
            break;
        case NodeKind::Valve:
        case NodeKind::Turbine:
            node.input.current_setting = value;
            break;
        default:
            break;
    }
}

void stopWithoutInertia(NodeState& pump) {
    if (pump.input.inertia_wr2 <= 0.0) {
        pump.input.current_speed = 0.0;
        pump.command_speed = 0.0;
    }
}

void applyPcv(RuleState& rule, NodeState& pump, NodeState& valve, double dt) {
    const double t_open = std::max(rule.input.threshold, MIN_PCV_TIME);
    const double t_close = std::max(rule.input.deadband, MIN_PCV_TIME);
    double& setting = valve.input.current_setting;
    const bool called = pump.command_speed > 0.0 && pump.input.has_power;
    if (called) {
        if (rule.pcv_state == PcvPhase::Idle || rule.pcv_state == PcvPhase::Closing) {
            rule.pcv_state = PcvPhase::Opening;
            rule.phase_elapsed = 0.0;
        }
        if (rule.pcv_state == PcvPhase::Opening) {
            rule.phase_elapsed += dt;
            setting = clampPercent(rule.phase_elapsed / t_open * 100.0);
            if (rule.phase_elapsed >= t_open) {
                setting = 100.0;
                rule.pcv_state = PcvPhase::Running;
            }
        } else if (rule.pcv_state == PcvPhase::Running) {
            setting = 100.0;
        }
        pump.input.current_speed = pump.command_speed;
        return;
    }
    if (rule.pcv_state == PcvPhase::Running || rule.pcv_state == PcvPhase::Opening) {
        rule.pcv_state = PcvPhase::Closing;
        rule.phase_elapsed = 0.0;
    }
    if (rule.pcv_state == PcvPhase::Closing) {
        rule.phase_elapsed += dt;
        const double s = clampPercent((1.0 - rule.phase_elapsed / t_close) * 100.0);
        setting = s;
        if (rule.phase_elapsed < t_close && s > 0.0) {
            if (pump.input.has_power) {
                // Shutdown hold: a pump that is still turning keeps running at full speed against
                // the closing valve. A stopped pump (tripped without inertia, or never started) is
                // not restarted by the valve sequence; only a new command starts it.
                if (pump.input.current_speed > 0.0) pump.input.current_speed = 100.0;
            } else {
                stopWithoutInertia(pump);  // with inertia the run-down drives it
            }
        } else {
            setting = 0.0;
            rule.pcv_state = PcvPhase::Idle;
            stopWithoutInertia(pump);
        }
    } else if (rule.pcv_state == PcvPhase::Idle) {
        setting = 0.0;
        stopWithoutInertia(pump);
    }
}

}  // namespace

void applyControlRules(SolverState& st, double dt) {
    std::vector<NodeState>& node_states = st.nodes;
    for (RuleState& rule : st.rules) {
        const ControlRuleInput& in = rule.input;
        if (in.type == ControlType::PCV) {
            if (rule.monitored_node_index >= 0 && rule.controlled_node_index >= 0) {
                applyPcv(rule, node_states[static_cast<std::size_t>(rule.monitored_node_index)],
                         node_states[static_cast<std::size_t>(rule.controlled_node_index)], dt);
            }
            continue;
        }

        double x = 0.0;
        if (rule.terms.quantity == MeasuredQuantity::Flow) {
            if (rule.monitored_pipe_index >= 0) {
                const auto p = static_cast<std::size_t>(rule.monitored_pipe_index);
                const PipeState& ps = st.grid.pipes[p];
                double sum = 0.0;
                for (double vel : st.grid.velocityOf(p)) sum += vel;
                x = sum / static_cast<double>(ps.num_points) * ps.area / GPM_TO_CFS;
            }
        } else if (rule.monitored_node_index >= 0) {
            const auto k = static_cast<std::size_t>(rule.monitored_node_index);
            const NodeState& n = node_states[k];
            const double hn = pipeEndHead(st, k);
            const double z = n.input.elevation;
            switch (rule.terms.quantity) {
                case MeasuredQuantity::Pressure:
                    x = (hn - z) / PSI_TO_FT;
                    break;
                case MeasuredQuantity::Head:
                    x = hn;
                    break;
                case MeasuredQuantity::Level:
                    x = n.input.max_level > MIN_MAX_LEVEL ? (hn - z) * 100.0 / n.input.max_level : 0.0;
                    break;
                default:
                    break;
            }
        }

        switch (in.type) {
            case ControlType::Threshold: {
                const SwitchCondition c = rule.terms.condition;
                const bool on = (c == SwitchCondition::Lt && x < in.threshold) ||
                                (c == SwitchCondition::Gt && x > in.threshold);
                rule.output_on = on;
                writeOutput(node_states, rule.controlled_node_index, on ? clampPercent(in.target) : 0.0);
                break;
            }
            case ControlType::Deadband: {
                const double lo = in.threshold;
                const double hi = in.threshold + in.deadband;
                if (rule.terms.action == DeadbandAction::Fill) {
                    if (x < lo) rule.output_on = true;
                    else if (x > hi) rule.output_on = false;
                } else if (rule.terms.action == DeadbandAction::Drain) {
                    if (x > hi) rule.output_on = true;
                    else if (x < lo) rule.output_on = false;
                }
                writeOutput(node_states, rule.controlled_node_index, rule.output_on ? 100.0 : 0.0);
                break;
            }
            case ControlType::PID: {
                const double e = in.target - x;
                rule.integral += e * dt;
                const double d = rule.has_prev_error ? (e - rule.prev_error) * in.kd / dt : 0.0;
                rule.prev_error = e;
                rule.has_prev_error = true;
                const double u = in.ki * rule.integral + in.kp * e + d;
                writeOutput(node_states, rule.controlled_node_index, clampPercent(u));
                // Anti-windup after the output, so that ki*integral stays within [0, 100].
                if (in.ki != 0.0) {
                    const double a = 0.0 / in.ki;
                    const double b = 100.0 / in.ki;
                    rule.integral = std::min(std::max(rule.integral, std::min(a, b)), std::max(a, b));
                }
                break;
            }
            default:
                break;
        }
    }
}

}  // namespace tavro
