// MOCSolver: the one object through which a caller builds a network, registers schedules and
// control rules, changes device settings, queries node values and runs transients.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "grid/state.hpp"
#include "model/node_kind.hpp"
#include "model/records.hpp"
#include "solver/run_result.hpp"

namespace tavro {

class MOCSolver {
public:
    MOCSolver() = default;

    // --- input layer -------------------------------------------------------------------
    void add_node(const NodeInput& node);
    void add_pipe(const PipeInput& pipe);
    void add_control_rule(const ControlRuleInput& rule);
    void clear();
    void clear_control_rules();

    // --- getters (state of the last run) -----------------------------------------------
    double get_node_head(const std::string& id) const;
    double get_node_pressure(const std::string& id) const;
    double get_node_gas_volume(const std::string& id) const;
    double get_node_tank_flow_gpm(const std::string& id) const;

    // --- setters (input record, and live state when a run has built it) ---------------
    void set_valve_setting(const std::string& id, double pct_open);
    void set_node_type(const std::string& id, const std::string& type_str);
    void set_pump_speed(const std::string& id, double pct_speed);
    void set_pump_command_speed(const std::string& id, double pct_speed);
    void set_pump_power(const std::string& id, bool has_power);
    void set_generator_connected(const std::string& id, bool connected);
    void set_node_demand(const std::string& id, double demand_gpm);
    void set_node_head(const std::string& id, double head_ft);

    void set_cavitation_model(CavitationModel model);
    CavitationModel get_cavitation_model() const;

    // --- schedules ------------------------------------------------------------------------
    void set_valve_schedule(const std::string& id, const SchedulePoints& schedule);
    void set_pump_schedule(const std::string& id, const SchedulePoints& schedule);
    void set_demand_schedule(const std::string& id, const SchedulePoints& schedule);
    void set_head_schedule(const std::string& id, const SchedulePoints& schedule);

    // --- transient ------------------------------------------------------------------------
    RunResult run(double total_time, double dt = 0.01, double p_vapor_psi = -14.0,
                  double usf_tau = 0.5, double k_bru = -1.0,
                  std::optional<CavitationModel> cavitation_model = std::nullopt);

    // --- internals, public so that tests and tools can drive single phases --------------
    void initGrid();
    void stepMOC();
    void applyControlRules();
    void applySchedules(double t);
    double pipeEndHead(const NodeState& node) const;
    double recordedHead(const NodeState& node) const;

    // Input layer.
    std::vector<NodeInput> node_inputs;
    std::vector<PipeInput> pipe_inputs;
    // State layer.
    std::vector<PipeState> pipe_states;
    std::vector<NodeState> node_states;
    std::unordered_map<std::string, std::int32_t> node_index;
    std::unordered_map<std::string, std::int32_t> pipe_index;
    std::unordered_map<std::string, std::vector<std::int32_t>> pipes_in_by_node;
    std::unordered_map<std::string, std::vector<std::int32_t>> pipes_out_by_node;
    // Registered schedules, by node id.
    std::unordered_map<std::string, SchedulePoints> valve_schedules;
    std::unordered_map<std::string, SchedulePoints> pump_schedules;
    std::unordered_map<std::string, SchedulePoints> demand_schedules;
    std::unordered_map<std::string, SchedulePoints> head_schedules;
    // Run parameters.
    double dt = 0.01;
    double vapor_head = -14.0 * 2.31;
    CavitationModel cavitation_model = CavitationModel::LegacyClamp;
    double usf_tau = 0.5;
    double k_bru = -1.0;
    // Rules.
    std::vector<ControlRuleInput> rule_inputs;
    std::vector<RuleState> rule_states;
    // Step state and scratch.
    double sim_time = 0.0;
    std::vector<std::vector<double>> next_head;
    std::vector<std::vector<double>> next_velocity;
    std::vector<PipeEnds> pipe_ends;
    // Scratch of the pipe phase, as long as the longest pipe: the head loss carried along the C+
    // and the C- characteristic leaving each point.
    std::vector<double> point_loss;
    std::vector<double> point_loss_minus;
    std::vector<double> recorded_heads;  // recordedHead of every node after the last step
    std::vector<ScheduleBinding> bound_valve_schedules;
    std::vector<ScheduleBinding> bound_pump_schedules;
    std::vector<ScheduleBinding> bound_demand_schedules;
    std::vector<ScheduleBinding> bound_head_schedules;

private:
    NodeInput& findNodeInput(const std::string& id, const char* op);
    NodeState* liveState(const std::string& id);
    const NodeState& stateFor(const std::string& id) const;
    void validateNetwork(double run_dt) const;
    void checkRunMemory(double run_dt, std::int32_t steps) const;
    void stepPipes();
    void stepNodes();
    void rampPumpSpeeds();
    void postStepCavitation();
};

}  // namespace tavro
