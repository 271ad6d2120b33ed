// Choosing the time step from the pipes. A pipe of travel time tau = L / a0 gets N = round(tau/dt)
// reaches and the wave speed a0 * x / N with x = tau / dt, so the grid keeps it within a
// tolerance t where x lies in [max(N - 1/2, N(1 - t)), min(N + 1/2, N(1 + t))] (N = 1 also below
// one half, where one reach is the floor). Each pipe allows a few intervals of dt, and from
// N >= 1/(2t) on every dt: its reaches are then many enough for rounding alone to stay within t.
// The step is the largest dt covered by every pipe's intervals.
#include "grid/time_step.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "grid/discretise.hpp"
#include "model/errors.hpp"

namespace tavro {
namespace {

// A dt found at an interval's edge is taken this share inside it, so that the grid's own
// rounding of L / (a0 * dt) lands on the reach count the interval stands for.
constexpr double EDGE_INSET = 1e-9;

struct Edge {
    double dt;
    bool upper;  // the interval's largest dt (entered first when going down)
    std::size_t pipe;
    std::int32_t reaches;
};

// The intervals of dt at which one pipe of travel time tau keeps its wave speed within t.
void appendIntervals(std::vector<Edge>& edges, std::size_t pipe, double tau, double t) {
    // From this reach count on, rounding alone changes the speed by at most 1/(2N) <= t.
    const auto many = static_cast<std::int32_t>(std::ceil(0.5 / t));
    for (std::int32_t n = 1; n < many; ++n) {
        const double nn = static_cast<double>(n);
        const double x_lo = n == 1 ? 1.0 - t : std::max(nn - 0.5, nn * (1.0 - t));
        const double x_hi = std::min(nn + 0.5, nn * (1.0 + t));
        if (!(x_lo < x_hi)) continue;
        edges.push_back({tau / x_lo, true, pipe, n});
        edges.push_back({tau / x_hi, false, pipe, n});
    }
    const double x_many = std::max(static_cast<double>(many) - 0.5, 1.0 - t);
    edges.push_back({tau / x_many, true, pipe, many});
    // The tail reaches down to dt = 0: it has no lower edge.
}

std::string shortNumber(double x) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", x);
    return text;
}

double changeAt(const PipeInput& p, double dt) {
    const DiscretisationRow row = discretisationOf(p, dt);
    return row.wave_speed_asked > 0.0 ? std::fabs(row.wave_speed_used / row.wave_speed_asked - 1.0) : 0.0;
}

void measure(const std::vector<PipeInput>& pipes, const std::vector<std::uint8_t>& is_short, TimeStepChoice& choice,
             double tolerance) {
    choice.largest_change = 0.0;
    choice.largest_change_pipe.clear();
    for (std::size_t i = 0; i < pipes.size(); ++i) {
        if (is_short[i]) continue;
        const PipeInput& p = pipes[i];
        const double change = changeAt(p, choice.dt);
        if (change > choice.largest_change || choice.largest_change_pipe.empty()) {
            choice.largest_change = change;
            choice.largest_change_pipe = p.id;
        }
    }
    choice.fits = !(choice.largest_change > tolerance * (1.0 + 1e-9));
}

}  // namespace

TimeStepChoice chooseTimeStep(const std::vector<PipeInput>& pipes, double dt_max, double tolerance,
                              double dt_min) {
    if (!(std::isfinite(dt_max) && dt_max > 0.0)) {
        throw InvalidInput("choose_dt() requires a finite positive dt_max, got " + shortNumber(dt_max));
    }
    if (!(std::isfinite(dt_min) && dt_min > 0.0 && dt_min <= dt_max)) {
        throw InvalidInput("choose_dt() requires a finite positive dt_min no larger than dt_max, got " +
                           shortNumber(dt_min));
    }
    if (!(std::isfinite(tolerance) && tolerance > 0.0 && tolerance < 1.0)) {
        throw InvalidInput("choose_dt() requires a wave-speed tolerance above 0 and below 100 %, got " +
                           shortNumber(100.0 * tolerance) + " %");
    }
    TimeStepChoice choice;
    std::vector<Edge> edges;
    std::vector<std::uint8_t> covers_cap(pipes.size(), 0);
    std::vector<std::uint8_t> is_short(pipes.size(), 0);
    std::size_t covering = 0;  // pipes within the tolerance at the dt reached so far
    for (std::size_t i = 0; i < pipes.size(); ++i) {
        const PipeInput& p = pipes[i];
        const double tau = p.length / freeWaveSpeed(p);
        if (!(std::isfinite(tau) && tau > 0.0)) {
            ++covering;  // a pipe the run refuses on its own terms sets no step here
            covers_cap[i] = 1;
            continue;
        }
        if (tau / (1.0 - tolerance) < dt_min) {
            // Crossed faster than any step down to the floor: one reach, at a changed wave speed.
            // Such a pipe acts by the inertia of its column, L / (gA), which the reach keeps; only
            // its capacitance, gAL / a^2 and small beside its neighbours', follows the change.
            ++covering;
            covers_cap[i] = 1;
            is_short[i] = 1;
            choice.short_pipes.push_back(p.id);
            continue;
        }
        appendIntervals(edges, i, tau, tolerance);
    }
    // Which intervals hold the cap itself: an upper edge at or above it, a lower edge below it.
    std::vector<std::int32_t> open(pipes.size(), 0);
    for (const Edge& e : edges) {
        if (e.upper && e.dt >= dt_max) ++open[e.pipe];
        if (!e.upper && e.dt > dt_max) --open[e.pipe];
    }
    for (std::size_t i = 0; i < pipes.size(); ++i) {
        if (!covers_cap[i] && open[i] > 0) ++covering;
    }

    choice.dt = dt_max;
    bool found = covering == pipes.size();
    if (!found) {
        // Down from the cap: entering an interval at its upper edge, leaving it below its lower one.
        std::sort(edges.begin(), edges.end(), [](const Edge& a, const Edge& b) {
            return a.dt != b.dt ? a.dt > b.dt : a.upper > b.upper;
        });
        for (const Edge& e : edges) {
            if (e.upper ? e.dt >= dt_max : e.dt > dt_max) continue;
            if (e.dt < dt_min) break;
            if (e.upper) {
                if (open[e.pipe]++ == 0) ++covering;
                if (covering == pipes.size()) {
                    choice.dt = e.dt * (1.0 - EDGE_INSET);
                    choice.governing_pipe = pipes[e.pipe].id;
                    found = true;
                    break;
                }
            } else if (--open[e.pipe] == 0) {
                --covering;
            }
        }
    }
    measure(pipes, is_short, choice, tolerance);
    if (!choice.governing_pipe.empty()) {
        for (const PipeInput& p : pipes) {
            if (p.id == choice.governing_pipe) choice.governing_reaches = discretisationOf(p, choice.dt).reaches;
        }
    }
    if (!found) choice.fits = false;
    return choice;
}

}  // namespace tavro
