// The phases of one time step, as free functions over the state of a run. A run calls them in
// this order: (control rules and the pump ramp,) stepPipes, stepNodes, advanceTimeLevels,
// postStepCavitation. The pipe and node phases and the cavitation pass each work on a share of
// the pipes or nodes, so several threads may run one phase together; no share writes what
// another reads.
#pragma once

#include <cmath>
#include <cstddef>

#include "grid/state.hpp"
#include "model/run_params.hpp"

namespace tavro {

// Pipe phase for pipes first_pipe .. end_pipe - 1: the new head and velocity of every interior
// point and the end characteristics of each pipe, with steady and unsteady friction. With
// `fold`, the new interior heads go into the points' envelope as they are formed, and the end
// points of the present heads when the envelope waits for them (points_pending).
void stepPipes(Grid& g, const RunParams& params, std::size_t first_pipe, std::size_t end_pipe,
               Envelopes* fold = nullptr);

// Folds the grid's present heads into the points' envelope.
void foldPointEnvelopes(const Grid& g, Envelopes& e);

// Node phase for share `part` of `parts` of every list of nodes with pipes: each node's boundary
// condition writes the end points of its pipes and advances its device state.
void stepNodes(SolverState& st, const RunParams& params, std::size_t part, std::size_t parts);

// The new time level becomes the current one, by exchanging storage.
void advanceTimeLevels(Grid& g);

// Cavitation bookkeeping of nodes first_node .. end_node - 1 on the new heads, which it also
// keeps for the recorder and folds into the nodes' envelopes (at the time of the step's end).
// Returns whether any of these nodes is left in a state the checks after the step refuse
// (nodeStateFails), so that the recorder need not look at every node when none is.
bool postStepCavitation(SolverState& st, const RunParams& params, std::size_t first_node, std::size_t end_node);

// Bounds of a sound node state after a step.
inline constexpr double CAVITY_VOLUME_TOLERANCE = 1e-9;  // ft^3 below zero
inline constexpr double VALVE_POSITION_LOW = -1e-9;
inline constexpr double VALVE_POSITION_HIGH = 1.000000001;

// Whether a node with recorded head h and pressure p (psi) fails any check made after a step: a
// head, pressure, cavity volume, valve position or velocity, valve setting or machine speed
// that is not finite, a negative cavity volume or a valve position outside 0..1.
inline bool nodeStateFails(const NodeState& node, double h, double p) {
    const NodeKind kind = node.kind();
    const bool setting_ok =
        !(kind == NodeKind::Valve || kind == NodeKind::Turbine) || std::isfinite(node.input.current_setting);
    const bool speed_ok =
        !(kind == NodeKind::Pump || kind == NodeKind::Turbine) || std::isfinite(node.input.current_speed);
    const bool sound = std::isfinite(h) && std::isfinite(p) && std::isfinite(node.cavity_volume) &&
                       node.cavity_volume >= -CAVITY_VOLUME_TOLERANCE && node.valve_position >= VALVE_POSITION_LOW &&
                       node.valve_position <= VALVE_POSITION_HIGH && std::isfinite(node.valve_velocity) &&
                       setting_ok && speed_ok;
    return !sound;
}

}  // namespace tavro
