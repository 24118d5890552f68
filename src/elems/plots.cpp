#include "elems/plots.hpp"

#include <algorithm>
#include <limits>
#include <optional>

#include "base/bezier.hpp"
#include "base/disp.hpp"
#include "base/flux.hpp"
#include "elems/norms.hpp"
#include "elems/tri.hpp"
#include "lacc/footprint.hpp"
#include "lacc/misc.hpp"

namespace quandel {

namespace {

// The separator between runs: the canonical quiet NaN.
constexpr double separator = std::numeric_limits<double>::quiet_NaN();

const Vertex& vertex_at(const Nexus& model, std::int32_t id) {
    check_index(model.vertices.size(), id);
    return model.vertices[static_cast<std::size_t>(id)];
}

const Edge& edge_at(const Nexus& model, std::int32_t start, std::int32_t end) {
    return find_edge(model.edge_map, EdgeKey{start, end});
}

void append_row(std::vector<double>& list, const RowMat& row) {
    list.insert(list.end(), row.data.begin(), row.data.begin() + static_cast<std::ptrdiff_t>(row.cols));
}

// Each list of `lists` reserved for `count` entries.
template <class... Lists>
void reserve_all(std::uint64_t count, Lists&... lists) {
    (reserve_checked(lists, count), ...);
}

// Work space of one item beyond the lists it is given, as doubles: per parameter of an edge being
// sampled (its three sample rows and the rows of two Bernstein iterators), per lattice point of a
// flux block (its points, weights, flux rows and the rows of its basis iterators), and per point of
// a displacement block (its lists, its rows, and the triangulation's point, triangle, half-edge and
// hull lists with the triples kept). Bounds read off those kernels, with room to spare.
constexpr std::uint64_t curve_work_rows = 8;
constexpr std::uint64_t flux_work_rows = 32;
constexpr std::uint64_t disp_work_per_point = 48;

// The parameter list of n and the lattice built from it, in the order the triangle plots build them.
void add_lattice(Footprint& footprint, std::uint64_t n) {
    footprint.lists<double>(1, param_count(n));
    footprint.lists<double>(2, lattice_capacity(n));
}

}  // namespace

RowMat lattice_disp(const Elem& elem, std::span<const double> s, std::span<const double> t) {
    RowMat value(1, s.size());
    CountedTriBernstein basis = TriBernsteinIter<>::over_points(elem.kind + 1, s, t);
    while (const std::optional<TriBernsteinItem<>> item = basis.tri.next_over_points()) {
        const double c = elem_coef(elem, basis.counters.take_class(item->cls));
        vec_add_scaled(value.row(0), c, item->value.row(0), value.cols);
    }
    return value;
}

FluxBlock elem_plot_flux(const Elem& elem, std::span<const double> s, std::span<const double> t) {
    const std::uint32_t p = static_cast<std::uint32_t>(elem.kind);
    const std::int32_t inner_start = -(1 + elem.kind * (elem.kind - 1) / 2);
    FluxBlock block{map_tri_samples(elem, s, t), RowMat(1, s.size()), RowMat(1, s.size())};
    // The basis borrows the map for its whole life.
    const ElemMap em = element_map(elem);
    FluxBasisIter<> basis = FluxBasisIter<>::over_points(p, 3 * p + 3, inner_start, s, t, em.map);
    while (const std::optional<FluxItem<>> item = basis.next_over_points())
        axpy_row_pair(block.fx, block.fy, elem_coef(elem, item->local), item->vx, item->vy);
    return block;
}

DispBlock elem_plot_disp(const Nexus& model, const Elem& elem, std::span<const double> l, const Lattice& lattice,
                         std::uint64_t bound) {
    DispBlock block;
    reserve_all(bound, block.xs, block.ys, block.vs);
    const auto append = [&block](const RowMat& x, const RowMat& y, const RowMat& v) {
        append_row(block.xs, x);
        append_row(block.ys, y);
        append_row(block.vs, v);
    };

    const auto [a, b, c] = elem.verts;
    // All three ids are checked before any value is read.
    const Vertex* corners[3] = {&vertex_at(model, a), &vertex_at(model, b), &vertex_at(model, c)};
    for (const Vertex* corner : corners) {
        block.xs.push_back(corner->x);
        block.ys.push_back(corner->y);
        block.vs.push_back(vertex_value(*corner));
    }

    const Edge* edges[3] = {&edge_at(model, a, b), &edge_at(model, a, c), &edge_at(model, b, c)};
    for (const Edge* edge : edges) {
        const CurveSamples samples = sample_curve(*edge, l);
        append(samples.x, samples.y, samples.v);
    }

    const MappedPoints at = map_tri_samples(elem, lattice.s, lattice.t);
    append(at.x, at.y, lattice_disp(elem, lattice.s, lattice.t));

    const double det = element_map(elem).det;
    block.tris = sample_triangles(block.xs, block.ys, det);
    return block;
}

CurveLists plot_curves(const Nexus& model, std::uint64_t seg, const CopyCost& copy) {
    Footprint footprint;
    footprint.lists<double>(1, param_count(seg));
    const std::uint64_t per_list = size_mul(model.edge_map.size(), size_add(seg, 2));
    footprint.lists<double>(3, per_list);
    footprint.lists<const EdgeMap::value_type*>(1, model.edge_map.size());
    footprint.work(param_count(seg), curve_work_rows * sizeof(double));  // one edge at a time
    footprint.copy(3 * per_list, copy.per_value);

    const std::vector<double> l = param_list(seg);
    CurveLists lists;
    reserve_all(per_list, lists.xs, lists.ys, lists.vs);
    // Once set_dofs has run, an edge it left unnumbered carries no displacement to draw.
    std::vector<const EdgeMap::value_type*> pairs;
    pairs.reserve(model.edge_map.size());
    for (const EdgeMap::value_type& pair : model.edge_map)
        if (pair.second.flux_run.count != 0 || !model.cells_numbered) pairs.push_back(&pair);

    // The mutex is held for the whole edge, sampling included, so a failed read marks the plot.
    return collect_plot(pairs.size(), std::move(lists), [&](CurvePlot& plot, std::size_t i) {
        plot.append([&](CurveLists& out) {
            const auto& [key, edge] = *pairs[i];
            // Before set_vals the edge has no coefficients, even where embed_bcond has given both
            // its end vertices their values.
            check_index(edge.vals.size(), 0);
            const auto run = [&out](const Vertex& vertex) {
                out.xs.push_back(vertex.x);
                out.ys.push_back(vertex.y);
                out.vs.push_back(vertex_value(vertex));
            };
            run(vertex_at(model, key.key0));
            const CurveSamples samples = sample_curve(edge, l);
            append_row(out.xs, samples.x);
            append_row(out.ys, samples.y);
            append_row(out.vs, samples.v);
            run(vertex_at(model, key.key1));
            for (std::vector<double>* list : {&out.xs, &out.ys, &out.vs}) list->push_back(separator);
        });
    });
}

DispLists plot_disp(const Nexus& model, std::uint64_t seg, const CopyCost& copy) {
    const std::uint64_t n_elems = model.elems.size();
    Footprint footprint;
    add_lattice(footprint, seg);
    // The most points a triangle has: all three edges sampled. 2P − 5 bounds its triangles.
    const std::uint64_t bound = size_add(size_add(lattice_points(seg), size_mul(3, param_count(seg))), 3);
    const std::uint64_t points = size_mul(n_elems, bound), triples = size_mul(n_elems, size_mul(2, bound) - 5);
    footprint.lists<double>(3, points);
    footprint.lists<Triple>(1, triples);
    footprint.work(size_mul(std::min<std::uint64_t>(num_workers(), n_elems), bound),
                   disp_work_per_point * sizeof(double));  // one element per worker
    footprint.copy(3 * points, copy.per_value);
    if (copy.per_triple) footprint.copy(triples, copy.per_triple(points));

    const std::vector<double> l = param_list(seg);
    const Lattice lattice = sample_lattice(seg, l);
    DispLists lists;
    reserve_all(points, lists.xs, lists.ys, lists.vs);
    reserve_checked(lists.tris, triples);

    return collect_plot(model.elems.size(), std::move(lists), [&](DispPlot& plot, std::size_t i) {
        const DispBlock block = elem_plot_disp(model, model.elems[i], l, lattice, bound);
        plot.append([&](DispLists& out) {
            // The offset is taken while holding the lock that guards the appends: another worker
            // cannot slip its points in between, so the shifted indices land on this block.
            const std::uint64_t offset = out.xs.size();
            out.xs.insert(out.xs.end(), block.xs.begin(), block.xs.end());
            out.ys.insert(out.ys.end(), block.ys.begin(), block.ys.end());
            out.vs.insert(out.vs.end(), block.vs.begin(), block.vs.end());
            for (const Triple& tri : block.tris) out.tris.push_back({tri[0] + offset, tri[1] + offset, tri[2] + offset});
        });
    });
}

FluxLists plot_flux(const Nexus& model, std::uint64_t res, const CopyCost& copy) {
    Footprint footprint;
    add_lattice(footprint, res);
    const std::uint64_t per_list = size_mul(model.elems.size(), lattice_capacity(res));
    footprint.lists<double>(6, per_list);
    footprint.work(lattice_capacity(res), flux_work_rows * sizeof(double));  // one element at a time
    footprint.copy(6 * per_list, copy.per_value);

    const std::vector<double> l = param_list(res);
    const Lattice lattice = sample_lattice(res, l);
    FluxLists lists;
    reserve_all(per_list, lists.x, lists.y, lists.z, lists.fx, lists.fy, lists.fz);

    // The mutex is held for the whole element, kernel included, so the kernels run one at a time.
    return collect_plot(model.elems.size(), std::move(lists), [&](FluxPlot& plot, std::size_t i) {
        plot.append([&](FluxLists& out) {
            const FluxBlock block = elem_plot_flux(model.elems[i], lattice.s, lattice.t);
            const std::size_t m = lattice.size();
            append_row(out.x, block.at.x);
            append_row(out.y, block.at.y);
            out.z.insert(out.z.end(), m, 0.0);
            append_row(out.fx, block.fx);
            append_row(out.fy, block.fy);
            out.fz.insert(out.fz.end(), m, 0.0);
        });
    });
}

}  // namespace quandel
