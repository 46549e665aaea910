"""The archive copies every booster and figure its index names; the index names some of them
without looking at the disk, so a source folder lacking one of those files stops the copy at
that file with the file system's error, the copies made before it kept."""
import os

import pytest

import ravelquist._ext as rq
from test_model_info import make_results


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
