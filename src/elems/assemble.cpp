#include "elems/assemble.hpp"

#include "elems/tri.hpp"
#include "lacc/misc.hpp"
#include "lacc/pattern.hpp"
#include "lacc/spr.hpp"

namespace quandel {

void set_solver(Nexus& model) {
    build_system(model.system, model.next_free, model.elems.size(),
                 [&](std::size_t e) -> const DofRuns& { return model.elems[e].dofs; });
}

void assemble(Nexus& model) {
    check_system_numbering(model.system, model.next_free);
    const std::size_t n = model.elems.size();
    for_each_chunk(n, chunk_len(n), [&](std::size_t, std::size_t begin, std::size_t end) {
        // Evaluating a field writes into its tape, so every chunk works on copies of its own.
        FieldMap forces = model.forces;
        FieldMap moments = model.moments;
        LocalBlocks blocks;
        LocalLoads loads;
        ScatterScratch scratch;
        for (std::size_t e = begin; e < end; ++e) {
            const Elem& elem = model.elems[e];
            tri_assemble(elem, blocks, loads, model.c0, model.c1, model.c2, forces, moments);
            scatter_element(model.system, elem.dofs, blocks[0].data, loads[0].data, model.prescribed, scratch);
        }
    });
}

}  // namespace quandel
