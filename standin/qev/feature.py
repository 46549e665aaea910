"""The engine's public face: expressions, feature sets, plans and the interval simulator."""
from qev import expr
from qev.plan import FeatureFactory, make_feature_plan
from qev.sim import run_interval_sim

__all__ = ["expr", "FeatureFactory", "make_feature_plan", "run_interval_sim"]
