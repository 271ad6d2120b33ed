// Parsing of a control rule's words into enumerations.
#include "model/rule_terms.hpp"

namespace tavro {
namespace {

template <class E, std::size_t N>
E parseTerm(const std::array<std::string_view, N>& names, std::string_view text, E unknown) {
    for (std::size_t i = 0; i < N; ++i) {
        if (names[i] == text) return static_cast<E>(i);
    }
    return unknown;
}

}  // namespace

RuleTerms parseRuleTerms(const ControlRuleInput& rule) {
    RuleTerms t;
    t.quantity = parseTerm(QUANTITY_NAMES, rule.monitored_quantity, MeasuredQuantity::Unknown);
    t.condition = parseTerm(CONDITION_NAMES, rule.condition, SwitchCondition::Unknown);
    t.action = parseTerm(ACTION_NAMES, rule.action, DeadbandAction::Unknown);
    return t;
}

}  // namespace tavro
