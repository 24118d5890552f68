// The load fields one worker evaluates while it walks its triangles.
//
// Evaluating a field writes into its tape, so the model's fields are never evaluated in place: each
// worker evaluates copies of its own. A worker copies a group's field when it first meets a triangle
// of that group and keeps the copy for the rest of the call. What it copies thus follows the groups
// of the triangles it meets rather than the number of groups bound: with one group per triangle,
// copying every field for every worker would cost each worker the whole load set in time and memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <source_location>
#include <unordered_map>

#include "elems/nexus.hpp"

namespace quandel {

class LoadFields {
public:
    // The model's force and moment maps, which must outlive the record and stay unchanged while it
    // is in use; the record only reads them.
    LoadFields(const FieldMap& forces, const FieldMap& moments) : forces_(&forces), moments_(&moments) {}
    // A move keeps every copy where it is; a copy of the record would point into the original's.
    LoadFields(LoadFields&&) = default;
    LoadFields& operator=(LoadFields&&) = default;

    // This record's copy of the field of force (moment) group `group`, made on the first call for
    // that group. Fatal "undefined group!", reported at `where`, when the model binds no field to
    // it; nothing is copied then.
    ExprField& force(std::int32_t group, std::source_location where = std::source_location::current()) {
        return own_forces_.find_or_copy(*forces_, group, where);
    }
    ExprField& moment(std::int32_t group, std::source_location where = std::source_location::current()) {
        return own_moments_.find_or_copy(*moments_, group, where);
    }

    // Fields copied so far, forces and moments together.
    std::size_t copies() const { return own_forces_.fields.size() + own_moments_.fields.size(); }

private:
    // A worker's copies of one kind of field. Hashed rather than ordered: with one group per triangle
    // every new group misses here before the model's tree is walked, and a hashed miss costs about
    // one cache line. Consecutive triangles mostly share their group, so the last one found is
    // answered before any lookup.
    struct Copies {
        std::unordered_map<std::int32_t, ExprField> fields;
        std::int32_t last_group = 0;
        ExprField* last = nullptr;

        ExprField& find_or_copy(const FieldMap& model, std::int32_t group, std::source_location where) {
            return last != nullptr && last_group == group ? *last : find_else_copy(model, group, where);
        }
        ExprField& find_else_copy(const FieldMap& model, std::int32_t group, std::source_location where);
    };
    const FieldMap* forces_;
    const FieldMap* moments_;
    Copies own_forces_;
    Copies own_moments_;
};

}  // namespace quandel
