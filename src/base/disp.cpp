/*
 * Builds a triangle's element map from its corner coordinates: the J⁻ᵀ entries, d, 1/d and |d|.
 */
#include "base/disp.hpp"

namespace quandel {

ElemMap InvJacT::from_corners(double xa, double ya, double xb, double yb, double xc, double yc) {
    const double dxc = xc - xa, dxb = xb - xa, dyc = yc - ya, dyb = yb - ya;
    const double det = dyb * dxc - dxb * dyc;
    const double r = 1.0 / det;
    // With A = (0, 0), B = (0, 1) and C = (1, 0), d = 1 and the entries come out as {1, 0, 0, 1}.
    return {{dyb * r, -dxb * r, -dyc * r, dxc * r}, det, r, std::fabs(det)};
}

}  // namespace quandel
