"""Loading sequence, namespaces, imported-items mappings and the restricted root view."""
import pickle
import subprocess
import sys
import textwrap
import types

import pytest

import ravelquist._ext as rq

NAMESPACES = ["data", "engine", "feature", "label", "loss", "model", "parallel", "sampler", "scaler", "tools", "weight"]


def run_python(code):
    """Runs code in a fresh interpreter and returns its stdout."""
    proc = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True)
    assert proc.returncode == 0, proc.stderr
    return proc.stdout


def test_registry_keys_after_loading():
    keys = sorted(k for k in sys.modules if k == "_ext" or k.startswith("_ext.") or k == "ravelquist._ext")
    assert keys == sorted(["_ext", "ravelquist._ext"] + ["_ext." + n for n in NAMESPACES])
    root = sys.modules["_ext"]
    assert type(root) is types.ModuleType
    assert sys.modules["ravelquist._ext"] is rq
    for n in NAMESPACES:
        ns = sys.modules["_ext." + n]
        assert type(ns) is types.ModuleType
        assert ns.__name__ == n
        assert getattr(rq, n) is ns
        assert getattr(root, n) is ns


def test_view_listing_and_type():
    assert dir(rq) == ["__doc__", "__file__", "__loader__", "__name__", "__package__", "__spec__"] + NAMESPACES
    assert type(rq).__name__ == "_RestrictedModule"
    assert isinstance(rq, types.ModuleType)
    assert type(rq).__module__ == "ravelquist._ext"
    assert rq.__doc__ is None


@pytest.mark.parametrize("name", ["np", "pd", "os", "sys", "types", "plt", "Thread", "deque", "minimize"])
def test_view_hides_outside_names(name):
    with pytest.raises(AttributeError) as err:
        getattr(rq, name)
    assert str(err.value) == f"module 'ravelquist._ext' has no attribute '{name}'"
    assert not hasattr(rq, name)
    # the library's own globals still hold them
    assert hasattr(sys.modules["_ext"], name)


def test_view_underscore_names_and_assignment():
    assert rq._original_module is sys.modules["_ext"]
    assert rq._restricted_module is rq
    assert rq._tools is rq.tools
    assert rq._allowed_names == set(NAMESPACES)
    rq.some_number = 5
    rq.some_func = len
    try:
        assert rq.some_number == 5
        assert "some_number" in dir(rq)
        assert not hasattr(rq, "some_func")
        assert "some_func" not in dir(rq)
    finally:
        del rq.some_number, rq.some_func


def test_root_load_time_names_removed():
    root = sys.modules["_ext"]
    for name in ["_original_module", "_restricted_module", "_RestrictedModule", "_all_attrs", "_name_to_module",
                 "_name", "_obj", "_root_attrs_final", "_root_name_final", "_root_obj_final",
                 "_target_module_final"] + [f"_{n}_module" for n in NAMESPACES]:
        assert not hasattr(root, name), name
    # the bindings the components use stay
    assert root._tools is rq.tools and root._feature is rq.feature


def test_namespace_listing():
    assert dir(rq.sampler) == ["__all__", "__doc__", "__loader__", "__name__", "__package__", "__spec__",
                               "check_is_triggered", "sample_data", "sample_valid_data"]
    assert dir(rq.weight) == ["WeightCalculator", "__all__", "__doc__", "__loader__", "__name__", "__package__",
                              "__spec__", "setup_weight"]
    assert rq.engine.__all__ == ["calculate_weighted_quantile", "calculate_rolling_weighted_quantile",
                                 "find_first_hitting_time"]
    assert len(rq.model.__all__) == 16 and rq.model.__all__[1:3] == ["resolve_sample_ts", "resolve_model_cols"]
    assert rq.tools.__all__[-1] == "Constants" and len(rq.tools.__all__) == 9
    listed = rq.data.__dir__()
    assert listed[:12] == rq.data.__all__
    assert listed[12:] == ["__all__", "__name__", "__doc__", "__package__", "__loader__", "__spec__"]
    assert sum(len(getattr(rq, n).__all__) for n in NAMESPACES) == 79


def test_namespace_listing_follows_all_and_registry():
    ns = rq.data
    saved = list(ns.__all__)
    try:
        ns.__all__.append("zz_extra")
        assert "zz_extra" in dir(ns)
        listed = ns.__dir__()
        listed.append("other")
        assert "other" not in ns.__all__
    finally:
        ns.__all__[:] = saved
    registry_entry = sys.modules.pop("_ext.data")
    try:
        with pytest.raises(KeyError, match="_ext.data"):
            dir(ns)
    finally:
        sys.modules["_ext.data"] = registry_entry


def test_imported_items_mappings():
    expected = {
        "data": ["np", "json", "pd"],
        "engine": [],
        "feature": ["np", "pd", "copy", "deque", "find_spec"],
        "label": ["np", "pd", "deque"],
        "loss": ["np", "pd", "lgb", "minimize"],
        "model": ["np", "os", "json", "pd", "lgb", "GridSpec"],
        "parallel": ["os", "pd", "Thread", "Manager", "Parallel", "delayed"],
        "sampler": ["np", "pd"],
        "scaler": ["np", "pd"],
        "tools": ["np", "os", "time", "json", "shutil", "pd", "datetime"],
        "weight": ["np", "pd"],
    }
    root = sys.modules["_ext"]
    for n, keys in expected.items():
        items = getattr(getattr(rq, n), f"_{n}_imported_items")
        assert list(items) == keys, n
        for k in keys:
            assert items[k] is getattr(root, k)
        assert not hasattr(getattr(rq, n), "np")
        assert f"_{n}_imported_items" not in dir(getattr(rq, n))


def test_listing_function_is_library_function():
    fn = rq._data_dir
    assert fn.__module__ == "ravelquist._ext"
    assert fn.__doc__ == "_data_dir()"
    assert fn.__qualname__ == "_data_dir"
    with pytest.raises(TypeError, match=r"_data_dir\(\) takes 0 positional arguments but 1 was given"):
        fn(1)
    with pytest.raises(TypeError, match="unexpected keyword argument 'x'"):
        fn(x=1)
    assert pickle.loads(pickle.dumps(fn)) is fn


def test_reimport_returns_view_and_root_after_registry_removal():
    out = run_python("""
        import sys, importlib
        import ravelquist._ext as a
        import ravelquist._ext as b
        assert a is b
        del sys.modules["ravelquist._ext"]
        c = importlib.import_module("ravelquist._ext")
        print(c is sys.modules["_ext"], "tools" in dir(c), hasattr(c, "np"))
    """)
    assert out.split() == ["True", "True", "True"]


def test_failed_load_adds_traceback_entry_and_can_retry():
    out = run_python("""
        import sys, traceback
        sys.modules["lightgbm"] = None
        try:
            import ravelquist._ext
        except ImportError as e:
            names = [f.name for f in traceback.extract_tb(e.__traceback__)]
            print("init ravelquist._ext" in names)
            print(all(("_ext." + n) in sys.modules for n in
                  ["data", "engine", "feature", "label", "loss", "model", "parallel", "sampler", "scaler", "tools",
                   "weight"]))
            print("ravelquist._ext" in sys.modules)
        del sys.modules["lightgbm"]
        import ravelquist._ext as rq
        print(type(rq).__name__, sys.modules["_ext.loss"] is rq.loss)
    """)
    assert out.split() == ["True", "True", "False", "_RestrictedModule", "True"]


def test_public_functions_unpickle_in_fresh_interpreter():
    """Worker processes receive library functions by reference: a pickle made here must load
    in another interpreter as that interpreter's own function."""
    dumped = {}
    for n in NAMESPACES:
        ns = getattr(rq, n)
        for name in ns.__all__:
            obj = getattr(ns, name, None)
            if obj is not None and not isinstance(obj, type):
                dumped[f"{n}.{name}"] = pickle.dumps(obj)
    assert "tools.save_data" in dumped and "data.read_raw_features" in dumped
    code = f"""
        import pickle
        import ravelquist._ext as rq
        dumped = {dumped!r}
        for key, data in dumped.items():
            ns, name = key.split(".")
            assert pickle.loads(data) is getattr(getattr(rq, ns), name), key
        print("ok")
    """
    assert run_python(code).strip() == "ok"


def test_library_function_attributes():
    fn = rq.tools.save_data
    assert fn.__module__ == "ravelquist._ext"
    assert fn.__qualname__ == fn.__name__ == "save_data"
    assert fn.__doc__ == "save_data(data, content, dtype, save_path, ni=-1)"
    method = rq.loss.Loss.calculate_weighted_quantile
    assert method.__qualname__ == "Loss.calculate_weighted_quantile"
    assert method.__doc__ == "Loss.calculate_weighted_quantile(values, weight, quantile)"
    with pytest.raises(TypeError, match=r"save_data\(\) missing 2 required positional arguments: 'dtype' and"):
        fn(None, "x")
    with pytest.raises(TypeError, match="got multiple values for argument 'data'"):
        fn(None, "x", "json", "p", data=1)
