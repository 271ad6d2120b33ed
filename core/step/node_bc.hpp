// The node phase of the time step: what every boundary condition shares (end writes, the
// two-pipe frame of in-line devices, the signed orifice solve, the vapour-cavity update) and
// the boundary condition of each node kind.
#pragma once

#include <cstdint>
#include <vector>

#include "grid/state.hpp"
#include "model/node_kind.hpp"

namespace tavro {

// What a boundary condition may touch: the pipes' end characteristics of this step, the new
// end points it writes, and the run parameters.
struct StepView {
    const std::vector<PipeState>& pipes;
    const std::vector<PipeEnds>& ends;
    std::vector<std::vector<double>>& next_head;
    std::vector<std::vector<double>>& next_velocity;
    double dt;
    double vapor_head;
    CavitationModel model;

    const PipeEnds& end(std::int32_t p) const { return ends[static_cast<std::size_t>(p)]; }
    // Head per unit flow, s/ft^2.
    double Z(std::int32_t p) const { return end(p).a_over_g / end(p).area; }
    // Flow per unit head, ft^2/s.
    double w(std::int32_t p) const { return end(p).area / end(p).a_over_g; }
    double halfVolume(std::int32_t p) const {
        const PipeState& ps = pipes[static_cast<std::size_t>(p)];
        return 0.5 * ps.area * ps.length;
    }

    // Last point of an in-pipe: H = c_plus - B*V.
    void writeIn(std::int32_t p, double h) {
        writeInEnd(p, h, (end(p).c_plus - h) / end(p).a_over_g);
    }
    // First point of an out-pipe: H = c_minus + B*V.
    void writeOut(std::int32_t p, double h) {
        writeOutEnd(p, h, (h - end(p).c_minus) / end(p).a_over_g);
    }
    void writeInEnd(std::int32_t p, double h, double v) {
        auto i = static_cast<std::size_t>(p);
        next_head[i].back() = h;
        next_velocity[i].back() = v;
    }
    void writeOutEnd(std::int32_t p, double h, double v) {
        auto i = static_cast<std::size_t>(p);
        next_head[i].front() = h;
        next_velocity[i].front() = v;
    }
    // Same head at every end touching the node.
    void writeAll(const NodeState& node, double h) {
        for (std::int32_t p : node.in_pipes) writeIn(p, h);
        for (std::int32_t p : node.out_pipes) writeOut(p, h);
    }
    // Net inflow from the newly written ends, ft^3/s.
    double newNetInflow(const NodeState& node) const {
        double q = 0.0;
        for (std::int32_t p : node.in_pipes) q += next_velocity[static_cast<std::size_t>(p)].back() * end(p).area;
        for (std::int32_t p : node.out_pipes) q -= next_velocity[static_cast<std::size_t>(p)].front() * end(p).area;
        return q;
    }
    // Admittance sum S and weighted characteristic sum T over every pipe end at the node.
    void admittance(const NodeState& node, double& s, double& t) const {
        s = 0.0;
        t = 0.0;
        for (std::int32_t p : node.in_pipes) {
            s += w(p);
            t += w(p) * end(p).c_plus;
        }
        for (std::int32_t p : node.out_pipes) {
            s += w(p);
            t += w(p) * end(p).c_minus;
        }
    }
};

// An in-line device between exactly one in-pipe u and one out-pipe d. For a device flow Q
// (u to d): H_u = cp_u - Z_u*Q and H_d = cm_d + Z_d*Q.
struct InlineFrame {
    std::int32_t u;
    std::int32_t d;
    double cp_u;
    double cm_d;
    double z_u;
    double z_d;

    InlineFrame(const NodeState& node, const StepView& v)
        : u(node.in_pipes.front()),
          d(node.out_pipes.front()),
          cp_u(v.end(u).c_plus),
          cm_d(v.end(d).c_minus),
          z_u(v.Z(u)),
          z_d(v.Z(d)) {}
    double zSum() const { return z_u + z_d; }
    double upstreamHead(double q) const { return cp_u - z_u * q; }
    double downstreamHead(double q) const { return cm_d + z_d * q; }
    void write(StepView& v, double h_u, double h_d) const {
        v.writeIn(u, h_u);
        v.writeOut(d, h_d);
    }
};

// Signed Q with k*Q*|Q| + b*Q = c, for k >= 0 and b > 0.
double solveOrificeFlow(double k, double b, double c);

// Discrete vapour cavity update from the low/high/settled tests of the node's head(s).
void updateCavity(NodeState& node, bool low, bool high, bool settled, double half_volume,
                  double net_flow_at_vapour, double dt);
// Two-sided form for an in-line device with provisional heads h_u, h_d.
void updateCavityInline(NodeState& node, const InlineFrame& f, const StepView& v, double h_u,
                        double h_d, double hv);

// Vapour HGL of the node: the vapour head above its elevation.
inline double vapourHgl(const NodeState& node, const StepView& v) {
    return v.vapor_head + node.input.elevation;
}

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
