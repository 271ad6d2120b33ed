// Piecewise-linear schedules: evaluation at, between and outside the points, and where the
// bound schedules write before a step.
#include <gtest/gtest.h>

#include <cmath>

#include "controls/schedule.hpp"
#include "solver/moc_solver.hpp"

namespace tavro {
namespace {

TEST(ScheduleValue, EmptyScheduleGivesFullSetting) {
    EXPECT_EQ(scheduleValue({}, 0.0), 100.0);
    EXPECT_EQ(scheduleValue({}, 5.0), 100.0);
}

TEST(ScheduleValue, OnePointHoldsItsValueAtEveryTime) {
    const SchedulePoints one{{2.0, 37.5}};
    for (double t : {-1.0, 0.0, 2.0, 2.0000001, 1e9}) {
        EXPECT_EQ(scheduleValue(one, t), 37.5) << "t = " << t;
    }
}

TEST(ScheduleValue, HoldsTheNearestEndValueOutsideThePoints) {
    const SchedulePoints pts{{2.0, 80.0}, {4.0, 20.0}};
    EXPECT_EQ(scheduleValue(pts, 0.0), 80.0);
    EXPECT_EQ(scheduleValue(pts, 1.99), 80.0);
    EXPECT_EQ(scheduleValue(pts, 4.01), 20.0);
    EXPECT_EQ(scheduleValue(pts, 1e6), 20.0);
    EXPECT_EQ(scheduleValue(pts, -INFINITY), 80.0);
    EXPECT_EQ(scheduleValue(pts, INFINITY), 20.0);
}

// Registration refuses non-finite times, but evaluation must stay inside the points whatever
// is stored: a NaN time fails both end tests, and the search used to step before the first
// point (a heap read out of bounds under the sanitizers).
TEST(ScheduleValue, StoredNanTimesNeverLeadOutsideThePoints) {
    const double nan = std::nan("");
    EXPECT_EQ(scheduleValue({{nan, 5.0}}, 1.0), 5.0);
    EXPECT_EQ(scheduleValue({{nan, 5.0}, {nan, 7.0}}, 1.0), 5.0);
    EXPECT_EQ(scheduleValue({{0.0, 5.0}, {nan, 7.0}}, 1.0), 7.0);
    const SchedulePoints unordered = {{3.0, 1.0}, {1.0, 2.0}, {2.0, 3.0}};
    for (double t : {0.5, 1.5, 2.5, 3.5}) {
        EXPECT_TRUE(std::isfinite(scheduleValue(unordered, t))) << "t = " << t;
    }
}

TEST(ScheduleValue, ClosureFromFullToShutIsHalfOpenHalfway) {
    const SchedulePoints closure{{0.0, 100.0}, {3.0, 0.0}};
    // The step that starts at i * dt = 150 * 0.01 s.
    EXPECT_EQ(scheduleValue(closure, 150 * 0.01), 50.0);
    EXPECT_DOUBLE_EQ(scheduleValue(closure, 0.75), 75.0);
    EXPECT_DOUBLE_EQ(scheduleValue(closure, 2.4), 20.0);
}

TEST(ScheduleValue, TimeOnAPointGivesThatPointsValueExactly) {
    // Values chosen so that v0 + (v1 - v0) * 1 differs from v1 in the last bit.
    const SchedulePoints pts{{0.0, 0.0}, {1.0, -707.4863082399303}, {2.0, 443.7342817489507},
                             {3.0, 0.1}, {4.0, 0.7}};
    for (const auto& [t, v] : pts) {
        EXPECT_EQ(scheduleValue(pts, t), v) << "t = " << t;
    }
}

TEST(ScheduleValue, InterpolatesLinearlyAcrossManyPoints) {
    // A ramp sampled every 0.01 s, read back between samples: the interpolant of a linear
    // function is the function itself, wherever the search lands.
    SchedulePoints ramp;
    for (int i = 0; i <= 300; ++i) {
        ramp.emplace_back(i * 0.01, 100.0 - 2.0 * (i * 0.01));
    }
    for (double t = 0.0; t <= 3.0; t += 0.00737) {
        EXPECT_NEAR(scheduleValue(ramp, t), 100.0 - 2.0 * t, 1e-9) << "t = " << t;
    }
    // An uneven schedule: each segment has its own slope.
    const SchedulePoints uneven{{0.0, 0.0}, {0.5, 10.0}, {0.6, 30.0}, {5.0, 30.0}, {7.0, -10.0}};
    EXPECT_DOUBLE_EQ(scheduleValue(uneven, 0.25), 5.0);
    EXPECT_DOUBLE_EQ(scheduleValue(uneven, 0.55), 20.0);
    EXPECT_DOUBLE_EQ(scheduleValue(uneven, 3.0), 30.0);
    EXPECT_DOUBLE_EQ(scheduleValue(uneven, 6.5), 0.0);
}

TEST(ScheduleValue, LateStartHoldsFirstValueUntilItsTime) {
    const SchedulePoints pts{{2.0, 100.0}, {4.0, 0.0}};
    for (int i = 0; i <= 200; ++i) {
        ASSERT_EQ(scheduleValue(pts, i * 0.01), 100.0) << "step " << i;
    }
    EXPECT_LT(scheduleValue(pts, 201 * 0.01), 100.0);
}

// Every kind of binding writes its own live field, and only that one.
TEST(ScheduleApply, EachListWritesItsOwnLiveField) {
    MOCSolver s;
    auto add = [&s](const char* id, NodeKind kind) {
        NodeInput n;
        n.id = id;
        n.type = kind;
        s.add_node(n);
    };
    add("V", NodeKind::Valve);
    add("P", NodeKind::Pump);
    add("J", NodeKind::Junction);
    add("T", NodeKind::Tank);
    s.set_valve_schedule("V", {{0.0, 100.0}, {1.0, 0.0}});
    s.set_pump_schedule("P", {{0.0, 0.0}, {1.0, 60.0}});
    s.set_demand_schedule("J", {{0.0, 10.0}, {1.0, 30.0}});
    s.set_head_schedule("T", {{0.0, 150.0}, {1.0, 250.0}});
    s.initGrid();
    s.applySchedules(0.5);

    const NodeState& v = s.state.nodes[0];
    const NodeState& p = s.state.nodes[1];
    const NodeState& j = s.state.nodes[2];
    const NodeState& t = s.state.nodes[3];
    EXPECT_DOUBLE_EQ(v.input.current_setting, 50.0);
    EXPECT_DOUBLE_EQ(p.command_speed, 30.0);
    EXPECT_DOUBLE_EQ(p.input.current_speed, 100.0);  // the ramp, not the schedule, moves the speed
    EXPECT_DOUBLE_EQ(j.input.demand, 20.0);
    EXPECT_DOUBLE_EQ(t.input.head, 200.0);
    // Nothing written into the stored inputs: the next run starts from them again.
    EXPECT_DOUBLE_EQ(s.network.nodes[0].current_setting, 100.0);
    EXPECT_DOUBLE_EQ(s.network.nodes[3].head, 100.0);
}

// Power switches at each point's time and holds to the next; before the first point the
// record's has_power stands. A switching time on the step grid takes effect in the step that
// starts there, even where i * dt falls a rounding error short of it (3 * 0.3 < 0.9).
TEST(SchedulePower, SwitchesAtEachTimeAndHoldsTheRecordBeforeTheFirst) {
    MOCSolver s;
    NodeInput n;
    n.id = "P";
    n.type = NodeKind::Pump;
    s.add_node(n);
    s.set_pump_power_schedule("P", {{0.9, 0.0}, {3.0, 1.0}, {4.5, 0.0}});
    s.initGrid();
    const NodeState& p = s.state.nodes[0];
    const double dt = 0.3;
    for (int i = 0; i <= 20; ++i) {
        s.applySchedules(i * dt);
        const bool expected = i < 3 || (i >= 10 && i < 15);
        ASSERT_EQ(p.input.has_power, expected) << "step " << i;
    }
    EXPECT_TRUE(s.network.nodes[0].has_power);  // the stored record is left alone
    EXPECT_EQ(switchState({{1.0, 0.0}}, 0.999), nullptr);
    EXPECT_EQ(*switchState({{1.0, 0.0}}, 1.0 - 1e-12), 0.0);
}

}  // namespace
}  // namespace tavro
