// Schedule evaluation and its application before every step.
#include "controls/schedule.hpp"

#include <algorithm>


namespace tavro {

double scheduleValue(const SchedulePoints& points, double t) {
    if (points.empty()) {
        return 100.0;
    }
    if (t <= points.front().first) {
        return points.front().second;
    }
    if (t >= points.back().first) {
        return points.back().second;
    }
    // First point whose time is not less than t; j >= 1 because t > t_0. Registration keeps
    // the times finite and increasing, but the search must stay inside the points whatever is
    // stored: a NaN time fails every comparison, and then neither end test above holds.
    const auto it = std::lower_bound(points.begin(), points.end(), t,
                                     [](const auto& p, double time) { return p.first < time; });
    if (it == points.begin()) {
        return points.front().second;
    }
    if (it == points.end()) {
        return points.back().second;
    }
    const auto& [t1, v1] = *it;
    // A time on a point gives that point's value exactly: v0 + (v1 - v0) * 1 can miss v1 by
    // a rounding error.
    if (t1 == t) {
        return v1;
    }
    const auto& [t0, v0] = *(it - 1);
    const double f = t1 > t0 ? (t - t0) / (t1 - t0) : 1.0;
    return v0 + (v1 - v0) * f;
}

namespace {

// A run's step times are i * dt, which can fall a rounding error short of a switching time on
// the step grid (a trip at 0.3 s with dt 0.1 s); a nanosecond is far below any time step.
constexpr double SWITCH_TIME_TOLERANCE_S = 1e-9;

}  // namespace

const double* switchState(const SchedulePoints& points, double t) {
    // The last point whose time has come: points are few (a trip, a restart), so a scan is cheap.
    const double* on = nullptr;
    for (const auto& [time, value] : points) {
        if (!(time <= t + SWITCH_TIME_TOLERANCE_S)) break;
        on = &value;
    }
    return on;
}

void applySchedules(SolverState& st, double t) {
    std::vector<NodeState>& nodes = st.nodes;
    for (const auto& b : st.bound_valve_schedules) {
        nodes[static_cast<std::size_t>(b.node_index)].input.current_setting = scheduleValue(b.points, t);
    }
    for (const auto& b : st.bound_pump_schedules) {
        nodes[static_cast<std::size_t>(b.node_index)].command_speed = scheduleValue(b.points, t);
    }
    for (const auto& b : st.bound_demand_schedules) {
        const auto k = static_cast<std::size_t>(b.node_index);
        nodes[k].input.demand = scheduleValue(b.points, t);
        keepPlainDemand(st, k);
    }
    for (const auto& b : st.bound_head_schedules) {
        nodes[static_cast<std::size_t>(b.node_index)].input.head = scheduleValue(b.points, t);
    }
    // Power switches; it does not ramp. Losing it starts the run-down from the speed of the
    // moment, regaining it lets the speed ramp back to the command (machines.cpp).
    for (const auto& b : st.bound_power_schedules) {
        if (const double* on = switchState(b.points, t)) {
            nodes[static_cast<std::size_t>(b.node_index)].input.has_power = *on != 0.0;
        }
    }
}

}  // namespace tavro
