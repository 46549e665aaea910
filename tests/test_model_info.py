"""The model info archive: indexing a results folder, narrowing it and re-creating it."""
import json
import os
import pathlib
import re

import numpy as np
import pytest

import ravelquist._ext as rq

from support.model_record import RecordingEvaluator
from support.results_folder import N_RECORDED, make_results, png

ModelInfo = rq.model.ModelInfo
load_and_save_model_info = rq.model.load_and_save_model_info

META_KEYS = ["data_issues", "feature_comparison", "feature_plan", "log", "task_runs", "feature_importance",
             "full_features_stats", "init_score", "metric_over_iterations", "X_scaler_stats", "y_scaler_stats"]
COPIED_META = ["data_issues.json", "feature_comparison.json", "feature_plan.json", "log.txt", "task_runs.json"]


@pytest.fixture
def model_dir(tmp_path):
    return make_results(tmp_path / "model")


# ---- plain oracles ---------------------------------------------------------------------------

def narrowed_meta(value, key, horizon, num_iteration, signal_idx):
    """The meta file's JSON value as the archive keeps it, written plainly."""
    if horizon is None:
        return value
    label = f"ret-{horizon}"
    value = {label: value[label]}
    if num_iteration is None or key in ("init_score", "X_scaler_stats", "y_scaler_stats"):
        return value
    ni = f"ni{num_iteration}"
    entry = value[label]
    if key == "feature_importance":
        value[label] = {ni: entry[ni]}
    elif key == "full_features_stats":
        prediction = {ni: entry["prediction"][ni]}
        if signal_idx is not None:
            prediction[ni] = {f"s{signal_idx}": prediction[ni][f"s{signal_idx}"]}
        value[label] = {**entry, "prediction": prediction}
    else:
        value[label] = {a: {b: v[:num_iteration] for b, v in sub.items()} for a, sub in entry.items()}
    return value


FILE_NAME = re.compile(r"(?:raw_model|model|feature_importance|model_performance)_ni(?P<count>-?\d+)"
                       r"(?:_s(?P<signal>\d+))?\.(?:txt|png)")


def expected_copy(src, horizon, num_iteration, signal_idx):
    """Relative paths of the booster and figure files a narrowed copy holds."""
    results = pathlib.Path(src) / "results"
    labels = [n for n in os.listdir(results) if n.startswith("ret-")]
    if horizon is not None:
        labels = [f"ret-{horizon}"]
    count = None if horizon is None else num_iteration
    signal = None if horizon is None or num_iteration is None else signal_idx

    def keep(name):
        if count is None or name in ("raw_model.txt", "model.txt", "metric_over_iterations.png"):
            return True
        m = FILE_NAME.fullmatch(name)
        if m is None or int(m["count"]) != count:
            return False
        return signal is None or m["signal"] is None or int(m["signal"]) == signal

    files = set()
    for label in labels:
        for folder in os.listdir(results / label):
            if folder.startswith(".") or not (results / label / folder).is_dir():
                continue
            for kind in ("boosters", "plots"):
                for name in os.listdir(results / label / folder / kind):
                    if keep(name):
                        files.add(f"results/{label}/{folder}/{kind}/{name}")
    return files


def files_under(root):
    root = pathlib.Path(root)
    return {p.relative_to(root).as_posix() for p in root.rglob("*") if p.is_file()}


def folders_under(root):
    root = pathlib.Path(root)
    return {p.relative_to(root).as_posix() for p in root.rglob("*") if p.is_dir()}


def check_copy(src, out, horizon, num_iteration, signal_idx, meta_files=None):
    """The copy holds exactly the narrowed files: copies byte for byte, meta JSON as the oracle."""
    src, out = pathlib.Path(src), pathlib.Path(out)
    meta_files = sorted(os.listdir(src / "results" / "meta")) if meta_files is None else meta_files
    results = expected_copy(src, horizon, num_iteration, signal_idx)
    scripts = {p for p in files_under(src) if p.startswith("scripts/")}
    meta = {f"results/meta/{n}" for n in meta_files}
    assert files_under(out) == results | scripts | meta
    for rel in results | scripts | {f"results/meta/{n}" for n in COPIED_META if n in meta_files}:
        assert (out / rel).read_bytes() == (src / rel).read_bytes(), rel
    for name in meta_files:
        key = name.split(".")[0]
        if name in COPIED_META:
            continue
        with open(src / "results" / "meta" / name) as f:
            oracle = narrowed_meta(json.load(f), key, horizon, num_iteration, signal_idx)
        text = (out / "results" / "meta" / name).read_text()
        assert text == json.dumps(oracle, indent=4), name


# ---- the index -------------------------------------------------------------------------------

@pytest.mark.parametrize("horizon", [None, 300])
def test_skeleton_follows_the_listing(tmp_path, horizon):
    src = make_results(tmp_path / "m", horizons=(300, 60, 5))
    (src / "results" / "notes.txt").write_text("stray")
    (src / "results" / "ret_decay-300,0.5").mkdir()
    later = src / "results" / "ret-60" / "C"
    later.mkdir()
    info = ModelInfo(str(src), horizon, 100, 0)
    assert vars(info) == {"model_dir": str(src), "pred_horizon": horizon, "num_iteration": 100, "signal_idx": 0}
    info.initialize_info_dict()
    labels = [n for n in os.listdir(src / "results") if n.startswith("ret-")]
    # the symbols are those of the first label folder, or of the horizon's own (no other is read)
    first = os.listdir(src / "results" / (labels[0] if horizon is None else f"ret-{horizon}"))
    symbols = [n for n in first if n != "overall"]
    d = info.info_dict
    assert list(d) == ["scripts", "results"] and d["scripts"] is None
    assert list(d["results"]) == ["meta"] + labels
    assert d["results"]["meta"] == dict.fromkeys(META_KEYS)
    assert list(d["results"]["meta"]) == META_KEYS
    for label in labels:
        assert list(d["results"][label]) == ["overall"] + symbols
        assert d["results"][label]["overall"] == {
            "boosters": {}, "plots": {"metric_over_iterations": None, "feature_importance": {}, "model_performance": {}}}
        for s in symbols:
            assert d["results"][label][s] == {"boosters": {}, "plots": {"model_performance": {}}}
    # no two entries share one dictionary
    a, b = (d["results"][labels[0]][s]["boosters"] for s in symbols[:2])
    assert a is not b


def stray(path, kind):
    if kind == "pipe":
        os.mkfifo(path)
    elif kind == "broken link":
        path.symlink_to(path.parent / "gone")
    else:
        path.write_text("x")


@pytest.mark.parametrize("name, kind", [(".DS_Store", "file"), ("README.md", "file"), ("notes", "pipe"),
                                        ("C", "broken link")])
def test_stray_entries_of_a_label_folder_are_no_symbols(model_dir, tmp_path, name, kind):
    for label in ("ret-300", "ret-60"):
        stray(model_dir / "results" / label / name, kind)
    info = load_and_save_model_info(str(model_dir), None, None, None, str(tmp_path / "out"))
    for label in ("ret-300", "ret-60"):
        assert sorted(info.info_dict["results"][label]) == ["A", "B", "overall"]
    check_copy(model_dir, tmp_path / "out", None, None, None)


@pytest.mark.parametrize("leftover", ["empty folder", "file"])
@pytest.mark.parametrize("num_iteration, signal_idx", [(None, None), (100, 0)])
def test_a_label_the_archive_does_not_select_is_never_read(model_dir, tmp_path, leftover, num_iteration,
                                                           signal_idx):
    ret_30 = model_dir / "results" / "ret-30"
    ret_30.mkdir() if leftover == "empty folder" else ret_30.write_text("x")
    info = load_and_save_model_info(str(model_dir), 300, num_iteration, signal_idx, str(tmp_path / "out"))
    assert list(info.info_dict["results"]) == ["meta", "ret-300"]
    assert sorted(info.info_dict["results"]["ret-300"]) == ["A", "B", "overall"]
    check_copy(model_dir, tmp_path / "out", 300, num_iteration, signal_idx)


def test_results_without_label_folders_give_meta_only(tmp_path):
    (tmp_path / "m" / "results" / "meta").mkdir(parents=True)
    (tmp_path / "m" / "scripts").mkdir()
    info = load_and_save_model_info(str(tmp_path / "m"), output_dir=str(tmp_path / "out"))
    assert list(info.info_dict["results"]) == ["meta"]
    assert folders_under(tmp_path / "out") == {"results", "results/meta", "scripts"}


# The front end saves only into an output_dir that tests true: an empty one loads, returns and
# copies nothing, while save_all, told to write into it, refuses it.
@pytest.mark.parametrize("output_dir", ["", b"", None])
def test_a_falsy_output_dir_is_no_copy_while_save_all_refuses_an_empty_one(model_dir, tmp_path, monkeypatch,
                                                                          output_dir):
    here = tmp_path / "here"
    here.mkdir()
    monkeypatch.chdir(here)
    before = sorted(p.relative_to(tmp_path) for p in tmp_path.rglob("*"))
    info = load_and_save_model_info(str(model_dir), output_dir=output_dir)
    assert list(info.info_dict["results"]) == ["meta", "ret-300", "ret-60"]
    assert sorted(p.relative_to(tmp_path) for p in tmp_path.rglob("*")) == before
    with pytest.raises(ValueError, match=r"^output_dir must name a folder \('\.' for the current folder\), got ''$"):
        info.save_all("")


def test_overall_and_symbol_index(model_dir):
    info = load_and_save_model_info(str(model_dir))
    m = str(model_dir)
    for label in ("ret-300", "ret-60"):
        bdir = f"{m}/results/{label}/overall/boosters"
        pdir = f"{m}/results/{label}/overall/plots"
        counts = [int(n.split(".")[0].split("_")[-1][2:]) for n in os.listdir(bdir) if "raw" in n and "_ni" in n]
        overall = info.info_dict["results"][label]["overall"]
        expected = {"raw_ni0": f"{bdir}/raw_model.txt", "ni0": f"{bdir}/model.txt"}
        for n in counts:
            expected[f"raw_ni{n}"] = f"{bdir}/raw_model_ni{n}.txt"
            expected[f"ni{n}"] = f"{bdir}/model_ni{n}.txt"
        assert list(overall["boosters"].items()) == list(expected.items())
        assert overall["plots"]["metric_over_iterations"] == f"{pdir}/metric_over_iterations.png"
        assert list(overall["plots"]["feature_importance"].items()) == [
            (f"ni{n}", f"{pdir}/feature_importance_ni{n}.png") for n in counts]
        assert list(overall["plots"]["model_performance"].items()) == [
            (f"ni{n}", [f"{pdir}/{x}" for x in os.listdir(pdir) if x.startswith("model_performance")
                        and f"_ni{n}_" in x]) for n in counts]
        for s in ("A", "B"):
            bdir_s = f"{m}/results/{label}/{s}/boosters"
            pdir_s = f"{m}/results/{label}/{s}/plots"
            entry = info.info_dict["results"][label][s]
            scounts = [int(n.split(".")[0].split("_")[-1][2:]) for n in os.listdir(bdir_s) if "_ni" in n]
            assert list(entry["boosters"].items()) == [("ni0", f"{bdir_s}/model.txt")] + [
                (f"ni{n}", f"{bdir_s}/model_ni{n}.txt") for n in scounts]
            assert list(entry["plots"]["model_performance"]) == [f"ni{n}" for n in scounts]
            assert len(entry["plots"]["model_performance"]["ni100"]) == 2
            assert all(p.startswith(pdir_s + "/model_performance_ni100_")
                       for p in entry["plots"]["model_performance"]["ni100"])
    assert info.info_dict["scripts"] == f"{m}/scripts"
    assert info.info_dict["results"]["meta"]["log"] == f"{m}/results/meta/log.txt"


def test_per_symbol_initial_scores_have_no_integrated_overall_boosters(tmp_path):
    src = make_results(tmp_path / "m", shared=False)
    info = load_and_save_model_info(str(src), 300, None, None, str(tmp_path / "out"))
    assert all(k.startswith("raw_ni") for k in info.info_dict["results"]["ret-300"]["overall"]["boosters"])
    check_copy(src, tmp_path / "out", 300, None, None)


def test_load_all_twice_gives_the_same_index(model_dir):
    info = ModelInfo(str(model_dir), 300, 100, 1)
    info.load_all()
    first = json.dumps(info.info_dict)
    info.load_all()
    assert json.dumps(info.info_dict) == first


def test_model_dir_ending_in_slash_gives_double_slashes(model_dir):
    info = load_and_save_model_info(str(model_dir) + "/")
    assert info.info_dict["scripts"] == str(model_dir) + "//scripts"
    symbol = info.info_dict["results"]["ret-60"]["A"]
    assert symbol["boosters"]["ni0"] == str(model_dir) + "//results/ret-60/A/boosters/model.txt"


# ---- narrowing and the copy ------------------------------------------------------------------

FILTERS = [
    (None, None, None),
    (None, 100, 0),  # nothing narrows without a horizon
    (300, None, None),
    (300, None, 1),  # nor a signal without an iteration count
    (60, 100, None),
    (300, 200, 1),
    ("60", 100, 0),  # a horizon given as text names the same label
    (300, 0, None),  # 0 is a filter like any other
    (300, 200, np.int64(1)),  # a numpy integer signal index is the integer it holds
]


@pytest.mark.parametrize("horizon, num_iteration, signal_idx", FILTERS)
def test_copy_matches_the_source(tmp_path, horizon, num_iteration, signal_idx):
    counts = (0, 100, 200) if num_iteration == 0 else (100, 200)
    src = make_results(tmp_path / "m", counts=counts)
    out = tmp_path / "deep" / "er" / "copy"
    info = load_and_save_model_info(str(src), horizon, num_iteration, signal_idx, str(out))
    assert isinstance(info, ModelInfo)
    check_copy(src, out, horizon, num_iteration, signal_idx)
    # the index holds what was loaded and narrowed, meta entries included
    meta = info.info_dict["results"]["meta"]
    for key in ("feature_importance", "full_features_stats", "metric_over_iterations", "init_score"):
        with open(src / "results" / "meta" / f"{key}.json") as f:
            oracle = narrowed_meta(json.load(f), key, horizon, num_iteration, signal_idx)
        assert json.dumps(meta[key]) == json.dumps(oracle)
    assert meta["task_runs"] == f"{src}/results/meta/task_runs.json"


# A whole float count or signal index (a settings file's 200.0, a numpy float) names its integer's
# keys, as the training run reads it.
@pytest.mark.parametrize("num_iteration, signal_idx", [(200.0, 1.0), (np.float32(200), np.float64(1))])
def test_whole_float_filters_narrow_as_their_integers_do(model_dir, num_iteration, signal_idx):
    infos = [ModelInfo(str(model_dir), 300, n, s) for n, s in ((200, 1), (num_iteration, signal_idx))]
    for info in infos:
        info.load_all()
    assert "ni200" in json.dumps(infos[0].info_dict)
    assert json.dumps(infos[1].info_dict) == json.dumps(infos[0].info_dict)


@pytest.mark.parametrize("horizon, num_iteration, signal_idx", FILTERS[:6])
def test_index_narrowing(model_dir, horizon, num_iteration, signal_idx):
    results = ModelInfo(str(model_dir), horizon, num_iteration, signal_idx)
    results.load_all()
    results = results.info_dict["results"]
    if horizon is None:
        assert sorted(results) == ["meta", "ret-300", "ret-60"]
        assert len(results["ret-300"]["overall"]["plots"]["model_performance"]["ni100"]) == 2
        return
    assert list(results) == ["meta", f"ret-{horizon}"]
    overall = results[f"ret-{horizon}"]["overall"]
    if num_iteration is None:
        assert len(overall["plots"]["feature_importance"]) == 2
        return
    ni = f"ni{num_iteration}"
    assert list(overall["boosters"]) == ["raw_ni0", "ni0", f"raw_{ni}", ni]
    assert list(overall["plots"]["feature_importance"]) == [ni]
    n_figures = 2 if signal_idx is None else 1
    assert len(overall["plots"]["model_performance"][ni]) == n_figures
    for s in ("A", "B"):
        entry = results[f"ret-{horizon}"][s]
        assert list(entry["boosters"]) == ["ni0", ni]
        assert len(entry["plots"]["model_performance"][ni]) == n_figures


def test_signal_1_is_not_signal_11_and_count_10_is_not_count_100(tmp_path):
    src = make_results(tmp_path / "m", counts=(10, 100), signals=(0, 1, 11))
    info = load_and_save_model_info(str(src), 300, 10, 1, str(tmp_path / "out"))
    overall = info.info_dict["results"]["ret-300"]["overall"]
    assert [os.path.basename(p) for p in overall["plots"]["model_performance"]["ni10"]] == [
        "model_performance_ni10_s1.png"]
    check_copy(src, tmp_path / "out", 300, 10, 1)
    unfiltered = load_and_save_model_info(str(src), 300)
    for entry in ("overall", "A"):
        figures = unfiltered.info_dict["results"]["ret-300"][entry]["plots"]["model_performance"]
        assert sorted(os.path.basename(p) for p in figures["ni10"]) == [
            f"model_performance_ni10_s{i}.png" for i in (0, 1, 11)]


def test_signal_without_figures_leaves_an_empty_list(model_dir):
    info = ModelInfo(str(model_dir), 300, 100, 7)
    info.initialize_info_dict()
    info.load_overall()
    assert info.info_dict["results"]["ret-300"]["overall"]["plots"]["model_performance"] == {"ni100": []}


def test_count_0_keeps_the_all_iterations_boosters_too(tmp_path):
    src = make_results(tmp_path / "m", counts=(0, 100))
    out = tmp_path / "out"
    info = load_and_save_model_info(str(src), 300, None, None, str(out))
    boosters = info.info_dict["results"]["ret-300"]["overall"]["boosters"]
    assert boosters["raw_ni0"].endswith("/raw_model.txt") and boosters["ni0"].endswith("/model.txt")
    check_copy(src, out, 300, None, None)
    for name in ("raw_model.txt", "model.txt", "raw_model_ni0.txt", "model_ni0.txt", "raw_model_ni100.txt"):
        assert (out / "results/ret-300/overall/boosters" / name).is_file()
    assert (out / "results/ret-300/overall/plots/feature_importance_ni0.png").is_file()
    assert {"model.txt", "model_ni0.txt"} <= set(os.listdir(out / "results/ret-300/A/boosters"))
    # narrowed to count 0, both the count's files and those over all iterations stay
    out0 = tmp_path / "out0"
    load_and_save_model_info(str(src), 300, 0, 1, str(out0))
    check_copy(src, out0, 300, 0, 1)
    assert set(os.listdir(out0 / "results/ret-300/overall/boosters")) == {
        "raw_model.txt", "model.txt", "raw_model_ni0.txt", "model_ni0.txt"}
    assert set(os.listdir(out0 / "results/ret-300/B/boosters")) == {"model.txt", "model_ni0.txt"}


def test_leading_zeros_name_the_listed_file(tmp_path):
    src = make_results(tmp_path / "m", counts=(100, 5), count_text=lambda n: f"{n:04d}")
    out = tmp_path / "out"
    info = load_and_save_model_info(str(src), 60, 100, None, str(out))
    overall = info.info_dict["results"]["ret-60"]["overall"]
    assert overall["boosters"]["raw_ni100"].endswith("/raw_model_ni0100.txt")
    assert overall["boosters"]["ni100"].endswith("/model_ni0100.txt")
    assert info.info_dict["results"]["ret-60"]["A"]["boosters"]["ni100"].endswith("/model_ni0100.txt")
    assert len(overall["plots"]["model_performance"]["ni100"]) == 2
    assert sorted(files_under(out / "results/ret-60/A")) == [
        "boosters/model.txt", "boosters/model_ni0100.txt",
        "plots/model_performance_ni0100_s0.png", "plots/model_performance_ni0100_s1.png"]
    assert "plots/feature_importance_ni0100.png" in files_under(out / "results/ret-60/overall")


def test_figures_found_whichever_way_the_count_is_written(model_dir):
    plots = model_dir / "results/ret-300/A/plots"
    (plots / "model_performance_ni0100_s0.png").write_bytes(png("padded"))
    (plots / "model_performance_ni1000_s0.png").write_bytes(png("other count"))
    info = load_and_save_model_info(str(model_dir), 300, 100, 0)
    figures = info.info_dict["results"]["ret-300"]["A"]["plots"]["model_performance"]["ni100"]
    assert sorted(os.path.basename(p) for p in figures) == [
        "model_performance_ni0100_s0.png", "model_performance_ni100_s0.png"]


def test_backup_of_a_booster_counts_once(model_dir):
    bdir = model_dir / "results/ret-300/overall/boosters"
    (bdir / "raw_model_ni100.txt.bak").write_bytes(b"old")
    info = load_and_save_model_info(str(model_dir), 300)
    assert list(info.info_dict["results"]["ret-300"]["overall"]["plots"]["feature_importance"]) in (
        ["ni100", "ni200"], ["ni200", "ni100"])
    assert info.info_dict["results"]["ret-300"]["overall"]["boosters"]["raw_ni100"] == f"{bdir}/raw_model_ni100.txt"


# A boosters folder's entry that is not exactly a booster's name is no booster: the load indexes the
# folder as without it and its copy leaves it out, whichever build or user left it there.
@pytest.mark.parametrize("entry, name", [
    ("overall", ".raw_model_ni100.txt.partial"),  # a killed write's leftover, as earlier builds named it
    ("A", ".model_ni100.txt.partial"),
    ("overall", ".raw_model_ni100.txt.Ab3dEf6hIj9L.partial"),  # as this build names it
    ("overall", "raw_model_ni.txt"),
    ("overall", "raw_model_niabc.txt"),
    ("overall", "raw_model_ni100_old.txt"),
    ("A", "model_ni100_old.txt"),
    ("A", "model_ni100.txt~"),
    ("A", "raw_model_ni7.txt"),  # a raw booster's name, in a symbol's folder
    ("overall", "my_raw_model_ni7.txt"),
])
def test_an_entry_of_a_boosters_folder_that_is_no_boosters_name_is_passed_over(tmp_path, entry, name):
    source = make_results(tmp_path / "model", horizons=(300,))
    clean = ModelInfo(str(source), None, None, None)
    clean.load_all()
    (source / "results/ret-300" / entry / "boosters" / name).write_bytes(b"not a booster")
    info = load_and_save_model_info(str(source), output_dir=str(tmp_path / "copy"))
    assert info.info_dict == clean.info_dict
    assert files_under(tmp_path / "copy") == files_under(source) - {f"results/ret-300/{entry}/boosters/{name}"}


# A folder at a booster's own name is that booster, refused as a folder, named.
def test_a_folder_at_a_boosters_name_is_named(model_dir):
    folder = model_dir / "results/ret-300/overall/boosters/raw_model_ni300.txt"
    folder.mkdir()
    with pytest.raises(ValueError, match=re.escape(f"'{folder}'")):
        load_and_save_model_info(str(model_dir), output_dir=str(model_dir.parent / "copy"))


@pytest.mark.parametrize("num_iteration, kept", [(0, 0), (3, 3), (10**6, N_RECORDED), (-5, N_RECORDED - 5),
                                                  (-10**6, 0)])
def test_metric_lists_cut_as_slices(tmp_path, num_iteration, kept):
    src = make_results(tmp_path / "m", counts=(0, 3, 10**6, -5, -10**6))
    info = load_and_save_model_info(str(src), 60, num_iteration, None)
    history = info.info_dict["results"]["meta"]["metric_over_iterations"]
    assert list(history) == ["ret-60"] and list(history["ret-60"]) == ["train", "test"]
    assert list(history["ret-60"]["train"]) == ["l2", "l1"]
    assert history["ret-60"]["train"]["l1"] == list(range(N_RECORDED))[:num_iteration]
    assert len(history["ret-60"]["test"]["l2"]) == kept


def test_num_iteration_not_an_integer_fails_on_the_metric_lists(model_dir):
    info = ModelInfo(str(model_dir), 60, "100", None)
    info.initialize_info_dict()
    with pytest.raises(TypeError):
        info.load_metric_over_iterations()
    info.load_feature_importance()  # the key is still the text form
    assert list(info.info_dict["results"]["meta"]["feature_importance"]["ret-60"]) == ["ni100"]


@pytest.mark.parametrize("num_iteration, error, message", [
    (100.5, TypeError, "num_iteration must be an integer, got 100.5"),
    (2**70, ValueError, "num_iteration must be a whole number within int64, got 1180591620717411303424"),
])
def test_num_iteration_is_read_as_the_training_run_reads_its_counts(model_dir, num_iteration, error, message):
    info = ModelInfo(str(model_dir), 60, num_iteration, None)
    info.initialize_info_dict()
    with pytest.raises(error, match=f"^{re.escape(message)}$"):
        info.load_metric_over_iterations()


@pytest.mark.parametrize("signal_idx, message", [
    (1.5, "signal_idx must be an integer, got 1.5"),
    (True, "signal_idx must be an integer, got True"),
    (np.True_, "signal_idx must be an integer, got np.True_"),
])
@pytest.mark.parametrize("load", [
    lambda info: info.load_full_features_stats(),
    lambda info: info.load_overall(),
], ids=["statistics", "index"])
def test_signal_idx_is_read_as_the_training_run_reads_its_signal_indexes(model_dir, signal_idx, message, load):
    info = ModelInfo(str(model_dir), 300, 100, signal_idx)
    info.initialize_info_dict()
    with pytest.raises(TypeError, match=f"^{re.escape(message)}$"):
        load(info)


def test_a_count_in_a_figure_name_is_read_as_a_booster_name_reads_it(model_dir):
    plots = model_dir / "results/ret-300/A/plots"
    (plots / "model_performance_ni+100_s0.png").write_bytes(png("signed"))
    boosters = model_dir / "results/ret-300/A/boosters"
    (boosters / "model_ni+7.txt").write_bytes(b"booster")
    (plots / "model_performance_ni7_s0.png").write_bytes(png("plain"))
    info = load_and_save_model_info(str(model_dir), 300)
    figures = info.info_dict["results"]["ret-300"]["A"]["plots"]["model_performance"]
    assert "model_performance_ni+100_s0.png" in [os.path.basename(p) for p in figures["ni100"]]
    assert [os.path.basename(p) for p in figures["ni7"]] == ["model_performance_ni7_s0.png"]


def labels_of(src):
    return ", ".join(n for n in os.listdir(pathlib.Path(src) / "results") if n.startswith("ret-"))


def test_float_horizon_names_no_label(model_dir, tmp_path):
    refusal = f"pred_horizon 60.0: the report holds no ret-60.0 (it holds {labels_of(model_dir)}); " \
              "the integer 60 names ret-60"
    info = ModelInfo(str(model_dir), 60.0, None, None)
    info.initialize_info_dict()
    with pytest.raises(ValueError, match=f"^{re.escape(refusal)}$"):
        info.load_init_score()
    with pytest.raises(ValueError, match=f"^{re.escape(refusal)}$"):
        load_and_save_model_info(str(model_dir), 60.0, 100)
    # a folder named after the float is found by the float, and by no integer
    src = make_results(tmp_path / "float", horizons=(60.0,))
    load_and_save_model_info(str(src), 60.0, 100, 0, str(tmp_path / "out"))
    check_copy(src, tmp_path / "out", 60.0, 100, 0)
    with pytest.raises(ValueError, match=r"^pred_horizon 60: the report holds no ret-60 \(it holds ret-60\.0\)$"):
        load_and_save_model_info(str(src), 60)


JSON_META = ["feature_importance.json", "full_features_stats.json", "init_score.json",
             "metric_over_iterations.json", "X_scaler_stats.json", "y_scaler_stats.json"]


UNHELD_HORIZONS = [
    (300.0, None, None, "pred_horizon 300.0: the report holds no ret-300.0 (it holds {labels}); "
                        "the integer 300 names ret-300"),
    (300.0, 100, 0, "pred_horizon 300.0: the report holds no ret-300.0 (it holds {labels}); "
                    "the integer 300 names ret-300"),
    (7, None, None, "pred_horizon 7: the report holds no ret-7 (it holds {labels})"),
]
UNHELD_COUNTS_AND_SIGNALS = [
    (300, 7, None, "num_iteration 7: the report of ret-300 holds no ni7 in {file} (it holds ni100, ni200)"),
    (300, 100, 5, "signal_idx 5: the report of ret-300 ni100 holds no s5 in full_features_stats.json "
                  "(it holds s0, s1)"),
]


@pytest.mark.parametrize("horizon, num_iteration, signal_idx, refusal, meta_files", [
    *((*case, True) for case in UNHELD_HORIZONS + UNHELD_COUNTS_AND_SIGNALS),
    # without the meta files the label folders alone name the horizons
    *((*case, False) for case in UNHELD_HORIZONS),
])
def test_a_filter_naming_what_the_report_lacks_is_refused_before_writing(model_dir, tmp_path, horizon,
                                                                         num_iteration, signal_idx, refusal,
                                                                         meta_files):
    if not meta_files:
        for name in JSON_META:
            (model_dir / "results" / "meta" / name).unlink()
    # both files that list the counts list them alike; either may be read first
    pattern = re.escape(refusal).replace(re.escape("{labels}"), re.escape(labels_of(model_dir))).replace(
        re.escape("{file}"), "(feature_importance|full_features_stats)\\.json")
    out = tmp_path / "out"
    with pytest.raises(ValueError, match=f"^{pattern}$"):
        load_and_save_model_info(str(model_dir), horizon, num_iteration, signal_idx, str(out))
    assert not out.exists()


def test_missing_scaler_stats_are_missing_from_the_copy(tmp_path):
    src = make_results(tmp_path / "m", scaler_stats=False)
    out = tmp_path / "out"
    info = load_and_save_model_info(str(src), 300, 100, 0, str(out))
    assert info.info_dict["results"]["meta"]["X_scaler_stats"] is None
    check_copy(src, out, 300, 100, 0)
    assert not (out / "results/meta/X_scaler_stats.json").exists()


def test_output_folders(model_dir, tmp_path):
    info = load_and_save_model_info(str(model_dir))
    out = tmp_path / "out"
    info.make_output_dirs(str(out))
    assert len(folders_under(out)) + 1 == 3 + 2 * (1 + 3 * 3)
    (out / "results/ret-60/A/plots/keep.png").write_bytes(b"x")
    info.make_output_dirs(str(out))
    assert (out / "results/ret-60/A/plots/keep.png").read_bytes() == b"x"
    narrowed = ModelInfo(str(model_dir), 7, None, None)
    narrowed.initialize_info_dict()
    refusal = f"^pred_horizon 7: the report holds no ret-7 \\(it holds {re.escape(labels_of(model_dir))}\\)$"
    with pytest.raises(ValueError, match=refusal):
        narrowed.load_overall()
    with pytest.raises(ValueError, match=refusal):
        narrowed.make_output_dirs(str(tmp_path / "none"))
    assert not (tmp_path / "none").exists()


def test_front_end_without_output_writes_nothing(model_dir, tmp_path, capsys):
    before = files_under(tmp_path)
    for out in (None, "", 0, False):
        info = load_and_save_model_info(str(model_dir), 300, 100, 0, out)
        assert info.info_dict["results"]["ret-300"]
    assert files_under(tmp_path) == before
    load_and_save_model_info(str(model_dir), 300, 100, 0, str(tmp_path / "out"))
    assert capsys.readouterr().out == ""


def test_save_twice_into_the_same_folder(model_dir, tmp_path):
    info = load_and_save_model_info(str(model_dir), 60, 200, None)
    info.save_all(str(tmp_path / "out"))
    info.save_all(str(tmp_path / "out"))
    check_copy(model_dir, tmp_path / "out", 60, 200, None)


def test_save_before_load_fails(model_dir, tmp_path):
    with pytest.raises(AttributeError):
        ModelInfo(str(model_dir), None, None, None).save_all(str(tmp_path / "out"))


def test_missing_scripts_fail_the_save_not_the_load(model_dir, tmp_path):
    for p in sorted((model_dir / "scripts").rglob("*"), reverse=True):
        p.unlink() if p.is_file() else p.rmdir()
    (model_dir / "scripts").rmdir()
    info = load_and_save_model_info(str(model_dir))
    with pytest.raises(FileNotFoundError):
        info.save_all(str(tmp_path / "out"))
    assert not (tmp_path / "out/results/meta/init_score.json").exists()


# ---- the meta folder -------------------------------------------------------------------------

def test_stray_meta_entries_are_skipped(model_dir, tmp_path):
    meta = model_dir / "results" / "meta"
    (meta / ".hidden").write_text("x")
    (meta / "notes.txt").write_text("x")
    (meta / "data_issues.json.bak").write_text("old")
    (meta / "data_issues.json~").write_text("old")
    (meta / "feature_importance.json.swp").write_text("x")
    (meta / "Init_score.json").write_text("x")
    for stem in ("meta", "results", "all"):
        (meta / f"{stem}.json").write_text("{}")
    for name in ("scripts.txt", "overall.json", "evaluated_symbols"):  # their loaders run again, harmlessly
        (meta / name).write_text("x")
    info = load_and_save_model_info(str(model_dir), 300, 100, 0, str(tmp_path / "out"))
    assert list(info.info_dict["results"]["meta"]) == META_KEYS
    assert info.info_dict["results"]["meta"]["data_issues"] == f"{model_dir}/results/meta/data_issues.json"
    members = [n for n in os.listdir(meta) if n in {*COPIED_META, *(k + ".json" for k in META_KEYS)}]
    assert len(members) == len(META_KEYS)
    check_copy(model_dir, tmp_path / "out", 300, 100, 0, meta_files=members)


def test_backup_without_its_file_is_skipped(model_dir, tmp_path):
    meta = model_dir / "results" / "meta"
    (meta / "log.txt").unlink()
    (meta / "log").write_text("stray")
    (meta / "init_score.json").rename(meta / "init_score.bak")
    info = load_and_save_model_info(str(model_dir), 300, None, None, str(tmp_path / "out"))
    assert info.info_dict["results"]["meta"]["log"] is None
    assert info.info_dict["results"]["meta"]["init_score"] is None
    assert not {"log", "log.txt", "init_score.json", "init_score.bak"} & set(os.listdir(tmp_path / "out/results/meta"))


def test_empty_meta_folder(model_dir, tmp_path):
    meta = model_dir / "results" / "meta"
    for p in meta.iterdir():
        p.unlink()
    info = load_and_save_model_info(str(model_dir), None, None, None, str(tmp_path / "out"))
    assert info.info_dict["results"]["meta"] == dict.fromkeys(META_KEYS)
    assert os.listdir(tmp_path / "out/results/meta") == []


def test_horizon_missing_from_a_meta_file_fails(model_dir):
    with open(model_dir / "results/meta/init_score.json", "w") as f:
        json.dump({"ret-300": {"overall": [0.0]}}, f, indent=4)
    refusal = "pred_horizon 60: the report holds no ret-60 in init_score.json (it holds ret-300)"
    with pytest.raises(ValueError, match=f"^{re.escape(refusal)}$"):
        load_and_save_model_info(str(model_dir), 60)


# ---- where a copy may go ---------------------------------------------------------------------

@pytest.mark.parametrize("target", ["", "/", "/scripts", "/results/copy", "/./results/../x"])
def test_copy_into_the_source_is_refused(model_dir, target):
    before = {p: (model_dir / p).read_bytes() for p in files_under(model_dir)}
    folders = folders_under(model_dir)
    with pytest.raises(ValueError, match="lies inside"):
        load_and_save_model_info(str(model_dir), 300, 100, 0, str(model_dir) + target)
    assert {p: (model_dir / p).read_bytes() for p in files_under(model_dir)} == before
    assert folders_under(model_dir) == folders


def test_copy_through_a_link_into_the_source_is_refused(model_dir, tmp_path):
    (tmp_path / "link").symlink_to(model_dir / "results")
    with pytest.raises(ValueError, match="lies inside"):
        load_and_save_model_info(str(model_dir), None, None, None, str(tmp_path / "link" / "copy"))
    assert not (model_dir / "results" / "copy").exists()


def test_copy_beside_the_source_with_a_shared_prefix_is_allowed(model_dir, tmp_path):
    out = str(model_dir) + "_copy"
    load_and_save_model_info(str(model_dir), 300, 100, 0, out)
    check_copy(model_dir, out, 300, 100, 0)


@pytest.mark.parametrize("horizon", ["../../escape", "60/../../x", "a\\b", ".."])
def test_horizon_leading_outside_is_refused(model_dir, tmp_path, horizon):
    out = tmp_path / "a" / "b" / "out"
    with pytest.raises(ValueError, match="outside"):
        load_and_save_model_info(str(model_dir), horizon, None, None, str(out))
    assert not (tmp_path / "a").exists()
    assert set(os.listdir(tmp_path)) == {"model"}


@pytest.mark.parametrize("name, where", [("ret-a\\b", "results"), ("ret-..x", "results"), ("A..B", "first label")])
def test_listed_names_leading_outside_are_refused(model_dir, name, where):
    results = model_dir / "results"
    folder = results if where == "results" else results / [n for n in os.listdir(results) if n.startswith("ret-")][0]
    (folder / name).mkdir()
    with pytest.raises(ValueError, match="outside"):
        ModelInfo(str(model_dir), None, None, None).initialize_info_dict()


def test_index_names_leading_outside_are_refused_when_saving(model_dir, tmp_path):
    info = load_and_save_model_info(str(model_dir), 300, 100, None)
    figures = info.info_dict["results"]["ret-300"]["A"]["plots"]["model_performance"]["ni100"]
    figures.append(str(model_dir) + "/results/ret-300/A/plots/..")
    info.info_dict["results"]["ret-300"]["../../B"] = info.info_dict["results"]["ret-300"].pop("B")
    with pytest.raises(ValueError, match="outside"):
        info.save_all(str(tmp_path / "out"))
    assert not (tmp_path / "B").exists()


# ---- a results folder of a real training run and report ---------------------------------------

@pytest.fixture(scope="module")
def real_results(model_run, tmp_path_factory):
    """The report of a real training run; its metric and importance figures are drawn, the large
    performance sheets stand in as small files under their names (the copy treats figures as any
    file)."""
    class WithoutSheets(RecordingEvaluator):
        plot_metric_over_iterations = rq.model.ModelEvaluator.plot_metric_over_iterations
        plot_feature_importance = rq.model.ModelEvaluator.plot_feature_importance

        def plot_model_performance(self, *args):
            *_, output_dir, model_name, ret_col, n, i, symbol = args
            plots = pathlib.Path(output_dir, model_name, "results", ret_col, symbol, "plots")
            (plots / f"model_performance_ni{n}_s{i}.png").write_bytes(png(f"{ret_col} {symbol} ni{n} s{i}"))

    root = tmp_path_factory.mktemp("real")
    (root / "m" / "results" / "meta").mkdir(parents=True)
    (root / "m" / "scripts").mkdir()
    (root / "m" / "scripts" / "driver.py").write_text("# the run's driver\n")
    WithoutSheets(str(root), "m").summarize_and_save_results(model_run["model_evaluations"])
    return root / "m", model_run["model_evaluations"]["basic"]


def real_filters():
    # the model_run fixture's run: labels ret-60 and ret-300, counts [2, 0], two signals
    return [(None, None, None), (60, None, None)] + [(h, n, s) for h in (60, 300) for n in (2, 0) for s in (0, 1)]


@pytest.mark.parametrize("horizon, num_iteration, signal_idx", real_filters())
def test_real_results_folder_narrowed_and_copied(real_results, tmp_path, horizon, num_iteration, signal_idx):
    src, basic = real_results
    assert basic["ret_cols"] == ["ret-60", "ret-300"] and basic["num_iterations"] == [2, 0]
    out = tmp_path / "copy"
    info = load_and_save_model_info(str(src), horizon, num_iteration, signal_idx, str(out))
    assert isinstance(info, ModelInfo)
    check_copy(src, out, horizon, num_iteration, signal_idx)
    if num_iteration is not None:  # the chosen count's boosters are there, the count-0 ones too
        boosters = {p.name for p in (out / "results" / f"ret-{horizon}" / "overall" / "boosters").iterdir()}
        assert {"raw_model.txt", f"raw_model_ni{num_iteration}.txt"} <= boosters
