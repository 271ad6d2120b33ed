// Surge and air devices: the open standpipe, the hydropneumatic vessel and the air valve,
// with the compressible air flow through an orifice.
#include <algorithm>
#include <cmath>

#include "model/units.hpp"
#include "step/node_bc.hpp"

namespace tavro {
namespace {

constexpr double MIN_GAS_VOLUME = 1e-9;
constexpr double MIN_DISCHARGE_COEFF = 1e-9;
constexpr double VESSEL_END_MARGIN = 1e-5;   // ft^3 of gas from empty or full
constexpr double MIN_POCKET_VOLUME = 1e-6;
constexpr double NEW_POCKET_MIN_VOLUME = 0.0001;
constexpr double POCKET_COLLAPSE_VOLUME = 0.0005;
constexpr double MIN_AIR_MASS = 1e-12;
constexpr double MIN_POCKET_HEAD = 1e-6;
constexpr double VENT_HEAD_MARGIN = 1e-9;

// Choked and subsonic coefficients of air (k = 1.4, R = 1716), to double precision.
constexpr double CHOKED_RATIO_POWER = 0.8333333333333334;   // 2 / (k + 1)
constexpr double CHOKED_EXPONENT = 6.000000000000001;       // (k + 1) / (k - 1)
constexpr double K_OVER_R = 0.0008158508158508159;
constexpr double SUBSONIC_COEFF = 0.00407925407925408;      // 2k / ((k - 1) R)
constexpr double TWO_OVER_K = 1.4285714285714286;
constexpr double K_PLUS_ONE_OVER_K = 1.7142857142857144;

double orificeArea(double diameter_in) { return PI * (diameter_in / 24.0) * (diameter_in / 24.0); }

}  // namespace

double airMassFlow(double cd, double area, double p_up, double r, double temperature) {
    if (cd <= 0.0 || area <= 0.0 || p_up <= 0.0) {
        return 0.0;
    }
    const double base = p_up / std::sqrt(temperature) * (cd * area);
    if (r <= AIR_CRITICAL_RATIO) {
        return base * std::sqrt(std::pow(CHOKED_RATIO_POWER, CHOKED_EXPONENT) * K_OVER_R);
    }
    const double e = std::max(std::pow(r, TWO_OVER_K) - std::pow(r, K_PLUS_ONE_OVER_K), 0.0);
    return base * std::sqrt(e) * std::sqrt(SUBSONIC_COEFF);
}

void solveStandpipe(NodeState& node, StepView& v) {
    // The level of the previous step is a fixed head; then it moves by the net inflow.
    const double base = node.input.elevation;
    const double level = node.standpipe_level;
    const double area = node.input.tank_area;
    const double air = node.current_gas_volume;  // ft^3 of air drawn into the line below its base
    double s = 0.0;
    double t = 0.0;
    v.admittance(node, s, t);
    // The standpipe can give no more than the water above its base in this step.
    const double available = std::max(level - base, 0.0) * area / v.dt;
    const bool runs_dry = s > MIN_ADMITTANCE && t - s * level < -available;
    if (air <= 0.0 && !runs_dry) {
        v.writeAll(node, level);
        node.standpipe_level += v.newNetInflow(node) / area * v.dt;
        return;
    }
    // Dry, or running dry within the step: the standpipe is open to the atmosphere, so once its
    // water is gone air enters the line at its base, which then stays at atmospheric pressure
    // (the base's head) for as long as air is in. Water that returns first drives the air out,
    // then fills the standpipe again. The node can neither fall below its base nor give water it
    // does not hold.
    const double h = air > 0.0 ? base : std::max((t + available) / s, base);
    v.writeAll(node, h);
    const double water = std::max(level - base, 0.0) * area - air + v.newNetInflow(node) * v.dt;
    node.standpipe_level = base + std::max(water, 0.0) / area;
    node.current_gas_volume = std::max(-water, 0.0);
}

void solveHydropneumaticTank(NodeState& node, StepView& v) {
    const NodeInput& in = node.input;
    double s = 0.0;
    double t = 0.0;
    v.admittance(node, s, t);
    if (s < MIN_ADMITTANCE) {
        // Nothing can flow: the ends are closed and the vessel keeps its state.
        for (std::int32_t p : node.in_pipes) v.writeInEnd(p, v.end(p).c_plus, 0.0);
        for (std::int32_t p : node.out_pipes) v.writeOutEnd(p, v.end(p).c_minus, 0.0);
        return;
    }
    const double z = in.elevation;
    const double vol = node.current_gas_volume;
    const double vt = in.tank_volume;
    // Polytropic gas: H_abs * V^n = C.
    const double hg = node.gas_constant / std::pow(std::max(vol, MIN_GAS_VOLUME), in.polytropic_n) - ATM_HEAD_FT + z;
    const double q0 = t - s * hg;
    const double cd = std::max(MIN_DISCHARGE_COEFF, q0 >= 0.0 ? in.loss_coeff_in : in.loss_coeff_out);
    const double cda = cd * orificeArea(in.diameter);
    // Continuity Q = T - S*H with the orifice loss H - Hg = Q|Q| / (2g (Cd A)^2).
    const double k = s / (TWO_G_FT_S2 * cda * cda);

    double q;
    if (vol >= vt - VESSEL_END_MARGIN && q0 < 0.0) {
        q = 0.0;  // no water left to leave
    } else if (vol <= VESSEL_END_MARGIN && q0 > 0.0) {
        q = 0.0;  // no gas left to compress
    } else {
        if (k < MIN_ADMITTANCE) {
            q = q0;
        } else if (q0 >= 0.0) {
            q = (std::sqrt(1.0 + 4.0 * k * q0) - 1.0) / (2.0 * k);
        } else {
            q = (1.0 - std::sqrt(1.0 - 4.0 * k * q0)) / (2.0 * k);
        }
        // The gas volume may not cross either end within the step.
        if (q > 0.0) {
            const double limit = (vol - VESSEL_END_MARGIN) / v.dt;
            q = limit < 0.0 ? 0.0 : std::min(limit, q);
        } else if (q < 0.0) {
            const double limit = (vol - (vt - VESSEL_END_MARGIN)) / v.dt;
            q = limit > 0.0 ? 0.0 : std::max(limit, q);
        }
    }
    // The vessel gives no more water than it holds: an empty one is a closed outlet, its gas kept
    // above the water seal. Where the pipes then pull the node below vapour, the node holds the
    // vapour head; under the discrete cavity model a cavity takes what the pipes draw beyond the
    // vessel's flow, so the vessel's own flow is never raised to feed them.
    const double h_liquid = (t - q) / s;
    const double hv = vapourHgl(node, v);
    const double h = v.model == CavitationModel::DVCM ? junctionCavityHead(node, h_liquid, s, hv, v.dt)
                                                       : std::max(h_liquid, hv);
    v.writeAll(node, h);
    node.current_gas_volume = std::max(std::min(vol - q * v.dt, vt), 0.0);
    node.tank_flow_gpm = q / GPM_TO_CFS;
}

void solveAirValve(NodeState& node, StepView& v) {
    const NodeInput& in = node.input;
    const double z = in.elevation;
    const double h_vent = z + in.air_release_head;
    const double ha = in.air_release_head + ATM_HEAD_FT;
    const double p_vent = ha * WATER_WEIGHT_LB_FT3;
    const double hv = vapourHgl(node, v);

    double s = 0.0;
    double t = 0.0;
    v.admittance(node, s, t);
    const double h_free = s > MIN_ADMITTANCE ? (t - in.demand * GPM_TO_CFS) / s : in.head;

    double vol = node.current_gas_volume;
    double mass = node.gas_constant;
    if (vol <= MIN_POCKET_VOLUME) {
        if (h_free >= h_vent) {
            // Full line: a junction with the node's demand.
            v.writeAll(node, std::max(h_free, hv));
            node.current_gas_volume = 0.0;
            node.gas_constant = 0.0;
            return;
        }
        // A pocket forms at the vent pressure.
        vol = std::max(in.gas_volume, NEW_POCKET_MIN_VOLUME);
        mass = ha * WATER_WEIGHT_LB_FT3 * vol / AIR_RT;
    }

    // Isothermal pocket: p V = m R T.
    const double p_air = std::max(mass, MIN_AIR_MASS) * AIR_GAS_CONSTANT * AIR_TEMPERATURE_R / std::max(vol, MIN_POCKET_VOLUME);
    const double hp = std::max(p_air / WATER_WEIGHT_LB_FT3, MIN_POCKET_HEAD);
    v.writeAll(node, std::max(hp + z - ATM_HEAD_FT, hv));
    const double qw = v.newNetInflow(node);
    const double vn = std::max(std::min(vol - v.dt * qw, std::max(in.tank_volume, MIN_POCKET_VOLUME)), MIN_POCKET_VOLUME);

    // Air moves toward the vent pressure and stops there. One explicit step may bring the pocket, at
    // its new volume, up or down to the vent pressure but not past it: a small pocket can otherwise
    // take in many times its own vent-pressure mass in a single step (a 0.0001 ft^3 pocket behind
    // an 8-inch orifice) and throw the line to thousands of psi.
    const double vent_mass = p_vent * vn / (AIR_GAS_CONSTANT * AIR_TEMPERATURE_R);
    if (hp < ha - VENT_HEAD_MARGIN) {
        // Below vent pressure: atmospheric air enters through the large orifice.
        const double admitted = v.dt * airMassFlow(std::max(MIN_DISCHARGE_COEFF, in.loss_coeff_in),
                                                   orificeArea(in.diameter), p_vent, p_air / p_vent,
                                                   AIR_TEMPERATURE_R);
        mass = std::min(mass + admitted, std::max(mass, vent_mass));
    } else if (hp > ha + VENT_HEAD_MARGIN && vn > MIN_POCKET_VOLUME) {
        // Above it: air leaves through the small release orifice.
        const double released = v.dt * airMassFlow(std::max(MIN_DISCHARGE_COEFF, in.loss_coeff_out),
                                                   orificeArea(in.air_release_diameter), p_air,
                                                   p_vent / p_air, AIR_TEMPERATURE_R);
        mass = std::max(std::max(mass - released, std::min(mass, vent_mass)), MIN_AIR_MASS);
    }
    if (vn <= POCKET_COLLAPSE_VOLUME) {
        node.current_gas_volume = 0.0;
        node.gas_constant = 0.0;
    } else {
        node.current_gas_volume = vn;
        node.gas_constant = mass;
    }
}

}  // namespace tavro
