// The recorder: what a run records, the checks after every step, and the series written in place.
#include "solver/recorder.hpp"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <span>
#include <string>
#include <unordered_map>

#include "model/errors.hpp"
#include "model/units.hpp"
#include "step/step.hpp"

namespace tavro {
namespace {


[[noreturn]] void failNode(const char* what, const std::string& id) { throw NumericalFailure(what + id + "'"); }

void requireFiniteSample(double value, const char* what, const std::string& id) {
    if (!std::isfinite(value)) {
        throw NumericalFailure(std::string("Numerical instability: NaN/Inf detected in ") + what + " for node '" + id + "'");
    }
}

// The device series of a node must be finite too.
void checkDeviceSeries(const NodeState& node, NodeKind kind) {
    const std::string& id = node.input.id;
    if ((kind == NodeKind::Valve || kind == NodeKind::Turbine) && !std::isfinite(node.input.current_setting))
        failNode("Numerical instability: NaN/Inf detected in valve setting for node '", id);
    if (kind == NodeKind::Pump && !std::isfinite(node.input.current_speed))
        failNode("Numerical instability: NaN/Inf detected in pump speed for node '", id);
    if (kind == NodeKind::Turbine && !std::isfinite(node.input.current_speed))
        failNode("Numerical instability: NaN/Inf detected in turbine speed for node '", id);
}

}  // namespace

Selection resolveSelection(const RecordOptions& options, const NetworkInput& net) {
    Selection sel;
    if (options.every < 1) {
        throw InvalidInput("run() requires record_every to be 1 or more, got " + std::to_string(options.every));
    }
    sel.every = options.every;
    auto pick = [](bool all, const std::vector<std::string>& ids, const auto& records, const char* what,
                   const char* argument) {
        std::vector<std::size_t> picked;
        if (all) {
            for (std::size_t k = 0; k < records.size(); ++k) picked.push_back(k);
            return picked;
        }
        std::unordered_map<std::string, std::size_t> index;
        for (std::size_t k = 0; k < records.size(); ++k) index.emplace(records[k].id, k);
        std::vector<bool> chosen(records.size(), false);
        for (const std::string& id : ids) {
            auto it = index.find(id);
            if (it == index.end()) {
                throw InvalidInput(std::string("run() ") + argument + " names the unknown " + what + " '" + id + "'");
            }
            chosen[it->second] = true;
        }
        for (std::size_t k = 0; k < records.size(); ++k) {
            if (chosen[k]) picked.push_back(k);
        }
        return picked;
    };
    sel.nodes = pick(options.all_nodes, options.nodes, net.nodes, "node", "record_nodes");
    sel.pipes = pick(options.all_pipes, options.pipes, net.pipes, "pipe", "record_pipes");
    if (options.default_series) {
        for (std::size_t s = 0; s < DEFAULT_SERIES_KEYS; ++s) sel.series[s] = true;
    } else {
        for (const std::string& name : options.series) {
            std::size_t s = 0;
            while (s < SERIES_KEYS && SERIES_NAMES[s] != name) ++s;
            if (s == SERIES_KEYS) {
                throw InvalidInput("run() record_series names the unknown series '" + name + "'; the series are " +
                                   nameList(SERIES_NAMES));
            }
            sel.series[s] = true;
        }
    }
    return sel;
}

namespace {

// The present head of a device's face node: a fixed head's own, else its first pipe end's.
double faceHead(const SolverState& st, std::int32_t face, bool fixed) {
    const NodeState& n = st.nodes[static_cast<std::size_t>(face)];
    // A face without pipes (between devices in series) holds its own head.
    return fixed || n.ends_begin == n.ends_end ? n.input.head : st.grid.head[st.topology.ends[n.ends_begin].point];
}

}  // namespace

std::size_t recordedSteps(std::int32_t steps, std::int32_t every) {
    if (steps <= 0) return 0;
    const auto n = static_cast<std::size_t>(steps);
    const auto k = static_cast<std::size_t>(every);
    // Steps 0, k, 2k, ... and the last one.
    return (n - 1) / k + 1 + ((n - 1) % k != 0 ? 1 : 0);
}

Recorder::Recorder(const Selection& selection, const NetworkInput& net, const SolverState& st, std::size_t samples,
                   RunResult& result)
    : sel_(selection), result_(result), stride_(SampleBlock<double>::strideFor(samples)) {
    const std::size_t nodes = sel_.nodes.size();
    const std::size_t pipes = sel_.pipes.size();
    result.recorded = sel_.series;
    result.time.reserve(samples);
    auto nodeId = [&](std::size_t i) -> const std::string& { return net.nodes[sel_.nodes[i]].id; };
    auto pipeId = [&](std::size_t i) -> const std::string& { return net.pipes[sel_.pipes[i]].id; };
    // A series of every recorded node (or pipe), staged.
    // The cavity series and the disc's velocity stay zero at most nodes in most runs.
    auto sparse = [](SeriesKey key) {
        switch (key) {
            case SeriesKey::NodeCavitation:
            case SeriesKey::NodeCavityVolume:
            case SeriesKey::NodeCavityActive:
            case SeriesKey::NodeCavityCollapseFlag:
            case SeriesKey::NodeCavityCollapseCount:
            case SeriesKey::ValveVelocity:
                return true;
            default:
                return false;
        }
    };
    auto column = [&](auto& stage, SeriesKey key, auto& map, std::size_t ids, auto idOf) {
        if (!sel_.has(key)) return;
        map.open(ids, samples, idOf, sparse(key));
        stage.open(ids > 0 && samples > 0 ? map.block.column(0) : nullptr, ids);
    };
    column(head_, SeriesKey::NodeHead, result.node_head, nodes, nodeId);
    column(pressure_, SeriesKey::NodePressure, result.node_pressure, nodes, nodeId);
    column(cavitation_, SeriesKey::NodeCavitation, result.node_cavitation, nodes, nodeId);
    column(cavity_volume_, SeriesKey::NodeCavityVolume, result.node_cavity_volume, nodes, nodeId);
    column(cavity_active_, SeriesKey::NodeCavityActive, result.node_cavity_active, nodes, nodeId);
    column(collapse_flag_, SeriesKey::NodeCavityCollapseFlag, result.node_cavity_collapse_flag, nodes, nodeId);
    column(collapse_count_, SeriesKey::NodeCavityCollapseCount, result.node_cavity_collapse_count, nodes, nodeId);
    column(pipe_flow_, SeriesKey::PipeFlow, result.pipe_flow_gpm, pipes, pipeId);
    column(pipe_flow_start_, SeriesKey::PipeFlowStart, result.pipe_flow_start_gpm, pipes, pipeId);
    column(pipe_flow_end_, SeriesKey::PipeFlowEnd, result.pipe_flow_end_gpm, pipes, pipeId);
    pipe_points_.reserve(sel_.pipes.size());
    pipe_area_.reserve(sel_.pipes.size());
    for (std::size_t p : sel_.pipes) {
        pipe_points_.push_back(static_cast<double>(st.grid.pipes[p].num_points));
        pipe_area_.push_back(st.grid.pipes[p].area);
    }
    // The valve series exist once a step has run, like the valve's disc.
    if (samples > 0) {
        column(valve_position_, SeriesKey::ValvePosition, result.valve_position, nodes, nodeId);
        column(valve_velocity_, SeriesKey::ValveVelocity, result.valve_velocity, nodes, nodeId);
    }

    // Series of some node kinds: one per node of the kind, in input order.
    auto kindSeries = [&](std::vector<double*>& into, SeriesKey key, SeriesMap<double>& map, auto hasKind) {
        into.assign(nodes, nullptr);
        if (!sel_.has(key)) return;
        std::vector<std::size_t> of_kind;
        for (std::size_t i = 0; i < nodes; ++i) {
            if (hasKind(st.nodes[sel_.nodes[i]].kind())) of_kind.push_back(i);
        }
        map.open(of_kind.size(), samples, [&](std::size_t j) -> const std::string& { return nodeId(of_kind[j]); });
        if (samples == 0) return;
        for (std::size_t j = 0; j < of_kind.size(); ++j) into[of_kind[j]] = map.block.column(j);
    };
    kindSeries(pump_speed_, SeriesKey::PumpSpeed, result.pump_speed, [](NodeKind k) { return k == NodeKind::Pump; });
    kindSeries(turbine_speed_, SeriesKey::TurbineSpeed, result.turbine_speed,
               [](NodeKind k) { return k == NodeKind::Turbine; });
    valve_setting_.assign(nodes, nullptr);
    if (samples > 0) {
        kindSeries(valve_setting_, SeriesKey::ValveSetting, result.valve_setting,
                   [](NodeKind k) { return k == NodeKind::Valve || k == NodeKind::Turbine; });
    }
    auto vessel = [](NodeKind k) { return k == NodeKind::HydropneumaticTank; };
    kindSeries(vessel_gas_, SeriesKey::VesselGasVolume, result.vessel_gas_volume, vessel);
    kindSeries(vessel_flow_, SeriesKey::VesselFlow, result.vessel_flow_gpm, vessel);
    kindSeries(standpipe_level_, SeriesKey::StandpipeLevel, result.standpipe_level,
               [](NodeKind k) { return k == NodeKind::Standpipe; });
    auto air = [](NodeKind k) { return k == NodeKind::AirValve; };
    kindSeries(air_volume_, SeriesKey::AirPocketVolume, result.air_pocket_volume, air);
    kindSeries(air_mass_, SeriesKey::AirMass, result.air_mass, air);
    kindSeries(head_up_, SeriesKey::DeviceHeadUpstream, result.device_head_upstream, isInlineDeviceKind);
    kindSeries(head_down_, SeriesKey::DeviceHeadDownstream, result.device_head_downstream, isInlineDeviceKind);
    listDeviceNodes();
}

void Recorder::prepare(SolverState& st, bool record) {
    RecordRows& rows = st.record_rows;
    // The last recorded step's pipe samples, left to this step's pipe phase.
    rows.pipes_pending = pending_row_ != NO_ROW;
    if (rows.pipes_pending) {
        if (rows.pipe_slot.size() != st.grid.pipes.size()) {
            rows.pipe_slot.assign(st.grid.pipes.size(), -1);
            for (std::size_t i = 0; i < sel_.pipes.size(); ++i) rows.pipe_slot[sel_.pipes[i]] = static_cast<std::int32_t>(i);
        }
        rows.pipes = pipeRows(pending_row_);
        pending_row_ = NO_ROW;
    }
    rows.on = record;
    if (!record) return;
    if (rows.slot.size() != st.nodes.size()) {
        rows.slot.assign(st.nodes.size(), -1);
        for (std::size_t i = 0; i < sel_.nodes.size(); ++i) rows.slot[sel_.nodes[i]] = static_cast<std::int32_t>(i);
    }
    rows.head = head_.row(staged_);
    rows.pressure = pressure_.row(staged_);
    rows.cavitation = cavitation_.row(staged_);
    rows.cavity_volume = cavity_volume_.row(staged_);
    rows.cavity_active = cavity_active_.row(staged_);
    rows.collapse_flag = collapse_flag_.row(staged_);
    rows.collapse_count = collapse_count_.row(staged_);
    rows.valve_position = valve_position_.row(staged_);
    rows.valve_velocity = valve_velocity_.row(staged_);
}

void Recorder::writeDeviceSeries(std::size_t i, const NodeState& node, const SolverState& st) {
    const Grid& g = st.grid;
    const std::string& id = node.input.id;
    const std::size_t row = row_;
    // A sample of a series this node has, refused when it is not finite.
    auto append = [&id, row](double* series, double value, const char* what) {
        if (series == nullptr) return;
        requireFiniteSample(value, what, id);
        series[row] = value;
    };
    if (valve_setting_[i] != nullptr) valve_setting_[i][row] = node.input.current_setting;
    if (pump_speed_[i] != nullptr) pump_speed_[i][row] = node.input.current_speed;
    if (turbine_speed_[i] != nullptr) turbine_speed_[i][row] = node.input.current_speed;
    append(vessel_gas_[i], node.current_gas_volume, "vessel gas volume");
    append(vessel_flow_[i], node.tank_flow_gpm, "vessel flow");
    append(standpipe_level_[i], node.standpipe_level, "standpipe level");
    append(air_volume_[i], node.current_gas_volume, "air pocket volume");
    append(air_mass_[i], node.gas_constant, "air mass");
    // The faces of an in-line device: the end of its first in-pipe and the start of its first
    // out-pipe; a face without a pipe reads the node's own head. A device joined between two
    // nodes reads their heads.
    if (node.hasFaces()) {
        append(head_up_[i], faceHead(st, node.face_up, node.face_up_fixed), "upstream device head");
        append(head_down_[i], faceHead(st, node.face_down, node.face_down_fixed), "downstream device head");
        return;
    }
    if (head_up_[i] != nullptr) {
        append(head_up_[i], node.in_pipes.empty() ? node.input.head : g.head[g.pipe(node.in_pipes.front()).last()],
               "upstream device head");
    }
    if (head_down_[i] != nullptr) {
        append(head_down_[i], node.out_pipes.empty() ? node.input.head : g.head[g.pipe(node.out_pipes.front()).first()],
               "downstream device head");
    }
}

void Recorder::step(const SolverState& st, const NetworkInput& net, double t, bool record, WorkerPool* pool) {
    const std::vector<NodeState>& nodes = st.nodes;
    const Grid& g = st.grid;
    if (record) result_.time.push_back(t);

    // Every node and pipe is checked after every step, recorded or not. The node phase has
    // already told whether any node fails; only then are all of them gone through, in order, to
    // name the first.
    if (st.node_checks_failed) {
        checkNodes(st, record);
    } else if (record) {
        // The node phase has written the samples; the series of some kinds are left.
        for (std::size_t i : device_nodes_) writeDeviceSeries(i, nodes[sel_.nodes[i]], st);
    }
    // Speeds all below the grid's limit give every pipe a finite sum and flow, in whatever order
    // they are added; the step's phases have told whether they are. Otherwise each pipe is
    // checked, in order.
    const bool bounded = !st.speeds_outside;
    if (bounded && record) {
        // Nothing can fail: the next pipe phase stages the recorded pipes' samples of this step
        // from the same speeds while it reads them, or the flush does before it moves the rows.
        if (recordsPipes()) pending_row_ = staged_;
    } else if (!bounded) {
        std::size_t next = 0;
        for (std::size_t p = 0; p < g.pipes.size(); ++p) {
            const std::span<const double> speeds = g.velocityOf(p);
            const double sum = sumOfPoints(speeds.data(), speeds.size());
            // A NaN or infinity at any point makes the sum non-finite, so checking the sum checks
            // every point.
            if (!std::isfinite(sum)) {
                throw NumericalFailure("Numerical instability: NaN/Inf detected in flow velocity for pipe '" +
                                       net.pipes[p].id + "'");
            }
            const double flow = meanFlowGpm(sum, static_cast<double>(speeds.size()), g.pipes[p].area);
            // Finite velocities can still sum to an infinite flow over a large area.
            if (!std::isfinite(flow)) {
                throw NumericalFailure("Numerical instability: NaN/Inf detected in flow for pipe '" + net.pipes[p].id +
                                       "'");
            }
            if (record && next < sel_.pipes.size() && sel_.pipes[next] == p) {
                stagePipeSpeeds(pipeRows(staged_), next++, sum, speeds.data(), speeds.size());
            }
        }
    }
    if (!record) return;
    ++row_;
    if (++staged_ == LineStage<double>::ROWS) flush(g, pool);
}

bool Recorder::recordsPipes() const {
    return !sel_.pipes.empty() &&
           (pipe_flow_.first != nullptr || pipe_flow_start_.first != nullptr || pipe_flow_end_.first != nullptr);
}

PipeRows Recorder::pipeRows(std::size_t row) {
    return {pipe_flow_.row(row), pipe_flow_start_.row(row), pipe_flow_end_.row(row)};
}

// The staged pipe samples of rows 0 .. count - 1, for the recorded pipes from .. to - 1, from the
// speeds they were staged as into flows, GPM.
void Recorder::pipeFlowsFromSpeeds(std::size_t count, std::size_t from, std::size_t to) {
    const double* points = pipe_points_.data();
    const double* area = pipe_area_.data();
    for (std::size_t r = 0; r < count; ++r) {
        const PipeRows rows = pipeRows(r);
        if (rows.flow != nullptr) {
            for (std::size_t i = from; i < to; ++i) rows.flow[i] = meanFlowGpm(rows.flow[i], points[i], area[i]);
        }
        for (double* flows : {rows.flow_start, rows.flow_end}) {
            if (flows == nullptr) continue;
            for (std::size_t i = from; i < to; ++i) flows[i] = pointFlowGpm(flows[i], area[i]);
        }
    }
}

// Checks every node in order and throws for the first that fails; appends the device samples of
// the recorded ones passed on the way when the step is recorded (the node phase has written their
// other samples, failing or not).
void Recorder::checkNodes(const SolverState& st, bool record) {
    const std::vector<NodeState>& nodes = st.nodes;
    std::size_t next = 0;  // the next recorded node, in sel_.nodes
    for (std::size_t k = 0; k < nodes.size(); ++k) {
        const NodeState& node = nodes[k];
        const std::string& id = node.input.id;
        const double h = st.recorded_heads[k];  // formed by the post-step pass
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
        checkDeviceSeries(node, node.kind());
        if (record && next < sel_.nodes.size() && sel_.nodes[next] == k) writeDeviceSeries(next++, node, st);
    }
}

// The recorded nodes with a series of their kind.
void Recorder::listDeviceNodes() {
    device_nodes_.clear();
    for (std::size_t i = 0; i < sel_.nodes.size(); ++i) {
        for (const auto* list : {&valve_setting_, &pump_speed_, &turbine_speed_, &vessel_gas_, &vessel_flow_,
                                 &standpipe_level_, &air_volume_, &air_mass_, &head_up_, &head_down_}) {
            if ((*list)[i] != nullptr) {
                device_nodes_.push_back(i);
                break;
            }
        }
    }
}

void Recorder::flush(const Grid& g, WorkerPool* pool) {
    if (staged_ == 0) return;
    // Each series' ids are shared among the threads; no two write the same id's samples. The
    // pipe samples of the last step are formed first when no pipe phase has formed them yet (the
    // grid still holds that step).
    const std::size_t parts = pool != nullptr ? pool->size() : 1;
    const std::size_t pending = pending_row_;
    pending_row_ = NO_ROW;
    const std::size_t pipes = sel_.pipes.size();
    const std::size_t base = row_ - staged_;
    auto share = [this, parts, pending, pipes, base, &g](std::size_t part) {
        const std::size_t from = pipes * part / parts;
        const std::size_t to = pipes * (part + 1) / parts;
        if (pending != NO_ROW) {
            const PipeRows rows = pipeRows(pending);
            for (std::size_t i = from; i < to; ++i) {
                const std::span<const double> speeds = g.velocityOf(sel_.pipes[i]);
                stagePipeSpeeds(rows, i, speeds.data(), speeds.size());
            }
        }
        pipeFlowsFromSpeeds(staged_, from, to);
        for (const LineStage<double>* c : {&head_, &pressure_, &cavity_volume_, &valve_position_, &valve_velocity_,
                                           &pipe_flow_, &pipe_flow_start_, &pipe_flow_end_}) {
            c->flush(base, staged_, stride_, part, parts);
        }
        for (const LineStage<std::int32_t>* c : {&cavitation_, &cavity_active_, &collapse_flag_, &collapse_count_}) {
            c->flush(base, staged_, stride_, part, parts);
        }
    };
    if (pool != nullptr) pool->run(share);
    else share(0);
    staged_ = 0;
}

}  // namespace tavro
