// The state of a run: what initGrid builds from the network as entered and the time step
// advances. Plain records, one job each: the grid of every pipe's points in contiguous arrays,
// the device state of every node, the pipe ends that touch each node and the per-kind lists of
// nodes the step walks, the rules' state and the bound schedules.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "model/network.hpp"
#include "model/records.hpp"
#include "model/rule_terms.hpp"
#include "model/valve_curves.hpp"

namespace tavro {

enum class CavityState : std::int32_t { None = 0, Present = 1, Collapsing = 2 };

// One point of a pump's complete characteristics: WH = h/(alpha^2 + v^2) and WB = beta/(alpha^2 +
// v^2) at the angle theta = pi + atan2(v, alpha), alpha, v, h and beta the speed, flow, head and
// torque as fractions of their rated values.
struct SuterRow {
    double theta;
    double wh;
    double wb;
};

struct alignas(64) NodeState {
    // The fields the time step touches at every node lead, with the input's own leading fields
    // after them, so that a node's step reads one or two cache lines.
    // This node's pipe ends in the topology's array: ends[ends_begin] .. ends[ends_end - 1].
    std::uint32_t ends_begin = 0;
    std::uint32_t ends_end = 0;
    double valve_position = 1.0;      // check-valve disc opening, 0..1
    double valve_velocity = 0.0;      // 1/s
    bool valve_closing = false;
    bool cavity_active = false;
    bool cavity_collapse_flag = false;
    std::int32_t cavity_collapse_count = 0;
    std::int32_t cavity_state = 0;    // CavityState code; other values are left alone by the update
    double cavity_volume = 0.0;       // ft^3
    double cavity_volume_up = 0.0;    // ft^3, vapour on the upstream face of an in-line device
    double cavity_volume_down = 0.0;  // ft^3, vapour on its downstream face
    NodeInput input;                  // live: head, demand, current_speed, current_setting
    double command_speed = 100.0;     // % of rated
    double standpipe_level = 0.0;     // ft HGL
    double current_gas_volume = 0.0;  // ft^3
    double gas_constant = 0.0;        // vessel: C = H_abs * V^n; air valve: air mass in slug
    double tank_flow_gpm = 0.0;       // GPM into the vessel
    double rated_torque = 0.0;        // lb*ft
    // A check valve with a dynamic characteristic: its forward velocity through the open disc at
    // the last step, and the reverse velocity at which it shuts, both ft/s.
    double disc_flow_velocity = 0.0;
    double slam_reverse_velocity = 0.0;
    // A Valve's characteristic, resolved when the grid is built; empty: the effective area is the
    // opening and the wide-open valve loses nothing.
    std::vector<ValveCurvePoint> valve_curve;
    // A pump with complete characteristics: its curve (angle in radians, WH, WB), empty for the
    // normal-zone law, and its flow of the last step as a fraction of the design flow.
    std::vector<SuterRow> suter;
    double pump_flow_ratio = 0.0;
    std::vector<std::int32_t> in_pipes;   // pipes whose last point touches this node
    std::vector<std::int32_t> out_pipes;  // pipes whose first point touches this node
    // An in-line device joined directly between two nodes: the nodes on its upstream and
    // downstream faces (-1: none), and whether each is a fixed head (else a junction-like node
    // whose pipe ends the device writes).
    std::int32_t face_up = -1;
    std::int32_t face_down = -1;
    bool face_up_fixed = false;
    bool face_down_fixed = false;
    // Devices joined between nodes that share a face (in series through a node without pipes,
    // or in parallel between the same two nodes) and a device between two fixed heads are solved
    // together: the index of the group in the topology's groups (-1: none).
    std::int32_t group = -1;

    NodeKind kind() const { return input.type; }
    bool isTwoPipe() const { return in_pipes.size() == 1 && out_pipes.size() == 1; }
    bool hasFaces() const { return face_up >= 0; }
    // Whether the node is an in-line device with two faces: two pipes of its own, or two nodes.
    bool isInline() const { return isTwoPipe() || hasFaces(); }
    bool hasPipes() const { return !in_pipes.empty() || !out_pipes.empty(); }
};

// One pipe's side of its two boundary conditions for the current step.
// At the last point V = (c_plus - H) / a_over_g; at the first point V = (H - c_minus) / a_over_g.
struct PipeEnds {
    double area = 0.0;
    double a_over_g = 0.0;
    double c_plus = 0.0;
    double c_minus = 0.0;
};

// A pipe's constants for a run. Its points are the grid's points offset .. offset + num_points - 1:
// point 0 lies at the pipe's from_node, the last at its to_node.
struct PipeState {
    std::int32_t num_points = 2;
    std::size_t offset = 0;           // index of point 0 in the grid's arrays
    double length = 0.0;              // ft
    double diameter_ft = 0.0;         // ft
    double area = 0.0;                // ft^2
    double wave_speed = 0.0;          // ft/s after the integer-reach adjustment
    double friction_factor = 0.02;    // Darcy-Weisbach
    double minor_loss_per_reach = 0.0;

    std::size_t first() const { return offset; }
    std::size_t last() const { return offset + static_cast<std::size_t>(num_points) - 1; }
};

// One pipe as the pipe phase reads it at every step.
struct alignas(64) PipeStep {
    std::size_t offset = 0;        // the pipe's PipeState::offset
    std::uint32_t pipe : 31 = 0;   // its index (pipes are numbered by 32-bit signed integers)
    // Whether a node at either end may read the pipe's end characteristics from Grid::ends (a
    // device, or any node but a plain junction): the pipe phase then keeps them there too.
    std::uint32_t device_ends : 1 = 1;
    std::int32_t num_points = 2;
    std::uint32_t slot_last = 0;   // where the C+ arriving at its last point goes (Grid::end_c)
    std::uint32_t slot_first = 0;  // where the C- arriving at its first point goes
    double b = 0.0;                // B = a/g, s
    double r = 0.0;                // steady loss coefficient of one reach, s^2/ft: R*V*|V| is its head loss
    double inv_2b = 0.0;           // 1 / (2B), 1/s
    double area = 0.0;             // ft^2
    // Its unsteady-friction coefficient, formed in its first step from the speed it starts with
    // (negative until then).
    double k_unsteady = -1.0;
};

// Every pipe's points in contiguous arrays, addressed through the pipes' offsets. The step reads
// head, velocity and (for unsteady friction) the velocities two steps back; it writes next_head
// and next_velocity, and the time levels then rotate by exchanging storage.
struct Grid {
    std::vector<PipeState> pipes;
    std::vector<double> head;            // ft
    std::vector<double> velocity;        // ft/s
    std::vector<double> velocity_prev;   // ft/s, one step back
    std::vector<double> velocity_back2;  // ft/s, two steps back
    std::vector<double> next_head;
    std::vector<double> next_velocity;
    // What the pipe phase reads of each pipe, in the order the pipes' points lie in the arrays:
    // by their number of points, so that pipes of one length (one loop and one vector width)
    // come together, and each pipe's constants in one cache line.
    std::vector<PipeStep> steps;
    std::vector<PipeEnds> ends;   // each pipe's area and B, and its end characteristics of the present step
    // The same characteristics in the order of the nodes' pipe ends (NodeTopology::ends), so
    // that the node phase reads them in sequence: at each end, the one arriving at the node
    // (c_plus at a pipe's last point, c_minus at its first). end_slot[2p] is where pipe p's last
    // point writes, end_slot[2p + 1] where its first point writes (one spare slot at the end
    // takes the ends that touch no node).
    std::vector<double> end_c;
    std::vector<std::uint32_t> end_slot;
    // Vapour cavities at the interior sections of pipes, kept only under the discrete vapour
    // cavity model (empty under the clamp; the pipe ends are the nodes' to keep). A section with a
    // cavity carries two flows: the velocity arriving from the reach upstream, velocity - split,
    // and the one leaving into the reach downstream, velocity + split; `velocity` holds their
    // mean. Per point, of the present time level (each pipe's phase updates its own in place):
    std::vector<double> cavity_volume;  // ft^3
    std::vector<double> face_split;     // ft/s, 0 at a liquid section
    // Per pipe: the vapour HGL at its first point and its change per reach (the elevation taken
    // linearly between the end nodes'), whether any section holds a cavity or a split (the
    // pipe then takes the cavity path of the pipe phase), the largest cavity any of its sections
    // has held in the run (ft^3) and the collapses counted at its sections.
    std::vector<double> vapour_head_first;
    std::vector<double> vapour_head_step;
    std::vector<std::uint8_t> cavities_open;
    std::vector<double> cavity_largest;
    std::vector<std::int32_t> cavity_collapses;
    // Speeds below this magnitude (ft/s) cannot make a pipe's summed speeds or mean flow
    // overflow, however they are added, so the checks after a step need not look closer.
    double speed_limit = 0.0;

    std::size_t points() const { return head.size(); }
    const PipeState& pipe(std::int32_t p) const { return pipes[static_cast<std::size_t>(p)]; }
    // One pipe's points of an array of the grid.
    std::span<double> of(std::vector<double>& values, std::size_t p) const {
        return {values.data() + pipes[p].offset, static_cast<std::size_t>(pipes[p].num_points)};
    }
    std::span<const double> of(const std::vector<double>& values, std::size_t p) const {
        return {values.data() + pipes[p].offset, static_cast<std::size_t>(pipes[p].num_points)};
    }
    std::span<double> headOf(std::size_t p) { return of(head, p); }
    std::span<const double> headOf(std::size_t p) const { return of(head, p); }
    std::span<double> velocityOf(std::size_t p) { return of(velocity, p); }
    std::span<const double> velocityOf(std::size_t p) const { return of(velocity, p); }
    std::span<const double> velocityPrevOf(std::size_t p) const { return of(velocity_prev, p); }
};

enum class PcvPhase : std::int32_t { Idle = 0, Opening = 1, Running = 2, Closing = 3 };

struct RuleState {
    ControlRuleInput input;
    RuleTerms terms;                  // input's words, parsed once
    double integral = 0.0;
    double prev_error = 0.0;
    bool has_prev_error = false;
    bool output_on = false;
    double phase_elapsed = -1.0;      // s
    PcvPhase pcv_state = PcvPhase::Idle;
    std::int32_t monitored_pipe_index = -1;
    std::int32_t monitored_node_index = -1;
    std::int32_t controlled_node_index = -1;
};

struct ScheduleBinding {
    std::int32_t node_index = -1;
    SchedulePoints points;
};

// One pipe end that touches a node: the pipe, the grid index of its end point, the pipe's
// admittance (flow per unit head, area / B, ft^2/s) and B.
struct EndRef {
    std::int32_t pipe = 0;
    std::int32_t in = 0;       // 1: the pipe's last point (the pipe ends here); 0: its first
    std::size_t point = 0;
    double w = 0.0;
    double b = 0.0;            // the pipe's B = a/g, s
};

// The pipe ends touching each node, in one array (a node's are ends[ends_begin] .. ends[ends_end - 1],
// in-pipes first, the range kept in its NodeState), the grid point whose head each node reports and records, and the nodes the
// step walks, listed by what they are.
// The law of one device of a group for the step, as its head drop in its own direction,
// H_up - H_down = k*Q*|Q| - lift, for a flow Q within [low, high] (a check valve or a pump passes
// only forward flow; a stopped pump or a shut disc none): the valve's loss, or the pump's curve.
struct DeviceLaw {
    double k = 0.0;     // ft/(ft^3/s)^2
    double lift = 0.0;  // ft
    double low = 0.0;   // ft^3/s
    double high = 0.0;
    double flow = 0.0;  // ft^3/s, the device's flow found in the step
};

// Devices solved together: a chain in series through nodes without pipes (each such node
// between exactly two of them), or devices in parallel between the same two nodes, or one
// device between two fixed heads. The group's faces are its outer nodes.
struct DeviceGroup {
    bool parallel = false;
    std::vector<std::int32_t> devices;  // along the chain, upstream first; or the parallel set
    std::vector<std::int32_t> middles;  // a chain's nodes between devices i and i + 1
    std::vector<double> sign;           // parallel: +1 for a device in the group's direction, -1 against
    std::int32_t up = -1;               // the upstream and downstream faces
    std::int32_t down = -1;
    bool up_fixed = false;
    bool down_fixed = false;
    std::vector<DeviceLaw> laws;        // the step's laws, one per device (sized once)
};

// A junction with nothing but pipes, a demand and an emitter: a Junction, InflowNode or
// OutflowNode that no device owns, whose cavity fields hold nothing (no cavity, no collapse flagged) and whose valve
// fields are sound. The node phase steps these in one tight loop over this packed record, which
// holds all the step reads of the node, and hands a node to the full boundary condition and
// bookkeeping only when something more happens there (its head at or below vapour, no pipe
// admittance, a step that flags a cavity).
struct PlainJunction {
    std::uint32_t node = 0;
    std::uint32_t ends_begin = 0;
    std::uint32_t ends_end = 0;
    std::uint32_t quiet = 1;  // 0 while its cavity fields hold something: the full path steps it
    double sign = 1.0;        // -1 at an InflowNode, whose demand is injected, else 1
    double demand = 0.0;      // GPM, the node's input demand, kept equal to it
    double elevation = 0.0;   // ft
    double emitter = 0.0;     // GPM/psi^0.5, the node's emitter coefficient
};

// The fields of a node's state that its recorded samples take after a step.
struct StateSamples {
    double cavity_volume = 0.0;
    bool cavity_active = false;
    bool collapse_flag = false;
    std::int32_t collapse_count = 0;
    double valve_position = 1.0;
    double valve_velocity = 0.0;

    static StateSamples of(const NodeState& node) {
        return {node.cavity_volume, node.cavity_active, node.cavity_collapse_flag, node.cavity_collapse_count,
                node.valve_position, node.valve_velocity};
    }
};

struct NodeTopology {
    std::vector<EndRef> ends;
    static constexpr std::size_t NO_POINT = static_cast<std::size_t>(-1);
    std::vector<std::size_t> report_point;  // head getters and rules read here (NO_POINT: own head)
    std::vector<std::size_t> record_point;  // the bookkeeping after the step reads here
    // Per node, a fixed-head node whose held head it records (head_of) or reports
    // (report_head_of) instead of a point (-1: none): a device joined to a Tank or
    // PressureBoundary on that face, whose pipe ends another share of the node phase writes.
    std::vector<std::int32_t> head_of;
    std::vector<std::int32_t> report_head_of;
    std::vector<std::int32_t> fixed_heads;  // Tank and PressureBoundary nodes with pipes
    std::vector<std::int32_t> junctions;    // junction-like nodes with pipes, but the faces of devices and plain ones
    std::vector<PlainJunction> plain;       // the plain junctions (see PlainJunction), in index order
    // Per plain junction, in the order of `plain`: its StateSamples, taken whenever its `quiet` is
    // (its state does not change while its own loop steps it), which that loop records from
    // instead of reaching into the node's state.
    std::vector<StateSamples> plain_samples;
    std::vector<std::int32_t> plain_slot;   // per node, its place in `plain`, -1 where none
    std::vector<std::int32_t> devices;      // every other node with pipes, and devices joined between nodes
    std::vector<std::int32_t> pumps;        // every Pump, for the speed ramp
    std::vector<std::int32_t> pipeless;     // nodes without pipes
    std::vector<std::int32_t> dvcm_managed; // 1 where the discrete cavity model keeps a node's books
    std::vector<DeviceGroup> groups;        // devices solved together (NodeState::group)
};

// What the pipe phase of a step folds into the interior points' envelope. Every step's heads go
// in once, two steps' worth at a time, so that the envelope is read and written every other
// step: the first step of a run folds its new interior heads; then the steps alternate between
// folding nothing and folding the present interior heads, then the new ones. (The end points
// that touch a node are folded by the node's bookkeeping after each step, into the envelope of
// the nodes' pipe ends; the pipe phase folds the present heads of ends that touch no node.)
enum class PointFold : std::int32_t { None, New, PresentEndsOnly, PresentAndNew };

// The highest and lowest values each node and each grid point has had after any step of the run,
// with the times of the nodes' extremes: kept in every step, whatever the run records.
struct Envelopes {
    std::vector<double> node_head_max, node_head_min;          // ft
    std::vector<double> node_pressure_max, node_pressure_min;  // psi
    std::vector<double> node_head_max_time, node_head_min_time, node_pressure_max_time, node_pressure_min_time;  // s
    std::vector<std::int32_t> node_cavitated;                  // 1 once at or below vapour pressure
    std::vector<double> point_head_max, point_head_min;        // ft, per grid point
    // The same for the pipe ends that touch a node, in the order of NodeTopology::ends, since the
    // last time they went into the points' envelope.
    std::vector<double> end_head_max, end_head_min;            // ft
    // The same for each plain junction (NodeTopology::plain), whose ends all take its head while
    // its own loop steps it: they go into its ends' envelope before that is read and before the
    // list changes. (A full step folds its ends' heads there directly; the extremes are the same
    // in either order.)
    std::vector<double> plain_head_max, plain_head_min;        // ft
    // The pipe phase folds heads in as it meets them (point_fold, set for each step); when the
    // envelope is read, the ends' envelope goes into the points' one, then what the last step
    // left (a whole fold, which changes nothing already in).
    bool points_pending = false;
    PointFold point_fold = PointFold::New;
};

// One staged row of each pipe series (null: the series is not recorded). A step stages the speeds
// each flow comes from; the recorder turns them into flows, GPM, as it moves the stage into the
// series.
struct PipeRows {
    double* flow = nullptr;        // mean flow: the sum of the pipe's point speeds, ft/s
    double* flow_start = nullptr;  // at the pipe's first point: its speed there, ft/s
    double* flow_end = nullptr;    // at its last point: its speed there, ft/s
};

// Where the node phase writes the samples of the recorded nodes on a recorded step: each
// recorded node's place among them (slot) and this step's row of each staged series (null:
// the series is not recorded). The recorder sets it before each step; `on` is false on the steps
// it does not record.
struct RecordRows {
    bool on = false;
    std::vector<std::int32_t> slot;  // per node, -1 where the node is not recorded
    double* head = nullptr;
    double* pressure = nullptr;
    std::int32_t* cavitation = nullptr;
    double* cavity_volume = nullptr;
    std::int32_t* cavity_active = nullptr;
    std::int32_t* collapse_flag = nullptr;
    std::int32_t* collapse_count = nullptr;
    double* valve_position = nullptr;
    double* valve_velocity = nullptr;
    // The recorded pipes' samples of the last recorded step, which the next pipe phase stages from
    // each pipe's velocities while they are at hand (pipes_pending).
    bool pipes_pending = false;
    std::vector<std::int32_t> pipe_slot;  // per pipe, -1 where the pipe is not recorded
    PipeRows pipes;
};

// Everything a run builds and advances.
struct SolverState {
    Grid grid;
    std::vector<NodeState> nodes;
    NodeTopology topology;
    std::vector<RuleState> rules;
    std::vector<std::vector<std::int32_t>> pump_pcv_rules;  // per node: the PCV rules monitoring it
    std::unordered_map<std::string, std::int32_t> node_index;
    std::unordered_map<std::string, std::int32_t> pipe_index;
    std::vector<ScheduleBinding> bound_valve_schedules;
    std::vector<ScheduleBinding> bound_pump_schedules;
    std::vector<ScheduleBinding> bound_demand_schedules;
    std::vector<ScheduleBinding> bound_head_schedules;
    std::vector<ScheduleBinding> bound_power_schedules;
    std::vector<double> recorded_heads;  // the recorded head of every node after the last step
    bool node_checks_failed = false;     // some node failed the checks after the last step
    bool speeds_outside = false;         // some speed of the last step was not below speed_limit, or not finite
    Envelopes envelopes;
    RecordRows record_rows;
    std::int64_t steps_taken = 0;
    double sim_time = 0.0;
    std::vector<double> start_heads;  // the head every node records at the start: the steady state
};

// A plain junction's packed demand follows its input's (after a schedule or a caller sets it).
inline void keepPlainDemand(SolverState& st, std::size_t k) {
    const std::vector<std::int32_t>& slots = st.topology.plain_slot;
    if (k < slots.size() && slots[k] >= 0) {
        st.topology.plain[static_cast<std::size_t>(slots[k])].demand = st.nodes[k].input.demand;
    }
}

}  // namespace tavro
