// The words of a control rule (measured quantity, switching condition, deadband action) as
// enumerations: parsed once when the grid is built, so that the step compares no strings.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "model/records.hpp"

namespace tavro {

enum class MeasuredQuantity : std::int32_t { Pressure = 0, Head = 1, Level = 2, Flow = 3, Unknown = 4 };
enum class SwitchCondition : std::int32_t { Lt = 0, Gt = 1, Unknown = 2 };
enum class DeadbandAction : std::int32_t { Fill = 0, Drain = 1, Unknown = 2 };

// The accepted texts, in the order of the enumerators they name.
inline constexpr std::array<std::string_view, 4> QUANTITY_NAMES = {"pressure", "head", "level", "flow"};
inline constexpr std::array<std::string_view, 2> CONDITION_NAMES = {"lt", "gt"};
inline constexpr std::array<std::string_view, 2> ACTION_NAMES = {"fill", "drain"};

struct RuleTerms {
    MeasuredQuantity quantity = MeasuredQuantity::Pressure;
    SwitchCondition condition = SwitchCondition::Lt;
    DeadbandAction action = DeadbandAction::Fill;
};

// A text outside the vocabulary gives Unknown: the facade rejects such rules, and a record
// that reaches the step without it keeps the documented fall-backs (the quantity measures 0,
// the condition never holds, the action leaves the state).
RuleTerms parseRuleTerms(const ControlRuleInput& rule);

}  // namespace tavro
