// The solver's facade: storing inputs, the getters and setters, and schedule registration.
// Every check runs before anything is written, so a failed call leaves the solver unchanged.
#include <algorithm>
#include <sstream>
#include <stdexcept>

#include "model/units.hpp"
#include "solver/moc_solver.hpp"
#include "solver/validation.hpp"

namespace tavro {

void requireNodeKind(const NodeInput& node, const std::string& id, const char* op,
                     std::initializer_list<NodeKind> allowed, const char* kinds_text) {
    if (std::find(allowed.begin(), allowed.end(), node.type) != allowed.end()) {
        return;
    }
    throw std::invalid_argument(std::string(op) + " requires a " + kinds_text + " node, got '" + id +
                                "' of type '" + nodeKindName(node.type) + "'");
}

void validateSchedule(const SchedulePoints& schedule, const char* op) {
    if (schedule.empty()) {
        throw std::invalid_argument(std::string(op) + " requires at least one schedule point");
    }
    for (std::size_t i = 1; i < schedule.size(); ++i) {
        // Written so that a NaN time fails too.
        if (!(schedule[i].first > schedule[i - 1].first)) {
            std::ostringstream msg;
            msg << op << " requires strictly increasing schedule times, but entries " << (i - 1)
                << " and " << i << " are " << schedule[i - 1].first << " and " << schedule[i].first;
            throw std::invalid_argument(msg.str());
        }
    }
}

// --- inputs ------------------------------------------------------------------------------

void MOCSolver::add_node(const NodeInput& node) { node_inputs.push_back(node); }
void MOCSolver::add_pipe(const PipeInput& pipe) { pipe_inputs.push_back(pipe); }
void MOCSolver::add_control_rule(const ControlRuleInput& rule) { rule_inputs.push_back(rule); }

void MOCSolver::clear() {
    node_inputs.clear();
    pipe_inputs.clear();
    valve_schedules.clear();
    pump_schedules.clear();
    demand_schedules.clear();
    head_schedules.clear();
    rule_inputs.clear();
    rule_states.clear();
}

void MOCSolver::clear_control_rules() {
    rule_inputs.clear();
    rule_states.clear();
}

// --- look-ups ------------------------------------------------------------------------------

NodeInput& MOCSolver::findNodeInput(const std::string& id, const char* op) {
    for (auto& node : node_inputs) {
        if (node.id == id) {
            return node;
        }
    }
    throw std::invalid_argument(std::string(op) + " requires an existing node id, got '" + id + "'");
}

NodeState* MOCSolver::liveState(const std::string& id) {
    auto it = node_index.find(id);
    if (it == node_index.end()) {
        return nullptr;
    }
    return &node_states[static_cast<std::size_t>(it->second)];
}

const NodeState& MOCSolver::stateFor(const std::string& id) const {
    auto it = node_index.find(id);
    if (it == node_index.end()) {
        throw std::invalid_argument("Node not found: " + id);
    }
    return node_states[static_cast<std::size_t>(it->second)];
}

// --- getters -------------------------------------------------------------------------------

double MOCSolver::get_node_head(const std::string& id) const { return pipeEndHead(stateFor(id)); }

double MOCSolver::get_node_pressure(const std::string& id) const {
    const NodeState& node = stateFor(id);
    return (pipeEndHead(node) - node.input.elevation) / PSI_TO_FT;
}

double MOCSolver::get_node_gas_volume(const std::string& id) const {
    return stateFor(id).current_gas_volume;
}

double MOCSolver::get_node_tank_flow_gpm(const std::string& id) const {
    return stateFor(id).tank_flow_gpm;
}

double MOCSolver::pipeEndHead(const NodeState& node) const {
    if (!node.in_pipes.empty()) {
        const PipeState& p = pipe_states[static_cast<std::size_t>(node.in_pipes.front())];
        return p.head.back();
    }
    if (!node.out_pipes.empty()) {
        const PipeState& p = pipe_states[static_cast<std::size_t>(node.out_pipes.front())];
        return p.head.front();
    }
    return node.kind() == NodeKind::Standpipe ? node.standpipe_level : node.input.head;
}

// --- setters -------------------------------------------------------------------------------

void MOCSolver::set_valve_setting(const std::string& id, double pct_open) {
    constexpr const char* op = "set_valve_setting()";
    NodeInput& node = findNodeInput(id, op);
    requireNodeKind(node, id, op,
                    {NodeKind::Valve, NodeKind::Turbine, NodeKind::PRV, NodeKind::PSV, NodeKind::PBV},
                    "Valve, Turbine, PRV, PSV, or PBV");
    node.current_setting = pct_open;
    if (NodeState* s = liveState(id)) {
        s->input.current_setting = pct_open;
    }
}

void MOCSolver::set_node_type(const std::string& id, const std::string& type_str) {
    NodeInput& node = findNodeInput(id, "set_node_type()");
    const NodeKind kind = parseNodeKind(type_str);
    node.type = kind;
    if (NodeState* s = liveState(id)) {
        s->input.type = kind;
    }
}

void MOCSolver::set_pump_speed(const std::string& id, double pct_speed) {
    constexpr const char* op = "set_pump_speed()";
    NodeInput& node = findNodeInput(id, op);
    requireNodeKind(node, id, op, {NodeKind::Pump}, "Pump");
    node.current_speed = pct_speed;
    if (NodeState* s = liveState(id)) {
        s->input.current_speed = pct_speed;
        s->command_speed = pct_speed;
    }
}

void MOCSolver::set_pump_command_speed(const std::string& id, double pct_speed) {
    constexpr const char* op = "set_pump_command_speed()";
    NodeInput& node = findNodeInput(id, op);
    requireNodeKind(node, id, op, {NodeKind::Pump}, "Pump");
    node.current_speed = pct_speed;
    if (NodeState* s = liveState(id)) {
        s->command_speed = pct_speed;
    }
}

void MOCSolver::set_pump_power(const std::string& id, bool has_power) {
    constexpr const char* op = "set_pump_power()";
    NodeInput& node = findNodeInput(id, op);
    requireNodeKind(node, id, op, {NodeKind::Pump, NodeKind::Turbine}, "Pump or Turbine");
    node.has_power = has_power;
    if (NodeState* s = liveState(id)) {
        s->input.has_power = has_power;
    }
}

// The generator of a turbine is its "power": the same operation under a second name.
void MOCSolver::set_generator_connected(const std::string& id, bool connected) {
    set_pump_power(id, connected);
}

void MOCSolver::set_node_demand(const std::string& id, double demand_gpm) {
    constexpr const char* op = "set_node_demand()";
    NodeInput& node = findNodeInput(id, op);
    requireNodeKind(node, id, op, {NodeKind::Junction, NodeKind::InflowNode, NodeKind::OutflowNode},
                    "Junction, InflowNode, or OutflowNode");
    node.demand = demand_gpm;
    if (NodeState* s = liveState(id)) {
        s->input.demand = demand_gpm;
    }
}

void MOCSolver::set_node_head(const std::string& id, double head_ft) {
    constexpr const char* op = "set_node_head()";
    NodeInput& node = findNodeInput(id, op);
    requireNodeKind(node, id, op, {NodeKind::Tank, NodeKind::PressureBoundary},
                    "Tank or PressureBoundary");
    node.head = head_ft;
    if (NodeState* s = liveState(id)) {
        s->input.head = head_ft;
    }
}

void MOCSolver::set_cavitation_model(CavitationModel model) { cavitation_model = model; }
CavitationModel MOCSolver::get_cavitation_model() const { return cavitation_model; }

// --- schedules -----------------------------------------------------------------------------

void MOCSolver::set_valve_schedule(const std::string& id, const SchedulePoints& schedule) {
    constexpr const char* op = "set_valve_schedule()";
    requireNodeKind(findNodeInput(id, op), id, op, {NodeKind::Valve, NodeKind::Turbine},
                    "Valve or Turbine");
    validateSchedule(schedule, op);
    valve_schedules[id] = schedule;
}

void MOCSolver::set_pump_schedule(const std::string& id, const SchedulePoints& schedule) {
    constexpr const char* op = "set_pump_schedule()";
    requireNodeKind(findNodeInput(id, op), id, op, {NodeKind::Pump}, "Pump");
    validateSchedule(schedule, op);
    pump_schedules[id] = schedule;
}

void MOCSolver::set_demand_schedule(const std::string& id, const SchedulePoints& schedule) {
    constexpr const char* op = "set_demand_schedule()";
    requireNodeKind(findNodeInput(id, op), id, op,
                    {NodeKind::Junction, NodeKind::InflowNode, NodeKind::OutflowNode},
                    "Junction, InflowNode, or OutflowNode");
    validateSchedule(schedule, op);
    demand_schedules[id] = schedule;
}

void MOCSolver::set_head_schedule(const std::string& id, const SchedulePoints& schedule) {
    constexpr const char* op = "set_head_schedule()";
    requireNodeKind(findNodeInput(id, op), id, op, {NodeKind::Tank, NodeKind::PressureBoundary},
                    "Tank or PressureBoundary");
    validateSchedule(schedule, op);
    head_schedules[id] = schedule;
}

}  // namespace tavro
