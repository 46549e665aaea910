"""Expressions of the stand-in engine.

An expression is an immutable node: an operation name, the expressions it reads and the
plain parameters it was given. Building one computes nothing; `run_interval_sim` evaluates
the nodes of a plan over the raw rows. Arguments are checked here, so a wrong call fails
where it is written rather than in the middle of a simulation.
"""
import math
import numbers

from qev import names

# Row-by-row functions of one expression.
ELEMENT_OPS = ("log", "exp", "neg", "abs", "cos", "sin", "ffill", "first")
# Binary arithmetic; the reflected forms take a plain number on the left.
ARITHMETIC_OPS = ("add", "sub", "mul", "truediv")
# Only with a plain number on the right.
NUMBER_RIGHT_OPS = ("floordiv", "mod")
COMPARISON_OPS = ("gt", "lt")


class Expr:
    """One node of an expression graph; combine nodes with the operators and `Ops`."""

    def __init__(self, op, inputs=(), params=()):
        self.op = op
        self.inputs = tuple(inputs)
        self.params = tuple(params)

    def __repr__(self):
        # Not recursive: expressions may be thousands of nodes deep.
        return f"<expression {self.op} of {len(self.inputs)} expressions, params {self.params!r}>"

    def __bool__(self):
        # A comparison gives a 0/1 series, not a truth value; chained or `if` use is a mistake.
        raise TypeError("an expression has no truth value; use it as a 0/1 factor")

    # Arithmetic with an expression or a plain number on either side.
    def __add__(self, other):
        return _binary("add", self, other)

    def __radd__(self, other):
        return _binary("add", other, self)

    def __sub__(self, other):
        return _binary("sub", self, other)

    def __rsub__(self, other):
        return _binary("sub", other, self)

    def __mul__(self, other):
        return _binary("mul", self, other)

    def __rmul__(self, other):
        return _binary("mul", other, self)

    def __truediv__(self, other):
        return _binary("truediv", self, other)

    def __rtruediv__(self, other):
        return _binary("truediv", other, self)

    def __floordiv__(self, other):
        return _by_number("floordiv", self, other)

    def __mod__(self, other):
        return _by_number("mod", self, other)

    def __gt__(self, other):
        return _binary("gt", self, other)

    def __lt__(self, other):
        return _binary("lt", self, other)


class Literal(Expr):
    """The input series of that name: "ts", EM + ".price" (and the other filled series), or a
    merged (EM + "." + raw + "_" + N + "s") or running (".c" + raw) interval column."""

    def __init__(self, name):
        super().__init__("literal", (), (name,))
        self.series = names.parse_series_name(name)

    @property
    def name(self):
        return self.params[0]


def _is_number(value):
    return isinstance(value, numbers.Real) and not isinstance(value, bool)


def _operand(value, op):
    if isinstance(value, Expr):
        return value
    if _is_number(value):
        return Expr("const", (), (float(value),))
    return NotImplemented


def _binary(op, left, right):
    a, b = _operand(left, op), _operand(right, op)
    if a is NotImplemented or b is NotImplemented:
        return NotImplemented
    return Expr(op, (a, b))


def _by_number(op, left, right):
    if not _is_number(right):
        return NotImplemented
    return Expr(op, (left,), (float(right),))


def _expression(value, what):
    if not isinstance(value, Expr):
        raise TypeError(f"{what} must be an expression, got {type(value).__name__}")
    return value


def whole_number(value, what, minimum):
    """A whole number of rows or intervals; an integral float (2.0) is accepted as its integer."""
    if not _is_number(value) or not math.isfinite(value) or value != int(value):
        raise ValueError(f"{what} must be a whole number, got {value!r}")
    if int(value) < minimum:
        raise ValueError(f"{what} must be at least {minimum}, got {value!r}")
    return int(value)


def _flag(value):
    if not isinstance(value, bool):
        raise TypeError(f"the interpolation flag must be True or False, got {value!r}")
    return value


def _window(op, series, merge_step, rolling_step, interpolate, extra=()):
    params = (whole_number(merge_step, "merge_step", 1), whole_number(rolling_step, "rolling_step", 1),
              _flag(interpolate)) + tuple(extra)
    return Expr(op, series, params)


class Ops:
    """Operations on expressions; each returns a new expression."""

    @staticmethod
    def log(x):
        return Expr("log", (_expression(x, "x"),))

    @staticmethod
    def exp(x):
        return Expr("exp", (_expression(x, "x"),))

    @staticmethod
    def neg(x):
        return Expr("neg", (_expression(x, "x"),))

    @staticmethod
    def abs(x):
        return Expr("abs", (_expression(x, "x"),))

    @staticmethod
    def cos(x):
        return Expr("cos", (_expression(x, "x"),))

    @staticmethod
    def sin(x):
        return Expr("sin", (_expression(x, "x"),))

    @staticmethod
    def ffill(x):
        return Expr("ffill", (_expression(x, "x"),))

    @staticmethod
    def first(x):
        return Expr("first", (_expression(x, "x"),))

    @staticmethod
    def shift(x, n):
        return Expr("shift", (_expression(x, "x"),), (whole_number(n, "shift", 0),))

    @staticmethod
    def merge_mean(x, merge_step, rolling_step, interpolate, cx=None):
        series = (_expression(x, "x"), _expression(x if cx is None else cx, "cx"))
        return _window("merge_mean", series, merge_step, rolling_step, interpolate)

    @staticmethod
    def merge_ewm(x, merge_step, rolling_step, interpolate, cx=None):
        series = (_expression(x, "x"), _expression(x if cx is None else cx, "cx"))
        return _window("merge_ewm", series, merge_step, rolling_step, interpolate)

    @staticmethod
    def merge_max(x, merge_step, rolling_step, interpolate, cx):
        series = (_expression(x, "x"), _expression(cx, "cx"))
        return _window("merge_max", series, merge_step, rolling_step, interpolate)

    @staticmethod
    def merge_min(x, merge_step, rolling_step, interpolate, cx):
        series = (_expression(x, "x"), _expression(cx, "cx"))
        return _window("merge_min", series, merge_step, rolling_step, interpolate)

    @staticmethod
    def merge_std(x, merge_step, rolling_step, interpolate, cx):
        series = (_expression(x, "x"), _expression(cx, "cx"))
        return _window("merge_std", series, merge_step, rolling_step, interpolate)

    @staticmethod
    def merge_quantile(x, merge_step, rolling_step, q, interpolate, cx):
        if not _is_number(q) or not 0 <= q <= 1:
            raise ValueError(f"quantile level must be a number in [0, 1], got {q!r}")
        series = (_expression(x, "x"), _expression(cx, "cx"))
        return _window("merge_quantile", series, merge_step, rolling_step, interpolate, (float(q),))

    @staticmethod
    def merge_maxtime(x, merge_step, rolling_step, interpolate, ts, cx):
        series = (_expression(x, "x"), _expression(cx, "cx"), _expression(ts, "ts"))
        return _window("merge_maxtime", series, merge_step, rolling_step, interpolate)

    @staticmethod
    def merge_mintime(x, merge_step, rolling_step, interpolate, ts, cx):
        series = (_expression(x, "x"), _expression(cx, "cx"), _expression(ts, "ts"))
        return _window("merge_mintime", series, merge_step, rolling_step, interpolate)

    @staticmethod
    def merge_corr(a, b, merge_step, rolling_step, interpolate, ca, cb):
        return _pair("merge_corr", a, b, merge_step, rolling_step, interpolate, ca, cb)

    @staticmethod
    def merge_lr_slope(a, b, merge_step, rolling_step, interpolate, ca, cb):
        return _pair("merge_lr_slope", a, b, merge_step, rolling_step, interpolate, ca, cb)

    @staticmethod
    def merge_lr_intercept(a, b, merge_step, rolling_step, interpolate, ca, cb):
        return _pair("merge_lr_intercept", a, b, merge_step, rolling_step, interpolate, ca, cb)

    @staticmethod
    def merge_lr_r2(a, b, merge_step, rolling_step, interpolate, ca, cb):
        return _pair("merge_lr_r2", a, b, merge_step, rolling_step, interpolate, ca, cb)

    @staticmethod
    def merge_loc_max(ref, merge_step, rolling_step, interpolate, value, cref, cvalue):
        return _located("merge_loc_max", ref, merge_step, rolling_step, interpolate, value, cref, cvalue)

    @staticmethod
    def merge_loc_min(ref, merge_step, rolling_step, interpolate, value, cref, cvalue):
        return _located("merge_loc_min", ref, merge_step, rolling_step, interpolate, value, cref, cvalue)


def _pair(op, a, b, merge_step, rolling_step, interpolate, ca, cb):
    series = (_expression(a, "a"), _expression(b, "b"), _expression(ca, "ca"), _expression(cb, "cb"))
    return _window(op, series, merge_step, rolling_step, interpolate)


def _located(op, ref, merge_step, rolling_step, interpolate, value, cref, cvalue):
    # Stored value first, like the pair statistics: (value, cvalue, ref, cref).
    series = (_expression(value, "value"), _expression(cvalue, "cvalue"),
              _expression(ref, "ref"), _expression(cref, "cref"))
    return _window(op, series, merge_step, rolling_step, interpolate)
