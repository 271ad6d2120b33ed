// The time step chosen from the pipes: every wave speed within the tolerance, the largest such
// step below the cap, and a plain "does not fit" where no step down to the floor will do.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "grid/discretise.hpp"
#include "grid/time_step.hpp"
#include "model/errors.hpp"

namespace tavro {
namespace {

PipeInput pipeOf(const std::string& id, double length, double wave_speed = 4000.0) {
    PipeInput p;
    p.id = id;
    p.length = length;
    p.wave_speed = wave_speed;
    return p;
}

double largestChange(const std::vector<PipeInput>& pipes, double dt) {
    double worst = 0.0;
    for (const PipeInput& p : pipes) {
        const DiscretisationRow row = discretisationOf(p, dt);
        worst = std::max(worst, std::fabs(row.wave_speed_used / row.wave_speed_asked - 1.0));
    }
    return worst;
}

// The pump station of a rising main: a 30 ft pipe and a 40 ft riser beside long mains.
std::vector<PipeInput> pumpStation() {
    return {pipeOf("main", 2100.0), pipeOf("short", 30.0), pipeOf("riser", 40.0), pipeOf("branch", 600.0, 3800.0)};
}

TEST(TimeStep, TheShortestPipesSetTheLargestStepThatKeepsEveryWaveSpeedWithinTheTolerance) {
    const std::vector<PipeInput> pipes = pumpStation();
    const TimeStepChoice c = chooseTimeStep(pipes, 0.01, 0.15, 1e-4);
    ASSERT_TRUE(c.fits);
    // One reach each: 30 ft may run at 4000/0.85 ft/s, 40 ft at 4000/1.15 ft/s at the least.
    EXPECT_NEAR(c.dt, 30.0 / (4000.0 * 0.85), 1e-9);
    EXPECT_EQ(c.governing_pipe, "short");
    EXPECT_EQ(c.governing_reaches, 1);
    EXPECT_LE(largestChange(pipes, c.dt), 0.15 + 1e-9);
    EXPECT_NEAR(c.largest_change, 0.15, 1e-6);
    EXPECT_EQ(c.largest_change_pipe, "short");
    // Nothing larger fits, and half the step fits as well (every reach count doubles).
    EXPECT_GT(largestChange(pipes, c.dt * 1.001), 0.15);
    EXPECT_LE(largestChange(pipes, c.dt / 2.0), 0.15 + 1e-9);
}

TEST(TimeStep, MatchesAScanOfStepsBelowTheCap) {
    // Independent truth: walk down from the cap in small steps until every pipe fits.
    const std::vector<std::vector<PipeInput>> networks = {
        pumpStation(),
        {pipeOf("a", 57.0), pipeOf("b", 133.0, 3300.0), pipeOf("c", 1000.0)},
        {pipeOf("a", 12.0, 4200.0), pipeOf("b", 19.0), pipeOf("c", 23.0, 3500.0), pipeOf("d", 5000.0)},
    };
    for (const double tolerance : {0.05, 0.15, 0.3}) {
        for (const std::vector<PipeInput>& pipes : networks) {
            const TimeStepChoice c = chooseTimeStep(pipes, 0.02, tolerance, 1e-4);
            double scanned = 0.0;
            for (double dt = 0.02; dt >= 1e-4; dt *= 1.0 - 1e-5) {
                if (largestChange(pipes, dt) <= tolerance) {
                    scanned = dt;
                    break;
                }
            }
            ASSERT_GT(scanned, 0.0);
            ASSERT_TRUE(c.fits) << "tolerance " << tolerance << ", first pipe " << pipes[0].id;
            EXPECT_LE(largestChange(pipes, c.dt), tolerance * (1.0 + 1e-9));
            EXPECT_NEAR(c.dt, scanned, 2e-5 * scanned) << "tolerance " << tolerance;
        }
    }
}

TEST(TimeStep, KeepsTheCapWhereItFitsAndLeavesOutTheFewestShortestPipesWhereNoStepFitsThem) {
    const TimeStepChoice long_only = chooseTimeStep({pipeOf("a", 5000.0), pipeOf("b", 3000.0)}, 0.01, 0.15, 1e-4);
    EXPECT_TRUE(long_only.fits);
    EXPECT_EQ(long_only.dt, 0.01);
    EXPECT_TRUE(long_only.governing_pipe.empty());
    EXPECT_TRUE(long_only.short_pipes.empty());

    // A 0.2 ft pipe needs a step near 5e-5 s, below the floor: it is named and left out, and the
    // 57 ft pipe sets the step.
    const std::vector<PipeInput> with_tiny = {pipeOf("a", 5000.0), pipeOf("tiny", 0.2), pipeOf("b", 57.0)};
    const TimeStepChoice tiny = chooseTimeStep(with_tiny, 0.01, 0.15, 1e-4);
    EXPECT_TRUE(tiny.fits);
    EXPECT_EQ(tiny.short_pipes, std::vector<std::string>{"tiny"});
    EXPECT_EQ(tiny.governing_pipe, "b");
    EXPECT_NE(tiny.largest_change_pipe, "tiny");
    EXPECT_LE(tiny.largest_change, 0.15 + 1e-9);

    // Two pipes that each fit one reach above the floor, but never at the same step: the shorter
    // is left out, the other sets the step.
    const TimeStepChoice apart = chooseTimeStep({pipeOf("b", 5.2), pipeOf("a", 4.2)}, 0.01, 0.05, 0.001);
    EXPECT_TRUE(apart.fits);
    EXPECT_EQ(apart.short_pipes, std::vector<std::string>{"a"});
    EXPECT_EQ(apart.governing_pipe, "b");
    EXPECT_NEAR(apart.dt, 5.2 / (4000.0 * 0.95), 1e-9);
    EXPECT_GT(apart.short_largest_change, 0.05);
}

TEST(TimeStep, RefusesACapFloorOrToleranceItCannotUse) {
    const std::vector<PipeInput> pipes = pumpStation();
    const double nan = std::nan("");
    for (const auto& [cap, tolerance, floor] : std::vector<std::tuple<double, double, double>>{
             {0.0, 0.15, 1e-4}, {nan, 0.15, 1e-4}, {0.01, 0.0, 1e-4}, {0.01, 1.0, 1e-4}, {0.01, nan, 1e-4},
             {0.01, 0.15, 0.0}, {0.01, 0.15, 0.02}}) {
        EXPECT_THROW(chooseTimeStep(pipes, cap, tolerance, floor), InvalidInput) << cap << " " << tolerance << " " << floor;
    }
}

}  // namespace
}  // namespace tavro
