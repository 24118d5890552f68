#include "elems/nexus.hpp"

#include <algorithm>
#include <limits>
#include <string>
#include <utility>

#include "lacc/fatal.hpp"
#include "lacc/misc.hpp"
#include "lacc/pool.hpp"

namespace quandel {

namespace {

template <class T>
void sort_unique(std::vector<T>& items) {
    std::sort(items.begin(), items.end());
    items.erase(std::unique(items.begin(), items.end()), items.end());
}

// The three edges of a triangle, under the ordered pairs (A, B), (A, C), (B, C).
std::array<EdgeKey, 3> elem_edge_keys(const Elem& elem) {
    const auto [a, b, c] = elem.verts;
    return {EdgeKey{a, b}, EdgeKey{a, c}, EdgeKey{b, c}};
}

void mark_group(std::span<Elem> elems, std::span<const std::uint64_t> cells, std::int32_t group,
                std::int32_t Elem::*tag) {
    parallel_for(cells.size(), [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) elems[cells[i]].*tag = group;
    });
}

// The failures of the mesh checks, kept out of the loops that count.
std::string pair_text(std::int32_t a, std::int32_t b) {
    std::string text = "(";
    text += std::to_string(a);
    text += ", ";
    text += std::to_string(b);
    text += ')';
    return text;
}

[[noreturn, gnu::cold]] void refuse_edge(const char* before, EdgeKey key, const char* after) {
    fatal(before + pair_text(key.key0, key.key1) + after);
}

[[noreturn, gnu::cold]] void refuse_both_ways(EdgeKey key) {
    fatal("cells list both " + pair_text(key.key1, key.key0) + " and " + pair_text(key.key0, key.key1));
}

[[noreturn, gnu::cold]] void refuse_cell(std::size_t cell, std::int32_t vertex) {
    fatal("cell " + std::to_string(cell) + " lists vertex " + std::to_string(vertex) + " twice");
}

// A vertex named twice makes a triangle without area whose edges repeat, which no count can judge.
void check_distinct_verts(std::size_t cell, const std::array<std::int32_t, 3>& verts) {
    const auto [a, b, c] = verts;
    if (a == b || a == c) [[unlikely]]
        refuse_cell(cell, a);
    if (b == c) [[unlikely]]
        refuse_cell(cell, b);
}

// On which side of each of its edges (A, B), (A, C), (B, C), run from the key's first vertex to its
// second, a triangle lies: the side of its third vertex. The exact turn of A, B, C gives all three,
// so a thin but valid pair of triangles is never misjudged by rounding.
std::array<std::int8_t, 3> elem_edge_sides(const Elem& elem) {
    return {elem.turn, static_cast<std::int8_t>(-elem.turn), elem.turn};
}

// How many triangles an edge's tally counts.
constexpr std::int32_t tally_count(std::int32_t tally) { return tally & 3; }

// Adds a triangle lying on `side` of it to the tally of the edge keyed `key`. An edge takes two
// triangles at most, on opposite sides, where their sides sum to 0; a triangle without area takes
// either side. Two on one side sum to ±2. The test does not branch on whether the triangle is the
// edge's first or second, which is a coin toss.
void count_cell(Edge& edge, EdgeKey key, std::int8_t side) {
    const std::int32_t tally = edge.tally += 1 + 4 * side;
    const std::int32_t count = tally_count(tally), sides = tally >> 2;
    if ((count == 3) | ((count == 2) & (sides * sides == 4))) [[unlikely]]
        refuse_edge(count == 3 ? "edge " : "the two cells of edge ", key,
                    count == 3 ? " belongs to more than two cells" : " lie on the same side of it");
}

using ReversedKeys = std::vector<std::pair<EdgeKey, const Edge*>>;

// Notes, for each descending key of a triangle that no triangle before it lists, the edge stored
// under the reverse key, if any. Out of line, so that the lookups of the counting loop stay inline.
[[gnu::noinline]] void note_reversed_keys(const EdgeMap& edge_map, const std::array<EdgeKey, 3>& keys,
                                          const std::array<Edge*, 3>& edges, ReversedKeys& reversed) {
    for (std::size_t e = 0; e < 3; ++e) {
        if (keys[e].key0 < keys[e].key1 || tally_count(edges[e]->tally) > 1) continue;
        const auto reverse = edge_map.find(EdgeKey{keys[e].key1, keys[e].key0});
        if (reverse != edge_map.end()) reversed.emplace_back(keys[e], &reverse->second);
    }
}

using MarkGroup = void (*)(std::span<Elem>, std::span<const std::uint64_t>, std::int32_t);

// Binds `field` to `group` in `fields` and, for a non-zero group, tags the listed triangles.
void bind_group(FieldMap& fields, std::span<Elem> elems, std::int32_t group, std::vector<std::uint64_t> cells,
                ExprField field, MarkGroup mark) {
    fields.insert_or_assign(group, std::move(field));
    if (group == 0) return;  // group 0 holds every untagged triangle: nothing to tag
    sort_unique(cells);
    cells.erase(std::lower_bound(cells.begin(), cells.end(), elems.size()), cells.end());
    mark(elems, cells, group);
}

}  // namespace

Nexus::Nexus() {
    forces.emplace(0, ExprField::zero(1));
    moments.emplace(0, ExprField::zero(2));
}

Nexus Nexus::build(std::vector<Point> pts, std::vector<EdgeInput> edges, std::vector<CellInput> cells) {
    const std::uint64_t points = pts.size();

    // A later entry under the same key replaces the earlier one; the sort is stable.
    std::stable_sort(edges.begin(), edges.end(),
                     [](const EdgeInput& l, const EdgeInput& r) { return l.key < r.key; });
    Nexus model;
    for (std::size_t i = 0; i < edges.size(); ++i) {
        if (i + 1 < edges.size() && edges[i + 1].key == edges[i].key) continue;
        const EdgeInput& in = edges[i];
        check_index(points, in.key.key0);
        check_index(points, in.key.key1);
        Edge edge = Edge::make(in.power, pts[static_cast<std::size_t>(in.key.key0)],
                               pts[static_cast<std::size_t>(in.key.key1)]);
        model.edge_map.emplace_hint(model.edge_map.end(), in.key, std::move(edge));
    }

    model.elems.reserve(cells.size());
    for (const CellInput& cell : cells) {
        for (std::int32_t v : cell.verts) check_index(points, v);
        const auto [a, b, c] = cell.verts;
        model.elems.push_back(Elem::make(cell.power, cell.verts, pts[static_cast<std::size_t>(a)],
                                         pts[static_cast<std::size_t>(b)], pts[static_cast<std::size_t>(c)]));
    }

    model.vertices.reserve(pts.size());
    for (const Point& p : pts) model.vertices.push_back(Vertex{.x = p[0], .y = p[1], .vals = {}, .dof = {}});
    return model;
}

void Nexus::set_boundary(std::vector<std::int32_t> vers, std::vector<EdgeKey> edges) {
    const std::uint64_t count = vertices.size();
    for (std::int32_t v : vers) check_index(count, v);
    for (const EdgeKey& key : edges) {
        check_index(count, key.key0);
        check_index(count, key.key1);
    }
    // Ascending order makes the numbering reproducible; repeated entries would number nothing more.
    sort_unique(vers);
    sort_unique(edges);

    // The numbers this call hands out, known exactly in advance, so the counter's range is checked
    // before anything changes.
    std::int64_t needed = 0;
    for (std::int32_t v : vers) needed += vertices[static_cast<std::size_t>(v)].dof.count == 0;
    for (const EdgeKey& key : edges) {
        const auto it = edge_map.find(key);
        if (it == edge_map.end()) continue;
        const Edge& edge = it->second;
        needed += (edge.inner_run.count == 0 ? edge.kind : 0) + (edge.flux_run.count == 0 ? edge.kind + 1 : 0);
    }
    if (std::int64_t(next_fixed) - needed < -std::int64_t(std::numeric_limits<std::int32_t>::max()))
        fatal("too many degrees of freedom");

    DofCounter fixed{next_fixed};
    for (std::int32_t v : vers) {
        DofRun& dof = vertices[static_cast<std::size_t>(v)].dof;
        if (dof.count == 0) dof = fixed.take(1);
    }
    // Listed vertices are numbered first, so an edge listed with its end vertices copies their runs.
    for (const EdgeKey& key : edges) {
        const auto it = edge_map.find(key);
        if (it == edge_map.end()) continue;
        Edge& edge = it->second;
        edge.assign_disp_dofs(vertices[static_cast<std::size_t>(key.key0)].dof,
                              vertices[static_cast<std::size_t>(key.key1)].dof, fixed);
        if (edge.flux_run.count == 0) edge.flux_run = fixed.take(edge.kind + 1);
    }
    prescribed.resize(static_cast<std::size_t>(-std::int64_t(next_fixed)) + 1, 0.0);
}

void Nexus::set_dofs() {
    ++numbering;
    // Every triangle's edges are found and checked before anything is numbered. A mesh whose cells
    // disagree about an edge (a third triangle on it, two triangles on one side of it, or the edge
    // listed in both orders) would be numbered and assembled as if it were sound, and give a wrong
    // answer without a word.
    std::vector<std::array<Edge*, 3>> elem_edges(elems.size());
    // The tallies go back to zero on every way out of the call, so that the next call counts afresh:
    // the numbering pass clears each triangle's edges as it goes, this guard whatever it left.
    struct CellCounts {
        std::span<const std::array<Edge*, 3>> found;
        std::size_t cleared = 0;
        ~CellCounts() {
            for (const auto& edges : found.subspan(cleared))
                for (Edge* edge : edges)
                    if (edge != nullptr) edge->tally = 0;
        }
    } counts{elem_edges};
    // Cells listing an edge in both orders number it twice, cutting the mesh along it. The reverse of
    // a descending key is looked up once, by the first cell that lists the key; a cell that lists its
    // vertices ascending has no descending key, and where all do, nothing more is looked up.
    ReversedKeys reversed;
    for (std::size_t t = 0; t < elems.size(); ++t) {
        const Elem& elem = elems[t];
        check_distinct_verts(t, elem.verts);
        const std::array<EdgeKey, 3> keys = elem_edge_keys(elem);
        const std::array<std::int8_t, 3> sides = elem_edge_sides(elem);
        for (std::size_t e = 0; e < 3; ++e) {
            Edge& edge = find_edge(edge_map, keys[e]);
            elem_edges[t][e] = &edge;
            if (edge.kind != elem.kind) fatal("edge power differs from element power!");
            count_cell(edge, keys[e], sides[e]);
        }
        const auto [a, b, c] = elem.verts;
        if (a > b || b > c) [[unlikely]]
            note_reversed_keys(edge_map, keys, elem_edges[t], reversed);
    }
    for (const auto& [key, reverse] : reversed)
        if (tally_count(reverse->tally) != 0) [[unlikely]]
            refuse_both_ways(key);

    DofCounter free{next_free};
    for (std::size_t t = 0; t < elems.size(); ++t) {
        Elem& elem = elems[t];
        const std::array<EdgeKey, 3> keys = elem_edge_keys(elem);
        elem.dofs.runs.clear();
        for (std::int32_t v : elem.verts) {
            DofRun& dof = vertices[static_cast<std::size_t>(v)].dof;
            if (dof.count == 0) dof = free.take(1);
            elem.dofs.push(dof);
        }
        for (std::size_t e = 0; e < 3; ++e) {
            Edge& edge = *elem_edges[t][e];
            edge.tally = 0;
            edge.assign_disp_dofs(vertices[static_cast<std::size_t>(keys[e].key0)].dof,
                                  vertices[static_cast<std::size_t>(keys[e].key1)].dof, free);
            elem.dofs.push(edge.inner_run);
        }
        for (std::size_t e = 0; e < 3; ++e) {
            Edge& edge = *elem_edges[t][e];
            if (edge.flux_run.count == 0) edge.flux_run = free.take(edge.kind + 1);
            elem.dofs.push(edge.flux_run);
        }
        counts.cleared = t + 1;
    }
    cells_numbered = true;
}

std::int64_t count_inner_dofs(std::span<const Elem> elems) {
    std::int64_t sum = 0;
    for (const Elem& elem : elems) sum += DOF_TABLE[static_cast<std::size_t>(elem.kind)];
    return sum;
}

std::array<std::int64_t, 2> Nexus::tot_dofs() const {
    const std::size_t n = elems.size();
    const std::size_t len = chunk_len(n);
    std::vector<std::int64_t> partial(chunk_count(n, len), 0);
    for_each_chunk(n, len, [&](std::size_t chunk, std::size_t begin, std::size_t end) {
        partial[chunk] = count_inner_dofs(std::span(elems).subspan(begin, end - begin));
    });
    std::int64_t inner = 0;
    for (std::int64_t p : partial) inner += p;
    return {std::int64_t(next_free) + inner, next_fixed};
}

void Nexus::set_consts(double k0, double k1, double k2) {
    c0 = k0;
    c1 = k1;
    c2 = k2;
}

void mark_force_group(std::span<Elem> elems, std::span<const std::uint64_t> cells, std::int32_t group) {
    mark_group(elems, cells, group, &Elem::force_group);
}

void mark_moment_group(std::span<Elem> elems, std::span<const std::uint64_t> cells, std::int32_t group) {
    mark_group(elems, cells, group, &Elem::moment_group);
}

void Nexus::set_force(std::int32_t group, std::vector<std::uint64_t> cells, Arena arena,
                      std::vector<std::uint64_t> nodes) {
    bind_group(forces, elems, group, std::move(cells), ExprField{std::move(arena), 1, 1, std::move(nodes)},
               mark_force_group);
}

void Nexus::set_moment(std::int32_t group, std::vector<std::uint64_t> cells, Arena arena,
                       std::vector<std::uint64_t> nodes) {
    bind_group(moments, elems, group, std::move(cells), ExprField{std::move(arena), 1, 2, std::move(nodes)},
               mark_moment_group);
}

const Edge& find_edge(const EdgeMap& edge_map, EdgeKey key) {
    const auto it = edge_map.find(key);
    if (it == edge_map.end()) fatal("no entry found for key");
    return it->second;
}

Edge& find_edge(EdgeMap& edge_map, EdgeKey key) {
    const auto it = edge_map.find(key);
    if (it == edge_map.end()) fatal("no entry found for key");
    return it->second;
}

}  // namespace quandel
