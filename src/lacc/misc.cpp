#include "lacc/misc.hpp"

#include <algorithm>
#include <vector>

namespace quandel {

void for_each_chunk(std::size_t n, std::size_t len,
                    FunctionRef<void(std::size_t, std::size_t, std::size_t)> body) {
    const std::size_t chunks = chunk_count(n, len);
    run_tasks(chunks, [&](std::size_t c) { body(c, c * len, std::min(n, (c + 1) * len)); });
}

double chunked_sum(std::size_t n, std::size_t len, FunctionRef<double(std::size_t, std::size_t)> part) {
    std::vector<double> partial(chunk_count(n, len), 0.0);
    for_each_chunk(n, len, [&](std::size_t c, std::size_t begin, std::size_t end) { partial[c] = part(begin, end); });
    double sum = 0.0;
    for (double p : partial) sum += p;
    return sum;
}

}  // namespace quandel
