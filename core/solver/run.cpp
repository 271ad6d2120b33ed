// The run driver: checks, grid initialisation, schedules, steps, stability checks and recording.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <unordered_set>

#include "grid/discretise.hpp"
#include "model/errors.hpp"
#include "model/units.hpp"
#include "solver/memory.hpp"
#include "solver/moc_solver.hpp"
#include "solver/validation.hpp"

namespace tavro {
namespace {

constexpr double MAX_STEPS = static_cast<double>(std::numeric_limits<std::int32_t>::max());
constexpr double CAVITY_VOLUME_TOLERANCE = 1e-9;
constexpr double VALVE_POSITION_LOW = -1e-9;
constexpr double VALVE_POSITION_HIGH = 1.000000001;

// A series with room for the whole run, so that appending never reallocates.
template <class T>
std::vector<T>* newSeries(SeriesMap<T>& map, const std::string& id, std::size_t n) {
    map.push_back(Series<T>{id, {}});
    map.back().values.reserve(n);
    return &map.back().values;
}

// One quantity of every node (or pipe) of the result. Samples are staged step-major for a
// block of steps, so that a step writes one contiguous row, and are appended to the per-id
// series a block at a time, each id's samples as one contiguous run.
template <class T>
struct StagedColumn {
    static constexpr std::size_t BLOCK_STEPS = 16;
    std::vector<std::vector<T>*> series;
    std::vector<T> stage;  // BLOCK_STEPS rows of one sample per id

    void open(std::size_t ids) {
        series.assign(ids, nullptr);
        stage.assign(ids * BLOCK_STEPS, T{});
    }
    T* row(std::size_t r) { return stage.data() + r * series.size(); }
    void flush(std::size_t rows) {
        const std::size_t ids = series.size();
        T run[BLOCK_STEPS];
        for (std::size_t k = 0; k < ids; ++k) {
            const T* in = stage.data() + k;
            for (std::size_t r = 0; r < rows; ++r) run[r] = in[r * ids];
            series[k]->insert(series[k]->end(), run, run + rows);
        }
    }
};

// The recorder's references to the result series, resolved once before the first step, so
// that recording a step writes by index and looks nothing up.
struct Recorder {
    StagedColumn<double> head, pressure, cavity_volume, valve_position, valve_velocity, pipe_flow;
    StagedColumn<std::int32_t> cavitation, cavity_active, collapse_flag, collapse_count;
    // Series of a few kinds only, appended directly.
    std::vector<std::vector<double>*> valve_setting, pump_speed, turbine_speed;
    std::size_t capacity = 0;
    std::size_t staged = 0;  // samples waiting in the stage
    bool valve_series_created = false;

    void open(std::size_t nodes, std::size_t pipes, std::size_t steps) {
        for (StagedColumn<double>* c : {&head, &pressure, &cavity_volume, &valve_position, &valve_velocity}) c->open(nodes);
        for (StagedColumn<std::int32_t>* c : {&cavitation, &cavity_active, &collapse_flag, &collapse_count}) c->open(nodes);
        pipe_flow.open(pipes);
        valve_setting.assign(nodes, nullptr);
        pump_speed.assign(nodes, nullptr);
        turbine_speed.assign(nodes, nullptr);
        capacity = steps;
    }
    // Moves the staged samples into the series.
    void flush() {
        if (staged == 0) return;
        for (StagedColumn<double>* c : {&head, &pressure, &cavity_volume, &valve_position, &valve_velocity, &pipe_flow}) {
            c->flush(staged);
        }
        for (StagedColumn<std::int32_t>* c : {&cavitation, &cavity_active, &collapse_flag, &collapse_count}) c->flush(staged);
        staged = 0;
    }
};

// Sum of a pipe's point values in two-lane vector registers: this pass over every point runs
// once per step, so it must stream as fast as the step itself.
double sumOfPoints(std::span<const double> values) {
    using Lanes = double __attribute__((vector_size(2 * sizeof(double))));
    constexpr std::size_t CHAINS = 4;  // independent additions in flight, to cover the add latency
    const std::size_t n = values.size();
    const double* v = values.data();
    Lanes acc[CHAINS] = {};
    std::size_t j = 0;
    for (; j + 2 * CHAINS <= n; j += 2 * CHAINS) {
        for (std::size_t c = 0; c < CHAINS; ++c) {
            Lanes x;
            std::memcpy(&x, v + j + 2 * c, sizeof x);
            acc[c] += x;
        }
    }
    const Lanes total = (acc[0] + acc[1]) + (acc[2] + acc[3]);
    double tail = 0.0;
    for (; j < n; ++j) tail += v[j];
    return (total[0] + total[1]) + tail;
}

[[noreturn]] void failNode(const char* what, const std::string& id) { throw NumericalFailure(what + id + "'"); }

// The recorded device series of a node must be finite too; they are checked only where they
// are recorded.
void checkDeviceSeries(const NodeState& node, NodeKind kind) {
    const std::string& id = node.input.id;
    if ((kind == NodeKind::Valve || kind == NodeKind::Turbine) && !std::isfinite(node.input.current_setting))
        failNode("Numerical instability: NaN/Inf detected in valve setting for node '", id);
    if (kind == NodeKind::Pump && !std::isfinite(node.input.current_speed))
        failNode("Numerical instability: NaN/Inf detected in pump speed for node '", id);
    if (kind == NodeKind::Turbine && !std::isfinite(node.input.current_speed))
        failNode("Numerical instability: NaN/Inf detected in turbine speed for node '", id);
}

// Checks one step's state for numerical failure and appends one sample per series.
void recordStep(const MOCSolver& solver, Recorder& rec, RunResult& result) {
    const std::vector<NodeState>& node_states = solver.state.nodes;
    const std::vector<PipeState>& pipe_states = solver.state.grid.pipes;
    const std::size_t node_count = node_states.size();
    const std::size_t cap = rec.capacity;
    const double pv = solver.params.vapor_head / PSI_TO_FT;

    // The valve series appear with the first recorded step; their kind is the live one.
    if (!rec.valve_series_created) {
        rec.valve_series_created = true;
        for (std::size_t k = 0; k < node_count; ++k) {
            const NodeState& node = node_states[k];
            rec.valve_position.series[k] = newSeries(result.valve_position, node.input.id, cap);
            rec.valve_velocity.series[k] = newSeries(result.valve_velocity, node.input.id, cap);
        }
    }

    const std::size_t r = rec.staged;
    double* head = rec.head.row(r);
    double* pressure = rec.pressure.row(r);
    std::int32_t* cavitation = rec.cavitation.row(r);
    double* cavity_volume = rec.cavity_volume.row(r);
    std::int32_t* cavity_active = rec.cavity_active.row(r);
    std::int32_t* collapse_flag = rec.collapse_flag.row(r);
    std::int32_t* collapse_count = rec.collapse_count.row(r);
    double* valve_position = rec.valve_position.row(r);
    double* valve_velocity = rec.valve_velocity.row(r);
    for (std::size_t k = 0; k < node_count; ++k) {
        const NodeState& node = node_states[k];
        const std::string& id = node.input.id;
        const double h = solver.state.recorded_heads[k];  // recordedHead, formed by the post-step pass
        const double p = (h - node.input.elevation) / PSI_TO_FT;
        if (!std::isfinite(h)) failNode("Numerical instability: NaN/Inf detected in head for node '", id);
        if (!std::isfinite(node.cavity_volume))
            failNode("Numerical instability: NaN/Inf detected in cavity volume for node '", id);
        if (node.cavity_volume < -CAVITY_VOLUME_TOLERANCE)
            failNode("Non-physical state: Negative cavity volume detected for node '", id);
        if (!std::isfinite(node.valve_position))
            failNode("Numerical instability: NaN/Inf detected in valve position for node '", id);
        if (node.valve_position < VALVE_POSITION_LOW || node.valve_position > VALVE_POSITION_HIGH)
            failNode("Non-physical state: Valve position out of bounds for node '", id);
        // A finite head and elevation can still give an infinite difference.
        if (!std::isfinite(p)) failNode("Numerical instability: NaN/Inf detected in pressure for node '", id);
        if (!std::isfinite(node.valve_velocity))
            failNode("Numerical instability: NaN/Inf detected in valve velocity for node '", id);
        const NodeKind kind = node.kind();
        checkDeviceSeries(node, kind);

        head[k] = h;
        pressure[k] = p;
        cavitation[k] = pv >= p ? 1 : 0;
        cavity_volume[k] = node.cavity_volume;
        cavity_active[k] = node.cavity_active ? 1 : 0;
        collapse_flag[k] = node.cavity_collapse_flag ? 1 : 0;
        collapse_count[k] = node.cavity_collapse_count;
        valve_position[k] = node.valve_position;
        valve_velocity[k] = node.valve_velocity;
        if (kind == NodeKind::Valve || kind == NodeKind::Turbine) {
            if (rec.valve_setting[k] == nullptr) rec.valve_setting[k] = newSeries(result.valve_setting, id, cap);
            rec.valve_setting[k]->push_back(node.input.current_setting);
        }
        if (kind == NodeKind::Pump) {
            if (rec.pump_speed[k] == nullptr) rec.pump_speed[k] = newSeries(result.pump_speed, id, cap);
            rec.pump_speed[k]->push_back(node.input.current_speed);
        }
        if (kind == NodeKind::Turbine) {
            if (rec.turbine_speed[k] == nullptr) rec.turbine_speed[k] = newSeries(result.turbine_speed, id, cap);
            rec.turbine_speed[k]->push_back(node.input.current_speed);
        }
    }

    double* flow = rec.pipe_flow.row(r);
    for (std::size_t p = 0; p < pipe_states.size(); ++p) {
        const PipeState& ps = pipe_states[p];
        const double sum = sumOfPoints(solver.state.grid.velocityOf(p));
        // A NaN or infinity at any point makes the sum non-finite, so checking the sum checks
        // every point.
        if (!std::isfinite(sum)) {
            throw NumericalFailure("Numerical instability: NaN/Inf detected in flow velocity for pipe '" +
                                   solver.network.pipes[p].id + "'");
        }
        flow[p] = sum / static_cast<double>(ps.num_points) * ps.area / GPM_TO_CFS;
        // Finite velocities can still sum to an infinite flow over a large area.
        if (!std::isfinite(flow[p])) {
            throw NumericalFailure("Numerical instability: NaN/Inf detected in flow for pipe '" +
                                   solver.network.pipes[p].id + "'");
        }
    }
    if (++rec.staged == StagedColumn<double>::BLOCK_STEPS) rec.flush();
}

}  // namespace

void MOCSolver::validateNetwork(double run_dt) const {
    constexpr const char* op = "run()";
    std::unordered_set<std::string> node_ids;
    for (const NodeInput& n : network.nodes) {
        validateNodeIds(n, op);
        if (!node_ids.insert(n.id).second) {
            throw InvalidInput("run() requires unique node ids, but '" + n.id + "' is used more than once");
        }
        validateNodeNumbers(n, op);
        if (!(std::isfinite(n.emitter_coefficient) && n.emitter_coefficient >= 0.0)) {
            throw InvalidInput("run() requires a finite non-negative emitter_coefficient for node '" + n.id +
                               "', got " + formatNumber(n.emitter_coefficient));
        }
    }
    std::unordered_set<std::string> pipe_ids;
    for (const PipeInput& p : network.pipes) {
        validatePipeIds(p, op);
        if (!pipe_ids.insert(p.id).second) {
            throw InvalidInput("run() requires unique pipe ids, but '" + p.id + "' is used more than once");
        }
        for (const std::string* end : {&p.from_node, &p.to_node}) {
            if (node_ids.count(*end) == 0) {
                throw InvalidInput("run() requires every pipe end to name a node, but pipe '" + p.id +
                                   "' names the missing node '" + *end + "'");
            }
        }
        if (!(std::isfinite(p.length) && p.length > 0.0)) {
            throw InvalidInput("run() requires a finite positive length for pipe '" + p.id + "', got " +
                               formatNumber(p.length));
        }
        validatePipeNumbers(p, op);
        if (!(std::isfinite(p.wave_speed) && p.wave_speed >= 0.0)) {
            throw InvalidInput("run() requires a finite non-negative wave_speed for pipe '" + p.id +
                               "', got " + formatNumber(p.wave_speed));
        }
        // A quotient that is not a number (say from a Poisson's ratio well above one) leaves one reach.
        if (roundedReachQuotient(p, run_dt) > MAX_REACHES) {
            throw InvalidInput("run() cannot discretise pipe '" + p.id +
                               "': its length needs more reaches than a grid can hold at this dt");
        }
    }
    for (const ControlRuleInput& r : network.rules) validateRuleInput(r, op);
}

// Refuses a run whose grid and recorded series would not fit in the memory the process can
// still take, before anything is allocated. The grid holds, per point, the head and the
// velocity of the present step, the velocities one and two steps back, and the head and velocity
// of the next step; the series hold one sample per step of every series that run() records.
void MOCSolver::checkRunMemory(double run_dt, std::int32_t steps) const {
    constexpr double GRID_BYTES_PER_POINT = 6 * sizeof(double);
        constexpr double NODE_BYTES_PER_STEP = 5 * sizeof(double) + 4 * sizeof(std::int32_t);
    double points = 0.0;
    double most_points = 0.0;
    const PipeInput* longest = nullptr;
    for (const PipeInput& p : network.pipes) {
        const double q = roundedReachQuotient(p, run_dt);
        const double n = (!(q >= 1.0) ? 1.0 : std::floor(q)) + 1.0;
        points += n;
        if (n > most_points) {
            most_points = n;
            longest = &p;
        }
    }
    double device_series = 0.0;
    for (const NodeInput& n : network.nodes) {
        if (n.type == NodeKind::Valve || n.type == NodeKind::Pump) device_series += 1.0;
        if (n.type == NodeKind::Turbine) device_series += 2.0;  // setting and speed
    }
    const double nodes = static_cast<double>(network.nodes.size());
    const double pipes = static_cast<double>(network.pipes.size());
    const double n_steps = static_cast<double>(steps);
    const double grid = points * GRID_BYTES_PER_POINT;
    const double series = n_steps * (sizeof(double) * (1.0 + device_series + pipes) + nodes * NODE_BYTES_PER_STEP);
    const double needed = grid + series;
    const std::uint64_t available = availableMemoryBytes();
    if (needed <= static_cast<double>(available)) return;

    // Counts of whole points and steps, written in full.
    auto count = [](double n, const char* what) {
        return std::to_string(static_cast<std::uint64_t>(n)) + " " + what + (n == 1.0 ? "" : "s");
    };
    std::string grid_text = "the grid holds no pipe";
    if (longest != nullptr) {
        grid_text = "the grid takes " + formatBytes(grid) + " for " + count(points, "point") +
                    ", the most in pipe '" + longest->id + "' (" + count(most_points, "point") + ")";
    }
    const std::string step_text = " × " + count(n_steps, "step");
    std::string series_text = "the recorded series take " + formatBytes(series) + " for " + count(nodes, "node") + step_text;
    if (!network.pipes.empty()) series_text += " and " + count(pipes, "pipe") + step_text;
    throw InsufficientMemory("run() needs " + formatBytes(needed) + " of memory, but only " +
                             formatBytes(static_cast<double>(available)) + " is available: " + grid_text + "; " +
                             series_text);
}

RunResult MOCSolver::run(double total_time, double run_dt, double p_vapor_psi, double run_usf_tau,
                         double run_k_bru, std::optional<CavitationModel> model) {
    if (!(run_dt > 0.0)) throw InvalidInput("Timestep dt must be strictly positive");
    if (!(total_time >= 0.0)) throw InvalidInput("Total simulation time must be non-negative");
    if (!(run_usf_tau > 0.0)) throw InvalidInput("Filter time constant usf_tau must be strictly positive");
    // A NaN vapour pressure would never flag cavitation, a NaN coefficient would poison friction.
    if (!std::isfinite(p_vapor_psi)) throw InvalidInput("run() requires a finite p_vapor_psi, got " + formatNumber(p_vapor_psi));
    if (!std::isfinite(run_k_bru)) throw InvalidInput("run() requires a finite k_bru, got " + formatNumber(run_k_bru));
    requireCavitationModel(model ? *model : params.cavitation_model, "run()");
    validateNetwork(run_dt);

    params.dt = run_dt;
    params.vapor_head = p_vapor_psi * PSI_TO_FT;
    if (model) params.cavitation_model = *model;
    params.usf_tau = run_usf_tau;
    params.k_bru = run_k_bru;
    const double dt = params.dt;

    // Checked before the grid is rebuilt, so that a rejected run leaves the last run's state.
    const double steps = std::ceil(total_time / dt);
    if (!(steps <= MAX_STEPS)) {
        throw InvalidInput("run() cannot take " + formatNumber(steps) +
                           " steps: total_time / dt must not exceed 2147483647");
    }
    const auto n = static_cast<std::int32_t>(steps);
    checkRunMemory(dt, n);
    requestedThreads();  // a bad TAVRO_THREADS is refused before anything is built

    initGrid();
    // The run's threads end with it.
    struct ReleaseThreads {
        std::unique_ptr<WorkerPool>& pool;
        ~ReleaseThreads() { pool.reset(); }
    } release{pool_};
    const auto cap = static_cast<std::size_t>(n);

    RunResult result;
    result.time.reserve(cap);
    const std::size_t node_count = state.nodes.size();
    // Reserve the maps first, so that the series they hold never move once referenced.
    for (SeriesMap<double>* m : {&result.node_head, &result.node_pressure, &result.node_cavity_volume}) m->reserve(node_count);
    for (SeriesMap<std::int32_t>* m : {&result.node_cavitation, &result.node_cavity_active,
                                       &result.node_cavity_collapse_flag, &result.node_cavity_collapse_count}) {
        m->reserve(node_count);
    }
    result.valve_position.reserve(node_count);
    result.valve_velocity.reserve(node_count);
    result.pipe_flow_gpm.reserve(state.grid.pipes.size());
    // A node's kind cannot change during a run, but the lazily created series must never move
    // the ones already referenced, whatever happens.
    result.pump_speed.reserve(node_count);
    result.turbine_speed.reserve(node_count);
    result.valve_setting.reserve(node_count);

    Recorder rec;
    rec.open(node_count, state.grid.pipes.size(), cap);
    for (std::size_t k = 0; k < node_count; ++k) {
        const NodeInput& in = network.nodes[k];
        rec.head.series[k] = newSeries(result.node_head, in.id, cap);
        rec.pressure.series[k] = newSeries(result.node_pressure, in.id, cap);
        rec.cavitation.series[k] = newSeries(result.node_cavitation, in.id, cap);
        rec.cavity_volume.series[k] = newSeries(result.node_cavity_volume, in.id, cap);
        rec.cavity_active.series[k] = newSeries(result.node_cavity_active, in.id, cap);
        rec.collapse_flag.series[k] = newSeries(result.node_cavity_collapse_flag, in.id, cap);
        rec.collapse_count.series[k] = newSeries(result.node_cavity_collapse_count, in.id, cap);
        if (in.type == NodeKind::Pump) rec.pump_speed[k] = newSeries(result.pump_speed, in.id, cap);
        if (in.type == NodeKind::Turbine) rec.turbine_speed[k] = newSeries(result.turbine_speed, in.id, cap);
    }
    for (std::size_t p = 0; p < network.pipes.size(); ++p) {
        rec.pipe_flow.series[p] = newSeries(result.pipe_flow_gpm, network.pipes[p].id, cap);
    }

    for (std::int32_t i = 0; i < n; ++i) {
        applySchedules(static_cast<double>(i) * dt);
        stepMOC();
        result.time.push_back(static_cast<double>(i + 1) * dt);

        recordStep(*this, rec, result);
    }
    rec.flush();
    return result;
}

}  // namespace tavro
