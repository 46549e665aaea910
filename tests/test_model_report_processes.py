"""The report's figures drawn side by side on worker processes: the same files, byte for byte, as
drawn in the caller's process; a failing figure's own error; replaced figure writers called; a
kill or a Ctrl-C in the middle of the drawing leaving no mixture to archive and no process."""
import os
import pathlib
import pickle
import re
import signal
import subprocess
import sys
import time

import joblib
import matplotlib
import pytest

import ravelquist._ext as rq
from support.figures import small_figures  # noqa: F401  (a fixture)
from support.model_record import make_overall_record, make_record
from support.results_folder import results_root

PROCESSES = 2
WAIT_SECONDS = 240


def small_report_record(seed=7):
    """One label column, count and signal, two symbols: five figures."""
    return make_record(ret_cols=("ret-30",), symbols=("AAA", "BBB"), counts=(3,), seed=seed)


def report_files(model_dir):
    return {str(p.relative_to(model_dir)): p.read_bytes() for p in sorted(model_dir.rglob("*")) if p.is_file()}


def loky_workers():
    """The worker processes of a joblib pool below this process (its resource trackers, which serve
    the interpreter until it ends, left out)."""
    found = []
    for task in os.listdir("/proc/self/task"):
        for pid in open(f"/proc/self/task/{task}/children").read().split():
            try:
                command = pathlib.Path(f"/proc/{pid}/cmdline").read_bytes()
            except OSError:
                continue
            if b"loky" in command and b"resource_tracker" not in command:
                found.append(int(pid))
    return found


def report(root, record, processes, evaluator=rq.model.ModelEvaluator):
    results_root(root)
    with joblib.parallel_config(n_jobs=processes):
        evaluator(str(root), "m1").summarize_and_save_results(record)
    return root / "m1"


def test_several_processes_write_every_file_as_one_process_does(tmp_path, capsys):
    record = small_report_record()
    alone = report(tmp_path / "one", record, 1)
    alone_lines = capsys.readouterr().out.splitlines()
    before = set(loky_workers())
    settings = dict(matplotlib.rcParams.copy())
    side_by_side = report(tmp_path / "several", record, PROCESSES)
    # the caller's plotting settings, its backend included, are as they were
    assert dict(matplotlib.rcParams.copy()) == settings
    lines = capsys.readouterr().out.splitlines()
    files = report_files(side_by_side)
    assert sum(name.endswith(".png") for name in files) == 5
    assert files == report_files(alone)
    # each figure's line once, in the order the figures were done
    assert sorted(lines) == sorted(alone_lines)
    # the drawing processes end with the report
    assert set(loky_workers()) <= before


def test_a_failing_figure_fails_the_report_with_its_own_error(tmp_path):
    record = small_report_record()
    metric = record["details"]["ret-30"]["metric_over_iterations"]
    metric["test"] = {name: values for name, values in metric["test"].items() if name != "l2"}
    errors = []
    for processes, root in ((1, tmp_path / "one"), (PROCESSES, tmp_path / "several")):
        with pytest.raises(KeyError) as failed:
            report(root, record, processes)
        errors.append(str(failed.value))
    assert errors[0] == errors[1] == "'l2'"


class ReplacedImportance(rq.model.ModelEvaluator):
    """A driver's own importance figure: the library's, each call recorded."""

    calls = []

    def plot_feature_importance(self, importance_df, *args):
        self.calls.append(list(importance_df.index))
        super().plot_feature_importance(importance_df, *args)


def test_replaced_figure_writers_are_called_and_their_figures_written(tmp_path, monkeypatch, small_figures):
    record = small_report_record()
    slices = []

    def slice_symbol_data(df, symbol):
        slices.append(symbol)
        return df.xs(symbol, level=1, drop_level=False)

    ReplacedImportance.calls.clear()
    model = report(tmp_path / "writer", record, PROCESSES, ReplacedImportance)
    assert [sorted(features) for features in ReplacedImportance.calls] == [
        sorted(record["details"]["ret-30"]["importance"]["ni3"])]
    monkeypatch.setattr(rq.model, "slice_symbol_data", slice_symbol_data)
    sliced = report(tmp_path / "slices", record, PROCESSES)
    assert slices == ["AAA", "AAA", "BBB", "BBB"]
    for model_dir in (model, sliced):
        plots = sorted(name for name in report_files(model_dir) if name.endswith(".png"))
        assert plots == ["results/ret-30/AAA/plots/model_performance_ni3_s0.png",
                         "results/ret-30/BBB/plots/model_performance_ni3_s0.png",
                         "results/ret-30/overall/plots/feature_importance_ni3.png",
                         "results/ret-30/overall/plots/metric_over_iterations.png",
                         "results/ret-30/overall/plots/model_performance_ni3_s0.png"]


# ---- stopped in the middle of the drawing ------------------------------------------------------

# Ctrl-C as at a terminal, even where the suite runs with SIGINT ignored (started in the
# background by a script), which a Python started so keeps.
DRAWING = """
import pickle, signal, sys
signal.signal(signal.SIGINT, signal.default_int_handler)
import joblib
import ravelquist._ext as rq

with open(sys.argv[2], "rb") as f:
    record = pickle.load(f)
with joblib.parallel_config(n_jobs=int(sys.argv[3])):
    rq.model.summarize_and_save_results(sys.argv[1], "m1", record)
"""


def group_processes(group):
    """The live processes of the process group `group`, zombies left out."""
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            fields = pathlib.Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[2]) == group and fields[0] != "Z":
            found.append(int(pid))
    return found


def await_group_end(group):
    deadline = time.monotonic() + 30
    while group_processes(group) and time.monotonic() < deadline:
        time.sleep(0.1)
    return group_processes(group)


def start_drawing(root, record, processes=PROCESSES):
    path = root / "record.pkl"
    path.write_bytes(pickle.dumps(record))
    return subprocess.Popen([sys.executable, "-c", DRAWING, str(root), str(path), str(processes)],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, start_new_session=True)


def await_first_sheet(script, results):
    """Waits until the script has written a performance sheet, its drawing going on."""
    deadline = time.monotonic() + WAIT_SECONDS
    while not list(results.rglob("model_performance_*.png")):
        assert script.poll() is None and time.monotonic() < deadline, script.communicate()
        time.sleep(0.05)


def unfinished(model_dir):
    return re.escape(f"the report in '{model_dir}' is unfinished: missing ")


def first_run(root):
    """A finished report with small figures, for the re-run to replace."""
    results = results_root(root)
    (root / "m1" / "scripts").mkdir()
    with joblib.parallel_config(n_jobs=1):
        rq.model.summarize_and_save_results(str(root), "m1", make_record(ret_cols=("ret-30",), symbols=("AAA", "BBB",
                                                                                                       "CCC"),
                                                                         counts=(3,)))
    return results


def test_a_rerun_killed_while_its_figures_are_drawn_is_never_archived_and_leaves_no_process(tmp_path,
                                                                                           small_figures):
    results = first_run(tmp_path)
    for png in results.rglob("model_performance_*.png"):
        png.unlink()  # only the re-run's sheets count as drawn
    record = make_record(ret_cols=("ret-30",), symbols=("AAA", "BBB", "CCC"), counts=(3,), seed=11)
    script = start_drawing(tmp_path, record)
    await_first_sheet(script, results)
    os.kill(script.pid, signal.SIGKILL)
    script.wait()
    assert await_group_end(script.pid) == []
    assert len(list(results.rglob("model_performance_*.png"))) < 4  # killed part-way
    with pytest.raises(FileNotFoundError, match=unfinished(tmp_path / "m1")):
        rq.model.load_and_save_model_info(str(tmp_path / "m1"), 30, output_dir=str(tmp_path / "archive"))
    assert not (tmp_path / "archive").exists()


def test_ctrl_c_in_the_middle_of_the_drawing_ends_the_script_by_sigint(tmp_path):
    results = results_root(tmp_path)
    script = start_drawing(tmp_path, make_record(ret_cols=("ret-30",), symbols=("AAA", "BBB", "CCC"), counts=(3,)))
    await_first_sheet(script, results)
    os.killpg(script.pid, signal.SIGINT)  # as a terminal sends it, to the whole group
    _, err = script.communicate(timeout=WAIT_SECONDS)
    assert script.returncode == -signal.SIGINT, err
    assert err.decode().rstrip().endswith("KeyboardInterrupt")
    assert await_group_end(script.pid) == []


def test_a_script_that_draws_a_report_ends_without_a_word_or_a_process(tmp_path):
    results_root(tmp_path)
    script = start_drawing(tmp_path, make_overall_record())
    out, err = script.communicate(timeout=WAIT_SECONDS)
    assert script.returncode == 0 and err == b""
    assert sorted(out.decode().splitlines()[-3:]) == [
        "save ret-30 metric over iterations", "save ret-30 ni3 feature importance",
        "save ret-30 ni3 s0 overall model performance"]
    assert await_group_end(script.pid) == []


# Loaded first in each worker of the marked script: the worker's first large write of a result, a
# figure it hands back, stops half-way while a Ctrl-C reaches the whole group, then goes on.
CTRL_C_IN_THE_HAND_OVER = """
import os, signal, time
from multiprocessing import connection

if os.environ.get("RQ_TEST_CTRL_C_GROUP") == str(os.getpgid(0)) and os.getpid() != os.getpgid(0):
    write = connection.Connection._send

    def stopped_half_way(self, buf, *args):
        if len(buf) >= 4096 and not getattr(connection, "stopped", False):
            connection.stopped = True
            half = len(buf) // 2
            write(self, bytes(buf[:half]), *args)
            os.killpg(0, signal.SIGINT)
            time.sleep(1)
            buf = bytes(buf[half:])
        return write(self, buf, *args)

    connection.Connection._send = stopped_half_way
"""


def test_ctrl_c_while_a_worker_hands_a_figure_back_ends_the_script_by_sigint(tmp_path):
    (tmp_path / "hook").mkdir()
    (tmp_path / "hook" / "sitecustomize.py").write_text(CTRL_C_IN_THE_HAND_OVER)
    results_root(tmp_path)
    path = tmp_path / "record.pkl"
    path.write_bytes(pickle.dumps(make_record(ret_cols=("ret-30",), symbols=("AAA", "BBB", "CCC"), counts=(3,))))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(filter(None, [str(tmp_path / "hook"),
                                                                    os.environ.get("PYTHONPATH")])))
    script = subprocess.Popen(
        [sys.executable, "-c", "import os; os.environ['RQ_TEST_CTRL_C_GROUP'] = str(os.getpgid(0))\n" + DRAWING,
         str(tmp_path), str(path), str(PROCESSES)],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, start_new_session=True, env=env)
    try:
        _, err = script.communicate(timeout=WAIT_SECONDS)
    except subprocess.TimeoutExpired:
        os.killpg(script.pid, signal.SIGKILL)
        pytest.fail(f"the script hung after the Ctrl-C:\n{script.communicate()[1].decode()[-3000:]}")
    assert script.returncode == -signal.SIGINT, err
    assert err.decode().rstrip().endswith("KeyboardInterrupt")
    assert await_group_end(script.pid) == []
