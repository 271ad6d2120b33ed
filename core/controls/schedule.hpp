// Piecewise-linear time schedules.
#pragma once

#include "grid/state.hpp"

namespace tavro {

// Value of a schedule at time t: linear between points, end values held outside them,
// 100 for an empty schedule.
double scheduleValue(const SchedulePoints& points, double t);

// Value of a switching schedule at time t: that of the last point at or before t, null before
// the first point (the record's own value holds there).
const double* switchState(const SchedulePoints& points, double t);

// Writes every bound schedule's value at time t into the live node values: valve openings, pump
// commanded speeds, demands, heads and pump power.
void applySchedules(SolverState& st, double t);

}  // namespace tavro
