// The step driver: one time step as its phases in order, shared among the run's threads, and the
// choice and sharing of those threads.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#ifdef __linux__
#include <sched.h>
#endif

#include "controls/rules.hpp"
#include "controls/schedule.hpp"
#include "grid/init_grid.hpp"
#include "model/errors.hpp"
#include "solver/moc_solver.hpp"
#include "step/node_bc.hpp"
#include "step/step.hpp"

namespace tavro {

void MOCSolver::initGrid() {
    tavro::initGrid(network, params, state);
    initPipeCavities(state, params);
    sortPlainJunctions(state);
    // The threads that will step this grid, started here and kept until the run ends.
    const std::size_t requested = requestedThreads();
    const std::size_t threads = requested > 0 ? requested : automaticThreads();
    if (threads <= 1) {
        pool_.reset();
    } else if (!pool_ || pool_->size() != threads) {
        pool_ = std::make_unique<WorkerPool>(threads);
    }
    shareWork(threads);
    thread_choice_.reset();
}

void MOCSolver::applySchedules(double t) { tavro::applySchedules(state, t); }

void MOCSolver::applyControlRules() { tavro::applyControlRules(state, params.dt); }

void MOCSolver::stepMOC() {
    tavro::applyControlRules(state, params.dt);
    rampPumpSpeeds(state, params.dt);
    if (pipe_bounds_.size() < 2 || pipe_bounds_.back() != state.grid.pipes.size()) {
        shareWork(pool_ ? pool_->size() : 1);  // the grid was rebuilt since the work was shared
    }
    const std::size_t parts = pipe_bounds_.size() - 1;
    Envelopes* fold = params.keep_envelopes ? &state.envelopes : nullptr;
    const std::int64_t s = state.steps_taken;
    state.envelopes.point_fold = s == 0       ? PointFold::New
                                 : s % 2 == 1 ? PointFold::PresentEndsOnly
                                              : PointFold::PresentAndNew;
    // The recorded pipes' samples of the last recorded step, formed by this pipe phase.
    const RecordRows* pending = state.record_rows.pipes_pending ? &state.record_rows : nullptr;
    unsigned findings = 0;
    using Clock = std::chrono::steady_clock;
    const bool pooled = pool_ && parts > 1;
    const Clock::time_point start = phase_times != nullptr || pooled ? Clock::now() : Clock::time_point{};
    Clock::time_point pipes_done{};
    if (pooled && thread_choice_.threaded()) {
        pool_->share(parts, [this, fold, pending](std::size_t c) {
            part_findings_[c] =
                stepPipes(state.grid, params, pipe_bounds_[c], pipe_bounds_[c + 1], fold, pending) ? SPEED_OUTSIDE : 0u;
        });
        if (phase_times != nullptr) pipes_done = Clock::now();
        pool_->share(parts, [this, parts](std::size_t c) { part_findings_[c] |= stepNodes(state, params, c, parts); });
        for (std::size_t c = 0; c < parts; ++c) findings |= part_findings_[c];
    } else {
        findings = stepPipes(state.grid, params, 0, state.grid.pipes.size(), fold, pending) ? SPEED_OUTSIDE : 0u;
        if (phase_times != nullptr) pipes_done = Clock::now();
        findings |= stepNodes(state, params, 0, 1);
    }
    if (phase_times != nullptr || pooled) {
        const Clock::time_point end = Clock::now();
        if (pooled) thread_choice_.stepped(std::chrono::duration<double>(end - start).count());
        if (phase_times != nullptr) {
            phase_times->pipes += std::chrono::duration<double>(pipes_done - start).count();
            phase_times->nodes += std::chrono::duration<double>(end - pipes_done).count();
            ++phase_times->steps;
        }
    }
    state.record_rows.pipes_pending = false;
    advanceTimeLevels(state.grid, params.k_bru != 0.0);
    findings |= postStepPipelessNodes(state, params);
    state.node_checks_failed = (findings & NODE_FAILS) != 0;
    state.speeds_outside = (findings & SPEED_OUTSIDE) != 0;
    state.envelopes.points_pending = true;
    ++state.steps_taken;
    state.sim_time += params.dt;
}

RunGuard::RunGuard(MOCSolver& solver, const char* op) : solver_(solver) {
    bool idle = false;
    if (!solver_.running_.value.compare_exchange_strong(idle, true)) {
        throw SolverBusy(std::string(op) + " cannot be used while this solver runs in another thread");
    }
}

RunGuard::~RunGuard() { solver_.running_.value.store(false); }

void MOCSolver::requireIdle(const char* op) const {
    if (running_.value.load()) {
        throw SolverBusy(std::string(op) + " cannot be used while this solver runs in another thread");
    }
}

const Envelopes& MOCSolver::get_envelopes() {
    requireIdle("get_envelopes()");
    if (state.envelopes.points_pending) foldPointEnvelopes(state);
    return state.envelopes;
}

std::vector<DiscretisationRow> MOCSolver::discretisation(double dt) const {
    requireIdle("discretisation()");
    if (!(dt > 0.0)) throw InvalidInput("Timestep dt must be strictly positive");
    std::vector<DiscretisationRow> rows;
    rows.reserve(network.pipes.size());
    for (const PipeInput& p : network.pipes) rows.push_back(discretisationOf(p, dt));
    return rows;
}

void MOCSolver::set_threads(std::int32_t threads) {
    requireIdle("set_threads()");
    if (threads < 0 || threads > MAX_THREADS) {
        throw InvalidInput("set_threads() requires a thread count from 0 (automatic) to " + std::to_string(MAX_THREADS) +
                           ", got " + std::to_string(threads));
    }
    threads_ = threads;
}

std::size_t MOCSolver::requestedThreads() const {
    if (threads_ > 0) return static_cast<std::size_t>(threads_);
    if (const char* env = std::getenv("TAVRO_THREADS"); env != nullptr && *env != '\0') {
        char* end = nullptr;
        const long n = std::strtol(env, &end, 10);
        if (*end != '\0' || n < 0 || n > MAX_THREADS) {
            throw InvalidInput("TAVRO_THREADS must be a whole number of threads from 0 (automatic) to " +
                               std::to_string(MAX_THREADS) + ", got '" + std::string(env) + "'");
        }
        return static_cast<std::size_t>(n);
    }
    return 0;
}

namespace {

// The cores this process may run on: its affinity mask where the system has one (a container
// limited to two cores of a large machine gets two), else every core.
std::size_t usableCores() {
#ifdef __linux__
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<std::size_t>(std::max(CPU_COUNT(&set), 1));
#endif
    return std::max<unsigned>(std::thread::hardware_concurrency(), 1u);
}

}  // namespace

std::size_t MOCSolver::automaticThreads() const {
    const std::size_t work = state.grid.points() + WORK_PER_PIPE_OR_NODE * (state.grid.pipes.size() + state.nodes.size());
    return work >= AUTO_THREADS_MIN_WORK ? std::min<std::size_t>(usableCores(), MAX_THREADS) : 1;
}

// Cuts the pipes into the chunks the threads take (CHUNKS_PER_THREAD each, one for one thread)
// in the order of Grid::steps, by points and a pipe's own overhead, so that each chunk of the
// pipe phase is about the same work (the short pipes come first).
void MOCSolver::shareWork(std::size_t threads) {
    const Grid& g = state.grid;
    const std::size_t parts = threads > 1 ? threads * CHUNKS_PER_THREAD : 1;
    pipe_bounds_.assign(1, 0);
    const std::size_t total = g.points() + WORK_PER_PIPE_OR_NODE * g.steps.size();
    std::size_t done = 0;
    for (std::size_t k = 0; k < g.steps.size() && pipe_bounds_.size() < parts; ++k) {
        done += static_cast<std::size_t>(g.steps[k].num_points) + WORK_PER_PIPE_OR_NODE;
        if (done * parts >= total * pipe_bounds_.size()) pipe_bounds_.push_back(k + 1);
    }
    while (pipe_bounds_.size() < parts) pipe_bounds_.push_back(g.pipes.size());
    pipe_bounds_.push_back(g.pipes.size());
    part_findings_.assign(parts, 0);
}

}  // namespace tavro
