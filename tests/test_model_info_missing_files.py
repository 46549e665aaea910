"""The archive copies every booster and figure its index names; the index names some of them
without looking at the disk, so a source folder lacking one of those files stops the copy at
that file with the file system's error, the copies made before it kept. A figure that the
report's meta files list for what is copied is looked for before anything is written: a report
that did not finish is refused whole, naming what it lacks."""
import os
import re

import pytest

import ravelquist._ext as rq
from support.results_folder import make_results


@pytest.mark.parametrize("missing, copied_before, not_copied", [
    # a symbol's booster over all iterations: every overall copy is made first
    ("ret-60/B/boosters/model.txt",
     ["ret-300/overall/boosters/raw_model.txt", "ret-60/overall/plots/metric_over_iterations.png"],
     ["ret-60/B/boosters/model_ni100.txt"]),
    # within a label's overall entry: the metric figure, then the raw booster over all iterations
    ("ret-300/overall/boosters/raw_model.txt", ["ret-300/overall/plots/metric_over_iterations.png"],
     ["ret-300/overall/boosters/model.txt"]),
    ("ret-60/overall/plots/metric_over_iterations.png", [], ["ret-60/overall/boosters/raw_model.txt"]),
])
def test_a_missing_indexed_file_stops_the_copy_at_that_file(tmp_path, missing, copied_before, not_copied):
    src = tmp_path / "src"
    make_results(src)
    os.remove(src / "results" / missing)
    out = tmp_path / "out"
    with pytest.raises(FileNotFoundError):
        rq.model.load_and_save_model_info(str(src), output_dir=str(out))
    for path in copied_before:
        assert (out / "results" / path).is_file(), path
    for path in not_copied + [missing]:
        assert not (out / "results" / path).exists(), path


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
    message = f"the report in '{src}' is unfinished: missing 'results/{missing}'"
    with pytest.raises(FileNotFoundError, match=re.escape(message) + "$"):
        rq.model.load_and_save_model_info(str(src), horizon, num_iteration, signal_idx, str(out))
    assert not out.exists()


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
