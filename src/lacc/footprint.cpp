#include "lacc/footprint.hpp"

#include <sys/resource.h>
#include <sys/sysinfo.h>

#include <algorithm>
#include <limits>
#include <new>

namespace quandel {

std::uint64_t memory_ceiling() {
    std::uint64_t ceiling = std::numeric_limits<std::uint64_t>::max();
    struct sysinfo info {};
    if (sysinfo(&info) == 0)
        ceiling = Footprint::product(Footprint::sum(info.totalram, info.totalswap), std::max(info.mem_unit, 1u));
    struct rlimit limit {};
    if (getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
        ceiling = std::min<std::uint64_t>(ceiling, limit.rlim_cur);
    return ceiling;
}

std::uint64_t Footprint::sum(std::uint64_t a, std::uint64_t b) {
    std::uint64_t out = 0;
    return __builtin_add_overflow(a, b, &out) ? std::numeric_limits<std::uint64_t>::max() : out;
}

std::uint64_t Footprint::product(std::uint64_t a, std::uint64_t b) {
    std::uint64_t out = 0;
    return __builtin_mul_overflow(a, b, &out) ? std::numeric_limits<std::uint64_t>::max() : out;
}

void Footprint::check() const {
    if (bytes() > ceiling_) throw std::bad_alloc();
}

}  // namespace quandel
