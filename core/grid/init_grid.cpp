// initGrid: rebuilds the whole state of a run from the network as entered, at the start of every run.
#include "grid/init_grid.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include "grid/discretise.hpp"
#include "grid/queries.hpp"
#include "model/units.hpp"

namespace tavro {
namespace {

// Far below the largest double: a sum or flow under it cannot overflow.
constexpr double SAFE_SPEED_SUM = 1e300;
constexpr double MIN_NODE_DIAMETER_IN = 0.01;
constexpr double DEFAULT_MACHINE_HEAD_FT = 50.0;
constexpr double DEFAULT_MACHINE_FLOW_GPM = 100.0;
constexpr double MIN_EFFICIENCY = 0.01;
constexpr double MIN_SPEED_RPM = 1.0;
constexpr double MIN_STANDPIPE_AREA = 0.0001;
constexpr double MIN_GAS_VOLUME = 1e-9;
constexpr double MIN_POCKET_VOLUME = 1e-6;

std::int32_t lookUp(const std::unordered_map<std::string, std::int32_t>& map, const std::string& id) {
    auto it = map.find(id);
    return it == map.end() ? -1 : it->second;
}

}  // namespace

std::vector<ValveCurvePoint> resolveValveCurve(const NodeInput& valve, const ScheduleMap& curves) {
    const std::string& name = valve.valve_characteristic;
    if (name == "curve") {
        const auto it = curves.find(valve.id);
        return it == curves.end() ? std::vector<ValveCurvePoint>{} : valveCurveFromPoints(it->second);
    }
    if (name.empty() || name == "linear") {
        // Today's law needs no table unless the wide-open valve has a loss of its own.
        return valve.loss_coeff_open == 0.0 ? std::vector<ValveCurvePoint>{}
                                            : valveCurveFromPoints({{0.0, 0.0}, {100.0, 1.0}});
    }
    return inherentValveCurve(name);
}

NodeState initNodeState(const NodeInput& input) {
    NodeState s;
    s.input = input;
    NodeInput& in = s.input;
    if (in.diameter <= 0.0) in.diameter = MIN_NODE_DIAMETER_IN;
    if (in.air_release_diameter <= 0.0) in.air_release_diameter = MIN_NODE_DIAMETER_IN;
    s.tank_flow_gpm = 0.0;

    switch (in.type) {
        case NodeKind::Pump:
        case NodeKind::Turbine: {
            if (in.design_head <= 0.0) in.design_head = DEFAULT_MACHINE_HEAD_FT;
            if (in.design_flow <= 0.0) in.design_flow = DEFAULT_MACHINE_FLOW_GPM;
            s.command_speed = in.current_speed;
            const double eff = std::max(in.efficiency, MIN_EFFICIENCY);
            const double rpm = std::max(in.speed_rpm, MIN_SPEED_RPM);
            // Brake horsepower at the design point for a pump, shaft output for a turbine.
            const double hp = in.type == NodeKind::Pump
                                  ? in.design_flow * in.design_head / (HP_CONSTANT * eff)
                                  : in.design_flow * in.design_head * eff / HP_CONSTANT;
            s.rated_torque = hp * TORQUE_CONSTANT / rpm;
            break;
        }
        case NodeKind::Standpipe:
            s.standpipe_level = in.head;
            if (in.tank_area <= 0.0) in.tank_area = MIN_STANDPIPE_AREA;
            break;
        case NodeKind::HydropneumaticTank:
            // The gas starts at the absolute pressure of the steady pipeline head.
            s.current_gas_volume = in.gas_volume;
            s.gas_constant = std::pow(std::max(in.gas_volume, MIN_GAS_VOLUME), in.polytropic_n) *
                             (in.head - in.elevation + ATM_HEAD_FT);
            break;
        case NodeKind::AirValve: {
            // A line full of water at a steady head at or above the vent reference holds no air;
            // only a valve whose steady head is below it starts with a pocket.
            const double chamber = in.tank_volume < MIN_POCKET_VOLUME ? MIN_POCKET_VOLUME : in.tank_volume;
            const bool drained = in.head < in.elevation + in.air_release_head;
            const double pocket = drained ? std::max(std::min(in.gas_volume, chamber), 0.0) : 0.0;
            s.current_gas_volume = pocket;
            // Air mass of the pocket at the vent reference pressure.
            s.gas_constant = pocket > MIN_POCKET_VOLUME
                                 ? (in.air_release_head + ATM_HEAD_FT) * WATER_WEIGHT_LB_FT3 * pocket / AIR_RT
                                 : 0.0;
            break;
        }
        default:
            break;
    }
    return s;
}

RuleState initRuleState(const ControlRuleInput& input, std::int32_t monitored_pipe_index,
                        std::int32_t monitored_node_index, std::int32_t controlled_node_index,
                        const std::vector<NodeState>& nodes) {
    RuleState r;
    r.input = input;
    r.terms = parseRuleTerms(input);
    r.monitored_pipe_index = monitored_pipe_index;
    r.monitored_node_index = monitored_node_index;
    r.controlled_node_index = controlled_node_index;
    const NodeState* monitored =
        monitored_node_index >= 0 ? &nodes[static_cast<std::size_t>(monitored_node_index)] : nullptr;
    const NodeState* controlled =
        controlled_node_index >= 0 ? &nodes[static_cast<std::size_t>(controlled_node_index)] : nullptr;

    if (input.type == ControlType::PCV) {
        const bool pump_runs =
            monitored && monitored->kind() == NodeKind::Pump && monitored->command_speed > 0.0;
        const bool valve_open = controlled && controlled->input.current_setting > 0.0;
        if (pump_runs && valve_open) {
            r.pcv_state = PcvPhase::Running;
        } else if (pump_runs) {
            r.pcv_state = PcvPhase::Opening;
            r.phase_elapsed = 0.0;
        } else if (valve_open) {
            r.pcv_state = PcvPhase::Closing;
            r.phase_elapsed = 0.0;
        }
    }

    // A NaN ki counts as non-zero.
    if (input.type == ControlType::PID && input.ki != 0.0) {
        double u = 0.0;
        if (controlled) {
            u = controlled->kind() == NodeKind::Pump ? controlled->input.current_speed
                                                     : controlled->input.current_setting;
        }
        // Pre-load the integral so that ki * integral starts at the device's present setting.
        r.integral = u / input.ki;
    } else if ((input.type == ControlType::Threshold || input.type == ControlType::Deadband) &&
               controlled) {
        switch (controlled->kind()) {
            case NodeKind::Pump:
                r.output_on = controlled->command_speed > 0.0;
                break;
            case NodeKind::Valve:
            case NodeKind::Turbine:
                r.output_on = controlled->input.current_setting > 0.0;
                break;
            default:
                break;
        }
    }
    return r;
}

namespace {

// Whether the discrete vapour cavity model keeps a node's cavity books in the node phase: the
// junction-like nodes, and the in-line valves and machines between exactly two pipes.
bool dvcmCapable(const NodeState& node) {
    switch (node.kind()) {
        case NodeKind::Junction:
        case NodeKind::InflowNode:
        case NodeKind::OutflowNode:
        case NodeKind::HydropneumaticTank:
            return true;
        case NodeKind::CheckValve:
        case NodeKind::Valve:
        case NodeKind::Turbine:
        case NodeKind::Pump:
            return node.isInline();
        default:
            return false;
    }
}

bool isJunctionLike(NodeKind kind) {
    switch (kind) {
        case NodeKind::Tank:
        case NodeKind::PressureBoundary:
        case NodeKind::AirValve:
        case NodeKind::Standpipe:
        case NodeKind::HydropneumaticTank:
            return false;
        default:  // Junction, InflowNode, OutflowNode and codes outside the table
            return !isInlineDeviceKind(kind);
    }
}

// Whether node f, a face of a device, is a node without pipes between exactly two devices of the
// grouped kinds, the upstream one's downstream face and the downstream one's upstream face:
// sets them.
bool chainMiddle(const SolverState& st, const std::vector<std::vector<std::int32_t>>& users, std::size_t f,
                 std::int32_t& before, std::int32_t& after) {
    const NodeState& face = st.nodes[f];
    if (face.hasPipes() || !isJunctionLike(face.kind()) || users[f].size() != 2) return false;
    const std::int32_t a = users[f][0];
    const std::int32_t b = users[f][1];
    const NodeState& da = st.nodes[static_cast<std::size_t>(a)];
    const NodeState& db = st.nodes[static_cast<std::size_t>(b)];
    if (!isGroupedDevice(da.input) || !isGroupedDevice(db.input)) return false;
    const auto fi = static_cast<std::int32_t>(f);
    if (da.face_down == fi && db.face_up == fi) {
        before = a;
        after = b;
        return true;
    }
    if (db.face_down == fi && da.face_up == fi) {
        before = b;
        after = a;
        return true;
    }
    return false;
}

// The groups of devices solved together (DeviceGroup), from the devices' faces: chains through
// nodes without pipes, parallel sets between the same two nodes (at least one not a fixed head),
// and single devices between two fixed heads. Sets each member's group; a device joined to a
// face without pipes outside a chain is left unjoined.
std::vector<DeviceGroup> findDeviceGroups(SolverState& st) {
    const std::size_t count = st.nodes.size();
    std::vector<std::vector<std::int32_t>> users(count);
    for (std::size_t k = 0; k < count; ++k) {
        const NodeState& n = st.nodes[k];
        if (!n.hasFaces()) continue;
        users[static_cast<std::size_t>(n.face_up)].push_back(static_cast<std::int32_t>(k));
        users[static_cast<std::size_t>(n.face_down)].push_back(static_cast<std::int32_t>(k));
    }
    std::vector<std::int32_t> next(count, -1);
    std::vector<std::int32_t> prev(count, -1);
    std::vector<std::int32_t> via(count, -1);  // the middle node after a device in its chain
    for (std::size_t f = 0; f < count; ++f) {
        std::int32_t before = -1;
        std::int32_t after = -1;
        if (!chainMiddle(st, users, f, before, after)) continue;
        next[static_cast<std::size_t>(before)] = after;
        prev[static_cast<std::size_t>(after)] = before;
        via[static_cast<std::size_t>(before)] = static_cast<std::int32_t>(f);
    }
    // A junction face without a pipe outside a chain has no characteristic: such a device stays
    // unjoined (the run's checks refuse it).
    for (std::size_t k = 0; k < count; ++k) {
        NodeState& n = st.nodes[k];
        if (!n.hasFaces()) continue;
        auto unpiped = [&](std::int32_t f, bool is_fixed) {
            return !is_fixed && !st.nodes[static_cast<std::size_t>(f)].hasPipes();
        };
        const bool bad_up = unpiped(n.face_up, n.face_up_fixed) && prev[k] < 0;
        const bool bad_down = unpiped(n.face_down, n.face_down_fixed) && next[k] < 0;
        if (bad_up || bad_down) n.face_up = n.face_down = -1;
    }
    std::vector<DeviceGroup> groups;
    auto add = [&](DeviceGroup&& g) {
        const auto index = static_cast<std::int32_t>(groups.size());
        for (std::int32_t d : g.devices) st.nodes[static_cast<std::size_t>(d)].group = index;
        g.laws.resize(g.devices.size());
        groups.push_back(std::move(g));
    };
    auto setFaces = [&st](DeviceGroup& g, std::int32_t first, std::int32_t last) {
        const NodeState& a = st.nodes[static_cast<std::size_t>(first)];
        const NodeState& b = st.nodes[static_cast<std::size_t>(last)];
        g.up = a.face_up;
        g.up_fixed = a.face_up_fixed;
        g.down = b.face_down;
        g.down_fixed = b.face_down_fixed;
    };
    // Chains, from their upstream device (a ring of devices without pipes has none and is left
    // alone).
    for (std::size_t k = 0; k < count; ++k) {
        if (next[k] < 0 || prev[k] >= 0 || !st.nodes[k].hasFaces()) continue;
        DeviceGroup g;
        auto d = static_cast<std::int32_t>(k);
        bool whole = true;
        for (std::size_t steps = 0; d >= 0 && steps <= count; ++steps) {
            const NodeState& n = st.nodes[static_cast<std::size_t>(d)];
            whole = whole && n.hasFaces();
            g.devices.push_back(d);
            if (next[static_cast<std::size_t>(d)] >= 0) g.middles.push_back(via[static_cast<std::size_t>(d)]);
            d = next[static_cast<std::size_t>(d)];
        }
        if (!whole || d >= 0) continue;
        setFaces(g, g.devices.front(), g.devices.back());
        add(std::move(g));
    }
    // Parallel sets, and single devices between two fixed heads.
    for (std::size_t k = 0; k < count; ++k) {
        const NodeState& n = st.nodes[k];
        if (!n.hasFaces() || n.group >= 0 || !isGroupedDevice(n.input)) continue;
        if (n.face_up_fixed && n.face_down_fixed) {
            DeviceGroup g;
            g.devices.push_back(static_cast<std::int32_t>(k));
            g.sign.push_back(1.0);
            setFaces(g, g.devices.front(), g.devices.back());
            add(std::move(g));
            continue;
        }
        DeviceGroup g;
        g.parallel = true;
        for (std::int32_t d : users[static_cast<std::size_t>(n.face_up_fixed ? n.face_down : n.face_up)]) {
            const NodeState& m = st.nodes[static_cast<std::size_t>(d)];
            if (m.group >= 0 || !m.hasFaces() || !isGroupedDevice(m.input)) continue;
            if (m.face_up == n.face_up && m.face_down == n.face_down) {
                g.devices.push_back(d);
                g.sign.push_back(1.0);
            } else if (m.face_up == n.face_down && m.face_down == n.face_up) {
                g.devices.push_back(d);
                g.sign.push_back(-1.0);
            }
        }
        if (g.devices.size() < 2) continue;
        setFaces(g, g.devices.front(), g.devices.front());
        add(std::move(g));
    }
    return groups;
}

void buildTopology(SolverState& st) {
    NodeTopology& t = st.topology;
    Grid& g = st.grid;
    const std::size_t count = st.nodes.size();
    std::vector<DeviceGroup> groups = std::move(t.groups);
    t = NodeTopology{};
    t.groups = std::move(groups);
    t.report_point.reserve(count);
    t.record_point.reserve(count);
    t.head_of.reserve(count);
    t.report_head_of.reserve(count);
    t.dvcm_managed.reserve(count);
    // The faces of devices joined between nodes: a device owns its junction-like faces (it
    // solves them with itself, so that one share of the node phase writes their pipe ends).
    std::vector<char> owned_face(count, 0);
    for (const NodeState& node : st.nodes) {
        if (!node.hasFaces()) continue;
        if (!node.face_up_fixed) owned_face[static_cast<std::size_t>(node.face_up)] = 1;
        if (!node.face_down_fixed) owned_face[static_cast<std::size_t>(node.face_down)] = 1;
    }
    // The first device of a group solves the others (and the nodes between them) with itself.
    for (const DeviceGroup& group : t.groups) {
        for (std::size_t i = 1; i < group.devices.size(); ++i) owned_face[static_cast<std::size_t>(group.devices[i])] = 1;
    }
    auto end = [&g, &t](std::int32_t p, bool in) {
        const auto i = static_cast<std::size_t>(p);
        g.end_slot[2 * i + (in ? 0 : 1)] = static_cast<std::uint32_t>(t.ends.size());
        return EndRef{p, in ? 1 : 0, in ? g.pipe(p).last() : g.pipe(p).first(), g.ends[i].area / g.ends[i].a_over_g, g.ends[i].a_over_g};
    };
    constexpr std::uint32_t NO_SLOT = static_cast<std::uint32_t>(-1);
    g.end_slot.assign(2 * g.pipes.size(), NO_SLOT);
    for (std::size_t k = 0; k < count; ++k) {
        NodeState& node = st.nodes[k];
        node.ends_begin = static_cast<std::uint32_t>(t.ends.size());
        for (std::int32_t p : node.in_pipes) t.ends.push_back(end(p, true));
        for (std::int32_t p : node.out_pipes) t.ends.push_back(end(p, false));
        node.ends_end = static_cast<std::uint32_t>(t.ends.size());
        // The end of the first in-pipe, else the start of the first out-pipe; pressure-reducing
        // and -breaking valves record their downstream side.
        const std::size_t in_end = node.in_pipes.empty() ? NodeTopology::NO_POINT : g.pipe(node.in_pipes.front()).last();
        const std::size_t out_end = node.out_pipes.empty() ? NodeTopology::NO_POINT : g.pipe(node.out_pipes.front()).first();
        const std::size_t report = in_end != NodeTopology::NO_POINT ? in_end : out_end;
        const bool downstream_side = node.kind() == NodeKind::PRV || node.kind() == NodeKind::PBV;
        if (node.hasFaces()) {
            // The face's own point, or the held head of a fixed face (whose ends another share of
            // the node phase writes).
            auto facePoint = [&](std::int32_t f) {
                const NodeState& face = st.nodes[static_cast<std::size_t>(f)];
                return face.in_pipes.empty() ? g.pipe(face.out_pipes.front()).first() : g.pipe(face.in_pipes.front()).last();
            };
            const std::int32_t report_face = node.face_up;
            const std::int32_t record_face = downstream_side ? node.face_down : node.face_up;
            // A face without pipes (between devices in series) holds its head as its own.
            auto ownHeld = [&](std::int32_t f, bool fixed) {
                return fixed || !st.nodes[static_cast<std::size_t>(f)].hasPipes();
            };
            const bool report_fixed = ownHeld(report_face, node.face_up_fixed);
            const bool record_fixed =
                downstream_side ? ownHeld(node.face_down, node.face_down_fixed) : report_fixed;
            t.report_point.push_back(report_fixed ? NodeTopology::NO_POINT : facePoint(report_face));
            t.record_point.push_back(record_fixed ? NodeTopology::NO_POINT : facePoint(record_face));
            t.report_head_of.push_back(report_fixed ? report_face : -1);
            t.head_of.push_back(record_fixed ? record_face : -1);
        } else {
            t.report_point.push_back(report);
            t.record_point.push_back(downstream_side && out_end != NodeTopology::NO_POINT ? out_end : report);
            t.report_head_of.push_back(-1);
            t.head_of.push_back(-1);
        }
        t.dvcm_managed.push_back(dvcmCapable(node) ? 1 : 0);
        if (node.kind() == NodeKind::Pump) t.pumps.push_back(static_cast<std::int32_t>(k));
        const auto index = static_cast<std::int32_t>(k);
        if (owned_face[k] != 0) continue;  // solved by its device
        if (node.hasFaces()) {
            t.devices.push_back(index);
            continue;
        }
        if (!node.hasPipes()) {
            t.pipeless.push_back(index);
            continue;
        }
        if (node.kind() == NodeKind::Tank || node.kind() == NodeKind::PressureBoundary) {
            t.fixed_heads.push_back(index);
        } else if (isJunctionLike(node.kind())) {
            t.junctions.push_back(index);
        } else {
            t.devices.push_back(index);
        }
    }
    // A pipe end that touches no node (a grid built without its nodes) writes to a spare slot.
    const auto spare = static_cast<std::uint32_t>(t.ends.size());
    for (std::uint32_t& slot : g.end_slot) slot = slot == NO_SLOT ? spare : slot;
    for (PipeStep& s : g.steps) {
        s.slot_last = g.end_slot[2 * s.pipe];
        s.slot_first = g.end_slot[2 * s.pipe + 1];
    }
    g.end_c.assign(t.ends.size() + 1, 0.0);
}

}  // namespace

void resetEnvelopes(SolverState& st) {
    constexpr double INF = std::numeric_limits<double>::infinity();
    Envelopes& e = st.envelopes;
    const std::size_t nodes = st.nodes.size();
    for (std::vector<double>* v : {&e.node_head_max, &e.node_pressure_max}) v->assign(nodes, -INF);
    for (std::vector<double>* v : {&e.node_head_min, &e.node_pressure_min}) v->assign(nodes, INF);
    for (std::vector<double>* v : {&e.node_head_max_time, &e.node_head_min_time, &e.node_pressure_max_time,
                                   &e.node_pressure_min_time}) {
        v->assign(nodes, 0.0);
    }
    e.node_cavitated.assign(nodes, 0);
    e.point_head_max.assign(st.grid.points(), -INF);
    e.point_head_min.assign(st.grid.points(), INF);
    e.end_head_max.assign(st.topology.ends.size(), -INF);
    e.end_head_min.assign(st.topology.ends.size(), INF);
    e.plain_head_max.assign(st.topology.plain.size(), -INF);
    e.plain_head_min.assign(st.topology.plain.size(), INF);
    e.points_pending = false;
}

void initGrid(const NetworkInput& net, const RunParams& params, SolverState& st) {
    SolverState fresh;
    fresh.recorded_heads.swap(st.recorded_heads);  // keep the storage; it is refilled below
    st = std::move(fresh);

    // The pipes arriving at and leaving each node id, listed under the index the id names.
    std::vector<std::vector<std::int32_t>> pipes_in(net.nodes.size());
    std::vector<std::vector<std::int32_t>> pipes_out(net.nodes.size());
    st.nodes.reserve(net.nodes.size());
    st.node_index.reserve(net.nodes.size());
    st.pipe_index.reserve(net.pipes.size());
    for (std::size_t i = 0; i < net.nodes.size(); ++i) {
        st.nodes.push_back(initNodeState(net.nodes[i]));
        st.node_index[net.nodes[i].id] = static_cast<std::int32_t>(i);
        if (net.nodes[i].type == NodeKind::Valve) {
            st.nodes.back().valve_curve = resolveValveCurve(net.nodes[i], net.valve_curves);
        }
    }

    auto endNode = [&st](std::int32_t k) {
        PipeEndNode e;
        if (k >= 0) {
            const NodeState& n = st.nodes[static_cast<std::size_t>(k)];
            e.exists = true;
            e.kind = n.kind();
            e.head = n.kind() == NodeKind::Standpipe ? n.standpipe_level : n.input.head;
        }
        return e;
    };
    Grid& g = st.grid;
    std::vector<PipeStart> starts;
    starts.reserve(net.pipes.size());
    std::size_t points = 0;
    for (std::size_t i = 0; i < net.pipes.size(); ++i) {
        const PipeInput& p = net.pipes[i];
        const std::int32_t from = lookUp(st.node_index, p.from_node);
        const std::int32_t to = lookUp(st.node_index, p.to_node);
        starts.push_back(discretisePipe(p, params.dt, endNode(from), endNode(to)));
        st.pipe_index[p.id] = static_cast<std::int32_t>(i);
        if (from >= 0) pipes_out[static_cast<std::size_t>(from)].push_back(static_cast<std::int32_t>(i));
        if (to >= 0) pipes_in[static_cast<std::size_t>(to)].push_back(static_cast<std::int32_t>(i));
    }

    // The pipes' points lie in the arrays by the pipes' number of points, in the pipes' order
    // among equals (see Grid::steps).
    std::vector<std::size_t> storage(starts.size());
    std::iota(storage.begin(), storage.end(), std::size_t{0});
    std::stable_sort(storage.begin(), storage.end(), [&starts](std::size_t a, std::size_t b) {
        return starts[a].pipe.num_points < starts[b].pipe.num_points;
    });
    for (std::size_t i : storage) {
        starts[i].pipe.offset = points;
        points += static_cast<std::size_t>(starts[i].pipe.num_points);
    }

    g.head.resize(points);
    g.velocity.resize(points);
    g.next_head.assign(points, 0.0);
    g.pipes.reserve(starts.size());
    // The ends' area and B = a/g (s) are the pipe's; the pipe phase forms their characteristics
    // each step.
    g.ends.clear();
    g.ends.reserve(starts.size());
    for (const PipeStart& start : starts) {
        const PipeState& ps = start.pipe;
        writeStartProfile(start, g.head.data() + ps.offset, g.velocity.data() + ps.offset);
        g.pipes.push_back(ps);
        g.ends.push_back(PipeEnds{ps.area, ps.wave_speed / G_FT_S2, 0.0, 0.0});
    }
    g.steps.clear();
    g.steps.reserve(starts.size());
    for (std::size_t i : storage) {
        const PipeState& ps = g.pipes[i];
        PipeStep s;
        s.offset = ps.offset;
        s.pipe = static_cast<std::uint32_t>(i) & 0x7FFF'FFFFu;  // fewer than 2^31 pipes: they are numbered by int32
        s.num_points = ps.num_points;
        s.b = g.ends[i].a_over_g;
        s.r = (params.dt * ps.wave_speed * ps.friction_factor / ps.diameter_ft + ps.minor_loss_per_reach) / TWO_G_FT_S2;
        s.inv_2b = 1.0 / (2.0 * s.b);
        s.area = ps.area;
        g.steps.push_back(s);
    }
    // The run starts from rest in time: one and two steps back are the steady field too.
    g.velocity_prev = g.velocity;
    g.velocity_back2 = g.velocity;
    g.next_velocity.assign(points, 0.0);
    // |sum| <= n * limit and |flow| <= limit * area / GPM_TO_CFS must stay far from overflow. An
    // area that is not finite leaves no speed below the limit, so every pipe is checked.
    double scale = 1.0;
    for (const PipeState& ps : g.pipes) {
        const double pipe_points = static_cast<double>(ps.num_points);
        const double per_speed = ps.area / GPM_TO_CFS;
        if (pipe_points > scale) scale = pipe_points;
        if (!(per_speed <= scale)) scale = per_speed;
    }
    g.speed_limit = std::isfinite(scale) ? SAFE_SPEED_SUM / scale : 0.0;

    st.rules.reserve(net.rules.size());
    st.pump_pcv_rules.assign(st.nodes.size(), {});
    for (const ControlRuleInput& r : net.rules) {
        st.rules.push_back(initRuleState(r, lookUp(st.pipe_index, r.monitored_pipe),
                                         lookUp(st.node_index, r.monitored_node),
                                         lookUp(st.node_index, r.controlled_node), st.nodes));
        const RuleState& rs = st.rules.back();
        if (rs.input.type == ControlType::PCV && rs.monitored_node_index >= 0) {
            st.pump_pcv_rules[static_cast<std::size_t>(rs.monitored_node_index)].push_back(
                static_cast<std::int32_t>(st.rules.size() - 1));
        }
    }

    for (NodeState& n : st.nodes) {
        const auto k = static_cast<std::size_t>(lookUp(st.node_index, n.input.id));
        n.in_pipes = pipes_in[k];
        n.out_pipes = pipes_out[k];
    }
    // Devices joined between two nodes (the run's checks have made sure both faces exist).
    for (NodeState& n : st.nodes) {
        n.group = -1;
        if (n.input.upstream_node.empty() || n.input.downstream_node.empty()) continue;
        n.face_up = lookUp(st.node_index, n.input.upstream_node);
        n.face_down = lookUp(st.node_index, n.input.downstream_node);
        if (n.face_up < 0 || n.face_down < 0) {
            n.face_up = n.face_down = -1;
            continue;
        }
        auto fixed = [&st](std::int32_t f) {
            const NodeKind kind = st.nodes[static_cast<std::size_t>(f)].kind();
            return kind == NodeKind::Tank || kind == NodeKind::PressureBoundary;
        };
        n.face_up_fixed = fixed(n.face_up);
        n.face_down_fixed = fixed(n.face_down);
    }
    st.topology.groups = findDeviceGroups(st);
    buildTopology(st);

    auto bind = [&st](const ScheduleMap& map, std::vector<ScheduleBinding>& bound) {
        for (const auto& [id, schedule] : map) {
            const std::int32_t k = lookUp(st.node_index, id);
            if (k >= 0) {
                bound.push_back(ScheduleBinding{k, schedule});
            }
        }
    };
    bind(net.valve_schedules, st.bound_valve_schedules);
    bind(net.pump_schedules, st.bound_pump_schedules);
    bind(net.demand_schedules, st.bound_demand_schedules);
    bind(net.head_schedules, st.bound_head_schedules);
    bind(net.power_schedules, st.bound_power_schedules);

    // Pumps on complete characteristics take their curve, angles in radians, and start their
    // flow search from the steady flow of their suction pipe. The curve needs the pump's two
    // sides: a pump elsewhere (at the end of a line) keeps the normal-zone law.
    for (std::size_t i = 0; i < net.nodes.size(); ++i) {
        NodeState& node = st.nodes[i];
        if (node.kind() != NodeKind::Pump || node.input.pump_characteristic != "curve" || !node.isInline()) continue;
        const auto it = net.pump_curves.find(node.input.id);
        if (it == net.pump_curves.end()) continue;
        node.suter.reserve(it->second.size());
        for (const auto& [deg, wh, wb] : it->second) node.suter.push_back(SuterRow{deg * DEG_TO_RAD, wh, wb});
        if (!node.in_pipes.empty()) {
            node.pump_flow_ratio =
                net.pipes[static_cast<std::size_t>(node.in_pipes.front())].flow_gpm / node.input.design_flow;
        }
    }

    st.recorded_heads.assign(st.nodes.size(), 0.0);
    // Read as the step records a node's head, from the start profile: the steady state the run
    // starts from, kept so that its results show it beside the extremes without a second run.
    st.start_heads.resize(st.nodes.size());
    for (std::size_t k = 0; k < st.nodes.size(); ++k) {
        const std::size_t point = st.topology.record_point[k];
        const std::int32_t fixed = st.topology.head_of[k];
        st.start_heads[k] = point != NodeTopology::NO_POINT ? g.head[point]
                            : fixed >= 0                    ? st.nodes[static_cast<std::size_t>(fixed)].input.head
                                                            : ownHead(st.nodes[k]);
    }
    resetEnvelopes(st);
    st.steps_taken = 0;
    st.sim_time = 0.0;
}

}  // namespace tavro
