// Records for whole-run tests: a node and a 12-inch pipe with the fields such tests set most.
#pragma once

#include <string>

#include "model/records.hpp"

namespace tavro::test {

inline NodeInput nodeRecord(const std::string& id, NodeKind kind, double head) {
    NodeInput n;
    n.id = id;
    n.type = kind;
    n.head = head;
    return n;
}

inline PipeInput pipeRecord(const std::string& id, const std::string& from, const std::string& to, double length,
                            double flow_gpm = 0.0) {
    PipeInput p;
    p.id = id;
    p.from_node = from;
    p.to_node = to;
    p.length = length;
    p.diameter = 12.0;
    p.flow_gpm = flow_gpm;
    return p;
}

}  // namespace tavro::test
