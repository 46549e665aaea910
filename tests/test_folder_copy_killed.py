"""A folder copy onto an earlier copy, killed (SIGKILL, as the out-of-memory killer kills) just
before each of its moves into place in turn: the target is as it was, whole new, or marked
unfinished, never a mixture of the two copies taken for whole, and no earlier file is gone from it
while only the killed copy's staging folder holds it. A marked target is refused by a load and by
a copy, naming the mark and what makes it whole, and the next copy makes it whole and clears the
mark."""
import pathlib
import re
import shutil

import pytest

import ravelquist._ext as rq
from support.archive_child import MARK, copies_killed_in_turn, files_of, move_shim  # noqa: F401

MOVES = 6  # the copy's moves into place: five files replaced and one new folder added


def tree(top, run, new_folder=False):
    top = pathlib.Path(top)
    for rel in ("top.txt", "d0/e/f0.txt", "d0/e/f1.txt", "d0/e/f2.txt", "d1/h.txt",
                *(["new/x/y.txt"] if new_folder else [])):
        (top / rel).parent.mkdir(parents=True, exist_ok=True)
        (top / rel).write_text(f"{rel} of the {run} copy")
    return top


def shown(folder):
    """The target's files as a listing shows them: no hidden entry (the mark, a staging folder)."""
    return {rel: data for rel, data in files_of(folder).items() if not any(p.startswith(".") for p in rel.split("/"))}


@pytest.fixture(scope="module")
def killed(tmp_path_factory, move_shim):
    """The new copy's source, the earlier copy's files, and per point n (1 .. MOVES + 1) the target
    the copy killed before its n-th move left, with that copy's exit code (the last is never killed)."""
    top = tmp_path_factory.mktemp("killed")
    source = tree(top / "new", "new", new_folder=True)
    earlier = tree(top / "earlier", "earlier")
    # the shim counts moves out of folders named '.archive-staging...': the staging folder takes the target's name
    targets = [shutil.copytree(earlier, top / f"archive-staging-{n}") for n in range(1, MOVES + 2)]
    codes = copies_killed_in_turn(source, targets, move_shim)
    return source, files_of(earlier), dict(zip(range(1, MOVES + 2), zip(targets, codes)))


@pytest.mark.parametrize("point, outcome", [*[(n, "marked") for n in range(1, MOVES + 1)], (MOVES + 1, "whole new")])
def test_a_copy_killed_before_each_move_leaves_its_target_whole_or_marked(tmp_path, killed, point, outcome):
    source, earlier, at = killed
    target, code = at[point]
    assert code == (-9 if outcome == "marked" else 0)
    files = shown(target)
    # every earlier file is there, the earlier copy's or the new one's: none only in a staging folder
    assert set(earlier) <= set(files) and all(files[rel] in (earlier[rel], data)
                                              for rel, data in files_of(source).items() if rel in earlier)
    if outcome == "whole new":
        assert files == files_of(source) and not (target / MARK).exists()
        return
    assert (target / MARK).exists()
    said = re.escape("is unfinished: a copy into it was stopped while moving its files into place "
                     f"('{MARK}'); copy into it again to write again what it lists: 'd0/e/f0.txt', ")
    with pytest.raises(FileNotFoundError, match=re.escape(f"the report in '{target}' ") + said):
        rq.model.ModelInfo(str(target), None, None, None).load_all()
    with pytest.raises(FileNotFoundError, match=re.escape(f"'{target}' ") + said + ".* and 1 more$"):
        rq.tools.save_data(str(target), "", "copy", str(tmp_path / "elsewhere"))
    assert not (tmp_path / "elsewhere").exists()
    rq.tools.save_data(str(source), "", "copy", str(target))
    assert shown(target) == files_of(source) and not (target / MARK).exists()
