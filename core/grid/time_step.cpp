// Choosing the time step from the pipes. A pipe of travel time tau = L / a0 gets N = round(tau/dt)
// reaches and the wave speed a0 * x / N with x = tau / dt, so the grid keeps it within a
// tolerance t where x lies in [max(N - 1/2, N(1 - t)), min(N + 1/2, N(1 + t))] (N = 1 also below
// one half, where one reach is the floor). Each pipe allows a few intervals of dt, and from
// N >= 1/(2t) on every dt: its reaches are then many enough for rounding alone to stay within t.
// The step is the largest dt covered by every pipe's intervals; the shortest pipes are left out
// where no step down to the floor fits them with the others.
#include "grid/time_step.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <utility>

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

void measure(const std::vector<PipeInput>& pipes, const std::vector<std::uint8_t>& left_out, TimeStepChoice& choice,
             double tolerance) {
    choice.largest_change = 0.0;
    choice.largest_change_pipe.clear();
    choice.short_largest_change = 0.0;
    for (std::size_t i = 0; i < pipes.size(); ++i) {
        const PipeInput& p = pipes[i];
        const double change = changeAt(p, choice.dt);
        if (left_out[i]) {
            choice.short_largest_change = std::max(choice.short_largest_change, change);
            continue;
        }
        if (change > choice.largest_change || choice.largest_change_pipe.empty()) {
            choice.largest_change = change;
            choice.largest_change_pipe = p.id;
        }
    }
    choice.fits = !(choice.largest_change > tolerance * (1.0 + 1e-9));
}

// The largest dt in [dt_min, dt_max] inside an interval of every pipe not left out, and the pipe
// whose interval it is the upper edge of (none: dt_max itself); no value where there is none.
struct Common {
    double dt = 0.0;
    std::size_t governing = SIZE_MAX;
};
std::optional<Common> largestCommonStep(const std::vector<Edge>& sorted_edges, const std::vector<std::uint8_t>& left_out,
                                        double dt_max, double dt_min) {
    std::size_t needed = 0;
    for (std::uint8_t out : left_out) needed += out ? 0 : 1;
    std::vector<std::int32_t> open(left_out.size(), 0);
    std::size_t covering = 0;
    // Intervals that hold the cap: an upper edge at or above it, a lower edge below it.
    for (const Edge& e : sorted_edges) {
        if (left_out[e.pipe]) continue;
        if (e.upper && e.dt >= dt_max) ++open[e.pipe];
        if (!e.upper && e.dt > dt_max) --open[e.pipe];
    }
    for (std::size_t i = 0; i < left_out.size(); ++i) covering += !left_out[i] && open[i] > 0 ? 1 : 0;
    if (covering == needed) return Common{dt_max, SIZE_MAX};
    // Down from the cap: entering an interval at its upper edge, leaving it below its lower one.
    for (const Edge& e : sorted_edges) {
        if (left_out[e.pipe] || (e.upper ? e.dt >= dt_max : e.dt > dt_max)) continue;
        if (e.dt < dt_min) break;
        if (e.upper) {
            if (open[e.pipe]++ == 0) ++covering;
            if (covering == needed) return Common{e.dt * (1.0 - EDGE_INSET), e.pipe};
        } else if (--open[e.pipe] == 0) {
            --covering;
        }
    }
    return std::nullopt;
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
    std::vector<Edge> edges;
    std::vector<std::uint8_t> left_out(pipes.size(), 0);
    std::vector<std::pair<double, std::size_t>> by_travel_time;  // pipes that set a step, shortest first
    for (std::size_t i = 0; i < pipes.size(); ++i) {
        const PipeInput& p = pipes[i];
        const double tau = p.length / freeWaveSpeed(p);
        if (!(std::isfinite(tau) && tau > 0.0)) {
            left_out[i] = 2;  // a pipe the run refuses on its own terms sets no step here
            continue;
        }
        if (tau / (1.0 - tolerance) < dt_min) {
            left_out[i] = 1;  // crossed faster than any step down to the floor
            continue;
        }
        by_travel_time.emplace_back(tau, i);
        appendIntervals(edges, i, tau, tolerance);
    }
    std::sort(edges.begin(), edges.end(), [](const Edge& a, const Edge& b) {
        return a.dt != b.dt ? a.dt > b.dt : a.upper > b.upper;
    });
    std::sort(by_travel_time.begin(), by_travel_time.end());

    TimeStepChoice choice;
    choice.dt = dt_max;
    std::optional<Common> common = largestCommonStep(edges, left_out, dt_max, dt_min);
    if (!common) {
        // Short pipes that fit no step with the others: leave out the fewest of the shortest for
        // the rest to fit a step at or above the floor (leaving out more never hurts, so the
        // count is found by bisection). Such short columns act mostly by their inertia, which a
        // changed wave speed keeps.
        std::size_t lo = 0;  // leaving out this many does not fit
        std::size_t hi = by_travel_time.size();  // leaving out every pipe fits the cap
        std::vector<std::uint8_t> trial = left_out;
        while (hi - lo > 1) {
            const std::size_t mid = lo + (hi - lo) / 2;
            trial = left_out;
            for (std::size_t k = 0; k < mid; ++k) trial[by_travel_time[k].second] = 1;
            (largestCommonStep(edges, trial, dt_max, dt_min) ? hi : lo) = mid;
        }
        for (std::size_t k = 0; k < hi; ++k) left_out[by_travel_time[k].second] = 1;
        common = largestCommonStep(edges, left_out, dt_max, dt_min);
    }
    if (common) {
        choice.dt = common->dt;
        if (common->governing != SIZE_MAX) {
            choice.governing_pipe = pipes[common->governing].id;
            choice.governing_reaches = discretisationOf(pipes[common->governing], choice.dt).reaches;
        }
    }
    for (std::size_t i = 0; i < pipes.size(); ++i) {
        if (left_out[i] == 1) choice.short_pipes.push_back(pipes[i].id);
    }
    for (std::uint8_t& out : left_out) out = out == 1 ? 1 : 0;  // a refused pipe is measured as it is
    measure(pipes, left_out, choice, tolerance);
    if (!common) choice.fits = false;
    return choice;
}

}  // namespace tavro
