// What the state says of a node: the head it reports (getters, control rules) and the head it
// records (the recorder, the cavitation pass). Both read a grid point cached at set-up.
#pragma once

#include <cstddef>

#include "grid/state.hpp"

namespace tavro {

// The end of the node's first in-pipe, else the start of its first out-pipe; a node without
// pipes reports its own head (a Standpipe its level).
inline double pipeEndHead(const SolverState& st, std::size_t k) {
    const std::size_t point = st.topology.report_point[k];
    if (point != NodeTopology::NO_POINT) return st.grid.head[point];
    const NodeState& node = st.nodes[k];
    return node.kind() == NodeKind::Standpipe ? node.standpipe_level : node.input.head;
}

// As pipeEndHead, except that pressure-reducing and -breaking valves record their downstream side
// (the start of the first out-pipe), and without pipes their own head.
inline double recordedHead(const SolverState& st, std::size_t k) {
    const std::size_t point = st.topology.record_point[k];
    if (point != NodeTopology::NO_POINT) return st.grid.head[point];
    const NodeState& node = st.nodes[k];
    if (node.kind() == NodeKind::PRV || node.kind() == NodeKind::PBV) return node.input.head;
    return node.kind() == NodeKind::Standpipe ? node.standpipe_level : node.input.head;
}

}  // namespace tavro
