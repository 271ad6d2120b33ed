// Hand-made pipe ends around one node, for the tests of the boundary conditions: the pipes and
// their end characteristics of the present step, the new end points a condition writes, the view
// it gets, and readers of what it wrote. Also the node itself and readable names for the
// parameterised cases.
#pragma once

#include <gtest/gtest.h>

#include <concepts>
#include <cstdint>
#include <limits>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "grid/state.hpp"
#include "model/node_kind.hpp"
#include "step/node_bc.hpp"

namespace tavro::test {

// The pipe a rig adds unless told otherwise.
struct PipeShape {
    double area = 1.0;       // ft^2
    double length = 100.0;   // ft
    double a_over_g = 100.0; // B = a/g, s
};

// Pipes that touch one node. Every pipe has three points; its end points keep `unwritten` until a
// boundary condition writes them.
struct NodeRig {
    Grid grid;
    PipeShape shape;
    double dt = 0.01;
    double vapor_head = -32.34;  // -14 psi, for nodes at elevation 0
    CavitationModel model = CavitationModel::LegacyClamp;
    double unwritten = std::numeric_limits<double>::quiet_NaN();
    std::vector<EndRef> ends;  // the ends of the node the last view was made for

    NodeRig() = default;
    explicit NodeRig(PipeShape pipe_shape, double vapour_head = -32.34)
        : shape(pipe_shape), vapor_head(vapour_head) {}

    // A pipe with the end characteristics of the present step; returns its index.
    std::int32_t addPipe(double c_plus, double c_minus) { return addPipe(c_plus, c_minus, shape); }
    std::int32_t addPipe(double c_plus, double c_minus, const PipeShape& s) {
        PipeState ps;
        ps.num_points = 3;
        ps.offset = grid.next_head.size();
        ps.length = s.length;
        ps.area = s.area;
        grid.pipes.push_back(ps);
        grid.ends.push_back(PipeEnds{s.area, s.a_over_g, c_plus, c_minus});
        grid.next_head.insert(grid.next_head.end(), 3, unwritten);
        grid.next_velocity.insert(grid.next_velocity.end(), 3, unwritten);
        return static_cast<std::int32_t>(grid.pipes.size() - 1);
    }

    // The view a boundary condition of `node` gets: the node's pipe ends are listed (in-pipes
    // first) as the grid's topology lists them, with the characteristics the pipes now hold.
    StepView view(NodeState& node) {
        ends.clear();
        grid.end_c.clear();
        for (std::int32_t p : node.in_pipes) {
            ends.push_back(EndRef{p, 1, grid.pipe(p).last(), w(p), grid.ends[at(p)].a_over_g});
            grid.end_c.push_back(grid.ends[at(p)].c_plus);
        }
        for (std::int32_t p : node.out_pipes) {
            ends.push_back(EndRef{p, 0, grid.pipe(p).first(), w(p), grid.ends[at(p)].a_over_g});
            grid.end_c.push_back(grid.ends[at(p)].c_minus);
        }
        node.ends_begin = 0;
        node.ends_end = static_cast<std::uint32_t>(ends.size());
        return StepView{grid, ends, dt, vapor_head, model};
    }
    double w(std::int32_t p) const { return grid.ends[at(p)].area / grid.ends[at(p)].a_over_g; }
    // The end characteristics of pipe p, to aim it between steps.
    PipeEnds& endsOf(std::int32_t p) { return grid.ends[at(p)]; }

    // What a condition wrote at the last point of an in-pipe and at the first point of an out-pipe.
    double inHead(std::int32_t p) const { return grid.next_head[grid.pipe(p).last()]; }
    double outHead(std::int32_t p) const { return grid.next_head[grid.pipe(p).first()]; }
    double inVelocity(std::int32_t p) const { return grid.next_velocity[grid.pipe(p).last()]; }
    double outVelocity(std::int32_t p) const { return grid.next_velocity[grid.pipe(p).first()]; }
    // Flow towards the node through an in-pipe, ft^3/s.
    double inFlow(std::int32_t p) const { return inVelocity(p) * grid.ends[at(p)].area; }
    // Flow away from the node through an out-pipe, ft^3/s.
    double outFlow(std::int32_t p) const { return outVelocity(p) * grid.ends[at(p)].area; }

    static std::size_t at(std::int32_t p) { return static_cast<std::size_t>(p); }
};

// The input of a node of the given kind, named "N".
inline NodeInput nodeInput(NodeKind kind) {
    NodeInput in;
    in.id = "N";
    in.type = kind;
    return in;
}

// A node of the given kind between its in-pipes and out-pipes.
inline NodeState nodeState(NodeKind kind, std::vector<std::int32_t> in = {}, std::vector<std::int32_t> out = {}) {
    NodeState node;
    node.input = nodeInput(kind);
    node.in_pipes = std::move(in);
    node.out_pipes = std::move(out);
    return node;
}

// A table row of a parameterised test, named by its `name` field.
template <class Case>
concept NamedCase = requires(const Case& c) { std::string_view(c.name); };

// Test names from the case tables.
template <NamedCase Case>
std::string caseName(const ::testing::TestParamInfo<Case>& info) {
    return std::string(info.param.name);
}

// Prints a case as its name in the test listing and in failure messages; a test file takes it
// with `using tavro::test::PrintTo;` in the namespace of its case tables.
template <NamedCase Case>
void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

}  // namespace tavro::test
