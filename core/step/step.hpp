// The phases of one time step, as free functions over the state of a run. A run calls them in
// this order: (control rules and the pump ramp,) stepPipes, stepNodes, advanceTimeLevels,
// postStepCavitation. The pipe and node phases and the cavitation pass each work on a share of
// the pipes or nodes, so several threads may run one phase together; no share writes what
// another reads.
#pragma once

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
void postStepCavitation(SolverState& st, const RunParams& params, std::size_t first_node, std::size_t end_node);

}  // namespace tavro
