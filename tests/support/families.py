"""One built-in family called on a features map, as the family tests call it."""
import pytest

NO_INTERVAL = "only support windows of at least one merged interval"


def run_family(calc, fmap, family, args):
    """calc.add_<family>_features(m, *args) on a copy m of the map: the map it was given comes
    back, and gives the feature tables it then holds (the names with a "|")."""
    m = dict(fmap)
    assert getattr(calc, f"add_{family}_features")(m, *args) is m
    return {k: v for k, v in m.items() if "|" in k}


def assert_window_refused(calc, fmap, family, args):
    """calc.add_<family>_features refuses `args`, whose window spans no merged interval, with a
    ValueError before it stores anything in the map."""
    m = dict(fmap)
    with pytest.raises(ValueError, match=NO_INTERVAL):
        getattr(calc, f"add_{family}_features")(m, *args)
    assert m.keys() == fmap.keys()
