// The rule-point positions of every triangle rule, built once here.
#include "lacc/quad.hpp"

namespace quandel {

// One instantiation per distinct size in TRI_RULE_POINTS, with 42 listed once for kinds 4 and 5.
// Each forces tri_rule<N> to be built at compile time, and an orbit table that expands to more or
// fewer than N points fails the build.
template RulePoints<6> tri_rule_points<6>(const std::array<double, 6>&);
template RulePoints<12> tri_rule_points<12>(const std::array<double, 6>&);
template RulePoints<16> tri_rule_points<16>(const std::array<double, 6>&);
template RulePoints<28> tri_rule_points<28>(const std::array<double, 6>&);
template RulePoints<42> tri_rule_points<42>(const std::array<double, 6>&);
template RulePoints<60> tri_rule_points<60>(const std::array<double, 6>&);
template RulePoints<66> tri_rule_points<66>(const std::array<double, 6>&);
template RulePoints<78> tri_rule_points<78>(const std::array<double, 6>&);
template RulePoints<96> tri_rule_points<96>(const std::array<double, 6>&);

}  // namespace quandel
