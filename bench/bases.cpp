// Passes over the displacement and flux bases at rule points, per element kind: time per pass and
// per item point (one function at one rule point), as the element kernels make them for every
// triangle. A pass builds its iterator afresh and steps it to the end.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <utility>

#include "base/disp.hpp"
#include "base/flux.hpp"
#include "lacc/quad.hpp"

namespace {

using namespace quandel;

// Keeps the compiler from dropping the work.
volatile double sink = 0.0;

template <class F>
double nanoseconds_per_pass(F&& pass) {
    using clock = std::chrono::steady_clock;
    std::size_t passes = 0;
    const clock::time_point start = clock::now();
    clock::duration spent{};
    while (spent < std::chrono::milliseconds(200)) {
        for (int i = 0; i < 64; ++i) pass();
        passes += 64;
        spent = clock::now() - start;
    }
    return std::chrono::duration<double, std::nano>(spent).count() / static_cast<double>(passes);
}

template <int P>
void bench_kind() {
    constexpr std::size_t N = tri_points<P>;
    const ElemMap g = InvJacT::from_corners(0.31, -0.22, 1.07, 0.48, -0.35, 0.81);
    const double disp_ns = nanoseconds_per_pass([&] {
        DispBasisIter<N> it(tri_rule<N>, P, g.map);
        double s = 0.0;
        while (std::optional<DispItem<N>> item = it.next()) s += item->gx[0];
        sink = s;
    });
    const double flux_ns = nanoseconds_per_pass([&] {
        FluxBasisIter<N> it(P, 3 * (P + 1), -(1 + P * (P - 1) / 2), g.inv_det, g.map);
        double s = 0.0;
        while (std::optional<FluxItem<N>> item = it.next()) s += item->rot[0];
        sink = s;
    });
    const double disp_items = (P + 2) * (P + 3) / 2, flux_items = (P + 1) * (P + 3);
    std::printf("%4d %4zu %10.0f %8.0f %8.2f %10.0f %8.0f %8.2f\n", P, N, disp_ns, disp_items, disp_ns / (disp_items * N),
                flux_ns, flux_items, flux_ns / (flux_items * N));
}

template <int... P>
void bench_kinds(std::integer_sequence<int, P...>) {
    (bench_kind<P>(), ...);
}

}  // namespace

int main() {
    std::printf("%4s %4s %10s %8s %8s %10s %8s %8s\n", "kind", "N", "disp ns", "items", "ns/pt", "flux ns", "items",
                "ns/pt");
    bench_kinds(std::make_integer_sequence<int, 10>{});
}
