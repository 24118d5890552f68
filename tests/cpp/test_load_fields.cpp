// A worker's copies of the load fields: made on first use, once per group, and the same system
// whether the loads come in one group per triangle or in a few groups.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <utility>
#include <vector>

#include "dense_assembler.hpp"
#include "elems/assemble.hpp"
#include "elems/load_fields.hpp"
#include "elems/vals.hpp"
#include "lacc/pool.hpp"

namespace quandel {
namespace {

using namespace kernel_testing;

// The value of output 0 of `field` at one point, evaluated on the field itself.
double value_at(ExprField& field, double x, double y) {
    const double px[] = {x}, py[] = {y};
    field.arena.eval_values(px, py);
    return field.output(0).data[0];
}

TEST(LoadFields, CopiesAGroupOnceAndOnlyTheGroupsMet) {
    FieldMap forces, moments;
    for (const std::int32_t g : {3, 5, 9}) forces.emplace(g, constant_field({double(g)}));
    moments.emplace(3, constant_field({-1, 2}));
    LoadFields fields(forces, moments);

    ExprField& three = fields.force(3);
    EXPECT_EQ(&fields.force(3), &three);  // met again at once
    ExprField& five = fields.force(5);
    EXPECT_EQ(&fields.force(3), &three);  // met again after another group
    EXPECT_EQ(fields.copies(), 2u);
    EXPECT_EQ(value_at(three, 0.5, 0.25), 3.0);
    EXPECT_EQ(value_at(five, 0.5, 0.25), 5.0);
    // The copy is the record's own: evaluating it leaves the model's tape unseeded.
    EXPECT_NE(&three, &forces.at(3));
    EXPECT_EQ(forces.at(3).arena.rows, 0u);

    // Moment groups are looked up in the moment map only.
    EXPECT_EQ(fields.moment(3).nodes.size(), 2u);
    EXPECT_EQ(fields.copies(), 3u);
    expect_fatal([&] { fields.moment(5); }, "undefined group!");
    expect_fatal([&] { fields.force(7); }, "undefined group!");
    EXPECT_EQ(fields.copies(), 3u);

    LoadFields unmet(forces, moments);
    expect_fatal([&] { unmet.force(-1); }, "undefined group!");
    EXPECT_EQ(unmet.copies(), 0u);
}

// sin(a x + y): a force that differs from triangle to triangle of the grid for different a.
ExprField wave(double a) {
    ExprField field;
    Arena& t = field.arena;
    const std::uint64_t x = t.new_var(), y = t.new_var();
    field.nodes = {t.sin(t.add(t.mul_f64(x, a), y))};
    return field;
}

// Assembles and distributes a 4 × 4 grid of power 3 (no boundary: every number free, only loads on
// the right-hand side) whose triangle t carries the force of its parity, and the second moment when
// 3 divides t, else the first. With `per_triangle` every triangle has force and moment groups of its
// own; otherwise the two fields of each kind are groups 0 and 1 (forces) and 0 and 2 (moments).
Nexus grouped_model(bool per_triangle) {
    Nexus model = fixtures::grid(4, 3).build();
    model.set_dofs();
    model.set_consts(1.0, 3.0, 0.5);
    const ExprField force[] = {wave(2.0), wave(-3.0)};
    const ExprField moment[] = {moment_of(random_poly(3, 11), 1.0), moment_of(random_poly(3, 12), 1.0)};
    const auto bind_force = [&](std::int32_t g, std::vector<std::uint64_t> cells, const ExprField& f) {
        model.set_force(g, std::move(cells), f.arena, f.nodes);
    };
    const auto bind_moment = [&](std::int32_t g, std::vector<std::uint64_t> cells, const ExprField& f) {
        model.set_moment(g, std::move(cells), f.arena, f.nodes);
    };
    const std::uint64_t n = model.elems.size();
    if (per_triangle) {
        // Group numbers in no relation to the triangle order, and negative moment groups.
        for (std::uint64_t t = 0; t < n; ++t) {
            bind_force(std::int32_t(1000 - 7 * t), {t}, force[t % 2]);
            bind_moment(-1 - std::int32_t(t), {t}, moment[t % 3 == 0]);
        }
    } else {
        std::vector<std::uint64_t> odd, third;
        for (std::uint64_t t = 0; t < n; ++t) {
            if (t % 2 == 1) odd.push_back(t);
            if (t % 3 == 0) third.push_back(t);
        }
        bind_force(0, {}, force[0]);
        bind_force(1, odd, force[1]);
        bind_moment(0, {}, moment[0]);
        bind_moment(2, third, moment[1]);
    }
    set_solver(model);
    assemble(model);
    std::vector<double>& solution = model.system.solution;
    for (std::size_t d = 0; d < solution.size(); ++d) solution[d] = std::sin(0.37 * double(d));
    set_vals(model);
    return model;
}

// The system and interior values of a grouped model built triangle by triangle, each on a record of
// its own, so that no copy outlives its triangle: the matrix and right-hand side summed in list order,
// with Σ |term| of every entry, the scale of the rounding that another order of adding moves.
struct Reference {
    std::map<std::pair<std::int32_t, std::int32_t>, double> matrix, matrix_scale;
    std::vector<double> rhs, rhs_scale;
    std::vector<std::vector<double>> inner_vals;
};
Reference reference(const Nexus& model) {
    Reference ref;
    ref.rhs.assign(std::size_t(model.next_free), 0.0);
    ref.rhs_scale = ref.rhs;
    LocalBlocks blocks;
    LocalLoads loads;
    for (Elem e : model.elems) {
        LoadFields fields(model.forces, model.moments);
        tri_assemble(e, blocks, loads, model.c0, model.c1, model.c2, fields);
        const std::vector<std::int32_t> numbers = fixtures::expand(e.dofs);
        for (std::size_t j = 0; j < numbers.size(); ++j) {
            const std::size_t r = std::size_t(numbers[j]);
            ref.rhs[r] += loads[0](j, 0);
            ref.rhs_scale[r] += std::abs(loads[0](j, 0));
            for (std::size_t k = 0; k < numbers.size(); ++k) {
                ref.matrix[{numbers[j], numbers[k]}] += blocks[0](j, k);
                ref.matrix_scale[{numbers[j], numbers[k]}] += std::abs(blocks[0](j, k));
            }
        }
        LoadFields own(model.forces, model.moments);
        tri_set_vals(e, model.system.solution, model.prescribed, model.c0, model.c1, model.c2, own);
        ref.inner_vals.push_back(e.inner_vals.data);
    }
    return ref;
}

TEST(LoadFields, OneGroupPerTriangleGivesTheSystemAndValuesOfFewGroups) {
    const Nexus few = grouped_model(false), each = grouped_model(true);
    ASSERT_EQ(each.forces.size(), each.elems.size() + 1);  // group 0 stays bound, unused
    const Reference ref = reference(few);
    // At most 6 triangles meet at a vertex of the grid, so an entry sums at most 6 terms, and two
    // orders of summing them differ by at most 2 γ5 = 10u / (1 − 5u) < 6ε times Σ |term|.
    const double tol = 6 * std::numeric_limits<double>::epsilon();
    for (const Nexus* model : {&few, &each}) {
        const EqnSystem& s = model->system;
        ASSERT_EQ(s.rows, ref.rhs.size());
        for (std::size_t r = 0; r < s.rows; ++r) {
            EXPECT_LE(std::abs(s.rhs[r] - ref.rhs[r]), tol * ref.rhs_scale[r]) << "row " << r;
            const auto segment = [&](std::size_t i) { return std::size_t(std::abs(s.row_ptr[i])); };
            for (std::size_t k = segment(r); k < segment(r + 1); ++k)
                for (std::int32_t v = s.segments[k].offset; v < s.segments[k + 1].offset; ++v) {
                    const std::int32_t col = s.segments[k].first_col + (v - s.segments[k].offset);
                    const std::pair at{std::int32_t(r), col};
                    EXPECT_LE(std::abs(s.values[std::size_t(v)] - ref.matrix.at(at)), tol * ref.matrix_scale.at(at))
                        << "entry " << r << ", " << col;
                }
        }
        // Each triangle's interior values come from its own loads alone: the same bits at any worker count.
        for (std::size_t t = 0; t < model->elems.size(); ++t) {
            ASSERT_EQ(model->elems[t].inner_vals.rows, inner_count(2));
            EXPECT_EQ(model->elems[t].inner_vals.data, ref.inner_vals[t]) << "triangle " << t;
        }
    }
    if (num_workers() == 1) {
        // One worker adds the triangles in list order both times: the same bits.
        ASSERT_EQ(few.system.values.size(), each.system.values.size());
        EXPECT_TRUE(std::equal(few.system.values.begin(), few.system.values.end(), each.system.values.begin()));
        EXPECT_EQ(few.system.rhs, each.system.rhs);
    }
}

}  // namespace
}  // namespace quandel
