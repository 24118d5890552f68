// Elements per second of tri_assemble (local system and condensation) for each element kind on one
// core, with polynomial force and moment fields, the time of the local system alone (tri_build_local;
// the rest is condensation), and the same for the interior recovery tri_set_vals. Each kind runs for
// about a quarter of a second on one chunk's buffers and field copies.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "elems/elem.hpp"
#include "elems/nexus.hpp"
#include "elems/tri.hpp"
#include "lacc/exmat.hpp"

namespace {

using namespace quandel;

// f = 1 + x y, m = (y², x − y).
FieldMap loads(bool moment) {
    ExprField field;
    Arena& t = field.arena;
    const std::uint64_t x = t.new_var(), y = t.new_var();
    if (moment) {
        field.cols = 2;
        field.nodes = {t.mul(y, y), t.sub(x, y)};
    } else {
        field.nodes = {t.add_f64(t.mul(x, y), 1.0)};
    }
    FieldMap map;
    map.emplace(0, std::move(field));
    return map;
}

// Calls `step` until a quarter of a second has passed; returns calls per second.
template <class F>
double rate(F&& step) {
    using clock = std::chrono::steady_clock;
    const auto start = clock::now();
    std::uint64_t calls = 0;
    double elapsed = 0;
    do {
        for (int i = 0; i < 8; ++i) step();
        calls += 8;
        elapsed = std::chrono::duration<double>(clock::now() - start).count();
    } while (elapsed < 0.25);
    return double(calls) / elapsed;
}

}  // namespace

int main() {
    std::printf("%-5s %-6s %-9s %-9s %-7s %16s %14s %12s %16s %14s\n", "kind", "power", "skeleton", "interior",
                "points", "assemble [1/s]", "[us/element]", "local [us]", "set_vals [1/s]", "[us/element]");
    double sink = 0;
    for (std::int32_t p = 0; p <= 9; ++p) {
        Elem e = Elem::make(p + 1, {0, 1, 2}, {0.1, 0.2}, {0.5, 0.45}, {1.3, 0.1});
        const FieldMap forces = loads(false), moments = loads(true);
        LoadFields fields(forces, moments);
        LocalBlocks blocks;
        LocalLoads loads_;
        const double assembled = rate([&] {
            tri_assemble(e, blocks, loads_, 1.0, 3.0, 0.5, fields);
            sink += loads_[0].data[0];
        });

        const double local = rate([&] {
            tri_build_local(e, blocks, loads_, 1.0, 3.0, 0.5, fields);
            sink += loads_[0].data[0];
        });

        const std::int32_t ns = skeleton_dofs(p);
        e.dofs.push(DofRun{0, ns});
        std::vector<double> solution(std::size_t(ns), 0.25);
        const std::vector<double> prescribed = {0.0};
        const double recovered = rate([&] {
            tri_set_vals(e, solution, prescribed, 1.0, 3.0, 0.5, fields);
            sink += e.skel_vals.data[0];
        });
        std::printf("%-5d %-6d %-9d %-9d %-7zu %16.0f %14.2f %12.2f %16.0f %14.2f\n", p, p + 1, ns,
                    DOF_TABLE[std::size_t(p)], TRI_RULE_POINTS[std::size_t(p)], assembled, 1e6 / assembled, 1e6 / local,
                    recovered, 1e6 / recovered);
    }
    return sink == 12345.678 ? 1 : 0;
}
