// Input records: what a caller hands the solver to describe nodes, pipes and control rules.
// Plain value types with public fields and no invariants; degenerate values are treated when
// the grid is built.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "model/node_kind.hpp"

namespace tavro {

struct NodeInput {
    // What the time step reads at every node comes first, so that it shares a cache line.
    NodeKind type = NodeKind::Junction;
    double elevation = 0.0;           // ft
    double head = 100.0;              // ft HGL (set-point, fixed head or initial head by kind)
    double demand = 0.0;              // GPM
    double emitter_coefficient = 0.0;  // GPM/psi^0.5: demand-node discharge Ce*sqrt(p); 0 = none
    double current_speed = 100.0;     // % of rated
    double current_setting = 100.0;   // % open
    double closure_time = 0.03;       // s, check-valve disc time constant
    double level = 100.0;             // %
    double max_level = 20.0;          // ft
    double design_head = 0.0;         // ft
    double design_flow = 0.0;         // GPM
    bool has_power = true;
    double inertia_wr2 = 0.0;         // lb*ft^2
    double speed_rpm = 1750.0;        // rpm
    double efficiency = 0.8;          // fraction
    double ramp_time = 0.0;           // s
    double diameter = 8.0;            // in
    double design_velocity = 0.0;     // ft/s
    double air_release_head = 0.0;    // ft
    double air_release_diameter = 0.25;  // in
    double tank_area = 10.0;          // ft^2
    double gas_volume = 10.0;         // ft^3
    double tank_volume = 30.0;        // ft^3
    double polytropic_n = 1.2;
    double loss_coeff_in = 0.7;
    double loss_coeff_out = 0.7;
    // Check valve's dynamic characteristic: it shuts when the reverse velocity reaches
    // V_R = reverse_velocity_a * (dV/dt)^reverse_velocity_b, dV/dt the deceleration (ft/s^2) of the
    // flow through zero. reverse_velocity_a in ft/s at 1 ft/s^2; 0 = the disc follows closure_time.
    double reverse_velocity_a = 0.0;
    double reverse_velocity_b = 0.0;
    bool flipped = false;
    std::string id;
    // An in-line device joined directly between two nodes instead of between two pipes of its
    // own: its upstream and downstream faces ("" = none; then its pipes are its faces).
    std::string upstream_node;
    std::string downstream_node;
    // Valve: how its flow capacity follows its opening ("" or "linear": the effective area is
    // the opening; "gate", "globe", "butterfly", "ball", "needle": the valve type's inherent curve; "curve":
    // the points of set_valve_curve), and the loss coefficient K of the wide-open valve.
    std::string valve_characteristic;
    double loss_coeff_open = 0.0;
    // Pump: the law of its head and torque. "" or "simple": the design-point parabola in the
    // normal pumping zone (speed and flow at or above zero). "curve": complete characteristics in
    // Suter's form over all four quadrants, from the curve given with set_pump_suter_curve().
    std::string pump_characteristic;
};

// The laws a Pump's head and torque may follow (NodeInput::pump_characteristic): the design-point
// parabola of the normal zone ("" or "simple") or its complete characteristics ("curve").
inline constexpr std::array<std::string_view, 3> PUMP_CHARACTERISTIC_NAMES = {"", "simple", "curve"};

// A device that may be solved with others through a shared face, or between two fixed heads: one
// of the kinds whose law is a head drop. A pump on complete characteristics is solved alone.
inline bool isGroupedDevice(const NodeInput& in) {
    return isGroupedDeviceKind(in.type) && !(in.type == NodeKind::Pump && in.pump_characteristic == "curve");
}

struct PipeInput {
    std::string id;
    std::string from_node;
    std::string to_node;
    double length = 100.0;            // ft
    double diameter = 8.0;            // in
    double roughness = 120.0;         // Hazen-Williams C
    double minor_loss = 0.0;          // K
    double flow_gpm = 0.0;            // GPM, + from from_node to to_node
    double wall_thickness = 0.25;     // in
    double youngs_modulus = 0.0;      // psi; 0 = rigid pipe
    double poissons_ratio = 0.3;
    double wave_speed = 0.0;          // ft/s; 0 = derive it from the wall
};

struct ControlRuleInput {
    std::string id;
    ControlType type = ControlType::Threshold;
    std::string monitored_node;
    std::string controlled_node;
    std::string monitored_quantity = "pressure";
    std::string monitored_pipe;
    std::string condition = "lt";
    double threshold = 0.0;
    double target = 0.0;
    double deadband = 0.0;
    std::string action = "fill";
    double kp = 0.5;
    double ki = 0.01;
    double kd = 0.01;
};

}  // namespace tavro
