// Benchmark networks, built through the solver's public API in two families:
// a few long pipes (thousands of grid points each) and many short pipes (2 to 4 points each).
#pragma once

#include <string>

#include "solver/moc_solver.hpp"

namespace tavro::bench {

inline constexpr double BENCH_DT = 0.01;
inline constexpr double REACH_FT = 40.0;  // a rigid pipe's reach at dt = 0.01 s

// Tank - P1 - J1 - P2 - ... - Pn - Tank, each pipe with `reaches` reaches, carrying 800 GPM.
inline void buildLongPipes(MOCSolver& s, int pipes, int reaches) {
    const double flow = 800.0;
    auto node = [&](const std::string& id, NodeKind kind, double head) {
        NodeInput n;
        n.id = id;
        n.type = kind;
        n.head = head;
        s.add_node(n);
    };
    node("R0", NodeKind::Tank, 500.0);
    for (int i = 1; i < pipes; ++i) node("J" + std::to_string(i), NodeKind::Junction, 400.0);
    node("R1", NodeKind::Tank, 300.0);
    for (int i = 1; i <= pipes; ++i) {
        PipeInput p;
        p.id = "P" + std::to_string(i);
        p.from_node = i == 1 ? "R0" : "J" + std::to_string(i - 1);
        p.to_node = i == pipes ? "R1" : "J" + std::to_string(i);
        p.length = REACH_FT * reaches;
        p.diameter = 12.0;
        p.flow_gpm = flow;
        s.add_pipe(p);
    }
}

// Tank - J1 - J2 - ... - Jn - Tank with pipes of 1 to 3 reaches (2 to 4 points), and a small
// demand at every tenth junction.
inline void buildShortPipes(MOCSolver& s, int junctions) {
    auto node = [&](const std::string& id, NodeKind kind, double head, double demand) {
        NodeInput n;
        n.id = id;
        n.type = kind;
        n.head = head;
        n.demand = demand;
        s.add_node(n);
    };
    node("R0", NodeKind::Tank, 200.0, 0.0);
    for (int i = 1; i <= junctions; ++i) node("J" + std::to_string(i), NodeKind::Junction, 200.0, i % 10 == 0 ? 1.0 : 0.0);
    node("R1", NodeKind::Tank, 200.0, 0.0);
    for (int i = 0; i <= junctions; ++i) {
        PipeInput p;
        p.id = "P" + std::to_string(i);
        p.from_node = i == 0 ? "R0" : "J" + std::to_string(i);
        p.to_node = i == junctions ? "R1" : "J" + std::to_string(i + 1);
        p.length = REACH_FT * (1 + i % 3);
        p.diameter = 6.0;
        s.add_pipe(p);
    }
}

}  // namespace tavro::bench
