// initGrid: rebuilds the whole state layer from the input layer at the start of every run.
#include "grid/init_grid.hpp"

#include <algorithm>
#include <cmath>

#include "grid/discretise.hpp"
#include "model/units.hpp"
#include "solver/moc_solver.hpp"

namespace tavro {
namespace {

constexpr double MIN_NODE_DIAMETER_IN = 0.01;
constexpr double DEFAULT_MACHINE_HEAD_FT = 50.0;
constexpr double DEFAULT_MACHINE_FLOW_GPM = 100.0;
constexpr double MIN_EFFICIENCY = 0.01;
constexpr double MIN_SPEED_RPM = 1.0;
constexpr double MIN_STANDPIPE_AREA = 0.0001;
constexpr double MIN_GAS_VOLUME = 1e-9;
constexpr double MIN_POCKET_VOLUME = 1e-6;

std::int32_t lookUp(const std::unordered_map<std::string, std::int32_t>& map, const std::string& id) {
    auto it = map.find(id);
    return it == map.end() ? -1 : it->second;
}

}  // namespace

NodeState initNodeState(const NodeInput& input) {
    NodeState s;
    s.input = input;
    NodeInput& in = s.input;
    if (in.diameter <= 0.0) in.diameter = MIN_NODE_DIAMETER_IN;
    if (in.air_release_diameter <= 0.0) in.air_release_diameter = MIN_NODE_DIAMETER_IN;
    s.tank_flow_gpm = 0.0;

    switch (in.type) {
        case NodeKind::Pump:
        case NodeKind::Turbine: {
            if (in.design_head <= 0.0) in.design_head = DEFAULT_MACHINE_HEAD_FT;
            if (in.design_flow <= 0.0) in.design_flow = DEFAULT_MACHINE_FLOW_GPM;
            s.command_speed = in.current_speed;
            const double eff = std::max(in.efficiency, MIN_EFFICIENCY);
            const double rpm = std::max(in.speed_rpm, MIN_SPEED_RPM);
            // Brake horsepower at the design point for a pump, shaft output for a turbine.
            const double hp = in.type == NodeKind::Pump
                                  ? in.design_flow * in.design_head / (HP_CONSTANT * eff)
                                  : in.design_flow * in.design_head * eff / HP_CONSTANT;
            s.rated_torque = hp * TORQUE_CONSTANT / rpm;
            break;
        }
        case NodeKind::Standpipe:
            s.standpipe_level = in.head;
            if (in.tank_area <= 0.0) in.tank_area = MIN_STANDPIPE_AREA;
            break;
        case NodeKind::HydropneumaticTank:
            // The gas starts at the absolute pressure of the steady pipeline head.
            s.current_gas_volume = in.gas_volume;
            s.gas_constant = std::pow(std::max(in.gas_volume, MIN_GAS_VOLUME), in.polytropic_n) *
                             (in.head - in.elevation + ATM_HEAD_FT);
            break;
        case NodeKind::AirValve: {
            // A line full of water at a steady head at or above the vent reference holds no air;
            // only a valve whose steady head is below it starts with a pocket.
            const double chamber = in.tank_volume < MIN_POCKET_VOLUME ? MIN_POCKET_VOLUME : in.tank_volume;
            const bool drained = in.head < in.elevation + in.air_release_head;
            const double pocket = drained ? std::max(std::min(in.gas_volume, chamber), 0.0) : 0.0;
            s.current_gas_volume = pocket;
            // Air mass of the pocket at the vent reference pressure.
            s.gas_constant = pocket > MIN_POCKET_VOLUME
                                 ? (in.air_release_head + ATM_HEAD_FT) * WATER_WEIGHT_LB_FT3 * pocket / AIR_RT
                                 : 0.0;
            break;
        }
        default:
            break;
    }
    return s;
}

RuleState initRuleState(const ControlRuleInput& input, std::int32_t monitored_pipe_index,
                        std::int32_t monitored_node_index, std::int32_t controlled_node_index,
                        const std::vector<NodeState>& nodes) {
    RuleState r;
    r.input = input;
    r.terms = parseRuleTerms(input);
    r.monitored_pipe_index = monitored_pipe_index;
    r.monitored_node_index = monitored_node_index;
    r.controlled_node_index = controlled_node_index;
    const NodeState* monitored =
        monitored_node_index >= 0 ? &nodes[static_cast<std::size_t>(monitored_node_index)] : nullptr;
    const NodeState* controlled =
        controlled_node_index >= 0 ? &nodes[static_cast<std::size_t>(controlled_node_index)] : nullptr;

    if (input.type == ControlType::PCV) {
        const bool pump_runs =
            monitored && monitored->kind() == NodeKind::Pump && monitored->command_speed > 0.0;
        const bool valve_open = controlled && controlled->input.current_setting > 0.0;
        if (pump_runs && valve_open) {
            r.pcv_state = PcvPhase::Running;
        } else if (pump_runs) {
            r.pcv_state = PcvPhase::Opening;
            r.phase_elapsed = 0.0;
        } else if (valve_open) {
            r.pcv_state = PcvPhase::Closing;
            r.phase_elapsed = 0.0;
        }
    }

    // A NaN ki counts as non-zero.
    if (input.type == ControlType::PID && input.ki != 0.0) {
        double u = 0.0;
        if (controlled) {
            u = controlled->kind() == NodeKind::Pump ? controlled->input.current_speed
                                                     : controlled->input.current_setting;
        }
        // Pre-load the integral so that ki * integral starts at the device's present setting.
        r.integral = u / input.ki;
    } else if ((input.type == ControlType::Threshold || input.type == ControlType::Deadband) &&
               controlled) {
        switch (controlled->kind()) {
            case NodeKind::Pump:
                r.output_on = controlled->command_speed > 0.0;
                break;
            case NodeKind::Valve:
            case NodeKind::Turbine:
                r.output_on = controlled->input.current_setting > 0.0;
                break;
            default:
                break;
        }
    }
    return r;
}

void MOCSolver::initGrid() {
    pipe_states.clear();
    node_states.clear();
    node_index.clear();
    pipe_index.clear();
    pipes_in_by_node.clear();
    pipes_out_by_node.clear();

    for (const NodeInput& n : node_inputs) {
        pipes_in_by_node[n.id];
        pipes_out_by_node[n.id];
    }

    node_states.reserve(node_inputs.size());
    for (std::size_t i = 0; i < node_inputs.size(); ++i) {
        node_states.push_back(initNodeState(node_inputs[i]));
        node_index[node_inputs[i].id] = static_cast<std::int32_t>(i);
    }

    auto endNode = [this](const std::string& id) {
        PipeEndNode e;
        const std::int32_t k = lookUp(node_index, id);
        if (k >= 0) {
            const NodeState& n = node_states[static_cast<std::size_t>(k)];
            e.exists = true;
            e.kind = n.kind();
            e.head = n.kind() == NodeKind::Standpipe ? n.standpipe_level : n.input.head;
        }
        return e;
    };
    pipe_states.reserve(pipe_inputs.size());
    for (std::size_t i = 0; i < pipe_inputs.size(); ++i) {
        const PipeInput& p = pipe_inputs[i];
        pipe_states.push_back(discretisePipe(p, dt, endNode(p.from_node), endNode(p.to_node)));
        pipe_index[p.id] = static_cast<std::int32_t>(i);
    }

    for (std::size_t k = 0; k < pipe_inputs.size(); ++k) {
        pipes_out_by_node[pipe_inputs[k].from_node].push_back(static_cast<std::int32_t>(k));
        pipes_in_by_node[pipe_inputs[k].to_node].push_back(static_cast<std::int32_t>(k));
    }

    rule_states.clear();
    sim_time = 0.0;
    rule_states.reserve(rule_inputs.size());
    for (const ControlRuleInput& r : rule_inputs) {
        rule_states.push_back(initRuleState(r, lookUp(pipe_index, r.monitored_pipe),
                                            lookUp(node_index, r.monitored_node),
                                            lookUp(node_index, r.controlled_node), node_states));
    }

    for (NodeState& n : node_states) {
        n.in_pipes = pipes_in_by_node[n.input.id];
        n.out_pipes = pipes_out_by_node[n.input.id];
    }

    auto bind = [this](const std::unordered_map<std::string, SchedulePoints>& map,
                       std::vector<ScheduleBinding>& bound) {
        bound.clear();
        for (const auto& [id, points] : map) {
            const std::int32_t k = lookUp(node_index, id);
            if (k >= 0) {
                bound.push_back(ScheduleBinding{k, points});
            }
        }
    };
    bind(valve_schedules, bound_valve_schedules);
    bind(pump_schedules, bound_pump_schedules);
    bind(demand_schedules, bound_demand_schedules);
    bind(head_schedules, bound_head_schedules);

    next_head.resize(pipe_states.size());
    next_velocity.resize(pipe_states.size());
    for (std::size_t p = 0; p < pipe_states.size(); ++p) {
        const auto n = static_cast<std::size_t>(pipe_states[p].num_points);
        next_head[p].assign(n, 0.0);
        // The scratch velocities hold the field two steps back when a step starts: the run
        // starts from rest in time, so both past levels are the steady field.
        next_velocity[p] = pipe_states[p].velocity;
    }
    pipe_ends.assign(pipe_states.size(), PipeEnds{});
    std::size_t longest = 0;
    for (const PipeState& ps : pipe_states) longest = std::max(longest, static_cast<std::size_t>(ps.num_points));
    point_loss.assign(longest, 0.0);
    point_loss_minus.assign(longest, 0.0);
    recorded_heads.assign(node_states.size(), 0.0);
}

}  // namespace tavro
