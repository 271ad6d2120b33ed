// MOCSolver: the one object through which a caller builds a network, registers schedules and
// control rules, changes device settings, queries node values and runs transients.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "grid/discretise.hpp"
#include "grid/state.hpp"
#include "model/network.hpp"
#include "model/node_kind.hpp"
#include "model/records.hpp"
#include "model/run_params.hpp"
#include "solver/parallel.hpp"
#include "solver/recorder.hpp"
#include "solver/run_result.hpp"
#include "step/step.hpp"

namespace tavro {

class MOCSolver {
public:
    MOCSolver() = default;

    // --- input layer -------------------------------------------------------------------
    void add_node(const NodeInput& node);
    void add_pipe(const PipeInput& pipe);
    void add_control_rule(const ControlRuleInput& rule);
    void clear();
    void clear_control_rules();

    // --- getters (state of the last run) -----------------------------------------------
    double get_node_head(const std::string& id) const;
    double get_node_pressure(const std::string& id) const;
    double get_node_gas_volume(const std::string& id) const;
    double get_node_tank_flow_gpm(const std::string& id) const;

    // --- setters (input record, and live state when a run has built it) ---------------
    void set_valve_setting(const std::string& id, double pct_open);
    void set_node_type(const std::string& id, const std::string& type_str);
    void set_pump_speed(const std::string& id, double pct_speed);
    void set_pump_command_speed(const std::string& id, double pct_speed);
    void set_pump_power(const std::string& id, bool has_power);
    void set_generator_connected(const std::string& id, bool connected);
    void set_node_demand(const std::string& id, double demand_gpm);
    void set_node_head(const std::string& id, double head_ft);

    void set_cavitation_model(CavitationModel model);
    CavitationModel get_cavitation_model() const;

    // --- schedules ------------------------------------------------------------------------
    void set_valve_schedule(const std::string& id, const SchedulePoints& schedule);
    void set_pump_schedule(const std::string& id, const SchedulePoints& schedule);
    void set_demand_schedule(const std::string& id, const SchedulePoints& schedule);
    void set_head_schedule(const std::string& id, const SchedulePoints& schedule);
    // Power of a Pump switched at each point's time: on (1) or off (0) from then on. The record's
    // has_power holds before the first point.
    void set_pump_power_schedule(const std::string& id, const SchedulePoints& schedule);
    // A Valve's characteristic point by point, (opening %, Cv / Cv of the wide-open valve),
    // used when its valve_characteristic is "curve".
    void set_valve_curve(const std::string& id, const SchedulePoints& curve);
    // Complete characteristics of a Pump in Suter's form, (angle in degrees, WH, WB) from 0 to 360
    // degrees, used when its pump_characteristic is "curve".
    void set_pump_suter_curve(const std::string& id, const SuterPoints& curve);

    // --- transient ------------------------------------------------------------------------
    RunResult run(double total_time, double dt = 0.01, double p_vapor_psi = -14.0,
                  double usf_tau = 0.5, double k_bru = -1.0,
                  std::optional<CavitationModel> cavitation_model = std::nullopt);
    // The same with a choice of what to record, and a monitor called between steps that may stop
    // the run (it then throws RunStopped).
    RunResult run(double total_time, double dt, double p_vapor_psi, double usf_tau, double k_bru,
                  std::optional<CavitationModel> cavitation_model, const RecordOptions& record,
                  const RunMonitor* monitor);

    // The envelopes of the last run (or of the steps taken since initGrid).
    const Envelopes& get_envelopes();
    // Whether run() is stepping in some thread.
    bool is_running() const { return running_.value.load(); }
    // How the grid discretises every pipe at time step dt.
    std::vector<DiscretisationRow> discretisation(double dt) const;

    // --- threads ----------------------------------------------------------------------------
    // Threads that run the pipe phase and the node phase of each step. 0 (the default) chooses:
    // the TAVRO_THREADS environment variable when it is set, else every core the process may run
    // on for a network whose step work (its grid points plus WORK_PER_PIPE_OR_NODE for each pipe
    // and each node) is AUTO_THREADS_MIN_WORK or more, and one thread below. Results do not
    // depend on the count.
    void set_threads(std::int32_t threads);
    std::int32_t get_threads() const { return threads_; }
    static constexpr std::size_t WORK_PER_PIPE_OR_NODE = 16;
    static constexpr std::size_t AUTO_THREADS_MIN_WORK = 20000;
    static constexpr std::int32_t MAX_THREADS = 256;

    // --- internals, public so that tests and tools can drive single phases --------------
    void initGrid();
    void stepMOC();
    void applyControlRules();
    void applySchedules(double t);

    // Wall time of the step's phases, added up by every step while `phase_times` points here
    // (null, the default, times nothing): for the benchmark's profile of a run.
    struct PhaseTimes {
        double pipes = 0.0;  // s, the pipe phase
        double nodes = 0.0;  // s, the node phase with each node's bookkeeping after the step
        std::int64_t steps = 0;
    };
    PhaseTimes* phase_times = nullptr;

    NetworkInput network;  // the network as entered
    RunParams params;      // of the current or last run
    SolverState state;     // built by initGrid, advanced by stepMOC

private:
    NodeInput& findNodeInput(const std::string& id, const char* op);
    NodeState* liveState(const std::string& id);
    std::size_t stateIndex(const std::string& id) const;
    void validateNetwork(double run_dt) const;
    void checkRunMemory(double run_dt, std::int32_t steps, const Selection& sel) const;
    void requireIdle(const char* op) const;
    friend class RunGuard;
    std::size_t requestedThreads() const;  // 0: automatic
    std::size_t automaticThreads() const;
    void shareWork(std::size_t threads);

    std::int32_t threads_ = 0;
    // Set while run() steps, so that a second thread is refused instead of racing it.
    struct RunningFlag {
        std::atomic<bool> value{false};
        RunningFlag() = default;
        RunningFlag(RunningFlag&&) noexcept {}
        RunningFlag& operator=(RunningFlag&&) noexcept { return *this; }
    } running_;
    // The threads of the running step, and the chunks each phase is cut into: CHUNKS_PER_THREAD
    // per thread, taken by the threads as they come free.
    static constexpr std::size_t CHUNKS_PER_THREAD = 4;
    std::unique_ptr<WorkerPool> pool_;
    std::vector<std::size_t> pipe_bounds_;  // chunk c steps pipes pipe_bounds_[c] .. pipe_bounds_[c+1]-1
    std::vector<unsigned> part_findings_;   // per chunk: what it saw (StepFindings)
    ThreadChoice thread_choice_;            // whether the next step uses the pool
};

// Marks a solver as running for its lifetime; refuses one that already runs.
class RunGuard {
public:
    RunGuard(MOCSolver& solver, const char* op);
    ~RunGuard();
    RunGuard(const RunGuard&) = delete;
    RunGuard& operator=(const RunGuard&) = delete;

private:
    MOCSolver& solver_;
};

}  // namespace tavro
