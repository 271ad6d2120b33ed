// Piecewise-linear time schedules.
#pragma once

#include "grid/state.hpp"

namespace tavro {

// Value of a schedule at time t: linear between points, end values held outside them,
// 100 for an empty schedule.
double scheduleValue(const SchedulePoints& points, double t);

}  // namespace tavro
