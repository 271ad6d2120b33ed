// Control rules: Threshold, Deadband, PID and the pump-control-valve sequence.
#pragma once

#include "grid/state.hpp"

namespace tavro {

// Evaluates every rule once, in registration order, from the state the previous step left, and
// writes its output into the live device settings; dt is the step length.
void applyControlRules(SolverState& st, double dt);

}  // namespace tavro
