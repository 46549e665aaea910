"""The main job end to end on a small market: every family, labels, the sampler, the parallel
run, validation through the stand-in engine, training, the report and the archive."""
import json
import os
import pathlib
import sys

import lightgbm as lgb
import pytest

import ravelquist._ext as rq
from support.demo_child import demo_said_without_overrides
from support.demo_exchange import settled
from support.users import COLLEAGUE, give, label

ROOT = pathlib.Path(__file__).resolve().parents[1]


@pytest.fixture(scope="module")
def demo():
    sys.path.insert(0, str(ROOT / "examples"))
    import demo

    return demo


@pytest.fixture(scope="module")
def demo_run(demo, tmp_path_factory):
    saved = list(rq.tools.Constants.DATES)
    try:
        # the smallest symbol and day counts the flags take, read as the command line reads them
        out = str(tmp_path_factory.mktemp("demo"))
        return demo, demo.main(["--out", out, "--symbols", "4", "--days", "4", "--jobs", "2"])
    finally:
        rq.tools.Constants.DATES = saved


@pytest.mark.parametrize("argv, shown", [
    (["--symbols", "3"], "argument --symbols: must be at least 4, got 3: 2 of the generated symbols are delisted, "
                         "and the predictions are neutralized across at least 2 symbols"),
    (["--symbols", "17577"], "argument --symbols: must be at most 17576, got 17577: the generator has no more "
                             "symbol names"),
    (["--days", "3"], "argument --days: must be at least 4, got 3: each run date reads 1 day before and 1 after "
                      "it, and the split needs a run date in sample and one out of sample"),
    (["--days", "4.5"], "argument --days: must be a whole number, got '4.5'"),
    (["--jobs", "0"], "argument --jobs: must not be 0: it counts worker processes (-1 for every core); leave it out "
                      "for one per core"),
    (["--jobs", "1.5"], "argument --jobs: must be a whole number, got '1.5'"),
    (["--jobs", str(2**63)], f"argument --jobs: must lie within int64, got {2**63}: the library reads n_jobs as one"),
    (["--out", "{file}"], "argument --out: '{file}' is no folder, so the results folder cannot be made there"),
    (["--out", "{file}/sub"], "argument --out: '{file}' is no folder, so the results folder cannot be made there"),
    (["--out", ""], "argument --out: must name a folder ('.' for the current folder), got '': an empty path would "
                    "put what is made in the current folder"),
])
def test_flags_below_what_the_road_needs_are_refused_when_read(demo, argv, shown, tmp_path, capsys):
    file = tmp_path / "file"
    file.write_text("")
    argv = [a.format(file=file) for a in argv]
    with pytest.raises(SystemExit) as e:
        demo.make_parser().parse_args(argv)
    assert e.value.code == 2
    assert shown.format(file=file) in capsys.readouterr().err


@pytest.mark.parametrize("jobs", [1, 2, -1, -2, -2**63])
def test_jobs_are_taken_as_the_librarys_n_jobs_takes_them(demo, jobs):
    # a negative count counts back from the cores, as joblib does: -1 is every core
    assert demo.make_parser().parse_args(["--jobs", str(jobs)]).jobs == jobs


def test_the_smallest_flags_are_taken(demo, tmp_path):
    args = demo.make_parser().parse_args(["--out", str(tmp_path / "new" / "folder"), "--symbols", "4", "--days",
                                          "4", "--jobs", "1"])
    assert (args.symbols, args.days, args.jobs) == (4, 4, 1)


def tree(root):
    """Every entry below `root`, by relative path: a link as its target, a file as its bytes."""
    entries = {}
    for folder, folders, files in os.walk(root):
        for name in folders + files:
            path = os.path.join(folder, name)
            if os.path.islink(path):
                entries[os.path.relpath(path, root)] = ("link", os.readlink(path))
            elif os.path.isdir(path):
                entries[os.path.relpath(path, root)] = "folder"
            else:
                entries[os.path.relpath(path, root)] = pathlib.Path(path).read_bytes()
    return entries


def beside_demos_folders(entries):
    return {path: entry for path, entry in entries.items() if path.split(os.sep)[:2] not in (
        ["out", "market"], ["out", "output"])}


def made_by_demo(demo, folder, mode=0o700, inner=0o775):
    """A folder as an earlier run left it: its marker and that run's files, in a folder the library
    made by the umask. The demo makes its own folders open to its user only; an earlier build made
    them by the umask too (`mode`)."""
    folder.mkdir()
    folder.chmod(mode)
    (folder / demo.MARKER).write_text(demo.MARKER_TEXT)
    (folder / "results").mkdir()
    (folder / "results").chmod(inner)
    (folder / "results" / "earlier.txt").write_text("an earlier run's file")


def earlier_build_umask_022(demo, folder):
    made_by_demo(demo, folder, 0o755, 0o755)


def earlier_build_umask_002(demo, folder):
    made_by_demo(demo, folder, 0o775)


def earlier_build_open_inside(demo, folder):
    made_by_demo(demo, folder, 0o755, 0o777)


# A user other than the one running the tests, who made the demo's folder in an earlier run:
# nobody, whom most systems name, unless the tests run as nobody.
NOBODY = 65534
OTHER_UID = next(uid for uid in (NOBODY, COLLEAGUE) if uid != os.geteuid())
OTHER_USER = label(OTHER_UID)


def made_by_another_user(demo, folder):
    made_by_demo(demo, folder)
    for path in (folder, folder / demo.MARKER):
        give(path, OTHER_UID)


def users_notes(demo, folder):
    folder.mkdir()
    (folder / "my_notes.txt").write_text("mine")


def marker_link(demo, folder):
    users_notes(demo, folder)
    (folder.parent / "elsewhere").write_text(demo.MARKER_TEXT)
    (folder / demo.MARKER).symlink_to(folder.parent / "elsewhere")


def marker_folder(demo, folder):
    users_notes(demo, folder)
    (folder / demo.MARKER).mkdir()


def a_file(demo, folder):
    folder.write_text("mine")


def link_to_demos_folder(demo, folder):
    made_by_demo(demo, folder.parent / "elsewhere")
    folder.symlink_to(folder.parent / "elsewhere")


NOT_MADE = ", so the demo did not make it"
OPEN = "other users may write '{path}' (mode {mode}), so the demo cannot tell that it made what is in it"

# Per case: how "market" and "output" are found under --out, and the reason the existing one the
# demo cannot tell it made is refused (None: both are the demo's to make).
FOLDER_CASES = {
    "fresh": (None, None, None),
    "made by an earlier run": (made_by_demo, made_by_demo, None),
    "an earlier build's run under umask 022": (earlier_build_umask_022, earlier_build_umask_022, None),
    "an earlier build's run under umask 002": (None, earlier_build_umask_002,
                                               OPEN.format(path="{out}/output", mode="0775")),
    "an earlier build's run open to others inside": (None, earlier_build_open_inside,
                                                     OPEN.format(path="{out}/output/results", mode="0777")),
    "a user's notes without a marker": (None, users_notes, "it holds no .made-by-ravelquist-demo file" + NOT_MADE),
    "beside an earlier run's market": (made_by_demo, users_notes, "it holds no .made-by-ravelquist-demo file"
                                       + NOT_MADE),
    "a link at the marker's name": (None, marker_link, "its .made-by-ravelquist-demo is no regular file" + NOT_MADE),
    "a folder at the marker's name": (None, marker_folder, "its .made-by-ravelquist-demo is no regular file"
                                      + NOT_MADE),
    "a file at output": (None, a_file, "it is no folder" + NOT_MADE),
    "a link to a folder the demo made": (None, link_to_demos_folder, "it is a link" + NOT_MADE),
    "another user's earlier run": (None, made_by_another_user,
                                   f"its .made-by-ravelquist-demo belongs to {OTHER_USER}, another user" + NOT_MADE),
}


@pytest.mark.parametrize("case", FOLDER_CASES)
def test_the_demo_replaces_only_folders_it_made(demo, tmp_path, case):
    market, output, reason = FOLDER_CASES[case]
    out = tmp_path / "out"
    out.mkdir()
    (out / "keep.txt").write_text("beside the demo's folders")
    for make, name in ((market, "market"), (output, "output")):
        if make:
            make(demo, out / name)
    before = tree(tmp_path)
    settled()
    if reason is None:
        demo.prepare_folders(str(out))
        own = {demo.MARKER: demo.MARKER_TEXT.encode()}
        assert tree(out / "market") == tree(out / "output") == own  # an earlier run's files are gone
        # open to the demo's user only: nobody else can put anything in them for the next run to remove
        assert all(os.stat(out / name).st_mode & 0o077 == 0 for name in demo.OWN_FOLDERS)
        assert beside_demos_folders(tree(tmp_path)) == beside_demos_folders(before)
    else:
        with pytest.raises(demo.FolderRefused) as refused:
            demo.prepare_folders(str(out))
        assert str(refused.value) == (f"refusing to replace {str(out / 'output')!r}: {reason.format(out=out)}; "
                                      "move it away or choose another --out")
        assert tree(tmp_path) == before  # nothing removed, nothing made


# A folder of the user's, marked as the demo's, holding another user's file (in it, or in a folder
# of the user's inside it): the demo removes nothing of theirs, and says whose it is.
@pytest.mark.parametrize("inside", ["", "sub"])
def test_another_users_file_in_the_demos_folder_is_never_removed(demo, tmp_path, inside):
    out = tmp_path / "out"
    out.mkdir()
    made_by_demo(demo, out / "output")
    theirs = out / "output" / inside / "theirs.txt"
    theirs.parent.mkdir(exist_ok=True)
    theirs.write_text("the third user's")
    give(theirs, OTHER_UID)
    settled()
    with pytest.raises(PermissionError, match=f"belongs to {OTHER_USER}, another user, so it is not removed"):
        demo.prepare_folders(str(out))
    assert theirs.read_text() == "the third user's" and theirs.stat().st_uid == OTHER_UID


# A folder the demo's user may not look into holds a marker or not, unknown: the demo says whose it
# is. The colleague's demo made theirs open to its user only, in a set-group-ID team folder. Run
# without root's overrides, so that the bits apply to it as to anyone.
@pytest.mark.parametrize("make, mode, reason", [
    (made_by_another_user, 0o2700, f"it belongs to {OTHER_USER}, another user, and this user may not look into it"
                                   + NOT_MADE),
    (users_notes, 0o000, "this user may not look into it (mode 0000), so the demo cannot tell that it made it"),
])
def test_a_folder_the_demo_may_not_look_into_is_refused_naming_whose_it_is(demo, tmp_path, make, mode, reason):
    out = tmp_path / "out"
    out.mkdir()
    make(demo, out / "output")
    before = tree(tmp_path)
    (out / "output").chmod(mode)
    try:
        status, said = demo_said_without_overrides(out)
    finally:
        (out / "output").chmod(0o700)  # for the tree's look, and the folder's removal
    assert (status, said) == (1, f"demo.py: refusing to replace {str(out / 'output')!r}: {reason}; move it away or "
                                 "choose another --out")
    assert tree(tmp_path) == before


# The demo's own default folder, in the checkout's build folder, is replaced as it always was,
# marker or not (a run of an earlier build left none).
def test_the_demos_own_default_folder_is_replaced_whatever_it_holds(demo, tmp_path, monkeypatch):
    monkeypatch.setattr(demo, "DEFAULT_OUT", str(tmp_path))
    users_notes(demo, tmp_path / "output")
    demo.prepare_folders(str(tmp_path))
    assert tree(tmp_path / "output") == tree(tmp_path / "market") == {demo.MARKER: demo.MARKER_TEXT.encode()}


def test_a_refused_folder_stops_the_demo_before_the_market_is_made(demo, tmp_path, monkeypatch, capsys):
    def run(*args):
        raise AssertionError("the demo went on")

    monkeypatch.setattr(demo, "run", run)
    users_notes(demo, tmp_path / "output")
    before = tree(tmp_path)
    with pytest.raises(SystemExit) as e:
        demo.main(["--out", str(tmp_path), "--symbols", "4", "--days", "4", "--jobs", "1"])
    assert e.value.code == 1
    assert f"refusing to replace {str(tmp_path / 'output')!r}" in capsys.readouterr().err
    assert tree(tmp_path) == before


def test_dataset_holds_every_family_and_both_labels(demo_run):
    demo, out = demo_run
    full = out["full"]
    families = {c.split("|")[0] for c in rq.tools.get_required_cols(full.columns, "feature")}
    assert families == set(demo.PLAN)
    assert rq.tools.get_required_cols(full.columns, "label") == ["ret-60", "ret-300"]
    assert len(full) > 1000 and full.index.is_monotonic_increasing
    assert list(out["task_runs"])[1:] == list(out["data_issues"])  # every date has its issues and record


def test_two_calculators_agree_on_every_twinned_feature(demo_run):
    demo, out = demo_run
    with open(os.path.join(out["model_dir"], "results", "meta", "feature_comparison.json")) as f:
        comparison = json.load(f)
    lacking = sorted(k for k, v in comparison.items() if v.get("no_counterpart"))
    assert lacking == ["funding_time|time0|Bi_Sw", "funding_time|time1|Bi_Sw"]
    # the expression weekday keeps the fraction of the day, the built-in one counts whole days:
    # a difference below one day, as expected
    assert demo.EXPECTED_DISAGREEMENT == ["time|day_of_week"]
    assert 0 < comparison["time|day_of_week"]["max_abs_diff"] < 1
    for name, entry in comparison.items():
        if name in lacking or name in demo.EXPECTED_DISAGREEMENT:
            continue
        # the trend line's time axis in hours since the epoch keeps about eight digits of a
        # ten-minute window in the engine; every other feature agrees to rounding
        limit = 1e-7 if name.startswith("price_trend|") else 1e-9
        assert entry["max_rel_diff"] <= limit, name


def test_results_folder_and_archive(demo_run):
    _, out = demo_run
    evaluations, model_dir, archive = out["evaluations"], out["model_dir"], out["archive_dir"]
    symbols = evaluations["basic"]["evaluated_symbols"]
    assert symbols
    for ret_col in evaluations["basic"]["ret_cols"]:
        for name in ["overall"] + symbols:
            plots = os.path.join(model_dir, "results", ret_col, name, "plots")
            assert os.path.isfile(os.path.join(plots, "model_performance_ni0_s1.png")), (ret_col, name)
    # the archive holds the narrowed horizon only, and its boosters predict as the originals
    horizon_col = evaluations["basic"]["ret_cols"][-1]
    assert sorted(os.listdir(os.path.join(archive, "results"))) == ["meta", horizon_col]
    info = rq.model.load_and_save_model_info(archive)
    assert info is not None
    full = out["full"]
    features = rq.tools.get_required_cols(full.columns, "feature")
    original = next(iter(evaluations["details"][horizon_col]["model"].values()))
    copied = [os.path.join(root, f) for root, _, files in os.walk(os.path.join(archive, "results", horizon_col))
              for f in files if f.endswith(".txt")]
    assert copied
    X = full[features].to_numpy()[:200]
    booster = lgb.Booster(model_file=sorted(copied)[0])
    assert booster.num_feature() == original.num_feature() == len(features)
    assert booster.predict(X, raw_score=True).shape[0] == 200


def test_summary_is_printed(demo_run, capsys):
    demo, out = demo_run
    demo.print_summary(out["full"], demo.Stages(), out["task_runs"], out["evaluations"], out["model_dir"],
                       out["archive_dir"], out["plant"])
    text = capsys.readouterr().out
    assert "dataset:" in text and "out-of-sample scores" in text and out["archive_dir"] in text
    [line] = [t for t in text.splitlines() if t.strip().startswith("ret-60:")]
    assert line.endswith(f"(planted signal's best corr {out['plant']['best_corr']:.4f})")
