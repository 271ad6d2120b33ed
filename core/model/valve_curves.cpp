#include "model/valve_curves.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace tavro {
namespace {

struct LossPoint {
    double opening;  // % open
    double k;        // loss coefficient of the valve at that opening, K = dH / (v^2 / 2g)
};

// Weisbach's measurements on valves in a round pipe, as tabulated in Idelchik's Handbook of
// Hydraulic Resistance and in the fluid-mechanics texts that reproduce them (Streeter & Wylie,
// Fluid Mechanics, table of minor-loss coefficients). The wide-open valve of each table loses
// nothing, so its relative flow capacity is tau = 1/sqrt(1 + K).

// Gate valve with a circular gate, K against the lift h/D = 1/8 ... 1 (travel is % open).
constexpr LossPoint GATE_LOSS[] = {{12.5, 97.8}, {25.0, 17.0}, {37.5, 5.52}, {50.0, 2.06},
                                   {62.5, 0.81}, {75.0, 0.26}, {87.5, 0.07}, {100.0, 0.0}};

// Butterfly valve, K against the disc's angle theta from the open position, 5 ... 70 degrees;
// the valve shuts at 90 degrees, so the opening is (90 - theta) / 90 of the travel.
constexpr double BUTTERFLY_ANGLE[] = {0, 5, 10, 15, 20, 25, 30, 35, 40, 45, 50, 55, 60, 65, 70};
constexpr double BUTTERFLY_K[] = {0.0,  0.24, 0.52, 0.90, 1.54, 2.51,  3.91, 6.22,
                                  10.8, 18.7, 32.6, 58.8, 118., 256., 751.};

// Plug cock (the ball valve's rotating bore), K against the angle of rotation 5 ... 65 degrees from
// open; its bore is shut at 82 degrees of the 90-degree travel.
constexpr double BALL_ANGLE[] = {0, 5, 10, 15, 20, 25, 30, 35, 40, 45, 50, 55, 60, 65};
constexpr double BALL_K[] = {0.0, 0.05, 0.29, 0.75, 1.56, 3.10, 5.47, 9.68, 17.3, 31.2, 52.6, 106., 206., 486.};
constexpr double BALL_SHUT_ANGLE = 82.0;

constexpr double QUARTER_TURN_DEG = 90.0;

// Globe control valve with the equal-percentage trim of the inherent-characteristic definition of
// ANSI/ISA-75.11.01: tau = R^(x - 1) at the fraction x of travel, rangeability R = 50 (the value
// usually quoted for globe control valves, Fisher Control Valve Handbook); below 10 % of travel
// the plug closes on its seat along a straight line to 0.
constexpr double GLOBE_RANGEABILITY = 50.0;
constexpr double GLOBE_SEATING_PCT = 10.0;

// Needle valve: a conical needle of half-angle 25 degrees drawn back from a round seat of
// diameter D. At the lift x the flow passes the frustum between the cone and the seat's edge,
// A = pi*x*sin(a)*(D - x*sin(a)*cos(a)) (the conical-poppet area of Merritt, Hydraulic Control
// Systems, 1967); the valve is wide open at the lift where that area reaches the seat's, pi*D^2/4,
// and tau = A/(pi*D^2/4) is sampled every 5 % of that travel (a chord error below 0.2 % of tau).
constexpr double NEEDLE_HALF_ANGLE_DEG = 25.0;
constexpr double NEEDLE_SAMPLE_PCT = 5.0;

void addSlopes(std::vector<ValveCurvePoint>& c) {
    for (std::size_t i = 0; i + 1 < c.size(); ++i) {
        c[i].slope = (c[i + 1].ratio - c[i].ratio) / (c[i + 1].opening - c[i].opening);
    }
    if (!c.empty()) c.back().slope = 0.0;
}

double ratioOfLoss(double k) { return 1.0 / std::sqrt(1.0 + k); }

std::vector<ValveCurvePoint> quarterTurn(std::span<const double> angle, std::span<const double> k, double shut) {
    std::vector<ValveCurvePoint> c;
    c.push_back({0.0, 0.0, 0.0});
    c.push_back({100.0 * (QUARTER_TURN_DEG - shut) / QUARTER_TURN_DEG, 0.0, 0.0});
    for (std::size_t i = angle.size(); i-- > 0;) {
        c.push_back({100.0 * (QUARTER_TURN_DEG - angle[i]) / QUARTER_TURN_DEG, ratioOfLoss(k[i]), 0.0});
    }
    if (shut >= QUARTER_TURN_DEG) c.erase(c.begin() + 1);
    return c;
}

}  // namespace

bool isValveCharacteristicName(std::string_view name) {
    return name.empty() ||
           std::find(VALVE_CHARACTERISTIC_NAMES.begin(), VALVE_CHARACTERISTIC_NAMES.end(), name) !=
               VALVE_CHARACTERISTIC_NAMES.end();
}

std::string valveCharacteristicNameList() {
    std::string list;
    for (std::string_view name : VALVE_CHARACTERISTIC_NAMES) {
        if (!list.empty()) list += ", ";
        list += '\'';
        list += name;
        list += '\'';
    }
    return list;
}

std::vector<ValveCurvePoint> inherentValveCurve(std::string_view name) {
    std::vector<ValveCurvePoint> c;
    if (name == "gate") {
        c.push_back({0.0, 0.0, 0.0});
        for (const LossPoint& p : GATE_LOSS) c.push_back({p.opening, ratioOfLoss(p.k), 0.0});
    } else if (name == "butterfly") {
        c = quarterTurn(BUTTERFLY_ANGLE, BUTTERFLY_K, QUARTER_TURN_DEG);
    } else if (name == "ball") {
        c = quarterTurn(BALL_ANGLE, BALL_K, BALL_SHUT_ANGLE);
    } else if (name == "globe") {
        c.push_back({0.0, 0.0, 0.0});
        for (double s = GLOBE_SEATING_PCT; s <= 100.0; s += GLOBE_SEATING_PCT) {
            c.push_back({s, std::pow(GLOBE_RANGEABILITY, s / 100.0 - 1.0), 0.0});
        }
        c.back() = {100.0, 1.0, 0.0};
    } else if (name == "needle") {
        const double a = NEEDLE_HALF_ANGLE_DEG * std::numbers::pi / 180.0;
        const double sin_a = std::sin(a);
        const double cos_a = std::cos(a);
        // Lift over D at which 4*sin(a)*X*(1 - X*sin(a)*cos(a)) = 1, the smaller root.
        const double full = (1.0 - std::sqrt(1.0 - cos_a)) / (2.0 * sin_a * cos_a);
        for (double s = 0.0; s < 100.0 + 0.5 * NEEDLE_SAMPLE_PCT; s += NEEDLE_SAMPLE_PCT) {
            const double lift = full * s / 100.0;
            c.push_back({s, 4.0 * sin_a * lift * (1.0 - lift * sin_a * cos_a), 0.0});
        }
        c.back() = {100.0, 1.0, 0.0};
    }
    addSlopes(c);
    return c;
}

std::vector<ValveCurvePoint> valveCurveFromPoints(const SchedulePoints& points) {
    std::vector<ValveCurvePoint> c;
    if (points.empty() || points.front().first > 0.0) c.push_back({0.0, 0.0, 0.0});
    for (const auto& [opening, ratio] : points) c.push_back({opening, ratio, 0.0});
    addSlopes(c);
    return c;
}

double valveCurveRatio(std::span<const ValveCurvePoint> curve, double opening_pct) {
    if (opening_pct >= curve.back().opening) return curve.back().ratio;
    if (!(opening_pct > curve.front().opening)) return curve.front().ratio;
    // The first point beyond the opening; the segment starts at the one before it.
    const auto it = std::upper_bound(curve.begin(), curve.end(), opening_pct,
                                     [](double s, const ValveCurvePoint& p) { return s < p.opening; });
    const ValveCurvePoint& a = *(it - 1);
    return a.ratio + a.slope * (opening_pct - a.opening);
}

}  // namespace tavro
