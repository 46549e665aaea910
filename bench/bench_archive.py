"""The archive of a results folder: a new archive, and one onto an earlier archive.

Prints for each the best wall time, against the host's own folder copy (shutil.copytree, what a
user would reach for), and the peak disk use of the target folder while the archive runs,
against the size of one archive. The peak is sampled by another process walking the target
every few milliseconds, so it is a lower bound.

Usage: bench_archive.py [RESULTS_FOLDER]; without one, a results folder is made as the
archive tests make theirs, at the demo's size (2 label columns, 20 symbols).
"""

import multiprocessing
import os
import pathlib
import shutil
import sys
import tempfile
import time

import ravelquist._ext as rq

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tests"))
from support.results_folder import make_results  # noqa: E402

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from timing import best_of  # noqa: E402

REPEATS = 5
SAMPLE_SECONDS = 0.002
FIGURE_BYTES = 200_000  # a report figure at 300 dpi is of this order
SYMBOLS = tuple(f"S{k:02d}" for k in range(20))


def disk_use(folder):
    """Bytes the files under `folder` take on disk."""
    total = 0
    for root, _, files in os.walk(folder):
        for name in files:
            try:
                total += os.lstat(os.path.join(root, name)).st_blocks * 512
            except FileNotFoundError:  # renamed or removed meanwhile
                pass
    return total


def sample_peak(folder, stop, peak):
    while not stop.is_set():
        peak.value = max(peak.value, disk_use(folder))
        time.sleep(SAMPLE_SECONDS)
    peak.value = max(peak.value, disk_use(folder))


def archive_with_peak(source, target):
    """Seconds of one archive and the peak disk use of the target meanwhile."""
    stop, peak = multiprocessing.Event(), multiprocessing.Value("q", disk_use(target) if target.exists() else 0)
    sampler = multiprocessing.Process(target=sample_peak, args=(target, stop, peak))
    sampler.start()
    t0 = time.perf_counter()
    rq.model.load_and_save_model_info(str(source), output_dir=str(target))
    seconds = time.perf_counter() - t0
    stop.set()
    sampler.join()
    return seconds, peak.value


def made_results(root):
    source = make_results(root / "model", horizons=(60, 300), symbols=SYMBOLS, counts=(100, 200, 0))
    for figure in source.rglob("*.png"):
        figure.write_bytes(figure.read_bytes() + os.urandom(FIGURE_BYTES))
    return source


def main():
    with tempfile.TemporaryDirectory() as tmp:
        tmp = pathlib.Path(tmp)
        source = pathlib.Path(sys.argv[1]) if len(sys.argv) > 1 else made_results(tmp)
        size = disk_use(source / "results") + disk_use(source / "scripts")
        files = sum(1 for p in source.rglob("*") if p.is_file())
        print(f"results folder {source}: {files} files, {size / 2**20:.1f} MiB")
        counter = iter(range(1_000_000))

        def fresh():
            target = tmp / f"new{next(counter)}"
            rq.model.load_and_save_model_info(str(source), output_dir=str(target))
            shutil.rmtree(target)

        def host_copy_into(target):
            for part in ("results", "scripts"):  # what the archive copies
                shutil.copytree(source / part, target / part, symlinks=True, dirs_exist_ok=True)

        def host_copy():
            target = tmp / f"host{next(counter)}"
            host_copy_into(target)
            shutil.rmtree(target)

        earlier = tmp / "earlier"
        rq.model.load_and_save_model_info(str(source), output_dir=str(earlier))

        def again():
            rq.model.load_and_save_model_info(str(source), output_dir=str(earlier))

        host_earlier = tmp / "host_earlier"
        host_copy_into(host_earlier)

        def host_again():
            host_copy_into(host_earlier)

        new_s, host_s = best_of(fresh, REPEATS), best_of(host_copy, REPEATS)
        again_s, host_again_s = best_of(again, REPEATS), best_of(host_again, REPEATS)
        print(f"new archive:         {new_s:.3f} s (shutil.copytree {host_s:.3f} s, ratio {new_s / host_s:.2f})")
        print(f"onto an earlier one: {again_s:.3f} s (shutil.copytree {host_again_s:.3f} s, "
              f"ratio {again_s / host_again_s:.2f})")
        _, peak_new = archive_with_peak(source, tmp / "peak_new")
        _, peak_again = archive_with_peak(source, earlier)
        archived = disk_use(earlier)
        print(f"peak disk use of the target: new {peak_new / 2**20:.1f} MiB, onto an earlier one "
              f"{peak_again / 2**20:.1f} MiB ({peak_again / archived:.2f} x one archive of {archived / 2**20:.1f} MiB)")


if __name__ == "__main__":
    main()
