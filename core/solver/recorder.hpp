// The recorder of a run: after every step it checks the whole state for numerical failure and,
// on the steps it records, has one sample per recorded series of the recorded nodes and pipes
// written in place into the result's series, which hold the whole run from the first step.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "grid/state.hpp"
#include "model/network.hpp"
#include "model/run_params.hpp"
#include "solver/parallel.hpp"
#include "solver/run_result.hpp"

namespace tavro {

// The selection of a run, resolved to indices before the first step.
struct Selection {
    std::int32_t every = 1;
    std::vector<std::size_t> nodes;  // recorded nodes, in input order
    std::vector<std::size_t> pipes;  // recorded pipes, in input order
    std::array<bool, SERIES_KEYS> series{};
    bool has(SeriesKey key) const { return series[static_cast<std::size_t>(key)]; }
};

// Resolves ids and series names, refusing unknown ones with a message that names them.
Selection resolveSelection(const RecordOptions& options, const NetworkInput& net);

// The steps a run of `steps` steps records with every `every`-th step kept, first and last always.
std::size_t recordedSteps(std::int32_t steps, std::int32_t every);

class Recorder {
public:
    // Prepares the result's series for `samples` recorded steps.
    Recorder(const Selection& selection, const NetworkInput& net, const SolverState& st, std::size_t samples,
             RunResult& result);
    // Before a step: tells the node phase where to write the recorded nodes' samples when the
    // step is recorded (in the state's record_rows).
    void prepare(SolverState& st, bool record);
    // Checks the state after a step; with `record`, also records a sample at time t.
    void step(const SolverState& st, const NetworkInput& net, double t, bool record);
    // After the last step: forms the pipe samples no pipe phase has formed yet; `g` holds the
    // last step's grid. Where there are threads (`pool`), the writing is shared among them.
    void finish(const Grid& g, WorkerPool* pool = nullptr);

private:
    void checkNodes(const SolverState& st, bool record);
    void writeDeviceSeries(std::size_t i, const NodeState& node, const SolverState& st);
    bool recordsPipes() const;
    PipeRows pipeRows(std::size_t row) const;  // where sample `row` of each pipe series goes
    void writePipe(std::size_t row, std::size_t i, const Grid& g, double flow);
    void listDeviceNodes();

    const Selection& sel_;
    RunResult& result_;
    std::size_t stride_ = 1;  // elements from one id's samples to the next, in every series
    // Each series' samples of its first id (null: not recorded); id i's lie stride_ * i further.
    double *head_ = nullptr, *pressure_ = nullptr, *cavity_volume_ = nullptr, *valve_position_ = nullptr,
           *valve_velocity_ = nullptr, *pipe_flow_ = nullptr, *pipe_flow_start_ = nullptr, *pipe_flow_end_ = nullptr;
    std::int32_t *cavitation_ = nullptr, *cavity_active_ = nullptr, *collapse_flag_ = nullptr,
                 *collapse_count_ = nullptr;
    // Series of some kinds only: each recorded node's samples (null where it has no such series);
    // indexed like sel_.nodes.
    std::vector<double*> valve_setting_, pump_speed_, turbine_speed_, vessel_gas_, vessel_flow_, standpipe_level_,
        air_volume_, air_mass_, head_up_, head_down_;
    std::vector<std::size_t> device_nodes_;  // places in sel_.nodes of nodes with series of their kind
    std::size_t row_ = 0;  // the sample the next recorded step writes
    // The sample whose pipe values the next pipe phase (or finish) forms.
    static constexpr std::size_t NO_ROW = static_cast<std::size_t>(-1);
    std::size_t pending_row_ = NO_ROW;
};

}  // namespace tavro
