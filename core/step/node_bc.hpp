// The node phase of the time step: what every boundary condition shares (end writes, the
// two-pipe frame of in-line devices, the signed orifice solve, the vapour-cavity update) and
// the boundary condition of each node kind.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "grid/state.hpp"
#include "model/node_kind.hpp"
#include "model/units.hpp"

namespace tavro {

// What a boundary condition may touch: the pipes' end characteristics of this step, the new
// end points it writes in the grid, and the run parameters.
struct StepView {
    Grid& grid;
    const std::vector<EndRef>& ends;  // every node's pipe ends, as the topology lists them
    double dt;
    double vapor_head;
    CavitationModel model;
    // Set when an end speed written is not finite or not below this magnitude.
    double speed_limit = std::numeric_limits<double>::infinity();
    bool speeds_outside = false;
    // Every node, for the devices joined between two nodes, which solve their faces.
    std::vector<NodeState>* nodes = nullptr;
    // The groups of devices solved together.
    std::vector<DeviceGroup>* groups = nullptr;

    const PipeEnds& end(std::int32_t p) const { return grid.ends[static_cast<std::size_t>(p)]; }
    // Head per unit flow, s/ft^2.
    double Z(std::int32_t p) const { return end(p).a_over_g / end(p).area; }
    // Flow per unit head, ft^2/s.
    double w(std::int32_t p) const { return end(p).area / end(p).a_over_g; }

    // Last point of an in-pipe: H = c_plus - B*V.
    void writeIn(std::int32_t p, double h) {
        writeInEnd(p, h, (end(p).c_plus - h) / end(p).a_over_g);
    }
    // First point of an out-pipe: H = c_minus + B*V.
    void writeOut(std::int32_t p, double h) {
        writeOutEnd(p, h, (h - end(p).c_minus) / end(p).a_over_g);
    }
    void writeInEnd(std::int32_t p, double h, double v) { writePoint(grid.pipe(p).last(), h, v); }
    void writeOutEnd(std::int32_t p, double h, double v) { writePoint(grid.pipe(p).first(), h, v); }
    // What has been written at the ends this step.
    double newInHead(std::int32_t p) const { return grid.next_head[grid.pipe(p).last()]; }
    double newOutHead(std::int32_t p) const { return grid.next_head[grid.pipe(p).first()]; }
    double newInVelocity(std::int32_t p) const { return grid.next_velocity[grid.pipe(p).last()]; }
    double newOutVelocity(std::int32_t p) const { return grid.next_velocity[grid.pipe(p).first()]; }
    // Same head at every end touching the node (in-pipes first, as everywhere below).
    void writeAll(const NodeState& node, double h) { writeEnds(node.ends_begin, node.ends_end, h); }
    // The same for the ends begin .. end - 1 of the topology's list.
    // (Both differences are formed and one is picked by its bits: in-pipes and out-pipes come
    // in no order a branch could learn.)
    void writeEnds(std::uint32_t begin, std::uint32_t end, double h) {
        for (std::uint32_t i = begin; i < end; ++i) {
            const EndRef& e = ends[i];
            const double c = grid.end_c[i];
            writePoint(e.point, h, pick(e.in != 0, c - h, h - c) / e.b);
        }
    }
    // Net inflow from the newly written ends, ft^3/s.
    double newNetInflow(const NodeState& node) const {
        double q = 0.0;
        for (std::uint32_t i = node.ends_begin; i < node.ends_end; ++i) {
            const EndRef& e = ends[i];
            const double flow = grid.next_velocity[e.point] * grid.ends[static_cast<std::size_t>(e.pipe)].area;
            if (e.in != 0) q += flow;
            else q -= flow;
        }
        return q;
    }
    // Admittance sum S and weighted characteristic sum T over every pipe end at the node.
    void admittance(const NodeState& node, double& s, double& t) const { admittance(node.ends_begin, node.ends_end, s, t); }
    // The same over the ends begin .. end - 1 of the topology's list.
    void admittance(std::uint32_t begin, std::uint32_t end, double& s, double& t) const {
        s = 0.0;
        t = 0.0;
        for (std::uint32_t i = begin; i < end; ++i) {
            s += ends[i].w;
            t += ends[i].w * grid.end_c[i];
        }
    }

private:
    // a where `first`, else b, without a branch.
    static double pick(bool first, double a, double b) {
        std::uint64_t a_bits;
        std::uint64_t b_bits;
        std::memcpy(&a_bits, &a, sizeof a);
        std::memcpy(&b_bits, &b, sizeof b);
        const std::uint64_t mask = std::uint64_t{0} - static_cast<std::uint64_t>(first);
        const std::uint64_t bits = (a_bits & mask) | (b_bits & ~mask);
        double picked;
        std::memcpy(&picked, &bits, sizeof picked);
        return picked;
    }
    void writePoint(std::size_t i, double h, double v) {
        grid.next_head[i] = h;
        grid.next_velocity[i] = v;
        speeds_outside |= !(std::fabs(v) < speed_limit);  // true for NaN
    }
};

// Below this sum of admittances (ft^2/s) a junction has no pipe flow to balance: it keeps its
// own head.
inline constexpr double MIN_ADMITTANCE = 1e-12;

// The head of a junction at elevation z whose pipes (admittance sum w_sum, weighted
// characteristics s_sum) balance an external outflow q_ext (ft^3/s) and an emitter of coefficient
// `emitter` (GPM/psi^0.5) at a head above z. The emitter discharges Ce*sqrt(p) at gauge pressure
// p = (H - z)/2.31 > 0, so W*H + ce*x = S - Q_ext with x = sqrt((H - z)/2.31): a quadratic
// 2.31*W*x^2 + ce*x - r = 0 with r = S - Q_ext - W*z > 0, solved in the form that does not cancel.
inline double emitterHead(double emitter, double w_sum, double s_sum, double q_ext, double z) {
    const double ce = emitter * GPM_TO_CFS;
    const double a = PSI_TO_FT * w_sum;
    const double r = s_sum - q_ext - w_sum * z;
    const double x = 2.0 * r / (ce + std::sqrt(ce * ce + 4.0 * a * r));
    return z + PSI_TO_FT * x * x;
}

// Least gauge pressure, psi, at which an emitter on a device's face is linearised: its tangent
// steepens without bound as the pressure falls to zero.
inline constexpr double FACE_EMITTER_MIN_PSI = 1.0;

// One face of a device joined between two nodes, as one characteristic: for a device flow Q
// leaving the face node J, continuity of its pipe ends (admittance sum S = sum A/B and T = sum
// (A/B)*C, C the characteristic arriving at J) with its external outflow D gives
// T - S*H - D - Q = 0, so H = (T - D)/S - Q/S: the head c - z*Q of one pipe's end, with c =
// (T - D)/S and z = 1/S. On the downstream face Q arrives and H = c + z*Q. A fixed head is c =
// its head, z = 0. The demand is withdrawn (injected at an InflowNode); an emitter's discharge
// Ce*sqrt(p) is taken on its tangent at the face's head of the last step (p floored at
// FACE_EMITTER_MIN_PSI), so that the law of the device meets one straight characteristic; it
// discharges nothing while that head gave no pressure.
struct FaceCharacteristic {
    double c;
    double z;
};
FaceCharacteristic faceCharacteristic(const NodeState& face, bool fixed, const StepView& v);

// An in-line device with two faces: either exactly one in-pipe u and one out-pipe d of its own,
// or two nodes it joins directly (faces). For a device flow Q (upstream to downstream):
// H_u = cp_u - Z_u*Q and H_d = cm_d + Z_d*Q, with the Z of the pipes, or of the faces' pipes
// together (FaceCharacteristic).
struct InlineFrame {
    std::int32_t u = -1;
    std::int32_t d = -1;
    double cp_u;
    double cm_d;
    double z_u;
    double z_d;
    NodeState* face_u = nullptr;  // junction faces the device writes; null for a pipe or a fixed head
    NodeState* face_d = nullptr;

    InlineFrame(const NodeState& node, const StepView& v) {
        if (node.hasFaces()) {
            NodeState& up = (*v.nodes)[static_cast<std::size_t>(node.face_up)];
            NodeState& down = (*v.nodes)[static_cast<std::size_t>(node.face_down)];
            const FaceCharacteristic a = faceCharacteristic(up, node.face_up_fixed, v);
            const FaceCharacteristic b = faceCharacteristic(down, node.face_down_fixed, v);
            cp_u = a.c;
            z_u = a.z;
            cm_d = b.c;
            z_d = b.z;
            face_u = node.face_up_fixed ? nullptr : &up;
            face_d = node.face_down_fixed ? nullptr : &down;
            return;
        }
        u = node.in_pipes.front();
        d = node.out_pipes.front();
        cp_u = v.end(u).c_plus;
        cm_d = v.end(d).c_minus;
        z_u = v.Z(u);
        z_d = v.Z(d);
    }
    // Faces given as characteristics: the outer faces of a group of devices.
    InlineFrame(FaceCharacteristic a, NodeState* up, FaceCharacteristic b, NodeState* down)
        : cp_u(a.c), cm_d(b.c), z_u(a.z), z_d(b.z), face_u(up), face_d(down) {}
    bool faces() const { return u < 0; }
    double zSum() const { return z_u + z_d; }
    double upstreamHead(double q) const { return cp_u - z_u * q; }
    double downstreamHead(double q) const { return cm_d + z_d * q; }
    // A face node's head goes to every pipe end at it; a fixed head writes its own ends. Under
    // the vapour clamp a face, like any junction, never falls below its own vapour HGL (the
    // device's law may leave its low face below when both faces are held); the imbalance of
    // its pipe flows is lost to a cavity that is not tracked.
    void write(StepView& v, double h_u, double h_d) const {
        if (faces()) {
            const bool clamp = v.model != CavitationModel::DVCM;
            auto put = [&](NodeState* face, double h) {
                if (face == nullptr) return;
                v.writeAll(*face, clamp ? std::max(h, v.vapor_head + face->input.elevation) : h);
            };
            put(face_u, h_u);
            put(face_d, h_d);
            return;
        }
        v.writeIn(u, h_u);
        v.writeOut(d, h_d);
    }
};

// Signed Q with k*Q*|Q| + b*Q = c, for k >= 0 and b > 0.
double solveOrificeFlow(double k, double b, double c);

// Discrete vapour cavity at a junction-like node: given the liquid (continuity) head H_L and the
// admittance sum W, advances the node's cavity and returns the head to write.
double junctionCavityHead(NodeState& node, double h_liquid, double w_sum, double hv, double dt);

// Heads on the two faces of an in-line device and the flow through it.
struct InlineHeads {
    double h_u;
    double h_d;
    double q;
};
// Cavity fields of a node from its new vapour volume; counts a collapse.
void setCavity(NodeState& node, double volume, double old_volume);
void countCollapse(NodeState& node);

// Discrete vapour cavities on the two faces of an in-line device. A face whose head would fall
// below vapour, or whose cavity still holds vapour, is held at the vapour HGL and its volume
// integrates what leaves it less what arrives; the face returns to liquid in the step its volume
// closes (that collapse is counted). q_free is the device flow with both faces liquid; the three
// functions give the device flow with the downstream face, the upstream face or both held at the
// vapour HGL passed to them.
template <class DownHeld, class UpHeld, class BothHeld>
InlineHeads solveInlineCavity(NodeState& node, const InlineFrame& f, double dt, double hv, double q_free,
                              DownHeld flow_down_held, UpHeld flow_up_held, BothHeld flow_both_held) {
    const double vol_u = std::max(node.cavity_volume_up, 0.0);
    const double vol_d = std::max(node.cavity_volume_down, 0.0);
    bool hold_u = vol_u > 0.0 || f.upstreamHead(q_free) < hv;
    bool hold_d = vol_d > 0.0 || f.downstreamHead(q_free) < hv;
    InlineHeads out{};
    auto solve = [&] {
        if (hold_u && hold_d) {
            out = {hv, hv, flow_both_held(hv)};
        } else if (hold_d) {
            const double q = flow_down_held(hv);
            out = {f.upstreamHead(q), hv, q};
        } else if (hold_u) {
            const double q = flow_up_held(hv);
            out = {hv, f.downstreamHead(q), q};
        } else {
            out = {f.upstreamHead(q_free), f.downstreamHead(q_free), q_free};
        }
    };
    solve();
    // Holding one face may pull the other below vapour too.
    if (!hold_u && out.h_u < hv) {
        hold_u = true;
        solve();
    }
    if (!hold_d && out.h_d < hv) {
        hold_d = true;
        solve();
    }
    // Each held face gains what leaves it less what arrives.
    auto faceVolumes = [&](double& new_u, double& new_d) {
        // What arrives from the upstream side and what leaves into the downstream side (a
        // fixed-head face, z = 0, is never held).
        new_u = hold_u ? vol_u + dt * (out.q - (f.cp_u - out.h_u) / f.z_u) : 0.0;
        new_d = hold_d ? vol_d + dt * ((out.h_d - f.cm_d) / f.z_d - out.q) : 0.0;
    };
    double new_u = 0.0;
    double new_d = 0.0;
    faceVolumes(new_u, new_d);
    bool collapsed = false;
    if (hold_u && new_u <= 0.0) {
        collapsed = collapsed || vol_u > 0.0;
        hold_u = false;
    }
    if (hold_d && new_d <= 0.0) {
        collapsed = collapsed || vol_d > 0.0;
        hold_d = false;
    }
    if (collapsed || (!hold_u && new_u != 0.0) || (!hold_d && new_d != 0.0)) {
        solve();
        faceVolumes(new_u, new_d);
        // A face released this step stays at or above vapour.
        out.h_u = std::max(out.h_u, hv);
        out.h_d = std::max(out.h_d, hv);
        new_u = hold_u ? std::max(new_u, 0.0) : 0.0;
        new_d = hold_d ? std::max(new_d, 0.0) : 0.0;
    }
    node.cavity_volume_up = new_u;
    node.cavity_volume_down = new_d;
    setCavity(node, new_u + new_d, vol_u + vol_d);
    if (collapsed) countCollapse(node);
    return out;
}

// Vapour HGL of the node: the vapour head above its elevation.
inline double vapourHgl(const NodeState& node, const StepView& v) {
    return v.vapor_head + node.input.elevation;
}

// The boundary condition of the node's kind, dispatched; clears the node's collapse flag first.
void solveNode(NodeState& node, StepView& view);
// The boundary condition of the node's kind alone.
void solveNodeKind(NodeState& node, StepView& view);
// The same for a device joined between two nodes, with the cavities of its junction faces: they
// are the faces' own (reported under their ids), lent to the device's face volumes for the step.
void solveFaceDevice(NodeState& node, StepView& view);
// The head written at a face node this step: a fixed head's own, else that of its first end.
double faceNewHead(const NodeState& face, bool fixed, const StepView& v);

// Devices solved together (DeviceGroup), by the group's first device: their laws, the faces
// of the group and the nodes between its devices.
void solveDeviceGroup(NodeState& node, StepView& view);
// The group's outer faces, as the faces of the first device: node index and whether fixed.
void groupFaces(const NodeState& node, const StepView& view, std::int32_t& up, bool& up_fixed, std::int32_t& down,
                bool& down_fixed);
// Laws of the grouped device kinds for the step (DeviceLaw), after any disc motion.
DeviceLaw valveLaw(const NodeState& node);
DeviceLaw checkValveLaw(const NodeState& node);
DeviceLaw pumpLaw(const NodeState& node);
// Moves a check valve's disc for the step from its loss-free trial flow, ft^3/s, positive forward.
void moveCheckValveDisc(NodeState& node, double q_trial, double dt);

// Junction-like nodes and fixed heads.
void solveFixedHead(NodeState& node, StepView& v);
void solveJunction(NodeState& node, StepView& v);

// Valves.
void solveValve(NodeState& node, StepView& v);           // Valve and the Turbine's water passage
void solveCheckValve(NodeState& node, StepView& v);
void solvePressureValve(NodeState& node, StepView& v);   // PRV, PSV, PBV
// Loss factor K of the Valve/Turbine element at the present opening.
double valveLossFactor(const NodeInput& in, bool design_law);

// Machines.
void rampPumpSpeed(NodeState& node, double dt);
// Moves every powered pump's speed toward its command, unless a PCV rule holds it while closing.
void rampPumpSpeeds(SolverState& st, double dt);
double solvePump(NodeState& node, StepView& v);          // returns the pump flow of the step
void runDownPump(NodeState& node, double pump_flow, double alpha, double dt);
void updateTurbineSpeed(NodeState& node, const StepView& v);

// Surge and air devices.
void solveStandpipe(NodeState& node, StepView& v);
void solveHydropneumaticTank(NodeState& node, StepView& v);
void solveAirValve(NodeState& node, StepView& v);
// Isentropic air mass flow through an orifice, slug/s (k = 1.4, R = 1716).
double airMassFlow(double cd, double area, double p_up, double r, double temperature);

}  // namespace tavro
