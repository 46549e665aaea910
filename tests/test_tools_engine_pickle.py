"""Library functions pickle by reference under every protocol (worker processes need it)."""
import pickle
import subprocess
import sys
import textwrap

import pytest

import ravelquist._ext as rq

from support.fresh_pickle import round_trips_by_reference


def test_public_functions_round_trip_in_fresh_interpreter():
    assert round_trips_by_reference(["tools", "engine"]) == sorted([
        "get_current_time", "get_required_cols", "check_merge_step", "calculate_cross_sectional_neutralization",
        "calculate_date_weight", "save_data", "set_constants", "save_data_issues_and_task_runs",
        "calculate_weighted_quantile", "calculate_rolling_weighted_quantile", "find_first_hitting_time"])


# --- every pickle protocol ---------------------------------------------------------------------

NAMESPACES = ["data", "engine", "feature", "label", "loss", "model", "parallel", "sampler", "scaler", "tools",
              "weight"]
PROTOCOLS = list(range(2, pickle.HIGHEST_PROTOCOL + 1))


def is_library_function(obj):
    return type(obj).__name__ == "ravelquist_function"


def library_functions():
    """Every public function and every method (instance or static) of every public class, by
    the path that reaches it, and a private root function."""
    found = {"_data_dir": rq._data_dir}
    for ns in NAMESPACES:
        for name in getattr(rq, ns).__all__:
            obj = getattr(getattr(rq, ns), name, None)
            if is_library_function(obj):
                found[f"{ns}.{name}"] = obj
            elif isinstance(obj, type):
                for attr, value in vars(obj).items():
                    value = value.__func__ if isinstance(value, staticmethod) else value
                    if is_library_function(value):
                        found[f"{ns}.{name}.{attr}"] = value
    return found


def resolve(path):
    obj = rq
    for part in path.split("."):
        obj = getattr(obj, part)
    return obj


def test_table_covers_functions_and_methods():
    paths = library_functions()
    for path in ["data.read_meta_info", "parallel.prepare_daily_full_features_df",
                 "feature.PYFeatureCalculator.add_features", "parallel.DurationRecorder.record",
                 "loss.Loss.calculate_weighted_quantile", "_data_dir"]:
        assert path in paths, path


@pytest.mark.parametrize("protocol", PROTOCOLS)
def test_functions_and_methods_round_trip_under_every_protocol(protocol):
    for path, fn in library_functions().items():
        assert pickle.loads(pickle.dumps(fn, protocol=protocol)) is fn, path
        assert resolve(path) is fn, path


def test_every_protocol_loads_in_a_fresh_interpreter(tmp_path):
    dumped = {(p, path): pickle.dumps(fn, protocol=p) for p in PROTOCOLS for path, fn in library_functions().items()}
    (tmp_path / "dumped.pkl").write_bytes(pickle.dumps(dumped))
    code = f"""
        import pickle
        import ravelquist._ext as rq
        with open({str(tmp_path / "dumped.pkl")!r}, "rb") as f:
            dumped = pickle.load(f)
        for (protocol, path), data in dumped.items():
            obj = rq
            for part in path.split("."):
                obj = getattr(obj, part)
            assert pickle.loads(data) is obj, (protocol, path)
        print(len(dumped))
    """
    proc = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True)
    assert proc.returncode == 0, proc.stderr
    assert int(proc.stdout) == len(dumped)


class Recorder(rq.parallel.DurationRecorder):
    """A caller's subclass: its instances pickle by value, their methods by reference."""


@pytest.mark.parametrize("protocol", PROTOCOLS)
def test_bound_method_round_trips_under_every_protocol(protocol):
    recorder = Recorder()
    recorder.record("data")
    bound = recorder.record
    copy = pickle.loads(pickle.dumps(bound, protocol=protocol))
    assert copy.__func__ is rq.parallel.DurationRecorder.record
    assert copy.__self__ is not recorder and copy.__self__.durations == recorder.durations
    copy("feature")
    assert list(copy.__self__.durations) == ["data", "feature"]


@pytest.mark.parametrize("protocol", PROTOCOLS)
def test_library_module_pickles_as_an_import(protocol):
    assert pickle.loads(pickle.dumps(rq, protocol=protocol)) is rq


def test_main_script_function_using_the_library_ships_by_value():
    """A driver's initializer defined in its main script goes to the workers by value, with the
    library it refers to as an import."""
    code = """
        import pickle
        import cloudpickle
        import ravelquist._ext as rq

        def init():
            rq.tools.set_constants({"DATES": ["20240102"]})

        print(cloudpickle.dumps(init).hex())
    """
    made = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True)
    assert made.returncode == 0, made.stderr
    load = """
        import pickle, sys
        import ravelquist._ext as rq
        pickle.loads(bytes.fromhex(sys.stdin.read()))()
        print(rq.tools.Constants.DATES)
    """
    ran = subprocess.run([sys.executable, "-c", textwrap.dedent(load)], input=made.stdout, capture_output=True,
                         text=True)
    assert ran.returncode == 0, ran.stderr
    assert ran.stdout.split() == ["['20240102']"]
