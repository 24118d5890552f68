// The Python class Nexus: the finite-element model.
//
// Each method converts its arguments and calls the model (elems/nexus.hpp) or the subsystem that
// owns the step; nothing numerical happens here.
#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <limits>
#include <string>

#include "api/classes.hpp"
#include "api/object_bytes.hpp"
#include "api/py.hpp"
#include "elems/assemble.hpp"
#include "elems/bcond.hpp"
#include "elems/nexus.hpp"
#include "elems/norms.hpp"
#include "elems/plots.hpp"
#include "elems/vals.hpp"
#include "lacc/fatal.hpp"
#include "lacc/spr.hpp"

namespace quandel::api {
namespace {

using py::Borrow;
using py::convert_arg;
using py::none;

template <Borrow kind, class Body>
PyObject* nexus_method(PyObject* self, Body&& body) {
    return py::method<Nexus, kind>(self, nexus_type, "Nexus", std::forward<Body>(body));
}

// --- conversions shared by the methods --------------------------------------------------------------

EdgeKey to_edge_key(PyObject* o) {
    const auto pair = py::seq_fixed<2>(o, py::to_i32);
    return {pair[0], pair[1]};
}

// A set of vertex indices or edge keys, in ascending order so that numbering is reproducible.
template <class Convert>
auto sorted_set(PyObject* o, Convert&& convert) {
    auto items = py::set_of(o, convert);
    std::sort(items.begin(), items.end());
    return items;
}

std::vector<std::uint64_t> to_cells(PyObject* o) { return sorted_set(o, py::to_u64); }

std::vector<std::uint64_t> to_nodes(PyObject* o) { return py::seq_of(o, py::to_u64); }

// --- construction ---------------------------------------------------------------------------------

constexpr const char* new_params[] = {"pts", "edges", "cells"};

Nexus build_model(PyObject* args, PyObject* kwargs) {
    PyObject* argv[3] = {};
    py::match_args("Nexus", "__new__", new_params, 3, args, kwargs, argv);
    auto pts = convert_arg("pts", [&] {
        return py::seq_of(argv[0], [](PyObject* p) {
            const auto xy = py::seq_fixed<2>(p, py::to_f64);
            return Point{xy[0], xy[1]};
        });
    });
    auto edges = convert_arg("edges", [&] {
        std::vector<EdgeInput> inputs;
        for (auto& [key, value] : py::dict_items(argv[1])) {
            EdgeInput input;
            input.key = to_edge_key(key.get());
            const auto entry = py::tuple_fixed<2>(value.get());
            input.power = py::to_i32(entry[0].get());
            input.members = py::set_of(entry[1].get(), py::to_i32);
            inputs.push_back(std::move(input));
        }
        return inputs;
    });
    auto cells = convert_arg("cells", [&] {
        return py::seq_of(argv[2], [](PyObject* c) {
            const auto entry = py::tuple_fixed<2>(c);
            CellInput cell;
            cell.verts = py::seq_fixed<3>(entry[0].get(), py::to_i32);
            cell.power = py::to_i32(entry[1].get());
            return cell;
        });
    });
    return Nexus::build(std::move(pts), std::move(edges), std::move(cells));
}

PyObject* nexus_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    // The whole record is built before the object is allocated, so a failure leaves nothing behind.
    return py::boundary([&] { return py::new_object(type, build_model(args, kwargs)); });
}

// --- numbering, constants and loads -----------------------------------------------------------------

PyObject* set_boundary(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return nexus_method<Borrow::exclusive>(self, [&](Nexus& model) {
        static constexpr py::Params<2> params{"Nexus", "set_boundary", {"vers", "edges"}};
        const auto argv = py::match(params, args, nargs, kwnames);
        auto vers = convert_arg("vers", [&] { return sorted_set(argv[0], py::to_i32); });
        auto edges = convert_arg("edges", [&] { return sorted_set(argv[1], to_edge_key); });
        model.set_boundary(std::move(vers), std::move(edges));
        return none();
    });
}

PyObject* set_dofs(PyObject* self, PyObject*) {
    return nexus_method<Borrow::exclusive>(self, [](Nexus& model) {
        model.set_dofs();
        return none();
    });
}

PyObject* tot_dofs(PyObject* self, PyObject*) {
    return nexus_method<Borrow::shared>(self, [](Nexus& model) {
        const auto counts = model.tot_dofs();
        py::Ref list = py::Ref::check(PyList_New(2));
        PyList_SET_ITEM(list.get(), 0, py::new_int(counts[0]));
        PyList_SET_ITEM(list.get(), 1, py::new_int(counts[1]));
        return list.release();
    });
}

PyObject* set_consts(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return nexus_method<Borrow::exclusive>(self, [&](Nexus& model) {
        static constexpr py::Params<1> params{"Nexus", "set_consts", {"consts"}};
        const auto argv = py::match(params, args, nargs, kwnames);
        const auto c = convert_arg("consts", [&] { return py::seq_fixed<3>(argv[0], py::to_f64); });
        model.set_consts(c[0], c[1], c[2]);
        return none();
    });
}

// set_force and set_moment: (group, cells, arena, nodes).
template <void (Nexus::*bind)(std::int32_t, std::vector<std::uint64_t>, Arena, std::vector<std::uint64_t>)>
PyObject* set_load(PyObject* self, const py::Params<4>& params, PyObject* const* args, Py_ssize_t nargs,
                   PyObject* kwnames) {
    return nexus_method<Borrow::exclusive>(self, [&](Nexus& model) {
        const auto argv = py::match(params, args, nargs, kwnames);
        const auto group = convert_arg("group", [&] { return py::to_i32(argv[0]); });
        auto cells = convert_arg("cells", [&] { return to_cells(argv[1]); });
        auto arena = convert_arg("arena", [&] { return clone_arena(argv[2]); });
        auto nodes = convert_arg("nodes", [&] { return to_nodes(argv[3]); });
        (model.*bind)(group, std::move(cells), std::move(arena), std::move(nodes));
        return none();
    });
}

PyObject* set_force(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static constexpr py::Params<4> params{"Nexus", "set_force", {"group", "cells", "arena", "nodes"}};
    return set_load<&Nexus::set_force>(self, params, args, nargs, kwnames);
}

PyObject* set_moment(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static constexpr py::Params<4> params{"Nexus", "set_moment", {"group", "cells", "arena", "nodes"}};
    return set_load<&Nexus::set_moment>(self, params, args, nargs, kwnames);
}

// --- the sparse system and the solvers -------------------------------------------------------------

PyObject* set_solver(PyObject* self, PyObject*) {
    return nexus_method<Borrow::exclusive>(self, [](Nexus& model) {
        quandel::set_solver(model);
        return none();
    });
}

// Issues a RuntimeWarning once a method has done its work. The warning runs Python code (filters may
// turn it into an error), so it comes after the borrow has ended; an error drops the method's result.
PyObject* warn_after(PyObject* result, const char* text) {
    if (result != nullptr && PyErr_WarnEx(PyExc_RuntimeWarning, text, 1) < 0) {
        Py_DECREF(result);
        return nullptr;
    }
    return result;
}

// Shared borrow: the workers write the matrix and right-hand side only under their row locks. The
// constants are judged, and their warning issued, before anything is added: a filter that turns the
// warning into an error then fails the call with the sums zero, as any failed assemble leaves them.
// The warning runs Python code, so it is issued between two borrows; the sum makes its own checks.
PyObject* assemble(PyObject* self, PyObject*) {
    bool definite = true;
    PyObject* checked = nexus_method<Borrow::shared>(self, [&](Nexus& model) {
        check_system_numbering(model.system, model.next_free);
        definite = model.consts_definite();
        return none();
    });
    if (checked == nullptr) return nullptr;
    Py_DECREF(checked);
    if (!definite && PyErr_WarnEx(PyExc_RuntimeWarning,
                                  "the material constants make the form singular or indefinite: call "
                                  "set_consts with c1 > c0 > 0 and c2 >= 0",
                                  1) < 0) {
        PyObject *type, *value, *traceback;
        PyErr_Fetch(&type, &value, &traceback);
        Py_XDECREF(nexus_method<Borrow::shared>(self, [](Nexus& model) {
            discard_sums(model);
            return none();
        }));
        PyErr_Restore(type, value, traceback);  // the warning's error is the one the caller sees
        return nullptr;
    }
    return nexus_method<Borrow::shared>(self, [](Nexus& model) {
        quandel::assemble(model);
        return none();
    });
}

PyObject* set_vals(PyObject* self, PyObject*) {
    return nexus_method<Borrow::exclusive>(self, [](Nexus& model) {
        quandel::set_vals(model);
        return none();
    });
}

// A solver name. A str with no UTF-8 form (a lone surrogate) names no solver: it becomes a name that
// matches none, so the solve fails with "undefined solver!" like any other unknown name.
std::string to_solver_name(PyObject* o) {
    if (!PyUnicode_Check(o)) py::raise_cannot_convert(o, "PyString");
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(o, &size);
    if (data == nullptr) {
        PyErr_Clear();
        return std::string(1, '\0');
    }
    return std::string(data, std::size_t(size));
}

// Asked by the solver between its steps: runs the handlers of pending signals, so Ctrl-C sets
// KeyboardInterrupt and stops the solve. Away from the main thread it never stops anything.
bool signal_raised(void*) { return PyErr_CheckSignals() < 0; }

PyObject* solve(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static constexpr py::Params<2> params{"Nexus", "solve", {"tol", "solver"}};
    SolveReport report;
    std::string name;
    double tol = 0.0;
    PyObject* result = nexus_method<Borrow::exclusive>(self, [&](Nexus& model) {
        const auto argv = py::match(params, args, nargs, kwnames);
        tol = convert_arg("tol", [&] { return py::to_f64(argv[0]); });
        name = convert_arg("solver", [&] { return to_solver_name(argv[1]); });
        const SolverKind kind = solver_named(name);
        check_assembled(model);
        report = quandel::solve(model.system, tol, kind, {signal_raised, nullptr});
        // The handler's exception leaves `solution` at the last iterate and the model usable.
        if (report.interrupted) throw py::PyError{};
        return none();
    });
    // The stop test compares squares, so a negative tol acts as |tol|, and an infinite one is met at once.
    if (result != nullptr && (tol < 0.0 || std::isinf(tol)))
        result = warn_after(result, "tol is negative or infinite: solve stops when the residual is below |tol|");
    if (result != nullptr && !report.converged) {
        const std::string text = "solver '" + name + "' stopped after " + std::to_string(report.iterations) +
                                 " iterations with residual " + real_text(report.residual) + ", tol " + real_text(tol);
        result = warn_after(result, text.c_str());
    }
    return result;
}

// --- boundary values --------------------------------------------------------------------------------

PyObject* embed_bcond(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return nexus_method<Borrow::exclusive>(self, [&](Nexus& model) {
        static constexpr py::Params<4> params{"Nexus", "embed_bcond", {"vers", "edges", "arena", "nodes"}};
        const auto argv = py::match(params, args, nargs, kwnames);
        auto vers = convert_arg("vers", [&] { return py::seq_of(argv[0], py::to_i32); });
        auto edges = convert_arg("edges", [&] { return py::seq_of(argv[1], to_edge_key); });
        auto arena = convert_arg("arena", [&] { return clone_arena(argv[2]); });
        auto nodes = convert_arg("nodes", [&] { return to_nodes(argv[3]); });
        quandel::embed_bcond(model, std::move(vers), std::move(edges), std::move(arena), std::move(nodes));
        return none();
    });
}

// --- read-outs ------------------------------------------------------------------------------------------

PyObject* list_of_lists(std::initializer_list<const std::vector<double>*> lists) {
    py::Ref result = py::Ref::check(PyList_New(Py_ssize_t(lists.size())));
    Py_ssize_t i = 0;
    for (const std::vector<double>* list : lists) PyList_SET_ITEM(result.get(), i++, py::float_list(*list));
    return result.release();
}

// Every edge as a straight segment, each ended by a NaN in all three lists; the third list is 0.0.
PyObject* plot_sys(PyObject* self, PyObject*) {
    return nexus_method<Borrow::shared>(self, [](Nexus& model) {
        const double nan = std::numeric_limits<double>::quiet_NaN();
        std::vector<double> xs, ys;
        for (const auto& [key, edge] : model.edge_map) {
            xs.insert(xs.end(), {edge.x0, edge.x1, nan});
            ys.insert(ys.end(), {edge.y0, edge.y1, nan});
        }
        std::vector<double> zs(xs.size());
        for (std::size_t i = 0; i < xs.size(); ++i) zs[i] = std::isnan(xs[i]) ? nan : 0.0;
        return list_of_lists({&xs, &ys, &zs});
    });
}

// What the Python result of a read-out takes beyond the lists it is copied from, as the interpreter's
// allocator hands it out now.
CopyCost python_copy() { return {py::float_item_bytes(), py::triple_item_bytes}; }

// A read-out with one count argument (`seg` or `res`), converted as an unsigned 64-bit integer.
template <class Body>
PyObject* sampled_plot(PyObject* self, const py::Params<1>& params, PyObject* const* args, Py_ssize_t nargs,
                       PyObject* kwnames, Body&& body) {
    return nexus_method<Borrow::shared>(self, [&](Nexus& model) {
        const auto argv = py::match(params, args, nargs, kwnames);
        const std::uint64_t count = convert_arg(params.names[0], [&] { return py::to_u64(argv[0]); });
        return body(model, count);
    });
}

PyObject* plot_curves(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static constexpr py::Params<1> params{"Nexus", "plot_curves", {"seg"}};
    return sampled_plot(self, params, args, nargs, kwnames, [](Nexus& model, std::uint64_t seg) {
        const CurveLists lists = quandel::plot_curves(model, seg, python_copy());
        return list_of_lists({&lists.xs, &lists.ys, &lists.vs});
    });
}

PyObject* plot_disp(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static constexpr py::Params<1> params{"Nexus", "plot_disp", {"seg"}};
    return sampled_plot(self, params, args, nargs, kwnames, [](Nexus& model, std::uint64_t seg) {
        const DispLists lists = quandel::plot_disp(model, seg, python_copy());
        py::Ref points = py::Ref::check(list_of_lists({&lists.xs, &lists.ys, &lists.vs}));
        py::Ref triangles = py::Ref::check(PyList_New(Py_ssize_t(lists.tris.size())));
        for (std::size_t i = 0; i < lists.tris.size(); ++i) {
            py::Ref triple = py::Ref::check(PyList_New(3));
            for (Py_ssize_t k = 0; k < 3; ++k) PyList_SET_ITEM(triple.get(), k, py::new_uint(lists.tris[i][k]));
            PyList_SET_ITEM(triangles.get(), Py_ssize_t(i), triple.release());
        }
        return py::Ref::check(PyTuple_Pack(2, points.get(), triangles.get())).release();
    });
}

PyObject* plot_flux(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static constexpr py::Params<1> params{"Nexus", "plot_flux", {"res"}};
    return sampled_plot(self, params, args, nargs, kwnames, [](Nexus& model, std::uint64_t res) {
        const FluxLists lists = quandel::plot_flux(model, res, python_copy());
        return list_of_lists({&lists.x, &lists.y, &lists.z, &lists.fx, &lists.fy, &lists.fz});
    });
}

// An (Arena, node list) pair as an expression field of shape 1 × cols.
ExprField to_field(PyObject* o, std::uint64_t cols) {
    const auto items = py::tuple_fixed<2>(o);
    ExprField field;
    field.arena = clone_arena(items[0].get());
    field.rows = 1;
    field.cols = cols;
    field.nodes = to_nodes(items[1].get());
    return field;
}

template <double (*norm)(const Nexus&, const ExprField&, std::span<const std::uint64_t>)>
PyObject* error_norm(PyObject* self, const py::Params<2>& params, std::uint64_t cols, PyObject* const* args,
                     Py_ssize_t nargs, PyObject* kwnames) {
    return nexus_method<Borrow::shared>(self, [&](Nexus& model) {
        const auto argv = py::match(params, args, nargs, kwnames);
        const ExprField field = convert_arg(params.names[0], [&] { return to_field(argv[0], cols); });
        const auto cells = convert_arg("cells", [&] { return to_cells(argv[1]); });
        return py::new_float(norm(model, field, cells));
    });
}

PyObject* disp_err(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static constexpr py::Params<2> params{"Nexus", "disp_err", {"disp", "cells"}};
    return error_norm<quandel::disp_err>(self, params, 1, args, nargs, kwnames);
}

PyObject* flux_err(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static constexpr py::Params<2> params{"Nexus", "flux_err", {"flux", "cells"}};
    return error_norm<quandel::flux_err>(self, params, 2, args, nargs, kwnames);
}

PyObject* energy(PyObject* self, PyObject*) {
    return nexus_method<Borrow::shared>(self, [](Nexus& model) { return py::new_float(quandel::energy(model)); });
}

PyMethodDef methods[] = {
    py::fast_entry("set_boundary", set_boundary),
    py::noargs_entry("set_dofs", set_dofs),
    py::noargs_entry("set_solver", set_solver),
    py::noargs_entry("tot_dofs", tot_dofs),
    py::fast_entry("embed_bcond", embed_bcond),
    py::fast_entry("set_consts", set_consts),
    py::fast_entry("set_force", set_force),
    py::fast_entry("set_moment", set_moment),
    py::noargs_entry("assemble", assemble),
    py::fast_entry("solve", solve),
    py::noargs_entry("plot_sys", plot_sys),
    py::noargs_entry("set_vals", set_vals),
    py::fast_entry("plot_curves", plot_curves),
    py::fast_entry("plot_disp", plot_disp),
    py::fast_entry("plot_flux", plot_flux),
    py::fast_entry("disp_err", disp_err),
    py::fast_entry("flux_err", flux_err),
    py::noargs_entry("energy", energy),
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

PyTypeObject* nexus_type() { return py::class_type<Nexus>("builtins.Nexus", "Nexus", nexus_new, methods); }

}  // namespace quandel::api
