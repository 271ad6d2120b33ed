// The phases of one time step, as free functions over the state of a run. A run calls them in
// this order: (control rules and the pump ramp,) stepPipes, stepNodes (each node's boundary
// condition, then its bookkeeping after the step: recorded head, envelopes, cavity fields,
// checks), advanceTimeLevels, postStepPipelessNodes. The pipe and node phases each work on a
// share of the pipes or nodes, so several threads may run one phase together; no share writes
// what another reads.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstring>

#include "grid/queries.hpp"
#include "grid/state.hpp"
#include "model/run_params.hpp"
#include "model/units.hpp"

namespace tavro {

// Pipe phase for the pipes g.steps[first_pipe] .. g.steps[end_pipe - 1]: the new head and velocity of every interior
// point and the end characteristics of each pipe, with steady and unsteady friction. With
// `fold`, heads go into the points' envelope as its point_fold says, while they are at hand;
// with `pending`, the recorded pipes' samples of the present velocities are staged in its rows
// (stagePipeSpeeds).
// Returns whether any new velocity is not finite or not below the grid's speed_limit in
// magnitude.
bool stepPipes(Grid& g, const RunParams& params, std::size_t first_pipe, std::size_t end_pipe,
               Envelopes* fold = nullptr, const RecordRows* pending = nullptr);

// Sets up the vapour cavities of the pipes' interior sections for a run under the discrete vapour
// cavity model (none, and no storage, under the clamp): every section liquid, and each pipe's
// vapour HGL from its end nodes' elevations.
void initPipeCavities(SolverState& st, const RunParams& params);

// A cavity at an interior section is held small against its reach in the model's range
// (Bergant & Simpson 1999): past this share of the reach's volume, a run says so.
inline constexpr double CAVITY_REACH_SHARE = 0.10;

// Whether the pipe phase takes long pipes' points eight at a time where the processor has
// 512-bit vectors (the default) or four at a time like the others; returns whether it will. The
// results are the same bits either way; tests compare the two.
bool useWideLanes(bool on);

// The sum of n point values, added in a fixed order: in two-lane vector registers with four
// independent chains of additions in flight (to cover the add latency), then the rest in turn.
inline double sumOfPoints(const double* v, std::size_t n) {
    using Pair = double __attribute__((vector_size(2 * sizeof(double))));
    constexpr std::size_t CHAINS = 4;
    Pair acc[CHAINS] = {};
    std::size_t j = 0;
    for (; j + 2 * CHAINS <= n; j += 2 * CHAINS) {
        for (std::size_t c = 0; c < CHAINS; ++c) {
            Pair x;
            std::memcpy(&x, v + j + 2 * c, sizeof x);
            acc[c] += x;
        }
    }
    const Pair total = (acc[0] + acc[1]) + (acc[2] + acc[3]);
    double tail = 0.0;
    for (; j < n; ++j) tail += v[j];
    return (total[0] + total[1]) + tail;
}

// The mean flow of a pipe, GPM, from the sum of its speeds at its `points` points: their mean
// times its area.
inline double meanFlowGpm(double speed_sum, double points, double area) {
    return speed_sum / points * area / GPM_TO_CFS;
}
// The flow at one point of a pipe, GPM.
inline double pointFlowGpm(double speed, double area) { return speed * area / GPM_TO_CFS; }

// Stages a pipe's samples in its slot of the rows as the speeds they come from: the sum of its n
// points' speeds (`speed_sum`) and its speeds at its first and last point. The recorder forms the
// flows from them, many at a time, when it moves the stage into the series.
inline void stagePipeSpeeds(const PipeRows& rows, std::size_t slot, double speed_sum, const double* speeds,
                            std::size_t n) {
    if (rows.flow != nullptr) rows.flow[slot] = speed_sum;
    if (rows.flow_start != nullptr) rows.flow_start[slot] = speeds[0];
    if (rows.flow_end != nullptr) rows.flow_end[slot] = speeds[n - 1];
}
// The same, summing the speeds where the mean flow is recorded.
inline void stagePipeSpeeds(const PipeRows& rows, std::size_t slot, const double* speeds, std::size_t n) {
    stagePipeSpeeds(rows, slot, rows.flow != nullptr ? sumOfPoints(speeds, n) : 0.0, speeds, n);
}

// Brings the points' envelope up to date: folds in the envelope of the nodes' pipe ends (and
// empties it, the plain junctions' first), then the grid's present heads.
void foldPointEnvelopes(SolverState& st);

// The greatest head above elevation, d = H - z, whose pressure d / PSI_TO_FT (rounded as the
// node phase rounds it) is at or below `pv` psi; -inf or +inf at the ends of the range, NaN where
// no head is (pv NaN). Since the rounded quotient never falls as d rises, pv >= d / PSI_TO_FT
// exactly when d <= this, so the check needs no division.
double vapourHeadAbove(double pv);

// Node phase for share `part` of `parts` of every list of nodes with pipes: each node's boundary
// condition writes the end points of its pipes (checking the speeds it writes) and advances its
// device state; then the node's bookkeeping after the step is done on the heads it wrote
// (AfterStep). Returns what the checks after the step must look at (StepFindings).
unsigned stepNodes(SolverState& st, const RunParams& params, std::size_t part, std::size_t parts);

// Splits the junction-like nodes the node phase steps into the plain junctions (PlainJunction),
// stepped in their own loop, and the rest: called once the grid is built, and again when a node's
// kind changes during a run.
void sortPlainJunctions(SolverState& st);

// The new time level becomes the current one, by exchanging storage; with `back_levels`, the
// velocities one and two steps back, which unsteady friction reads, move back a level too.
void advanceTimeLevels(Grid& g, bool back_levels);

// The bookkeeping after the step (AfterStep) of the nodes without pipes, which the node phase
// does not reach; called after the time levels rotate. Returns StepFindings.
unsigned postStepPipelessNodes(SolverState& st, const RunParams& params);

// One node's bookkeeping after a step, on the given heads of the new time level (the grid's
// next_head before the levels rotate, its present head after): the recorded head, the
// envelopes, the cavity fields of the nodes the discrete cavity model does not manage, and the
// checks of the node. (The new speeds at its pipe ends are checked as its boundary condition
// writes them.)
struct AfterStep {
    SolverState& st;
    const RunParams& params;
    const double* heads;
    double pv;    // vapour pressure, psi
    bool dvcm;
    double t;     // the time at the step's end, as the recorder's

    AfterStep(SolverState& state, const RunParams& p, const double* new_heads)
        : st(state),
          params(p),
          heads(new_heads),
          pv(p.vapor_head / PSI_TO_FT),
          dvcm(p.cavitation_model == CavitationModel::DVCM),
          t(static_cast<double>(state.steps_taken + 1) * p.dt) {}
    // Returns StepFindings.
    unsigned node(std::size_t k) const;
};

// What a phase saw that the checks after the step must look at, as bits.
enum StepFindings : unsigned {
    NODE_FAILS = 1u,      // a node fails nodeStateFails
    SPEED_OUTSIDE = 2u,   // a new velocity is not finite or not below the grid's speed_limit
};

// Bounds of a sound node state after a step.
inline constexpr double CAVITY_VOLUME_TOLERANCE = 1e-9;  // ft^3 below zero
inline constexpr double VALVE_POSITION_LOW = -1e-9;
inline constexpr double VALVE_POSITION_HIGH = 1.000000001;

// Whether a node with recorded head h and pressure p (psi) fails any check made after a step: a
// head, pressure, cavity volume, valve position or velocity, valve setting or machine speed
// that is not finite, a negative cavity volume or a valve position outside 0..1.
inline bool nodeStateFails(const NodeState& node, double h, double p) {
    const NodeKind kind = node.kind();
    const bool setting_ok =
        !(kind == NodeKind::Valve || kind == NodeKind::Turbine) || std::isfinite(node.input.current_setting);
    const bool speed_ok =
        !(kind == NodeKind::Pump || kind == NodeKind::Turbine) || std::isfinite(node.input.current_speed);
    const bool sound = std::isfinite(h) && std::isfinite(p) && std::isfinite(node.cavity_volume) &&
                       node.cavity_volume >= -CAVITY_VOLUME_TOLERANCE && node.valve_position >= VALVE_POSITION_LOW &&
                       node.valve_position <= VALVE_POSITION_HIGH && std::isfinite(node.valve_velocity) &&
                       setting_ok && speed_ok;
    return !sound;
}

}  // namespace tavro
