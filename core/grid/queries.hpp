// What the state says of a node: the head it reports (getters, control rules), read at a grid
// point cached at set-up. (The head it records is kept by the bookkeeping after each step.)
#pragma once

#include <cstddef>

#include "grid/state.hpp"

namespace tavro {

// The head of a node without pipes: its own (a Standpipe's level).
inline double ownHead(const NodeState& node) {
    return node.kind() == NodeKind::Standpipe ? node.standpipe_level : node.input.head;
}

// The end of the node's first in-pipe, else the start of its first out-pipe; a device joined
// between two nodes reports its upstream face; a node without pipes reports its own head.
inline double pipeEndHead(const SolverState& st, std::size_t k) {
    const std::int32_t fixed = st.topology.report_head_of[k];
    if (fixed >= 0) return st.nodes[static_cast<std::size_t>(fixed)].input.head;
    const std::size_t point = st.topology.report_point[k];
    return point != NodeTopology::NO_POINT ? st.grid.head[point] : ownHead(st.nodes[k]);
}

}  // namespace tavro
