/*
 * Copies a group's load field into a worker's own map on its first use.
 */
#include "elems/load_fields.hpp"

#include "lacc/fatal.hpp"

namespace quandel {

ExprField& LoadFields::Copies::find_else_copy(const FieldMap& model, std::int32_t group, std::source_location where) {
    auto at = fields.find(group);
    if (at == fields.end()) {
        const auto found = model.find(group);
        if (found == model.end()) fatal("undefined group!", where);
        at = fields.emplace(group, found->second.clone()).first;
    }
    // Cached for find_or_copy. An unordered_map keeps element pointers valid across later inserts.
    last_group = group;
    last = &at->second;
    return *last;
}

}  // namespace quandel
