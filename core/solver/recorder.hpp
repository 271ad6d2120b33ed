// The recorder of a run: after every step it checks the whole state for numerical failure and,
// on the steps it records, appends one sample per recorded series of the recorded nodes and pipes.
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

// One quantity of the recorded nodes (or pipes). Samples are staged step-major for a block of
// steps, so that a step writes one contiguous row, and are appended to the per-id series a block
// at a time, each id's samples as one contiguous run: the longer the runs, the faster the series
// take them.
template <class T>
struct StagedColumn {
    static constexpr std::size_t MIN_BLOCK_STEPS = 16;
    static constexpr std::size_t MAX_BLOCK_STEPS = 64;
    std::vector<std::vector<T>*> series;
    std::vector<T> stage;  // `block` rows of one sample per id

    void open(std::size_t ids, std::size_t block) {
        series.assign(ids, nullptr);
        stage.assign(ids * block, T{});
    }
    bool on() const { return !series.empty(); }
    T* row(std::size_t r) { return stage.data() + r * series.size(); }
    void flush(std::size_t rows, std::size_t part, std::size_t parts);  // ids of share `part` of `parts`
};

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
    void prepare(SolverState& st, const NetworkInput& net, bool record);
    // Checks the state after a step; with `record`, also appends a sample at time t.
    // Where there are threads (`pool`), the writing is shared among them.
    void step(const SolverState& st, const NetworkInput& net, double t, bool record,
              WorkerPool* pool = nullptr);
    // Moves the staged samples into the series; `g` holds the last step's grid.
    void flush(const Grid& g, WorkerPool* pool = nullptr);

private:
    void checkNodes(const SolverState& st, bool record);
    void writeDeviceSeries(std::size_t i, const NodeState& node, const SolverState& st);
    bool recordsPipes() const;
    PipeRows pipeRows(std::size_t row);  // staged row `row` of each pipe series
    void writePipe(std::size_t row, std::size_t i, const Grid& g, double flow);
    void createValveSeries(const std::vector<NodeState>& nodes, const NetworkInput& net);
    void listDeviceNodes();

    const Selection& sel_;
    RunResult& result_;
    std::size_t capacity_;
    StagedColumn<double> head_, pressure_, cavity_volume_, valve_position_, valve_velocity_, pipe_flow_,
        pipe_flow_start_, pipe_flow_end_;
    StagedColumn<std::int32_t> cavitation_, cavity_active_, collapse_flag_, collapse_count_;
    // Series of some kinds only, appended directly; indexed like sel_.nodes or sel_.pipes.
    std::vector<std::vector<double>*> valve_setting_, pump_speed_, turbine_speed_, vessel_gas_, vessel_flow_,
        standpipe_level_, air_volume_, air_mass_, head_up_, head_down_;
    std::vector<std::size_t> device_nodes_;  // places in sel_.nodes of nodes with series of their kind
    std::size_t staged_ = 0;
    // The staged row whose pipe samples the next pipe phase (or the flush) forms.
    static constexpr std::size_t NO_ROW = static_cast<std::size_t>(-1);
    std::size_t pending_row_ = NO_ROW;
    std::size_t block_ = StagedColumn<double>::MIN_BLOCK_STEPS;  // steps staged before a flush
    bool valve_series_created_ = false;
};

}  // namespace tavro
