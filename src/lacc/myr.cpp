// The point counts in use: the nine triangle rules and the edge rules of 2 to 20 points.
#include "lacc/myr.hpp"

namespace quandel {

template struct DualRow<2>;
template struct DualRow<4>;
template struct DualRow<6>;
template struct DualRow<8>;
template struct DualRow<10>;
template struct DualRow<12>;
template struct DualRow<14>;
template struct DualRow<16>;
template struct DualRow<18>;
template struct DualRow<20>;
template struct DualRow<28>;
template struct DualRow<42>;
template struct DualRow<60>;
template struct DualRow<66>;
template struct DualRow<78>;
template struct DualRow<96>;

}  // namespace quandel
