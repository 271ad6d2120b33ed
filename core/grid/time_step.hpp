// The time step a network asks for: the largest step, up to a cap, at which every pipe's whole
// number of reaches changes its wave speed by no more than a tolerance.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "model/records.hpp"

namespace tavro {

// Surge tools commonly allow the grid to move a wave speed by about 15 % (the wave speed itself
// is rarely known better); beyond that the travel times, and with them the surges, change.
inline constexpr double DEFAULT_WAVE_SPEED_TOLERANCE = 0.15;

// Without a floor of its own, the step is sought down to this share of the cap: a grid much finer
// than the cap asks is a cost the caller should choose knowingly.
inline constexpr double DT_FLOOR_SHARE = 10.0;

struct TimeStepChoice {
    double dt = 0.0;                     // s
    bool fits = false;                   // every pipe's wave speed within the tolerance at dt
    double largest_change = 0.0;         // largest |used / asked - 1| over the pipes at dt
    std::string largest_change_pipe;     // the pipe of that change
    std::string governing_pipe;          // the pipe whose fit set dt; empty when the cap did
    std::int32_t governing_reaches = 0;  // that pipe's reaches at dt
    // The shortest pipes, left out of the tolerance because no step down to the floor fits them
    // (with the others), and the largest change the grid makes to one of them at dt.
    std::vector<std::string> short_pipes;
    double short_largest_change = 0.0;
};

// The largest dt in [dt_min, dt_max] at which discretisationOf changes no pipe's wave speed by
// more than `tolerance` (a fraction). Where no such dt exists, the fewest of the shortest pipes
// are left out (and named) for the others to fit. Refuses a cap, floor or tolerance that is not a positive
// finite number (the floor at most the cap, the tolerance below one).
TimeStepChoice chooseTimeStep(const std::vector<PipeInput>& pipes, double dt_max, double tolerance,
                              double dt_min);

}  // namespace tavro
