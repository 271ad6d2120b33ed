// The solver's facade: storing inputs, the getters and setters, and schedule registration.
// Every check runs before anything is written, so a failed call leaves the solver unchanged.
#include "model/errors.hpp"
#include "model/units.hpp"
#include "grid/queries.hpp"
#include "solver/moc_solver.hpp"
#include "solver/validation.hpp"
#include "step/step.hpp"

namespace tavro {

// --- inputs ------------------------------------------------------------------------------

// Ids become the keys of the result dictionary, so they must be text Python can decode; the
// numbers of nodes and pipes are checked by run(), which sees them after every setter.
void MOCSolver::add_node(const NodeInput& node) {
    requireIdle("add_node()");
    validateNodeIds(node, "add_node()");
    network.nodes.push_back(node);
}

void MOCSolver::add_pipe(const PipeInput& pipe) {
    requireIdle("add_pipe()");
    validatePipeIds(pipe, "add_pipe()");
    network.pipes.push_back(pipe);
}

void MOCSolver::add_control_rule(const ControlRuleInput& rule) {
    requireIdle("add_control_rule()");
    validateRuleInput(rule, "add_control_rule()");
    network.rules.push_back(rule);
}

void MOCSolver::clear() {
    requireIdle("clear()");
    network.nodes.clear();
    network.pipes.clear();
    network.valve_schedules.clear();
    network.pump_schedules.clear();
    network.demand_schedules.clear();
    network.head_schedules.clear();
    network.power_schedules.clear();
    network.valve_curves.clear();
    network.pump_curves.clear();
    network.rules.clear();
    state.rules.clear();
}

void MOCSolver::clear_control_rules() {
    requireIdle("clear_control_rules()");
    network.rules.clear();
    state.rules.clear();
}

// --- look-ups ------------------------------------------------------------------------------

NodeInput& MOCSolver::findNodeInput(const std::string& id, const char* op) {
    for (auto& node : network.nodes) {
        if (node.id == id) {
            return node;
        }
    }
    throw InvalidInput(std::string(op) + " requires an existing node id, got '" + id + "'");
}

NodeState* MOCSolver::liveState(const std::string& id) {
    auto it = state.node_index.find(id);
    if (it == state.node_index.end()) {
        return nullptr;
    }
    return &state.nodes[static_cast<std::size_t>(it->second)];
}

std::size_t MOCSolver::stateIndex(const std::string& id) const {
    auto it = state.node_index.find(id);
    if (it == state.node_index.end()) {
        throw InvalidInput("Node not found: " + id);
    }
    return static_cast<std::size_t>(it->second);
}

// --- getters -------------------------------------------------------------------------------

double MOCSolver::get_node_head(const std::string& id) const {
    requireIdle("get_node_head()");
    return pipeEndHead(state, stateIndex(id));
}

double MOCSolver::get_node_pressure(const std::string& id) const {
    requireIdle("get_node_pressure()");
    const std::size_t k = stateIndex(id);
    return (pipeEndHead(state, k) - state.nodes[k].input.elevation) / PSI_TO_FT;
}

double MOCSolver::get_node_gas_volume(const std::string& id) const {
    requireIdle("get_node_gas_volume()");
    return state.nodes[stateIndex(id)].current_gas_volume;
}

double MOCSolver::get_node_tank_flow_gpm(const std::string& id) const {
    requireIdle("get_node_tank_flow_gpm()");
    return state.nodes[stateIndex(id)].tank_flow_gpm;
}

// --- setters -------------------------------------------------------------------------------

void MOCSolver::set_valve_setting(const std::string& id, double pct_open) {
    requireIdle("set_valve_setting()");
    constexpr const char* op = "set_valve_setting()";
    NodeInput& node = findNodeInput(id, op);
    requireNodeKind(node, id, op,
                    {NodeKind::Valve, NodeKind::Turbine, NodeKind::PRV, NodeKind::PSV, NodeKind::PBV},
                    "Valve, Turbine, PRV, PSV, or PBV");
    requireFinite(pct_open, op, "pct_open", "node '" + id + "'");
    node.current_setting = pct_open;
    if (NodeState* s = liveState(id)) {
        s->input.current_setting = pct_open;
    }
}

void MOCSolver::set_node_type(const std::string& id, const std::string& type_str) {
    requireIdle("set_node_type()");
    constexpr const char* op = "set_node_type()";
    NodeInput& node = findNodeInput(id, op);
    requireNodeKindName(type_str, id, op);
    const NodeKind kind = parseNodeKind(type_str);
    node.type = kind;
    if (NodeState* s = liveState(id)) {
        s->input.type = kind;
        sortPlainJunctions(state);
    }
}

void MOCSolver::set_pump_speed(const std::string& id, double pct_speed) {
    requireIdle("set_pump_speed()");
    constexpr const char* op = "set_pump_speed()";
    NodeInput& node = findNodeInput(id, op);
    requireNodeKind(node, id, op, {NodeKind::Pump}, "Pump");
    requireFinite(pct_speed, op, "pct_speed", "node '" + id + "'");
    node.current_speed = pct_speed;
    if (NodeState* s = liveState(id)) {
        s->input.current_speed = pct_speed;
        s->command_speed = pct_speed;
    }
}

void MOCSolver::set_pump_command_speed(const std::string& id, double pct_speed) {
    requireIdle("set_pump_command_speed()");
    constexpr const char* op = "set_pump_command_speed()";
    NodeInput& node = findNodeInput(id, op);
    requireNodeKind(node, id, op, {NodeKind::Pump}, "Pump");
    requireFinite(pct_speed, op, "pct_speed", "node '" + id + "'");
    node.current_speed = pct_speed;
    if (NodeState* s = liveState(id)) {
        s->command_speed = pct_speed;
    }
}

void MOCSolver::set_pump_power(const std::string& id, bool has_power) {
    requireIdle("set_pump_power()");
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
    requireIdle("set_generator_connected()");
    set_pump_power(id, connected);
}

void MOCSolver::set_node_demand(const std::string& id, double demand_gpm) {
    requireIdle("set_node_demand()");
    constexpr const char* op = "set_node_demand()";
    NodeInput& node = findNodeInput(id, op);
    requireNodeKind(node, id, op, {NodeKind::Junction, NodeKind::InflowNode, NodeKind::OutflowNode},
                    "Junction, InflowNode, or OutflowNode");
    requireFinite(demand_gpm, op, "demand_gpm", "node '" + id + "'");
    node.demand = demand_gpm;
    if (NodeState* s = liveState(id)) {
        s->input.demand = demand_gpm;
        keepPlainDemand(state, stateIndex(id));
    }
}

void MOCSolver::set_node_head(const std::string& id, double head_ft) {
    requireIdle("set_node_head()");
    constexpr const char* op = "set_node_head()";
    NodeInput& node = findNodeInput(id, op);
    requireNodeKind(node, id, op, {NodeKind::Tank, NodeKind::PressureBoundary},
                    "Tank or PressureBoundary");
    requireFinite(head_ft, op, "head_ft", "node '" + id + "'");
    node.head = head_ft;
    if (NodeState* s = liveState(id)) {
        s->input.head = head_ft;
    }
}

void MOCSolver::set_cavitation_model(CavitationModel model) {
    requireIdle("set_cavitation_model()");
    requireCavitationModel(model, "set_cavitation_model()");
    params.cavitation_model = model;
}
CavitationModel MOCSolver::get_cavitation_model() const {
    requireIdle("get_cavitation_model()");
    return params.cavitation_model;
}

// --- schedules -----------------------------------------------------------------------------

void MOCSolver::set_valve_schedule(const std::string& id, const SchedulePoints& schedule) {
    requireIdle("set_valve_schedule()");
    constexpr const char* op = "set_valve_schedule()";
    requireNodeKind(findNodeInput(id, op), id, op, {NodeKind::Valve, NodeKind::Turbine},
                    "Valve or Turbine");
    validateSchedule(schedule, id, op);
    network.valve_schedules[id] = schedule;
}

void MOCSolver::set_pump_schedule(const std::string& id, const SchedulePoints& schedule) {
    requireIdle("set_pump_schedule()");
    constexpr const char* op = "set_pump_schedule()";
    requireNodeKind(findNodeInput(id, op), id, op, {NodeKind::Pump}, "Pump");
    validateSchedule(schedule, id, op);
    network.pump_schedules[id] = schedule;
}

void MOCSolver::set_demand_schedule(const std::string& id, const SchedulePoints& schedule) {
    requireIdle("set_demand_schedule()");
    constexpr const char* op = "set_demand_schedule()";
    requireNodeKind(findNodeInput(id, op), id, op,
                    {NodeKind::Junction, NodeKind::InflowNode, NodeKind::OutflowNode},
                    "Junction, InflowNode, or OutflowNode");
    validateSchedule(schedule, id, op);
    network.demand_schedules[id] = schedule;
}

void MOCSolver::set_head_schedule(const std::string& id, const SchedulePoints& schedule) {
    requireIdle("set_head_schedule()");
    constexpr const char* op = "set_head_schedule()";
    requireNodeKind(findNodeInput(id, op), id, op, {NodeKind::Tank, NodeKind::PressureBoundary},
                    "Tank or PressureBoundary");
    validateSchedule(schedule, id, op);
    network.head_schedules[id] = schedule;
}

void MOCSolver::set_pump_power_schedule(const std::string& id, const SchedulePoints& schedule) {
    requireIdle("set_pump_power_schedule()");
    constexpr const char* op = "set_pump_power_schedule()";
    requireNodeKind(findNodeInput(id, op), id, op, {NodeKind::Pump}, "Pump");
    validateSchedule(schedule, id, op);
    validateSwitchValues(schedule, id, op);
    network.power_schedules[id] = schedule;
}

void MOCSolver::set_valve_curve(const std::string& id, const SchedulePoints& curve) {
    requireIdle("set_valve_curve()");
    constexpr const char* op = "set_valve_curve()";
    requireNodeKind(findNodeInput(id, op), id, op, {NodeKind::Valve}, "Valve");
    validateValveCurve(curve, id, op);
    network.valve_curves[id] = curve;
}

void MOCSolver::set_pump_suter_curve(const std::string& id, const SuterPoints& curve) {
    requireIdle("set_pump_suter_curve()");
    constexpr const char* op = "set_pump_suter_curve()";
    requireNodeKind(findNodeInput(id, op), id, op, {NodeKind::Pump}, "Pump");
    validateSuterCurve(curve, id, op);
    network.pump_curves[id] = curve;
}

}  // namespace tavro
