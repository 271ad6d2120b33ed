// Junctions, fixed heads, the signed orifice solve and the discrete vapour cavity update.
#include <algorithm>
#include <cmath>

#include "model/units.hpp"
#include "step/node_bc.hpp"

namespace tavro {
namespace {

constexpr double LINEAR_K = 1e-4;        // below this loss coefficient the element is linear

}  // namespace

double solveOrificeFlow(double k, double b, double c) {
    if (k < LINEAR_K) {
        return c / b;
    }
    if (c >= 0.0) {
        return (std::sqrt(std::max(b * b + 4.0 * k * c, 0.0)) - b) / (2.0 * k);
    }
    return (b - std::sqrt(std::max(b * b - 4.0 * k * c, 0.0))) / (2.0 * k);
}

void setCavity(NodeState& node, double volume, double old_volume) {
    node.cavity_volume = volume;
    node.cavity_active = volume > 0.0;
    const CavityState state = volume <= 0.0          ? CavityState::None
                              : volume >= old_volume ? CavityState::Present
                                                     : CavityState::Collapsing;
    node.cavity_state = static_cast<std::int32_t>(state);
}

void countCollapse(NodeState& node) {
    node.cavity_collapse_flag = true;
    ++node.cavity_collapse_count;
}

double junctionCavityHead(NodeState& node, double h_liquid, double w_sum, double hv, double dt) {
    const double vol = node.cavity_volume > 0.0 ? node.cavity_volume : 0.0;
    if (vol <= 0.0 && h_liquid >= hv) {
        setCavity(node, 0.0, 0.0);
        return h_liquid;
    }
    // Held at vapour, the node passes W*(Hv - H_L) more out than in: the cavity takes it.
    const double grown = vol + dt * w_sum * (hv - h_liquid);
    if (grown > 0.0) {
        setCavity(node, grown, vol);
        return hv;
    }
    // The cavity closes within the step. Its head is the one whose inflow fills exactly what is
    // left, H = H_L - V / (dt*W): between Hv and the liquid head, so no water is lost, and the
    // columns meeting raise the spike.
    setCavity(node, 0.0, vol);
    if (vol > 0.0) countCollapse(node);
    return std::max(h_liquid - vol / (dt * w_sum), hv);
}

void solveFixedHead(NodeState& node, StepView& v) { v.writeAll(node, node.input.head); }

void solveJunction(NodeState& node, StepView& v) {
    // A positive demand is withdrawn, except at an InflowNode where it is injected.
    const double sign = node.kind() == NodeKind::InflowNode ? -1.0 : 1.0;
    const double q_ext = sign * node.input.demand * GPM_TO_CFS;
    double w_sum = 0.0;
    double s_sum = 0.0;
    v.admittance(node, w_sum, s_sum);
    // Common head at which the pipe flows balance the external flow.
    const double h_plain = w_sum > MIN_ADMITTANCE ? (s_sum - q_ext) / w_sum : node.input.head;
    double h = h_plain;
    const double z = node.input.elevation;
    if (node.input.emitter_coefficient > 0.0 && w_sum > MIN_ADMITTANCE && h > z) {
        h = emitterHead(node.input.emitter_coefficient, w_sum, s_sum, q_ext, z);
    }
    const double hv = vapourHgl(node, v);
    if (v.model == CavitationModel::DVCM && w_sum > MIN_ADMITTANCE) {
        // While a cavity holds the node at vapour, below its elevation, an emitter discharges
        // nothing: the cavity balances the pipes against the demand alone.
        const double h_liquid = node.cavity_volume > 0.0 && hv <= z ? h_plain : h;
        v.writeAll(node, junctionCavityHead(node, h_liquid, w_sum, hv, v.dt));
        return;
    }
    // Held at the vapour HGL: the imbalance of the pipe flows is lost to a cavity that is not
    // tracked.
    v.writeAll(node, std::max(h, hv));
}

}  // namespace tavro
