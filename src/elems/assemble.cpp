#include "elems/assemble.hpp"

#include "elems/tri.hpp"
#include "lacc/fatal.hpp"
#include "lacc/misc.hpp"
#include "lacc/pattern.hpp"
#include "lacc/spr.hpp"

namespace quandel {

void set_solver(Nexus& model) {
    // A system built for the current numbering has the right pattern already: it is only zeroed.
    if (model.system_numbering == model.numbering && model.system.rows == std::uint64_t(model.next_free)) {
        discard_sums(model);
        return;
    }
    build_system(model.system, model.next_free, model.elems.size(),
                 [&](std::size_t e) -> const DofRuns& { return model.elems[e].dofs; });
    model.system_numbering = model.numbering;
    model.assembled = false;
}

void discard_sums(Nexus& model) {
    clear_system(model.system);
    model.assembled = false;
}

void check_assembled(const Nexus& model) {
    if (!model.assembled) fatal("system not assembled: call assemble after set_solver");
}

void assemble(Nexus& model) {
    check_system_numbering(model.system, model.next_free);
    // Evaluating a field writes into its tape, so each worker evaluates on copies of its own, made as
    // its triangles' groups come up.
    struct Scratch {
        LoadFields fields;
        LocalBlocks blocks;
        LocalLoads loads;
        ScatterScratch scatter;
    };
    const std::size_t n = model.elems.size();
    try {
        for_each_block(
            n, [&] { return Scratch{LoadFields(model.forces, model.moments), {}, {}, {}}; },
            [&](Scratch& s, std::size_t begin, std::size_t end) {
                for (std::size_t e = begin; e < end; ++e) {
                    const Elem& elem = model.elems[e];
                    tri_assemble(elem, s.blocks, s.loads, model.c0, model.c1, model.c2, s.fields);
                    scatter_element(model.system, elem.dofs, s.blocks[0].data, s.loads[0].data,
                                    model.prescribed, s.scatter);
                }
            });
    } catch (...) {
        // The blocks before the failing one have added their triangles. A caller who mends the cause
        // and assembles again would count them twice, so the sums go back to zero, as set_solver
        // leaves them. The loop has returned: no worker is adding any more.
        discard_sums(model);
        throw;
    }
    model.assembled = true;
}

}  // namespace quandel
