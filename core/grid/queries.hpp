// What the state says of a node: the head it reports (getters, control rules), read at a grid
// point cached at set-up. (The head it records is kept by the bookkeeping after each step.)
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

}  // namespace tavro
