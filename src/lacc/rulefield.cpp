// One instance per triangle rule; kinds 4 and 5 share the 42-point one.
#include "lacc/rulefield.hpp"

namespace quandel {

// Instantiates both evaluators for one rule size N. Each call places that rule's points on the
// triangle through tri_rule_points<N>.
#define QUANDEL_RULE_FIELD_INSTANCES(N)                                                        \
    template void eval_fields_at_rule<N>(const std::array<double, 6>&, Arena&, Arena&);         \
    template void eval_field_at_rule<N>(const std::array<double, 6>&, Arena&);

// The nine distinct sizes in TRI_RULE_POINTS, the same list quad.cpp instantiates; 42 serves kinds
// 4 and 5.
QUANDEL_RULE_FIELD_INSTANCES(6)
QUANDEL_RULE_FIELD_INSTANCES(12)
QUANDEL_RULE_FIELD_INSTANCES(16)
QUANDEL_RULE_FIELD_INSTANCES(28)
QUANDEL_RULE_FIELD_INSTANCES(42)
QUANDEL_RULE_FIELD_INSTANCES(60)
QUANDEL_RULE_FIELD_INSTANCES(66)
QUANDEL_RULE_FIELD_INSTANCES(78)
QUANDEL_RULE_FIELD_INSTANCES(96)

#undef QUANDEL_RULE_FIELD_INSTANCES

}  // namespace quandel
