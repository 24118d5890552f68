"""A small operator-overloading front end over Arena, for writing test fields as formulas."""
from quandel import Arena


class Expr:
    """A node of an Arena tape; arithmetic records new nodes on the same tape."""

    def __init__(self, arena, node):
        self.arena, self.node = arena, node

    def _wrap(self, node):
        return Expr(self.arena, node)

    def __add__(self, other):
        if isinstance(other, Expr):
            return self._wrap(self.arena.add(self.node, other.node))
        return self._wrap(self.arena.add_f64(self.node, float(other)))

    def __radd__(self, other):
        return self._wrap(self.arena.rev_add_f64(float(other), self.node))

    def __sub__(self, other):
        if isinstance(other, Expr):
            return self._wrap(self.arena.sub(self.node, other.node))
        return self._wrap(self.arena.sub_f64(self.node, float(other)))

    def __rsub__(self, other):
        return self._wrap(self.arena.rev_sub_f64(float(other), self.node))

    def __mul__(self, other):
        if isinstance(other, Expr):
            return self._wrap(self.arena.mul(self.node, other.node))
        return self._wrap(self.arena.mul_f64(self.node, float(other)))

    def __rmul__(self, other):
        return self._wrap(self.arena.rev_mul_f64(float(other), self.node))

    def __truediv__(self, other):
        if isinstance(other, Expr):
            return self._wrap(self.arena.div(self.node, other.node))
        return self._wrap(self.arena.div_f64(self.node, float(other)))

    def __neg__(self):
        return self._wrap(self.arena.neg(self.node))

    def __pow__(self, n):
        return self._wrap(self.arena.pow(self.node, float(n)))


def _unary(name):
    def apply(e):
        return e._wrap(getattr(e.arena, name)(e.node))
    return apply


sin, cos, exp, sqrt, ln = (_unary(n) for n in ("sin", "cos", "exp", "sqrt", "ln"))


def plane():
    """A fresh tape with x and y as nodes 0 and 1."""
    a = Arena()
    return Expr(a, a.new_var()), Expr(a, a.new_var())


def const(x, value):
    return x._wrap(x.arena.new_cst(float(value)))


def poly(x, y, coeffs):
    """Σ c·x^i·y^j over coeffs = {(i, j): c}; a constant term is recorded as a constant node."""
    total = None
    for (i, j), c in coeffs.items():
        term = const(x, c)
        if i:
            term = term * (x ** i if i > 1 else x)
        if j:
            term = term * (y ** j if j > 1 else y)
        total = term if total is None else total + term
    return total if total is not None else const(x, 0.0)
