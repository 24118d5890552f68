// Bit digests of the triangle kernels and the rule-point bases behind them: one 64-bit FNV-1a hash of
// the raw bytes of every output, per kind and triangle (local blocks and local loads apart, the
// condensed system, interior recovery) and per rule (the item streams of every basis iterator at rule
// points). Two builds give the same table exactly when they give the same bits, so a change meant to
// leave some results alone is checked by comparing those rows before and after it: the loads and the
// bases follow fixed operation orders, while the blocks (and with them the condensed system and the
// recovered values) depend on how the element matrix is summed. With a file name as argument the raw
// bytes are written there too.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "base/bezier.hpp"
#include "base/disp.hpp"
#include "base/flux.hpp"
#include "elems/elem.hpp"
#include "elems/nexus.hpp"
#include "elems/tri.hpp"
#include "lacc/exmat.hpp"
#include "lacc/myr.hpp"
#include "lacc/quad.hpp"
#include "digest.hpp"

namespace {

using namespace quandel;

std::FILE* raw_file = nullptr;

void row(const std::string& what, const Digest& d) {
    std::printf("%-44s %016llx\n", what.c_str(), static_cast<unsigned long long>(d.h));
}

// f = 1 + x y − 0.3 x² + sin(x), and a moment field of `moment_outputs` components from
// (y² + 0.7 x, x − y exp(y / 3)).
FieldMap force_field() {
    ExprField field;
    Arena& t = field.arena;
    const std::uint64_t x = t.new_var(), y = t.new_var();
    const std::uint64_t f = t.add(t.add_f64(t.mul(x, y), 1.0), t.sub(t.sin(x), t.mul_f64(t.mul(x, x), 0.3)));
    field.nodes = {f};
    FieldMap map;
    map.emplace(0, std::move(field));
    return map;
}

FieldMap moment_field(int moment_outputs) {
    ExprField field;
    Arena& t = field.arena;
    const std::uint64_t x = t.new_var(), y = t.new_var();
    const std::uint64_t mx = t.add(t.mul(y, y), t.mul_f64(x, 0.7));
    const std::uint64_t my = t.sub(x, t.mul(y, t.exp(t.div_f64(y, 3.0))));
    field.cols = std::uint64_t(moment_outputs);
    field.nodes.clear();
    if (moment_outputs >= 1) field.nodes.push_back(mx);
    if (moment_outputs >= 2) field.nodes.push_back(my);
    FieldMap map;
    map.emplace(0, std::move(field));
    return map;
}

struct Tri {
    const char* name;
    std::array<double, 2> a, b, c;
};

// Clockwise and counter-clockwise, dyadic and not, unit size and small.
const Tri triangles[] = {
    {"ref", {0, 0}, {0, 1}, {1, 0}},
    {"obtuse-cw", {0.125, 0.25}, {0.5, 0.4375}, {1.3125, 0.0625}},
    {"obtuse-ccw", {0.125, 0.25}, {1.3125, 0.0625}, {0.5, 0.4375}},
    {"skewed", {0.1, 0.2}, {0.5, 0.45}, {1.3, 0.1}},
    {"small", {-0.31, 0.77}, {-0.297, 0.7813}, {-0.3005, 0.7591}},
};

void digest_matrices(Digest& d, const LocalBlocks& blocks, const LocalLoads& loads) {
    for (const DenseMat& m : blocks) d.doubles(m.data);
    for (const DenseMat& m : loads) d.doubles(m.data);
}

void kernels(int p) {
    for (const Tri& tri : triangles)
        for (int mo : {2, 1}) {
            const std::string tag = "kind " + std::to_string(p) + " " + tri.name + " m" + std::to_string(mo);
            Elem e = Elem::make(p + 1, {0, 1, 2}, tri.a, tri.b, tri.c);
            const FieldMap forces = force_field(), moments = moment_field(mo);
            LoadFields fields(forces, moments);
            LocalBlocks blocks;
            LocalLoads loads;
            tri_build_local(e, blocks, loads, 1.0, 3.0, 0.5, fields);
            Digest local_blocks{.raw = raw_file};
            for (const DenseMat& m : blocks) local_blocks.doubles(m.data);
            row(tag + " local blocks", local_blocks);
            Digest local_loads{.raw = raw_file};
            for (const DenseMat& m : loads) local_loads.doubles(m.data);
            row(tag + " local loads", local_loads);

            Digest condensed{.raw = raw_file};
            tri_assemble(e, blocks, loads, 1.3, 2.9, 0.7, fields);
            digest_matrices(condensed, blocks, loads);
            row(tag + " assemble", condensed);

            const std::int32_t ns = skeleton_dofs(p);
            e.dofs.push(DofRun{0, ns});
            std::vector<double> solution(static_cast<std::size_t>(ns));
            for (std::int32_t i = 0; i < ns; ++i) solution[std::size_t(i)] = std::sin(1.7 * i + 0.3 * p);
            const std::vector<double> prescribed = {0.0};
            Digest recovered{.raw = raw_file};
            tri_set_vals(e, solution, prescribed, 1.3, 2.9, 0.7, fields);
            recovered.doubles(e.skel_vals.data);
            recovered.doubles(e.inner_vals.data);
            row(tag + " set_vals", recovered);
        }
}

template <std::size_t N>
void bases(int p) {
    const std::string tag = "rule " + std::to_string(N) + " kind " + std::to_string(p);
    const TriRule<N>& rule = tri_rule<N>;
    Digest tri{.raw = raw_file};
    for (int n = 0; n <= p + 1; ++n)
        for (TriBernsteinIter<N> it(n, rule); const auto item = it.next();) {
            tri.integer(item->cls);
            tri.doubles(item->value);
            tri.doubles(item->dx);
            tri.doubles(item->dy);
        }
    row(tag + " bernstein", tri);

    Digest nonvertex{.raw = raw_file};
    for (NonVertexIter<N> it(p + 1, rule); const auto item = it.next();) {
        nonvertex.integer(item->site);
        nonvertex.doubles(item->dx);
        nonvertex.doubles(item->dy);
        nonvertex.doubles(item->rot);
    }
    row(tag + " non-vertex", nonvertex);

    for (const Tri& t : triangles) {
        const ElemMap g = InvJacT::from_corners(t.a[0], t.a[1], t.b[0], t.b[1], t.c[0], t.c[1]);
        Digest disp{.raw = raw_file};
        for (DispBasisIter<N> it(rule, p, g.map); const auto item = it.next();) {
            disp.integer(item->local);
            disp.doubles(item->value);
            disp.doubles(item->gx);
            disp.doubles(item->gy);
        }
        row(tag + " " + t.name + " disp", disp);
        Digest flux{.raw = raw_file};
        for (FluxBasisIter<N> it(std::uint32_t(p), 3 * (p + 1), -(1 + p * (p - 1) / 2), g.inv_det, g.map);
             const auto item = it.next();) {
            flux.integer(item->local);
            flux.doubles(item->vx);
            flux.doubles(item->vy);
            flux.doubles(item->rot);
        }
        row(tag + " " + t.name + " flux", flux);
    }
}

template <std::size_t n>
void edge_bases() {
    Digest d{.raw = raw_file};
    for (int degree = -1; degree <= 11; ++degree) {
        BernsteinIter<n> it(degree, std::span<const double, n>(edge_rule<n>.t));
        for (int restart = 0; restart < 2; ++restart) {
            while (const auto item = it.next()) {
                d.integer(item->cls);
                d.doubles(item->value);
                d.doubles(item->deriv);
            }
            it.reset(degree + 1);
        }
    }
    for (std::int32_t e = -7; e <= 9; ++e) {
        DualRow<n> r;
        for (std::size_t k = 0; k < n; ++k) {
            r.value[k] = 0.3 + edge_rule<n>.t[k];
            r.deriv[k] = 1.0 - 0.5 * edge_rule<n>.t[k];
        }
        r.powi(e);
        d.doubles(r.value);
        d.doubles(r.deriv);
    }
    row("edge rule " + std::to_string(n) + " bernstein, powers", d);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1) raw_file = std::fopen(argv[1], "wb");
    std::printf("%-44s %s\n", "output", "fnv-1a 64");
    for (int p = 0; p <= 9; ++p) kernels(p);
    bases<6>(0);
    bases<12>(1);
    bases<16>(2);
    bases<28>(3);
    bases<42>(4);
    bases<42>(5);
    bases<60>(6);
    bases<66>(7);
    bases<78>(8);
    bases<96>(9);
    edge_bases<2>();
    edge_bases<4>();
    edge_bases<6>();
    edge_bases<8>();
    edge_bases<10>();
    edge_bases<12>();
    edge_bases<14>();
    edge_bases<16>();
    edge_bases<18>();
    edge_bases<20>();
    if (raw_file != nullptr) std::fclose(raw_file);
    return 0;
}
