// Valve characteristics: the relative flow capacity tau of a Valve against its opening, by name
// ("linear", "gate", "globe", "butterfly", "ball", "needle") or from a curve a caller registers ("curve").
// tau is the effective flow area C_d*A (the Cv) at an opening over that of the wide-open valve.
#pragma once

#include <array>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "model/network.hpp"

namespace tavro {

// One point of a characteristic with the slope of the segment that starts at it, so that the
// step interpolates without dividing.
struct ValveCurvePoint {
    double opening = 0.0;  // % open
    double ratio = 0.0;    // tau, 0..1
    double slope = 0.0;    // d tau / d opening up to the next point, 1/%
};

// The names valve_characteristic accepts ("" is "linear").
inline constexpr std::array<std::string_view, 7> VALVE_CHARACTERISTIC_NAMES = {
    "linear", "gate", "globe", "butterfly", "ball", "needle", "curve"};

bool isValveCharacteristicName(std::string_view name);
// "'linear', 'gate', ...": the accepted names in messages.
std::string valveCharacteristicNameList();

// The points of a named characteristic, from (0 % , 0) to (100 %, 1); empty for "linear" and
// for names that are not characteristics.
std::vector<ValveCurvePoint> inherentValveCurve(std::string_view name);

// A caller's (opening %, tau) points as a characteristic: a first opening above 0 % is joined
// to (0 %, 0) by a straight line. The points are assumed checked (see validateValveCurve).
std::vector<ValveCurvePoint> valveCurveFromPoints(const SchedulePoints& points);

// tau at an opening (% open): linear between the points, the last point's value above it and the
// first's below 0 %.
double valveCurveRatio(std::span<const ValveCurvePoint> curve, double opening_pct);

}  // namespace tavro
