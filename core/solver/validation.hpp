// Argument checks shared by the setters and schedule registrations.
#pragma once

#include <initializer_list>
#include <string>

#include "grid/state.hpp"
#include "model/records.hpp"

namespace tavro {

// Fails with op + " requires a " + kinds_text + " node, got '" + id + "' of type '<kind>'".
void requireNodeKind(const NodeInput& node, const std::string& id, const char* op,
                     std::initializer_list<NodeKind> allowed, const char* kinds_text);

// Fails on an empty schedule or on times that are not strictly increasing.
void validateSchedule(const SchedulePoints& schedule, const char* op);

}  // namespace tavro
