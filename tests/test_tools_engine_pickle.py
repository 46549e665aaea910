"""Public functions of tools and engine pickle by reference (worker processes need it)."""
import subprocess
import sys
import textwrap


def test_public_functions_round_trip_in_fresh_interpreter():
    code = """
        import pickle
        import ravelquist._ext as rq
        checked = []
        for ns in (rq.tools, rq.engine):
            for name in ns.__all__:
                obj = getattr(ns, name)
                if isinstance(obj, type):
                    continue
                assert pickle.loads(pickle.dumps(obj)) is obj, name
                checked.append(name)
        print(" ".join(sorted(checked)))
    """
    proc = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.split() == sorted([
        "get_current_time", "get_required_cols", "check_merge_step", "calculate_cross_sectional_neutralization",
        "calculate_date_weight", "save_data", "set_constants", "save_data_issues_and_task_runs",
        "calculate_weighted_quantile", "calculate_rolling_weighted_quantile", "find_first_hitting_time"])
