// State records: what initGrid builds from the inputs and the time step advances.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "model/records.hpp"
#include "model/rule_terms.hpp"

namespace tavro {

using SchedulePoints = std::vector<std::pair<double, double>>;

enum class CavityState : std::int32_t { None = 0, Present = 1, Collapsing = 2 };

struct NodeState {
    double valve_position = 1.0;      // check-valve disc opening, 0..1
    double valve_velocity = 0.0;      // 1/s
    bool valve_closing = false;
    bool cavity_active = false;
    double cavity_volume = 0.0;       // ft^3
    bool cavity_collapse_flag = false;
    std::int32_t cavity_collapse_count = 0;
    std::int32_t cavity_state = 0;    // CavityState code; other values are left alone by the update
    double cavity_volume_up = 0.0;    // ft^3, vapour on the upstream face of an in-line device
    double cavity_volume_down = 0.0;  // ft^3, vapour on its downstream face
    NodeInput input;                  // live: head, demand, current_speed, current_setting
    double command_speed = 100.0;     // % of rated
    double standpipe_level = 0.0;     // ft HGL
    double current_gas_volume = 0.0;  // ft^3
    double gas_constant = 0.0;        // vessel: C = H_abs * V^n; air valve: air mass in slug
    double tank_flow_gpm = 0.0;       // GPM into the vessel
    double rated_torque = 0.0;        // lb*ft
    std::vector<std::int32_t> in_pipes;   // pipes whose last point touches this node
    std::vector<std::int32_t> out_pipes;  // pipes whose first point touches this node

    NodeKind kind() const { return input.type; }
    bool isTwoPipe() const { return in_pipes.size() == 1 && out_pipes.size() == 1; }
    bool hasPipes() const { return !in_pipes.empty() || !out_pipes.empty(); }
};

struct PipeState {
    std::string from_node;
    std::string to_node;
    std::int32_t num_points = 2;
    double length = 0.0;              // ft
    double diameter_ft = 0.0;         // ft
    double area = 0.0;                // ft^2
    double wave_speed = 0.0;          // ft/s after the integer-reach adjustment
    double friction_factor = 0.02;    // Darcy-Weisbach
    double minor_loss_per_reach = 0.0;
    std::vector<double> head;               // ft
    std::vector<double> velocity;           // ft/s
    std::vector<double> velocity_prev;      // ft/s one step back; with the step's scratch (two
                                            // steps back) it gives unsteady friction its history
};

enum class PcvPhase : std::int32_t { Idle = 0, Opening = 1, Running = 2, Closing = 3 };

struct RuleState {
    ControlRuleInput input;
    RuleTerms terms;                  // input's words, parsed once
    double integral = 0.0;
    double prev_error = 0.0;
    bool has_prev_error = false;
    bool output_on = false;
    double phase_elapsed = -1.0;      // s
    PcvPhase pcv_state = PcvPhase::Idle;
    std::int32_t monitored_pipe_index = -1;
    std::int32_t monitored_node_index = -1;
    std::int32_t controlled_node_index = -1;
};

// One pipe's side of its two boundary conditions for the current step.
// At the last point V = (c_plus - H) / a_over_g; at the first point V = (H - c_minus) / a_over_g.
struct PipeEnds {
    double area = 0.0;
    double a_over_g = 0.0;
    double c_plus = 0.0;
    double c_minus = 0.0;
};

struct ScheduleBinding {
    std::int32_t node_index = -1;
    SchedulePoints points;
};

}  // namespace tavro
