// The parameters of a run, set by run() before the grid is built and read by every step.
#pragma once

#include "model/node_kind.hpp"
#include "model/units.hpp"

namespace tavro {

struct RunParams {
    double dt = 0.01;                          // s
    double vapor_head = -14.0 * PSI_TO_FT;     // ft of gauge head
    CavitationModel cavitation_model = CavitationModel::LegacyClamp;
    double usf_tau = 0.5;                      // s, accepted for compatibility; unused
    double k_bru = -1.0;                       // unsteady friction: -1 Vardy-Brown, 0 none, > 0 fixed
    bool keep_envelopes = true;                // off only to measure what keeping them costs
};

}  // namespace tavro
