// Junctions, fixed heads, the signed orifice solve and the discrete vapour cavity update.
#include <algorithm>
#include <cmath>

#include "model/units.hpp"
#include "step/node_bc.hpp"

namespace tavro {
namespace {

constexpr double LINEAR_K = 1e-4;        // below this loss coefficient the element is linear
constexpr double MIN_ADMITTANCE = 1e-12;
constexpr double CAVITY_LOW_MARGIN_FT = 0.231;    // 0.1 psi below vapour: a cavity starts
constexpr double CAVITY_HIGH_MARGIN_FT = 1.155;   // 0.5 psi above vapour: the cavity collapses
constexpr double MAX_CAVITY_GROWTH_SHARE = 0.25;  // of the adjacent half-reach volume per step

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

void updateCavity(NodeState& node, bool low, bool high, bool settled, double half_volume,
                  double net_flow_at_vapour, double dt) {
    const double dv = std::min(MAX_CAVITY_GROWTH_SHARE * half_volume, dt * std::fabs(net_flow_at_vapour));
    const double vol = node.cavity_volume;
    auto grow = [&] { return std::min(std::max(vol + dv, 0.0), half_volume); };
    switch (static_cast<CavityState>(node.cavity_state)) {
        case CavityState::None:
            if (low) {
                node.cavity_state = static_cast<std::int32_t>(CavityState::Present);
                node.cavity_active = true;
                node.cavity_volume = grow();
            } else {
                node.cavity_active = false;
                node.cavity_volume = 0.0;
            }
            break;
        case CavityState::Present:
            if (high) {
                node.cavity_state = static_cast<std::int32_t>(CavityState::Collapsing);
                node.cavity_active = false;
                node.cavity_volume = std::max(vol - dv, 0.0);
                node.cavity_collapse_flag = true;
                ++node.cavity_collapse_count;
            } else {
                node.cavity_active = true;
                node.cavity_volume = grow();
            }
            break;
        case CavityState::Collapsing:
            if (dv >= vol && settled) {
                node.cavity_state = static_cast<std::int32_t>(CavityState::None);
                node.cavity_active = false;
                node.cavity_volume = 0.0;
            } else {
                node.cavity_active = false;
                node.cavity_volume = std::max(vol - dv, 0.0);
            }
            break;
        default:  // an unknown state code is left as it is
            break;
    }
}

void updateCavityInline(NodeState& node, const InlineFrame& f, const StepView& v, double h_u,
                        double h_d, double hv) {
    const double lo = hv - CAVITY_LOW_MARGIN_FT;
    const double hi = hv + CAVITY_HIGH_MARGIN_FT;
    const bool low = h_u <= lo || h_d <= lo;
    const bool high = h_u >= hi && h_d >= hi;
    const bool settled = h_u >= lo && h_d >= lo;
    const double half_volume = v.halfVolume(f.u) + v.halfVolume(f.d);
    const double net = (f.cp_u - hv) / f.z_u - (hv - f.cm_d) / f.z_d;
    updateCavity(node, low, high, settled, half_volume, net, v.dt);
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
    const double h = w_sum > MIN_ADMITTANCE ? (s_sum - q_ext) / w_sum : node.input.head;
    const double hv = vapourHgl(node, v);
    if (v.model == CavitationModel::DVCM) {
        double half_volume = 0.0;
        for (std::int32_t p : node.in_pipes) half_volume += v.halfVolume(p);
        for (std::int32_t p : node.out_pipes) half_volume += v.halfVolume(p);
        updateCavity(node, h <= hv - CAVITY_LOW_MARGIN_FT, h >= hv + CAVITY_HIGH_MARGIN_FT,
                     h >= hv - CAVITY_LOW_MARGIN_FT, half_volume, (h - hv) * w_sum, v.dt);
    }
    // Held at the vapour HGL: the imbalance of the pipe flows feeds the cavity.
    v.writeAll(node, std::max(h, hv));
}

}  // namespace tavro
