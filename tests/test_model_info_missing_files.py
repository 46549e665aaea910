"""The archive copies every booster and figure its index names; the index names some of them
without looking at the disk, so a source folder lacking one of those files, and no statistics
file to list what the report wrote, stops the copy at that file with the file system's error,
the copies made before it kept. A booster or figure that the report's meta files list for what
is copied is looked for before anything is written: a report that did not finish is refused
whole, naming what it lacks."""
import os
import re

import pytest

import ravelquist._ext as rq
from support.results_folder import make_results


def assert_refused_unfinished(src, out, missing, *filters):
    """The copy of `src` into `out` is refused before it writes, naming the missing file."""
    message = f"the report in '{src}' is unfinished: missing 'results/{missing}'"
    with pytest.raises(FileNotFoundError, match=re.escape(message) + "$"):
        rq.model.load_and_save_model_info(str(src), *filters, str(out))
    assert not out.exists()


# Without the statistics file nothing lists what the report wrote, so a missing file is met by
# the copy itself: the copy is staged whole first, so it leaves nothing of itself in the target.
@pytest.mark.parametrize("missing", [
    "ret-60/B/boosters/model.txt",
    "ret-300/overall/boosters/raw_model.txt",
    "ret-60/overall/plots/metric_over_iterations.png",
])
@pytest.mark.parametrize("earlier", [False, True], ids=["new target", "earlier archive"])
def test_a_missing_indexed_file_stops_the_copy_before_the_target_changes(tmp_path, missing, earlier):
    src = tmp_path / "src"
    make_results(src)
    os.remove(src / "results" / "meta" / "full_features_stats.json")
    out = tmp_path / "out"
    if earlier:
        rq.model.load_and_save_model_info(str(src), output_dir=str(out))
        before = {p: p.read_bytes() for p in out.rglob("*") if p.is_file()}
    os.remove(src / "results" / missing)
    with pytest.raises(FileNotFoundError) as failure:
        rq.model.load_and_save_model_info(str(src), output_dir=str(out))
    assert failure.value.filename == str(src / "results" / missing)
    if earlier:
        assert {p: p.read_bytes() for p in out.rglob("*") if p.is_file()} == before
        assert sorted(os.listdir(out)) == ["results", "scripts"]  # the staged copy is gone
    else:
        assert not out.exists()


# A figure the meta files list for what is copied and the folder lacks: the report did not finish.
@pytest.mark.parametrize("missing, horizon, num_iteration, signal_idx, refused", [
    ("ret-60/overall/plots/metric_over_iterations.png", None, None, None, True),
    ("ret-300/overall/plots/feature_importance_ni200.png", 300, None, None, True),
    ("ret-300/overall/plots/model_performance_ni100_s1.png", 300, 100, 1, True),
    ("ret-60/B/plots/model_performance_ni200_s0.png", None, None, None, True),
    # outside what the narrowed copy takes: another signal, count or horizon
    ("ret-300/B/plots/model_performance_ni100_s1.png", 300, 100, 0, False),
    ("ret-300/overall/plots/model_performance_ni200_s0.png", 300, 100, None, False),
    ("ret-60/overall/plots/feature_importance_ni100.png", 300, None, None, False),
])
def test_a_copy_of_an_unfinished_report_is_refused_naming_what_is_missing(tmp_path, missing, horizon,
                                                                            num_iteration, signal_idx, refused):
    src = tmp_path / "src"
    make_results(src)
    os.remove(src / "results" / missing)
    out = tmp_path / "out"
    if not refused:
        rq.model.load_and_save_model_info(str(src), horizon, num_iteration, signal_idx, str(out))
        assert (out / "results" / "meta" / "full_features_stats.json").is_file()
        return
    assert_refused_unfinished(src, out, missing, horizon, num_iteration, signal_idx)


def test_the_refusal_names_the_first_missing_figures_in_writing_order(tmp_path):
    src = tmp_path / "src"
    make_results(src, horizons=(300,), symbols=("A",), counts=(100,), signals=(0, 1, 2, 3))
    for path in (src / "results" / "ret-300").rglob("*.png"):
        path.unlink()
    names = ["overall/plots/metric_over_iterations.png", "overall/plots/feature_importance_ni100.png"] + [
        f"{row}/plots/model_performance_ni100_s{i}.png" for i in range(4) for row in ("overall", "A")]
    listed = ", ".join(f"'results/ret-300/{name}'" for name in names[:5])
    with pytest.raises(FileNotFoundError, match=re.escape(f"unfinished: missing {listed} and {len(names) - 5} more")
                       + "$"):
        rq.model.load_and_save_model_info(str(src), output_dir=str(tmp_path / "out"))


# A booster the report writes for what is copied and the folder lacks, as a report stopped among
# its boosters leaves it: the raw ones and, with shared initial scores, the integrated ones of
# "overall", and each evaluated symbol's, over all iterations and per count. The index still
# loads such a folder, narrowed or not; the copy is refused before it writes, naming the booster.
BOOSTER_FILTERS = [(None, None, None), (300, None, None), (300, 100, None), (300, 100, 1)]


@pytest.mark.parametrize("horizon, num_iteration, signal_idx", BOOSTER_FILTERS)
@pytest.mark.parametrize("missing, options, named", [
    ("ret-300/overall/boosters/raw_model.txt", {}, None),
    ("ret-300/overall/boosters/raw_model_ni100.txt", {}, None),
    ("ret-300/overall/boosters/model.txt", {}, None),
    ("ret-300/overall/boosters/model_ni100.txt", {}, None),
    ("ret-300/A/boosters/model.txt", {}, None),
    ("ret-300/B/boosters/model_ni100.txt", {}, None),
    ("ret-300/A/boosters/model_ni100.txt", {"shared": False}, None),
    # named as the report names it; the other files of count 100, written "0100", are found
    ("ret-300/overall/boosters/raw_model_ni0100.txt", {"count_text": lambda n: f"{n:04d}"},
     "ret-300/overall/boosters/raw_model_ni100.txt"),
])
def test_a_copy_of_a_report_lacking_a_booster_is_refused_naming_it(tmp_path, missing, options, named, horizon,
                                                                   num_iteration, signal_idx):
    src = tmp_path / "src"
    make_results(src, **options)
    os.remove(src / "results" / missing)
    rq.model.load_and_save_model_info(str(src), horizon, num_iteration, signal_idx)
    out = tmp_path / "out"
    assert_refused_unfinished(src, out, named or missing, horizon, num_iteration, signal_idx)


def test_a_lacking_booster_of_count_0_is_named_under_a_count_filter_of_0(tmp_path):
    src = tmp_path / "src"
    make_results(src, counts=(0, 100))
    os.remove(src / "results" / "ret-60" / "overall" / "boosters" / "raw_model_ni0.txt")
    message = f"the report in '{src}' is unfinished: missing 'results/ret-60/overall/boosters/raw_model_ni0.txt'"
    with pytest.raises(FileNotFoundError, match=re.escape(message) + "$"):
        rq.model.load_and_save_model_info(str(src), 60, 0, None, str(tmp_path / "out"))


@pytest.mark.parametrize("missing, horizon, num_iteration", [
    ("ret-60/A/boosters/model_ni100.txt", 300, None),  # another label's
    ("ret-300/B/boosters/model_ni200.txt", 300, 100),  # another count's
    ("ret-300/overall/boosters/raw_model_ni200.txt", 300, 100),
])
def test_a_booster_outside_the_narrowed_copy_is_not_asked_for(tmp_path, missing, horizon, num_iteration):
    src = tmp_path / "src"
    make_results(src)
    os.remove(src / "results" / missing)
    out = tmp_path / "out"
    rq.model.load_and_save_model_info(str(src), horizon, num_iteration, None, str(out))
    assert (out / "results" / f"ret-{horizon}" / "A" / "boosters" / "model.txt").is_file()


def test_the_refusal_names_lacking_boosters_before_figures_in_writing_order(tmp_path):
    src = tmp_path / "src"
    make_results(src, horizons=(300,), symbols=("A",), counts=(100,), signals=(0,))
    label = src / "results" / "ret-300"
    for path in [*label.rglob("*_ni100*"), label / "A" / "boosters" / "model.txt"]:
        path.unlink()
    names = ["overall/boosters/raw_model_ni100.txt", "overall/boosters/model_ni100.txt", "A/boosters/model.txt",
             "A/boosters/model_ni100.txt", "overall/plots/feature_importance_ni100.png",
             "overall/plots/model_performance_ni100_s0.png", "A/plots/model_performance_ni100_s0.png"]
    listed = ", ".join(f"'results/ret-300/{name}'" for name in names[:5])
    with pytest.raises(FileNotFoundError, match=re.escape(f"unfinished: missing {listed} and 2 more") + "$"):
        rq.model.load_and_save_model_info(str(src), output_dir=str(tmp_path / "out"))
