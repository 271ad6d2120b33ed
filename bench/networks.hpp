// Benchmark networks in three families, described as plain records so that the core benchmark,
// its ceiling loops and the whole-run script all see the same network:
//   0  a few long pipes (thousands of grid points each), at dt 0.01 s;
//   1  many short pipes (2 to 4 points each) in one line, at dt 0.01 s;
//   2  a distribution network: a grid of loops with tree branches, pipes of 2 to 60 points,
//      tanks, a pump station and a few valves, at dt 0.005 s; generated from a fixed seed.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numeric>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "model/node_kind.hpp"
#include "model/records.hpp"
#include "model/units.hpp"

namespace tavro::bench {

using Schedule = std::vector<std::pair<double, double>>;

struct NetworkSpec {
    double dt = 0.01;
    std::vector<NodeInput> nodes;
    std::vector<PipeInput> pipes;
    std::vector<std::pair<std::string, Schedule>> valve_schedules;  // node id, (t s, % open)
};

inline constexpr double LINE_DT = 0.01;     // families 0 and 1
inline constexpr double NETWORK_DT = 0.005; // family 2: a common step for real networks
inline constexpr double REACH_FT = RIGID_WAVE_SPEED_FT_S * LINE_DT;  // 40 ft at dt 0.01 s
inline constexpr int LONG_PIPE_REACHES = 2000;

// Every benchmark pipe is rigid, so its reach count is its length over a * dt, at least one.
inline std::int32_t reachCount(const PipeInput& p, double dt) {
    const double q = std::round(p.length / (RIGID_WAVE_SPEED_FT_S * dt));
    return q >= 1.0 ? static_cast<std::int32_t>(q) : 1;
}

inline std::int64_t gridPoints(const NetworkSpec& net) {
    std::int64_t n = 0;
    for (const PipeInput& p : net.pipes) n += reachCount(p, net.dt) + 1;
    return n;
}

namespace detail {

inline std::string id(const char* prefix, std::size_t number) {
    std::string s = prefix;
    s += std::to_string(number);
    return s;
}

inline NodeInput node(const std::string& id, NodeKind kind, double head, double demand = 0.0) {
    NodeInput n;
    n.id = id;
    n.type = kind;
    n.head = head;
    n.demand = demand;
    return n;
}

inline PipeInput pipe(const std::string& id, const std::string& from, const std::string& to, double length,
                      double diameter, double flow) {
    PipeInput p;
    p.id = id;
    p.from_node = from;
    p.to_node = to;
    p.length = length;
    p.diameter = diameter;
    p.flow_gpm = flow;
    return p;
}

// SplitMix64: a tiny generator whose sequence is the same on every platform and library.
class Random {
public:
    explicit Random(std::uint64_t seed) : state_(seed) {}
    std::uint64_t next() {
        std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        return z ^ (z >> 31);
    }
    double uniform() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }  // [0, 1)
    double uniform(double lo, double hi) { return lo + (hi - lo) * uniform(); }
    int integer(int lo, int hi) { return lo + static_cast<int>(next() % static_cast<std::uint64_t>(hi - lo + 1)); }
    bool chance(double p) { return uniform() < p; }
    double normal() {  // Box-Muller
        const double u = 1.0 - uniform();
        return std::sqrt(-2.0 * std::log(u)) * std::cos(2.0 * PI * uniform());
    }

private:
    std::uint64_t state_;
};

}  // namespace detail

// Family 0. Tank - P1 - J1 - P2 - ... - Pn - Tank, each pipe of 2000 reaches carrying 800 GPM.
inline NetworkSpec longPipes(int pipes) {
    using detail::node;
    NetworkSpec net;
    net.dt = LINE_DT;
    net.nodes.push_back(node("R0", NodeKind::Tank, 500.0));
    for (int i = 1; i < pipes; ++i) net.nodes.push_back(node(detail::id("J", i), NodeKind::Junction, 400.0));
    net.nodes.push_back(node("R1", NodeKind::Tank, 300.0));
    for (int i = 1; i <= pipes; ++i) {
        net.pipes.push_back(detail::pipe(detail::id("P", i), i == 1 ? "R0" : detail::id("J", i - 1),
                                         i == pipes ? "R1" : detail::id("J", i),
                                         REACH_FT * LONG_PIPE_REACHES, 12.0, 800.0));
    }
    return net;
}

// Family 1. Tank - J1 - J2 - ... - Jn - Tank with pipes of 1 to 3 reaches (2 to 4 points), and a
// small demand at every tenth junction.
inline NetworkSpec shortPipes(int junctions) {
    using detail::node;
    NetworkSpec net;
    net.dt = LINE_DT;
    net.nodes.push_back(node("R0", NodeKind::Tank, 200.0));
    for (int i = 1; i <= junctions; ++i) {
        net.nodes.push_back(node(detail::id("J", i), NodeKind::Junction, 200.0, i % 10 == 0 ? 1.0 : 0.0));
    }
    net.nodes.push_back(node("R1", NodeKind::Tank, 200.0));
    for (int i = 0; i <= junctions; ++i) {
        net.pipes.push_back(detail::pipe(detail::id("P", i), i == 0 ? "R0" : detail::id("J", i),
                                         i == junctions ? "R1" : detail::id("J", i + 1),
                                         REACH_FT * (1 + i % 3), 6.0, 0.0));
    }
    return net;
}

// Family 2. A distribution network on a side x side grid of junctions:
// - mains: a random spanning tree of the grid plus about half of the remaining grid edges, so
//   that the mains form irregular loops;
// - branches: dead-end trees of 1 to 4 junctions hanging off about a third of the grid junctions;
// - sources: elevated tanks on transmission mains along the edge of the grid, one per 12 grid
//   columns, and a pump station (suction tank, Pump) lifting into the grid;
// - a few in-line Valve nodes on mains, one of them closing to 30 % during the first 2 s;
// - demands of 2 to 20 GPM at every junction and a few large users.
// Pipe lengths are drawn so that the reach counts at dt 0.005 s spread from 1 to 59 (2 to 60
// points, about 21 on average, log-normal like the pipes of real networks). Flows are the
// demands gathered along a breadth-first tree from the sources and heads fall along that tree by
// the Hazen-Williams loss, so the start is steady on every tree pipe; the pipes that close loops
// start still and set the network moving gently.
inline NetworkSpec distributionNetwork(int side, std::uint64_t seed = 12) {
    using detail::Random;
    Random rng(seed);
    NetworkSpec net;
    net.dt = NETWORK_DT;
    const double reach_ft = RIGID_WAVE_SPEED_FT_S * net.dt;
    constexpr double SOURCE_HEAD_FT = 260.0;
    constexpr double SUCTION_HEAD_FT = 150.0;
    constexpr double MAX_VELOCITY_FT_S = 2.0;  // pipes are sized for their start flow
    constexpr int MAX_REACHES = 59;

    struct Edge {
        int a, b;
        int reaches;
        double min_diameter;
    };
    std::vector<NodeInput> nodes;
    std::vector<Edge> edges;
    auto addNode = [&](const std::string& id, NodeKind kind, double elevation, double demand) {
        NodeInput n = detail::node(id, kind, SOURCE_HEAD_FT, demand);
        n.elevation = elevation;
        nodes.push_back(n);
        return static_cast<int>(nodes.size()) - 1;
    };
    // Log-normal reach counts: median 14 reaches (280 ft), most between 4 and 50.
    auto drawReaches = [&](double median) {
        const double r = std::round(median * std::exp(0.85 * rng.normal()));
        return static_cast<int>(std::clamp(r, 1.0, static_cast<double>(MAX_REACHES)));
    };
    auto demand = [&] { return rng.chance(0.01) ? rng.uniform(100.0, 300.0) : rng.uniform(2.0, 20.0); };
    auto terrain = [&](double x, double y) {
        return 40.0 + 25.0 * std::sin(x / 9.0) * std::cos(y / 13.0) + rng.uniform(-5.0, 5.0);
    };

    // Grid junctions and mains.
    auto gridId = [side](int r, int c) { return r * side + c; };
    for (int r = 0; r < side; ++r) {
        for (int c = 0; c < side; ++c) addNode(detail::id("J", gridId(r, c)), NodeKind::Junction, terrain(r, c), demand());
    }
    std::vector<std::pair<int, int>> grid_edges;
    for (int r = 0; r < side; ++r) {
        for (int c = 0; c < side; ++c) {
            if (c + 1 < side) grid_edges.emplace_back(gridId(r, c), gridId(r, c + 1));
            if (r + 1 < side) grid_edges.emplace_back(gridId(r, c), gridId(r + 1, c));
        }
    }
    for (std::size_t i = grid_edges.size(); i > 1; --i) {  // Fisher-Yates, on our own generator
        std::swap(grid_edges[i - 1], grid_edges[static_cast<std::size_t>(rng.next() % i)]);
    }
    std::vector<int> root(static_cast<std::size_t>(side * side));
    std::iota(root.begin(), root.end(), 0);
    auto find = [&](int x) {
        while (root[static_cast<std::size_t>(x)] != x) x = root[static_cast<std::size_t>(x)] = root[static_cast<std::size_t>(root[static_cast<std::size_t>(x)])];
        return x;
    };
    std::vector<int> main_edges;  // spanning-tree mains: where valves go
    for (const auto& [a, b] : grid_edges) {
        const int ra = find(a);
        const int rb = find(b);
        const bool tree = ra != rb;
        if (tree) root[static_cast<std::size_t>(ra)] = rb;
        if (tree || rng.chance(0.5)) {
            if (tree) main_edges.push_back(static_cast<int>(edges.size()));
            edges.push_back({a, b, drawReaches(14.0), 6.0});
        }
    }

    // Branches: dead-end trees off the grid.
    for (int g = 0; g < side * side; ++g) {
        if (!rng.chance(0.35)) continue;
        int at = g;
        const int length = rng.integer(1, 4);
        for (int k = 0; k < length; ++k) {
            const double elevation = nodes[static_cast<std::size_t>(at)].elevation;
            const int j = addNode(detail::id("J", nodes.size()), NodeKind::Junction,
                                  elevation + rng.uniform(-4.0, 4.0), demand());
            edges.push_back({at, j, drawReaches(10.0), 4.0});
            if (rng.chance(0.3)) {
                const int leaf = addNode(detail::id("J", nodes.size()), NodeKind::Junction,
                                         elevation + rng.uniform(-4.0, 4.0), demand());
                edges.push_back({j, leaf, drawReaches(8.0), 4.0});
            }
            at = j;
        }
    }

    // In-line valves on spanning-tree mains (which carry flow from the start).
    const int valves = std::max(3, side / 6);
    std::vector<std::string> valve_ids;
    for (int k = 0; k < valves && k < static_cast<int>(main_edges.size()); ++k) {
        const auto ei = static_cast<std::size_t>(main_edges[static_cast<std::size_t>(k) * main_edges.size() / static_cast<std::size_t>(valves)]);
        const Edge e = edges[ei];
        const int v = addNode(detail::id("V", k), NodeKind::Valve, nodes[static_cast<std::size_t>(e.a)].elevation, 0.0);
        valve_ids.push_back(nodes[static_cast<std::size_t>(v)].id);
        // The main is cut in two pipes of at least one reach each.
        const int whole = std::max(e.reaches, 2);
        const int first = std::max(1, whole / 3);
        edges[ei].b = v;
        edges[ei].reaches = first;
        edges.push_back({v, e.b, whole - first, e.min_diameter});
    }

    // Sources: tanks on transmission mains along row 0, and a pump station on the last row.
    std::vector<int> sources;
    for (int c = side / 8; c < side; c += 12) {
        const int t = addNode(detail::id("T", sources.size()), NodeKind::Tank, 0.0, 0.0);
        nodes[static_cast<std::size_t>(t)].head = SOURCE_HEAD_FT;
        edges.push_back({t, gridId(0, c), rng.integer(30, MAX_REACHES), 12.0});
        sources.push_back(t);
    }
    const int suction = addNode("S0", NodeKind::Tank, 0.0, 0.0);
    nodes[static_cast<std::size_t>(suction)].head = SUCTION_HEAD_FT;
    const int pump = addNode("PU0", NodeKind::Pump, 0.0, 0.0);
    edges.push_back({suction, pump, rng.integer(1, 3), 12.0});
    edges.push_back({pump, gridId(side - 1, side / 2), rng.integer(2, 6), 12.0});
    sources.push_back(suction);

    // Start flows: every junction is fed along a breadth-first tree from the sources.
    const std::size_t n_nodes = nodes.size();
    std::vector<std::vector<int>> incident(n_nodes);
    for (std::size_t i = 0; i < edges.size(); ++i) {
        incident[static_cast<std::size_t>(edges[i].a)].push_back(static_cast<int>(i));
        incident[static_cast<std::size_t>(edges[i].b)].push_back(static_cast<int>(i));
    }
    std::vector<int> parent_edge(n_nodes, -1);
    std::vector<int> order;
    std::vector<bool> seen(n_nodes, false);
    for (int s : sources) {
        seen[static_cast<std::size_t>(s)] = true;
        order.push_back(s);
    }
    for (std::size_t k = 0; k < order.size(); ++k) {
        const int u = order[k];
        for (int ei : incident[static_cast<std::size_t>(u)]) {
            const Edge& e = edges[static_cast<std::size_t>(ei)];
            const int w = e.a == u ? e.b : e.a;
            if (seen[static_cast<std::size_t>(w)]) continue;
            seen[static_cast<std::size_t>(w)] = true;
            parent_edge[static_cast<std::size_t>(w)] = ei;
            order.push_back(w);
        }
    }
    std::vector<double> carried(n_nodes, 0.0);  // demand of the subtree below each node, GPM
    std::vector<double> edge_flow(edges.size(), 0.0);  // GPM, + from a to b
    for (std::size_t k = order.size(); k-- > 0;) {
        const int u = order[k];
        carried[static_cast<std::size_t>(u)] += nodes[static_cast<std::size_t>(u)].demand;
        const int ei = parent_edge[static_cast<std::size_t>(u)];
        if (ei < 0) continue;
        const Edge& e = edges[static_cast<std::size_t>(ei)];
        const int up = e.a == u ? e.b : e.a;
        carried[static_cast<std::size_t>(up)] += carried[static_cast<std::size_t>(u)];
        edge_flow[static_cast<std::size_t>(ei)] = e.b == u ? carried[static_cast<std::size_t>(u)] : -carried[static_cast<std::size_t>(u)];
    }

    // Pipes sized for their flow; heads fall along the tree by the Hazen-Williams loss.
    const double sizes[] = {4.0, 6.0, 8.0, 10.0, 12.0, 16.0, 20.0, 24.0, 30.0, 36.0, 42.0, 48.0};
    for (std::size_t i = 0; i < edges.size(); ++i) {
        const Edge& e = edges[i];
        const double q_cfs = std::fabs(edge_flow[i]) * GPM_TO_CFS;
        double d = sizes[std::size(sizes) - 1];
        for (double s : sizes) {
            const double area = PI * (s / 24.0) * (s / 24.0);
            if (s >= e.min_diameter && q_cfs / area <= MAX_VELOCITY_FT_S) {
                d = s;
                break;
            }
        }
        // Lengths off the reach grid, as real lengths are: rounding still gives `reaches`.
        const double length = (e.reaches + rng.uniform(-0.4, 0.4)) * reach_ft;
        PipeInput p = detail::pipe(detail::id("P", i), nodes[static_cast<std::size_t>(e.a)].id,
                                   nodes[static_cast<std::size_t>(e.b)].id, length, d, edge_flow[i]);
        p.roughness = rng.uniform(100.0, 140.0);
        net.pipes.push_back(p);
        NodeInput& to = nodes[static_cast<std::size_t>(e.b)];
        if (to.type == NodeKind::Valve) to.diameter = d;  // a valve the size of its main
    }
    auto hwLoss = [](const PipeInput& p) {
        return std::pow(std::fabs(p.flow_gpm), HW_FLOW_EXP) * p.length * HW_COEFF /
               (std::pow(p.roughness, HW_FLOW_EXP) * std::pow(p.diameter, HW_DIAMETER_EXP));
    };
    for (int u : order) {
        const int ei = parent_edge[static_cast<std::size_t>(u)];
        if (ei < 0) continue;
        const Edge& e = edges[static_cast<std::size_t>(ei)];
        const int up = e.a == u ? e.b : e.a;
        // The pump station delivers at the source head.
        const double upstream = up == pump ? SOURCE_HEAD_FT : nodes[static_cast<std::size_t>(up)].head;
        nodes[static_cast<std::size_t>(u)].head = upstream - hwLoss(net.pipes[static_cast<std::size_t>(ei)]);
    }
    // The pump's design point is its start: the flow it carries and the lift it gives.
    NodeInput& pu = nodes[static_cast<std::size_t>(pump)];
    pu.design_flow = std::max(carried[static_cast<std::size_t>(pump)], 1.0);
    pu.design_head = SOURCE_HEAD_FT - pu.head;
    pu.head = SOURCE_HEAD_FT;
    pu.diameter = 12.0;
    net.nodes = std::move(nodes);
    net.valve_schedules.push_back({valve_ids.front(), {{0.0, 100.0}, {0.2, 100.0}, {2.0, 30.0}}});
    return net;
}

// Writes the network as text, one record a line, for the whole-run script:
//   dt <seconds>
//   node <id> <kind name> <elevation> <head> <demand> <diameter> <design_head> <design_flow>
//   pipe <id> <from> <to> <length> <diameter> <roughness> <flow_gpm>
//   valve_schedule <id> <t0> <v0> <t1> <v1> ...
inline void writeNetwork(std::ostream& out, const NetworkSpec& net) {
    out.precision(17);
    out << "dt " << net.dt << '\n';
    for (const NodeInput& n : net.nodes) {
        out << "node " << n.id << ' ' << nodeKindName(n.type) << ' ' << n.elevation << ' ' << n.head << ' '
            << n.demand << ' ' << n.diameter << ' ' << n.design_head << ' ' << n.design_flow << '\n';
    }
    for (const PipeInput& p : net.pipes) {
        out << "pipe " << p.id << ' ' << p.from_node << ' ' << p.to_node << ' ' << p.length << ' ' << p.diameter
            << ' ' << p.roughness << ' ' << p.flow_gpm << '\n';
    }
    for (const auto& [id, points] : net.valve_schedules) {
        out << "valve_schedule " << id;
        for (const auto& [t, v] : points) out << ' ' << t << ' ' << v;
        out << '\n';
    }
}

// Hands the network to a solver through its public API.
template <class Solver>
void addTo(Solver& s, const NetworkSpec& net) {
    for (const NodeInput& n : net.nodes) s.add_node(n);
    for (const PipeInput& p : net.pipes) s.add_pipe(p);
    for (const auto& [id, points] : net.valve_schedules) s.set_valve_schedule(id, points);
}

}  // namespace tavro::bench
