// The run driver: checks, grid initialisation, schedules, steps, stability checks and recording.
#include <algorithm>
#include <array>
#include <chrono>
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
#include "solver/recorder.hpp"
#include "solver/validation.hpp"

namespace tavro {
namespace {

constexpr double MAX_STEPS = static_cast<double>(std::numeric_limits<std::int32_t>::max());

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
        requireUtf8(n.pump_characteristic, op, "pump_characteristic of node '" + n.id + "'");
        validatePumpCharacteristic(n, network, op);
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
    validateDeviceFaces(network);
    validateValveCharacteristics(network);
}

// Refuses a run whose grid and recorded series would not fit in the memory the process can
// still take, before anything is allocated. The grid holds, per point, the head and the
// velocity of the present step, the velocities one and two steps back, the head and velocity of
// the next step and the point's highest and lowest head; the series hold one sample per recorded
// step of every series that run() records.
void MOCSolver::checkRunMemory(double run_dt, std::int32_t steps, const Selection& sel) const {
    constexpr double GRID_BYTES_PER_POINT = 8 * sizeof(double);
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
    // Per recorded step: the time, and per recorded node or pipe what its recorded series take.
    constexpr std::array<double, SERIES_KEYS> NODE_BYTES = {8, 8, 4, 8, 4, 4, 4, 0, 8, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    double node_bytes = 0.0;
    for (std::size_t s = 0; s < SERIES_KEYS; ++s) node_bytes += sel.series[s] ? NODE_BYTES[s] : 0.0;
    double device_series = 0.0;
    for (std::size_t k : sel.nodes) {
        const NodeKind kind = network.nodes[k].type;
        if (sel.has(SeriesKey::ValveSetting) && (kind == NodeKind::Valve || kind == NodeKind::Turbine)) device_series += 1.0;
        if (sel.has(SeriesKey::PumpSpeed) && kind == NodeKind::Pump) device_series += 1.0;
        if (sel.has(SeriesKey::TurbineSpeed) && kind == NodeKind::Turbine) device_series += 1.0;
        // Device series of one or two values per node where they apply, counted for every node.
        for (SeriesKey key : {SeriesKey::VesselGasVolume, SeriesKey::VesselFlow, SeriesKey::StandpipeLevel,
                              SeriesKey::AirPocketVolume, SeriesKey::AirMass, SeriesKey::DeviceHeadUpstream,
                              SeriesKey::DeviceHeadDownstream}) {
            if (sel.has(key)) device_series += 1.0;
        }
    }
    double pipe_series = 0.0;
    for (SeriesKey key : {SeriesKey::PipeFlow, SeriesKey::PipeFlowStart, SeriesKey::PipeFlowEnd}) {
        if (sel.has(key)) pipe_series += 1.0;
    }
    const double nodes = static_cast<double>(sel.nodes.size());
    const double pipes = static_cast<double>(sel.pipes.size());
    const double n_steps = static_cast<double>(recordedSteps(steps, sel.every));
    const double grid = points * GRID_BYTES_PER_POINT;
    const double series = n_steps * (sizeof(double) * (1.0 + device_series + pipes * pipe_series) + nodes * node_bytes);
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
    return run(total_time, run_dt, p_vapor_psi, run_usf_tau, run_k_bru, model, RecordOptions{}, nullptr);
}

RunResult MOCSolver::run(double total_time, double run_dt, double p_vapor_psi, double run_usf_tau,
                         double run_k_bru, std::optional<CavitationModel> model, const RecordOptions& record,
                         const RunMonitor* monitor) {
    const RunGuard guard(*this, "run()");
    if (!(run_dt > 0.0)) throw InvalidInput("Timestep dt must be strictly positive");
    if (!(total_time >= 0.0)) throw InvalidInput("Total simulation time must be non-negative");
    if (!(run_usf_tau > 0.0)) throw InvalidInput("Filter time constant usf_tau must be strictly positive");
    // A NaN vapour pressure would never flag cavitation, a NaN coefficient would poison friction.
    if (!std::isfinite(p_vapor_psi)) throw InvalidInput("run() requires a finite p_vapor_psi, got " + formatNumber(p_vapor_psi));
    if (!std::isfinite(run_k_bru)) throw InvalidInput("run() requires a finite k_bru, got " + formatNumber(run_k_bru));
    requireCavitationModel(model ? *model : params.cavitation_model, "run()");
    validateNetwork(run_dt);
    const Selection selection = resolveSelection(record, network);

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
    checkRunMemory(dt, n, selection);
    requestedThreads();  // a bad TAVRO_THREADS is refused before anything is built

    initGrid();
    // The run's threads end with it.
    struct ReleaseThreads {
        std::unique_ptr<WorkerPool>& pool;
        ~ReleaseThreads() { pool.reset(); }
    } release{pool_};

    RunResult result;
    Recorder recorder(selection, network, state, recordedSteps(n, selection.every), result);
    // The node phase writes into the recorder's rows only while the recorder lives.
    struct ForgetRows {
        RecordRows& rows;
        ~ForgetRows() { rows = RecordRows{}; }
    } forget_rows{state.record_rows};
    using Clock = std::chrono::steady_clock;
    const auto interval = std::chrono::duration<double>(monitor != nullptr ? monitor->interval_s : 0.0);
    auto next_poll = Clock::now() + std::chrono::duration_cast<Clock::duration>(interval);
    for (std::int32_t i = 0; i < n; ++i) {
        applySchedules(static_cast<double>(i) * dt);
        const bool record_step = i % selection.every == 0 || i == n - 1;
        recorder.prepare(state, record_step);
        stepMOC();
        recorder.step(state, network, static_cast<double>(i + 1) * dt, record_step, pool_.get());
        if (monitor != nullptr && monitor->poll && Clock::now() >= next_poll) {
            if (!monitor->poll(static_cast<double>(i + 1) * dt, total_time)) throw RunStopped();
            next_poll = Clock::now() + std::chrono::duration_cast<Clock::duration>(interval);
        }
    }
    recorder.flush(state.grid, pool_.get());
    if (params.keep_envelopes) foldPointEnvelopes(state);
    if (monitor != nullptr && monitor->poll && !monitor->poll(static_cast<double>(n) * dt, total_time)) {
        throw RunStopped();
    }
    return result;
}

}  // namespace tavro
