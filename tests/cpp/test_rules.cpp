// Control rules seen from inside: the start state each rule gets at the beginning of a run, the
// PID controller's integral and error memory, and the phase clock of the pump-control-valve
// sequence. Everything here is driven on a hand-built solver through initGrid() and
// applyControlRules(), one rule evaluation at a time.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include "solver/moc_solver.hpp"

namespace tavro {
namespace {

// Suction tank -> pump -> control valve -> discharge tank, plus a junction on the discharge line
// that no rule can drive.
class RuleSolver : public ::testing::Test {
protected:
    void SetUp() override {
        addNode("SUC", NodeKind::Tank, [](NodeInput& n) { n.head = 100.0; });
        addNode("PU", NodeKind::Pump, [](NodeInput& n) {
            n.head = 200.0;
            n.design_head = 100.0;
            n.design_flow = 1500.0;
        });
        addNode("V", NodeKind::Valve, [](NodeInput& n) { n.head = 200.0; });
        addNode("J", NodeKind::Junction, [](NodeInput& n) { n.head = 200.0; });
        addNode("DIS", NodeKind::Tank, [](NodeInput& n) { n.head = 200.0; });
        addPipe("P1", "SUC", "PU");
        addPipe("P2", "PU", "V");
        addPipe("P3", "V", "J");
        addPipe("P4", "J", "DIS");
    }

    template <class F>
    void addNode(const std::string& id, NodeKind kind, F&& set) {
        NodeInput n;
        n.id = id;
        n.type = kind;
        set(n);
        solver.add_node(n);
    }

    void addPipe(const std::string& id, const std::string& a, const std::string& b) {
        PipeInput p;
        p.id = id;
        p.from_node = a;
        p.to_node = b;
        p.length = 400.0;
        p.diameter = 12.0;
        solver.add_pipe(p);
    }

    NodeInput& input(const std::string& id) {
        for (NodeInput& n : solver.network.nodes) {
            if (n.id == id) return n;
        }
        throw std::out_of_range(id);
    }

    NodeState& node(const std::string& id) {
        return solver.state.nodes[static_cast<std::size_t>(solver.state.node_index.at(id))];
    }

    RuleState& rule(std::size_t k = 0) { return solver.state.rules[k]; }

    void addPcv(double open_time, double close_time, const std::string& pump = "PU",
                const std::string& valve = "V") {
        ControlRuleInput r;
        r.id = "pcv";
        r.type = ControlType::PCV;
        r.monitored_node = pump;
        r.controlled_node = valve;
        r.threshold = open_time;
        r.deadband = close_time;
        solver.add_control_rule(r);
    }

    // PID on the head of the discharge tank, writing the control valve.
    void addPid(double target, double kp, double ki, double kd, const std::string& controlled = "V") {
        ControlRuleInput r;
        r.id = "pid";
        r.type = ControlType::PID;
        r.monitored_node = "DIS";
        r.monitored_quantity = "head";
        r.controlled_node = controlled;
        r.target = target;
        r.kp = kp;
        r.ki = ki;
        r.kd = kd;
        solver.add_control_rule(r);
    }

    // Sets the head the rules measure at the discharge tank (the first point of its in-pipe).
    void setMeasuredHead(double h) {
        solver.state.grid.headOf(static_cast<std::size_t>(solver.state.pipe_index.at("P4"))).back() = h;
    }

    MOCSolver solver;
};

// The start states of rules are covered with the grid; what remains here is the one corner
// that only the controller cares about.
TEST_F(RuleSolver, PidWithANanIntegralGainCountsItAsNonZero) {
    input("V").current_setting = 40.0;
    addPid(0.0, 0.5, 0.01, 0.0);
    // add_control_rule refuses a NaN gain; a record stored directly still reaches the grid.
    solver.network.rules.back().ki = std::numeric_limits<double>::quiet_NaN();
    solver.initGrid();
    EXPECT_TRUE(std::isnan(rule().integral));
}

// add_control_rule refuses words outside a rule's vocabulary, but a record stored directly still
// reaches the step: its words parse to Unknown once, and the rule keeps the documented
// fall-backs (an unknown quantity measures 0, an unknown condition never holds, an unknown
// action leaves the state as it was).
TEST_F(RuleSolver, UnknownWordsStoredDirectlyParseOnceAndFallBack) {
    ControlRuleInput threshold;
    threshold.monitored_node = "DIS";
    threshold.controlled_node = "V";
    threshold.condition = "le";
    threshold.threshold = 1e9;
    threshold.target = 40.0;
    ControlRuleInput pid;
    pid.type = ControlType::PID;
    pid.monitored_node = "DIS";
    pid.monitored_quantity = "Head";
    pid.controlled_node = "PU";
    pid.target = 30.0;
    pid.kp = 1.0;
    pid.ki = 0.0;
    pid.kd = 0.0;
    ControlRuleInput deadband;
    deadband.type = ControlType::Deadband;
    deadband.monitored_node = "DIS";
    deadband.controlled_node = "J";
    deadband.action = "Fill";
    for (const ControlRuleInput& r : {threshold, pid, deadband}) solver.network.rules.push_back(r);
    solver.initGrid();
    EXPECT_EQ(rule(0).terms.condition, SwitchCondition::Unknown);
    EXPECT_EQ(rule(1).terms.quantity, MeasuredQuantity::Unknown);
    EXPECT_EQ(rule(2).terms.action, DeadbandAction::Unknown);
    const bool deadband_state = rule(2).output_on;
    setMeasuredHead(-1e6);
    solver.applyControlRules();
    EXPECT_EQ(node("V").input.current_setting, 0.0);  // never on
    EXPECT_EQ(node("PU").command_speed, 30.0);        // e = 30 - 0
    EXPECT_EQ(rule(2).output_on, deadband_state);
}

// --- PID internals ------------------------------------------------------------------------

TEST_F(RuleSolver, PidFirstEvaluationHasNoDerivativeAndTheSecondHas) {
    input("V").current_setting = 0.0;
    addPid(230.0, 0.0, 0.0, 0.5);  // derivative only
    solver.initGrid();
    setMeasuredHead(200.0);
    solver.applyControlRules();  // e = 30, no earlier error: no kick
    EXPECT_EQ(node("V").input.current_setting, 0.0);
    EXPECT_TRUE(rule().has_prev_error);
    EXPECT_EQ(rule().prev_error, 30.0);
    setMeasuredHead(199.9);  // e rises by 0.1 in one step of 0.01 s: d = 0.1 * 0.5 / 0.01 = 5
    solver.applyControlRules();
    EXPECT_NEAR(node("V").input.current_setting, 5.0, 1e-9);
}

TEST_F(RuleSolver, PidAntiWindupClampsTheIntegralAfterTheOutput) {
    input("V").current_setting = 99.0;
    addPid(200.0, 1.0, 0.5, 0.0);
    solver.initGrid();
    ASSERT_DOUBLE_EQ(rule().integral, 198.0);
    // e = 300 for one step: integral 198 + 3 = 201, output 100, then the integral is pulled
    // back to 100 / ki = 200.
    setMeasuredHead(-100.0);
    solver.applyControlRules();
    EXPECT_EQ(node("V").input.current_setting, 100.0);
    EXPECT_DOUBLE_EQ(rule().integral, 200.0);
    // e = -150: 200 - 1.5 lies inside [0, 200] and stays.
    setMeasuredHead(350.0);
    solver.applyControlRules();
    EXPECT_EQ(node("V").input.current_setting, 0.0);
    EXPECT_DOUBLE_EQ(rule().integral, 198.5);
    // A long negative error drives the integral to its floor 0 and no further, so that a change
    // of sign acts at once: e = +10 gives 0.5 * 0.1 + 10 = 10.05.
    setMeasuredHead(400.0);
    for (int i = 0; i < 1000; ++i) solver.applyControlRules();
    EXPECT_EQ(rule().integral, 0.0);
    setMeasuredHead(190.0);
    solver.applyControlRules();
    EXPECT_DOUBLE_EQ(node("V").input.current_setting, 10.05);
}

TEST_F(RuleSolver, PidOutputUsesTheIntegralBeforeItsClamp) {
    input("V").current_setting = 99.0;
    addPid(200.0, -0.1, 0.5, 0.0);  // a negative proportional gain keeps u inside [0, 100]
    solver.initGrid();
    // e = 300: integral 201, u = 0.5 * 201 - 30 = 70.5 (70 had the clamp come first).
    setMeasuredHead(-100.0);
    solver.applyControlRules();
    EXPECT_DOUBLE_EQ(node("V").input.current_setting, 70.5);
    EXPECT_DOUBLE_EQ(rule().integral, 200.0);
}

TEST_F(RuleSolver, PidWithoutIntegralGainLeavesTheIntegralUnclamped) {
    input("V").current_setting = 50.0;
    addPid(200.0, 0.1, 0.0, 0.0);
    solver.initGrid();
    setMeasuredHead(1200.0);  // e = -1000 for 100 steps
    for (int i = 0; i < 100; ++i) solver.applyControlRules();
    EXPECT_NEAR(rule().integral, -1000.0, 1e-9);
    EXPECT_EQ(node("V").input.current_setting, 0.0);
}

TEST_F(RuleSolver, PidWithNegativeIntegralGainKeepsItsTermWithinTheOutputRange) {
    input("V").current_setting = 30.0;
    addPid(200.0, 0.0, -2.0, 0.0);
    solver.initGrid();
    ASSERT_DOUBLE_EQ(rule().integral, -15.0);
    setMeasuredHead(100.0);  // e = +100: the integral grows, ki * integral falls below 0
    for (int i = 0; i < 50; ++i) solver.applyControlRules();
    EXPECT_DOUBLE_EQ(rule().integral, 0.0);  // clamped to [100 / ki, 0 / ki] = [-50, 0]
    setMeasuredHead(300.0);  // e = -100
    for (int i = 0; i < 500; ++i) solver.applyControlRules();
    EXPECT_DOUBLE_EQ(rule().integral, -50.0);
    EXPECT_EQ(node("V").input.current_setting, 100.0);
}

// --- PCV phase clock ------------------------------------------------------------------------

TEST_F(RuleSolver, PcvPhaseClockStartsWithTheFirstAdvanceOfEachPhase) {
    input("PU").current_speed = 0.0;
    input("V").current_setting = 0.0;
    addPcv(0.05, 0.1);
    solver.initGrid();
    ASSERT_EQ(rule().pcv_state, PcvPhase::Idle);
    ASSERT_EQ(rule().phase_elapsed, -1.0);

    node("PU").command_speed = 80.0;
    solver.applyControlRules();
    EXPECT_EQ(rule().pcv_state, PcvPhase::Opening);
    EXPECT_DOUBLE_EQ(rule().phase_elapsed, 0.01);
    EXPECT_NEAR(node("V").input.current_setting, 20.0, 1e-9);
    EXPECT_EQ(node("PU").input.current_speed, 80.0);  // no ramp while called to run

    for (int i = 0; i < 10 && rule().pcv_state == PcvPhase::Opening; ++i) solver.applyControlRules();
    EXPECT_EQ(rule().pcv_state, PcvPhase::Running);
    EXPECT_EQ(node("V").input.current_setting, 100.0);
    const double opened_after = rule().phase_elapsed;
    EXPECT_GE(opened_after, 0.05);
    EXPECT_LT(opened_after, 0.05 + 0.011);
    solver.applyControlRules();  // running leaves the clock alone
    EXPECT_EQ(rule().phase_elapsed, opened_after);

    node("PU").command_speed = 0.0;
    solver.applyControlRules();
    EXPECT_EQ(rule().pcv_state, PcvPhase::Closing);
    EXPECT_DOUBLE_EQ(rule().phase_elapsed, 0.01);
    EXPECT_NEAR(node("V").input.current_setting, 90.0, 1e-9);
    EXPECT_EQ(node("PU").input.current_speed, 100.0);  // shutdown hold
}

TEST_F(RuleSolver, PcvCalledAgainWhileClosingReopensFromShut) {
    input("V").current_setting = 100.0;
    addPcv(1.0, 1.0);
    solver.initGrid();
    node("PU").command_speed = 0.0;
    for (int i = 0; i < 30; ++i) solver.applyControlRules();
    ASSERT_EQ(rule().pcv_state, PcvPhase::Closing);
    ASSERT_NEAR(node("V").input.current_setting, 70.0, 1e-9);

    node("PU").command_speed = 100.0;
    solver.applyControlRules();
    EXPECT_EQ(rule().pcv_state, PcvPhase::Opening);
    EXPECT_DOUBLE_EQ(rule().phase_elapsed, 0.01);
    EXPECT_NEAR(node("V").input.current_setting, 1.0, 1e-9);
}

TEST_F(RuleSolver, PcvPumpTrippedWithoutInertiaStaysStoppedWhenPowerReturns) {
    input("PU").inertia_wr2 = 0.0;
    addPcv(1.0, 1.0);
    solver.initGrid();
    ASSERT_EQ(rule().pcv_state, PcvPhase::Running);

    node("PU").input.has_power = false;
    solver.applyControlRules();
    EXPECT_EQ(rule().pcv_state, PcvPhase::Closing);
    EXPECT_EQ(node("PU").input.current_speed, 0.0);
    EXPECT_EQ(node("PU").command_speed, 0.0);

    // Power comes back while the valve is still closing: nothing commands the pump, so it stays
    // stopped, and the valve carries on closing.
    node("PU").input.has_power = true;
    for (int i = 0; i < 150; ++i) {
        solver.applyControlRules();
        ASSERT_EQ(node("PU").input.current_speed, 0.0) << "step " << i;
    }
    EXPECT_EQ(rule().pcv_state, PcvPhase::Idle);
    EXPECT_EQ(node("V").input.current_setting, 0.0);

    node("PU").command_speed = 60.0;  // commanded again
    solver.applyControlRules();
    EXPECT_EQ(rule().pcv_state, PcvPhase::Opening);
    EXPECT_EQ(node("PU").input.current_speed, 60.0);
}

TEST_F(RuleSolver, PcvPumpWithInertiaIsLeftToItsRunDownWhileTheValveCloses) {
    input("PU").inertia_wr2 = 50.0;
    addPcv(1.0, 1.0);
    solver.initGrid();
    node("PU").input.has_power = false;
    node("PU").input.current_speed = 63.0;  // part way through the run-down
    solver.applyControlRules();
    EXPECT_EQ(rule().pcv_state, PcvPhase::Closing);
    EXPECT_EQ(node("PU").input.current_speed, 63.0);
    EXPECT_EQ(node("PU").command_speed, 100.0);
}

TEST_F(RuleSolver, PcvFloorsItsTimesSoThatZeroOpensAndClosesInOneStep) {
    input("PU").current_speed = 0.0;
    input("V").current_setting = 0.0;
    addPcv(0.0, -3.0);
    solver.initGrid();
    node("PU").command_speed = 100.0;
    solver.applyControlRules();
    EXPECT_EQ(rule().pcv_state, PcvPhase::Running);
    EXPECT_EQ(node("V").input.current_setting, 100.0);
    node("PU").command_speed = 0.0;
    solver.applyControlRules();
    EXPECT_EQ(rule().pcv_state, PcvPhase::Idle);
    EXPECT_EQ(node("V").input.current_setting, 0.0);
    EXPECT_EQ(node("PU").input.current_speed, 0.0);  // no inertia: stopped at once
}

}  // namespace
}  // namespace tavro
