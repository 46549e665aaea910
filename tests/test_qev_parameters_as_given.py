"""The expression twins validate no number (what is no number at all is refused as the built-in
family refuses it, and the engulfing twin reads the count of bars it builds as the built-in
family does): they pass the plan's numbers to the engine as given, derive the window with the interpreter's own floor division (and its error for a zero
merged interval), and look an optional reference market up only when its block starts."""
import numpy as np
import pytest

import ravelquist._ext as rq

from support.errors import host_error

OWN, REF = "Binance_LinearSwap", "Binance_Spot"


class Node:
    """A recorded engine expression: the operation and its arguments."""

    def __init__(self, op, args):
        self.op, self.args = op, args

    def _record(op, swap=False):
        return lambda self, other: Node(op, (other, self) if swap else (self, other))

    __add__, __radd__ = _record("+"), _record("+", True)
    __sub__, __rsub__ = _record("-"), _record("-", True)
    __mul__, __rmul__ = _record("*"), _record("*", True)
    __truediv__, __rtruediv__ = _record("/"), _record("/", True)
    __floordiv__, __rfloordiv__ = _record("//"), _record("//", True)
    __gt__, __lt__ = _record(">"), _record("<")


class RecordingOps:
    def __getattr__(self, name):
        return lambda *args: Node(name, args)


class RecordingEngine:
    Ops = RecordingOps()

    @staticmethod
    def Literal(name):
        return Node("literal", (name,))


@pytest.fixture
def calc():
    c = rq.feature.QEVFeatureCalculator()
    c.expr = RecordingEngine
    return c


def calls(exprs, op):
    """Every call of `op` reachable from the stored expressions."""
    seen, stack, out = set(), list(exprs), []
    while stack:
        node = stack.pop()
        if not isinstance(node, Node) or id(node) in seen:
            continue
        seen.add(id(node))
        if node.op == op:
            out.append(node.args)
        stack.extend(node.args)
    return out


@pytest.mark.parametrize("zero", [0, 0.0])
@pytest.mark.parametrize("member, args", [
    ("add_volume_exprs", (600, OWN, REF)),
    ("add_spread_exprs", (600, OWN)),
    ("add_high_low_quantile_exprs", (600, [0.9], OWN)),
    ("add_basis_exprs", (600, OWN, REF)),
    ("add_volume_spike_ohlcv_exprs", (600, OWN)),
])
def test_zero_merge_step_fails_with_the_interpreters_division_error(calc, member, args, zero):
    m = {}
    with pytest.raises(ZeroDivisionError) as e:
        getattr(calc, member)(m, zero, *args)
    assert str(e.value) == host_error(lambda: 600 // (10 * zero))
    assert m == {}


@pytest.mark.parametrize("member, args, names", [
    ("add_fixedstart_exprs", (0, OWN),
     [f"fixedstart|{f}|0-Bi_Sw" for f in ("open0", "open1", "high0", "high1", "low0", "low1", "imbalance0",
                                           "imbalance1", "imbalance2")]),
    ("add_rsi_exprs", (0, 14, OWN), ["rsi|rsi0|0-14-Bi_Sw", "rsi|rsi1|0-14-Bi_Sw"]),
])
def test_members_without_a_window_build_their_names_for_a_zero_merge_step(calc, member, args, names):
    assert list(getattr(calc, member)({}, *args)) == names


def test_a_merge_step_the_day_check_passes_is_used_as_given(calc):
    assert rq.tools.check_merge_step(2.5) is None
    m = calc.add_volume_exprs({}, 2.5, 600, OWN)
    assert list(m) == ["volume|imbalance|2.5-600-Bi_Sw"]
    means = calls(m.values(), "merge_mean")
    assert means and all(a[1] == 2.5 and a[2] == 600 // 25.0 and isinstance(a[2], float) for a in means)
    literals = {a[0] for a in calls(m.values(), "literal")}
    assert f"{OWN}.bpq_25s" in literals  # a whole merged length is named as its integer


def test_windows_beyond_the_machine_integers_go_to_the_engine_unchanged(calc):
    m = calc.add_count_volume_exprs({}, 1, 10**20, OWN)
    steps = {a[2] for a in calls(m.values(), "merge_mean")}
    assert steps == {10**19}


@pytest.mark.parametrize("reference, error", [(5, AttributeError), ("Kraken_Spot", KeyError)])
def test_reference_market_is_looked_up_after_the_own_entries(calc, reference, error):
    m = {}
    with pytest.raises(error):
        calc.add_directional_volume_exprs(m, 6, 300, OWN, reference)
    assert list(m) == ["directional_volume|imbalance|6-300-Bi_Sw"]


@pytest.mark.parametrize("kline_step", [3, 3.0, np.float64(3.0)])
def test_the_kline_count_is_read_as_the_built_in_family_reads_it(calc, kline_step):
    # the twin counts its bars, so the count is read as a whole number (3.0 builds three bars);
    # the engine still gets it as given
    m = calc.add_kline_engulfing_exprs({}, 6, kline_step, 12, OWN)
    assert sorted(a[1] for a in calls(m.values(), "shift")) == [6] * 5 + [12] * 5
    assert {type(a[2]) for a in calls(m.values(), "merge_mean")} == {int, type(kline_step)}


@pytest.mark.parametrize("level", [0.95, 1.5e-05, 1.25e-06])
def test_quantile_twin_uses_the_complement_rounded_to_the_places_after_the_point(calc, level):
    low = round(1 - level, len(str(level).split(".")[1]))
    m = calc.add_high_low_quantile_exprs({}, 6, 600, [level], OWN)
    assert list(m) == [f"high_low_quantile|high_{level}|6-600-Bi_Sw", f"high_low_quantile|low_{low}|6-600-Bi_Sw"]
    assert sorted(a[3] for a in calls(m.values(), "merge_quantile")) == sorted([level, low])
