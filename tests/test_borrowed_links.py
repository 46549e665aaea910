"""A link lends its owner's rights only. A colleague (a member of the team, of the group TEAM) may
rename and plant entries in a team folder (2775, not sticky); root writes, archives and reads
there. A link of the colleague's is followed only where the colleague could follow it and do what
root is about to do (search every folder on the way, write where it leads, read what it leads
to), in every folder, and once followed the colleague steers the rest of the walk: root's own
links after it are judged as the colleague's. Another user's entry at a name of the library's
own is refused before anything changes, and a removal takes from another user's folder only what
its owner could.

The colleague's entries are planted by root and given to the colleague (lchown, chown): the cases
run wherever root runs them, the colleague's rights as the system's bits and ACLs give them."""
import errno
import os
import pathlib
import shutil
import tempfile

import pytest

import ravelquist._ext as rq
from support.acl import set_acl
from support.archive_child import STOPPED, files_of, in_child, move_shim, with_shim  # noqa: F401
from support.results_folder import make_results
from support.users import COLLEAGUE, TEAM, THIRD_USER, label
SECRET = b"root's own file\n"

pytestmark = pytest.mark.root


def folder(path, mode, uid=0, gid=None):
    path.mkdir()
    os.chown(path, uid, uid if gid is None else gid)
    path.chmod(mode)
    return path


def colleagues_link(link, leads_to):
    os.symlink(leads_to, link)
    os.lchown(link, COLLEAGUE, COLLEAGUE)
    return link


def snapshot(top):
    """Every entry under `top` as lstat sees it: kind, bits, owner and bytes or link text."""
    seen = {}
    for where, folders, files in os.walk(top):
        for name in [".", *folders, *files]:
            path = os.path.join(where, name)
            st = os.lstat(path)
            body = os.readlink(path).encode() if os.path.islink(path) else (
                pathlib.Path(path).read_bytes() if os.path.isfile(path) else None)
            seen[os.path.relpath(path, top)] = (st.st_mode, st.st_uid, body)
    return seen


class Scene:
    """A fresh folder every user may reach: root's `vault` (0700, holding `secret` 0600, `open`
    0644 and the folder `dir`), the team folder `team` (2775), root's sticky `shared` (1777), the
    colleague's own folder `home` (0755), and a results folder `model` to archive."""

    def __init__(self, top):
        self.top = top
        self.vault = folder(top / "vault", 0o700)
        (self.vault / "secret").write_bytes(SECRET)
        (self.vault / "secret").chmod(0o600)
        (self.vault / "open").write_bytes(SECRET)
        (self.vault / "open").chmod(0o644)
        (self.vault / "dir").mkdir()
        self.team = folder(top / "team", 0o2775, 0, TEAM)
        self.shared = folder(top / "shared", 0o1777)
        self.home = folder(top / "home", 0o755, COLLEAGUE)

    def model(self, where):
        """Root's results folder in `where`, made under umask 002: group-writable throughout."""
        make_results(where, horizons=(300,), symbols=("A",), counts=(), signals=())
        for path in [where, *where.rglob("*")]:
            os.chown(path, 0, TEAM, follow_symlinks=False)
            if not path.is_symlink():
                path.chmod(path.stat().st_mode | 0o020)
        return where


@pytest.fixture
def scene():
    top = pathlib.Path(os.path.realpath(tempfile.mkdtemp(prefix="borrowed-", dir="/tmp")))
    try:
        top.chmod(0o755)
        yield Scene(top)
    finally:
        shutil.rmtree(top)


def save(path):
    return lambda: rq.tools.save_data({"a": 1}, "", "json", str(path))


def archive(source, target):
    return lambda: rq.model.load_and_save_model_info(str(source), output_dir=str(target))


# Each case builds its scene and gives the call, the link the refusal names (None: followed), and
# what the call must leave as it was besides root's vault.

def chain(s):
    # the colleague's link to their own folder, where their own link leads into root's vault
    colleagues_link(s.home / "x.json", s.vault / "secret")
    return save(colleagues_link(s.team / "c.json", s.home / "x.json")), s.home / "x.json", []


def chain_archive(s):
    colleagues_link(s.home / "arch", s.vault / "arch")
    return archive(s.model(s.top / "m"), colleagues_link(s.team / "a", s.home / "arch")), s.home / "arch", []


def folder_in_roots_place(s):
    # the colleague renamed root's team/rootm away and made their own in its place
    rootm = folder(s.team / "rootm", 0o755, COLLEAGUE)
    colleagues_link(rootm / "out.json", s.vault / "secret")
    return save(rootm / "out.json"), rootm / "out.json", []


def folder_in_roots_place_archive(s):
    rootm = folder(s.team / "rootm", 0o755, COLLEAGUE)
    colleagues_link(rootm / "arch", s.vault / "arch")
    return archive(s.model(s.top / "m"), rootm / "arch"), rootm / "arch", []


def roots_own_link_borrowed(s):
    os.symlink(s.vault / "secret", s.shared / "mine")  # root's own link, in a sticky folder
    return save(colleagues_link(s.team / "c.json", s.shared / "mine")), s.team / "c.json", []


def read_through_a_link(s):
    # a booster of root's group-writable results folder replaced by a link to a readable file
    # inside root's 0700 vault, which the colleague may not search
    model = s.model(s.team / "m")
    booster = model / "results" / "ret-300" / "overall" / "boosters" / "raw_model.txt"
    booster.unlink()
    colleagues_link(booster, s.vault / "open")
    return archive(model, s.team / "arch"), booster, []


def staging_plant(s, name):
    # the colleague's folder at the archive's staging name in a 2775 target, holding root's
    # group-writable sticky folder with root's files, which the colleague may not remove
    target = folder(s.team / "t", 0o2775, 0, TEAM)
    staging = folder(target / name, 0o2775, COLLEAGUE, TEAM)
    kept = folder(staging / "rf", 0o3775, 0, TEAM)
    (kept / "a.txt").write_bytes(b"root's kept file\n")
    return archive(s.model(s.top / "m"), target), staging, [kept]


def colleagues_latest(s):
    run42 = folder(s.team / "run42", 0o2775, COLLEAGUE, TEAM)
    return save(colleagues_link(s.team / "latest", run42) / "out.json"), None, []


def colleagues_latest_as_source(s):
    run42 = s.model(folder(s.team / "run42", 0o2775, COLLEAGUE, TEAM))
    os.chown(run42, COLLEAGUE, TEAM)  # the colleague's run, root's results in it
    return archive(colleagues_link(s.team / "latest", run42), s.top / "arch"), None, []


def colleagues_link_to_a_folder_not_made_yet_archive(s):
    # the colleague may make `real` in their own folder: it is made, and judged as theirs
    return archive(s.model(s.top / "m"), colleagues_link(s.home / "arch", "real")), None, []


def link_into_an_acl_folder(s):
    opened = folder(s.top / "opened", 0o755)
    set_acl(opened, users={COLLEAGUE: 0o7})
    return save(colleagues_link(s.team / "latest", opened) / "out.json"), None, []


def own_link(s):
    os.symlink(s.vault / "dir", s.team / "mine")
    return save(s.team / "mine" / "out.json"), None, []


def roots_link_in_1777(s):
    os.symlink(s.vault / "dir", s.shared / "r")
    return save(s.shared / "r" / "out.json"), None, []


CASES = {
    "chain": chain,
    "chain, archive": chain_archive,
    "colleague's folder in root's folder's place": folder_in_roots_place,
    "colleague's folder in root's folder's place, archive": folder_in_roots_place_archive,
    "root's own link borrowed": roots_own_link_borrowed,
    "read through a colleague's link": read_through_a_link,
    "staging name planted": lambda s: staging_plant(s, ".archive-staging-0.partial"),
    "earlier staging name planted": lambda s: staging_plant(s, ".archive-staging.partial"),
    "colleague's latest -> run42": colleagues_latest,
    "colleague's latest -> run42 as an archive's source": colleagues_latest_as_source,
    "colleague's link to a folder not made yet, archive": colleagues_link_to_a_folder_not_made_yet_archive,
    "colleague's link into a folder an ACL opens": link_into_an_acl_folder,
    "one's own link": own_link,
    "root's link in 1777": roots_link_in_1777,
}


@pytest.mark.parametrize("case", list(CASES))
def test_a_link_lends_its_owners_rights_only(scene, case):
    call, refused_at, kept = CASES[case](scene)
    before_vault = snapshot(scene.vault)
    before_kept = {path: snapshot(path) if path.exists() else None for path in kept}
    if case == "earlier staging name planted":
        call()  # another user's leftover is passed over, and stays
    elif refused_at is None:
        call()
    else:
        with pytest.raises(PermissionError) as refused:
            call()
        assert refused.value.filename == str(refused_at), refused.value
        assert label(COLLEAGUE) in str(refused.value), refused.value  # the link's owner
    assert {path: snapshot(path) if path.exists() else None for path in kept} == before_kept
    # no byte of root's vault reaches the team folder, where the colleague reads
    assert [v for v in snapshot(scene.team).values() if v[2] is not None and SECRET in v[2]] == []
    if case in ("one's own link", "root's link in 1777"):
        assert (scene.vault / "dir" / "out.json").exists()
    else:
        assert snapshot(scene.vault) == before_vault


# Root's own `latest -> run42` in the team folder, exchanged with the colleague's `evil -> vault`
# just as the walk reads the link's text (a hook in the child's readlinkat): the owner and the text
# come from one look at one link, so the write lands where root's link led, never in the vault.
def test_a_link_exchanged_between_its_owners_look_and_its_texts_gives_root_vault_nothing(scene, move_shim):
    run42 = folder(scene.team / "run42", 0o2775, 0, TEAM)
    os.symlink("run42", scene.team / "latest")
    colleagues_link(scene.team / "evil", scene.vault / "dir")
    before = snapshot(scene.vault)
    done = in_child("save", None, scene.team / "latest" / "out.json",
                    env=with_shim(move_shim, EXCHANGE_AT_READLINK=scene.team / "latest",
                                  EXCHANGE_WITH=scene.team / "evil"))
    assert os.lstat(scene.team / "latest").st_uid == COLLEAGUE, "the exchange never happened"
    assert snapshot(scene.vault) == before, done.stderr
    assert done.returncode == 0 and (run42 / "out.json").exists(), done.error or done.stderr


def test_a_refusal_names_the_link_and_its_owner_never_a_path_leading_outside_itself(scene):
    colleagues_link(scene.home / "arch", scene.vault / "arch")
    latest = colleagues_link(scene.team / "latest", scene.home)
    with pytest.raises(PermissionError) as refused:
        archive(scene.model(scene.top / "m"), latest / "arch")()
    text = str(refused.value)
    assert f"'{scene.home / 'arch'}' is a link owned by {label(COLLEAGUE)}" in text, text
    assert "leads outside" not in text and refused.value.errno == errno.EACCES, text


# An archive onto the colleague's link to a folder the archiving user may not enter (a third
# user's 0700 folder, which the colleague may not write either), by an ordinary user (root without
# its overrides, so the bits apply): refused naming the link and its owner, as the archive of a user
# who may enter it is, never by the system's error naming only the folder it leads to.
def test_an_archive_onto_a_colleagues_link_to_a_folder_it_may_not_enter_names_the_link(scene):
    closed = folder(scene.top / "closed", 0o700, THIRD_USER)
    link = colleagues_link(scene.team / "arch2", closed)
    done = in_child("archive", scene.model(scene.top / "m"), link, ordinary_user=True)
    assert done.returncode == STOPPED, done.stderr
    assert (done.error["errno"], done.error["filename"]) == (errno.EACCES, str(link)), done.error
    assert (f"'{link}' is a link owned by {label(COLLEAGUE)} in '{scene.team}', a folder that others may write, and "
            f"leads into '{closed}', which {label(COLLEAGUE)} may not write") in done.error["text"], done.error
    assert os.listdir(closed) == []


# A folder copy onto a link copies into what the link leads to, wherever the rule follows it: the
# link stays a link, and the folder it leads to receives the files.
def own_link_to_a_folder(s):
    real = folder(s.top / "real", 0o755)
    os.symlink(real, s.top / "link")
    return s.top / "link", real


def own_link_to_a_folder_not_made_yet(s):
    os.symlink("real", s.top / "link")
    return s.top / "link", s.top / "real"


def colleagues_link_to_a_folder_not_made_yet(s):
    # in the colleague's own folder: the colleague may make it there, so root makes it and copies
    return colleagues_link(s.home / "lnk", "real"), s.home / "real"


def colleagues_latest_to_run42(s):
    run42 = folder(s.team / "run42", 0o2775, COLLEAGUE, TEAM)
    return colleagues_link(s.team / "latest", "run42"), run42


def colleagues_link_an_acl_opens(s):
    opened = folder(s.top / "opened", 0o755)
    set_acl(opened, users={COLLEAGUE: 0o7})
    return colleagues_link(s.team / "latest", opened), opened


def roots_link_in_a_sticky_folder(s):
    return os.symlink(s.vault / "dir", s.shared / "r") or s.shared / "r", s.vault / "dir"


@pytest.mark.parametrize("case", [own_link_to_a_folder, own_link_to_a_folder_not_made_yet,
                                  colleagues_link_to_a_folder_not_made_yet, colleagues_latest_to_run42,
                                  colleagues_link_an_acl_opens, roots_link_in_a_sticky_folder])
def test_a_folder_copy_onto_a_link_copies_into_what_it_leads_to(scene, case):
    link, leads_to = case(scene)
    source = scene.top / "src"
    (source / "a").mkdir(parents=True)
    (source / "a" / "f.txt").write_bytes(b"copied\n")
    earlier = {"earlier.txt": b"kept\n"} if leads_to.exists() else {}
    for name, data in earlier.items():
        (leads_to / name).write_bytes(data)
    rq.tools.save_data(str(source), "", "copy", str(link))
    assert os.path.islink(link)
    assert files_of(leads_to) == {"a/f.txt": b"copied\n", **earlier}


# A folder copy onto a colleague's link into root's folder, where the colleague may not write, or
# to a folder not made yet in root's folder, where the colleague may not make it, is refused naming
# the link and that folder, and writes nothing there.
@pytest.mark.parametrize("leads_to, mode, why", [
    ("dir", 0o700, f"its way passes '{{vault}}', which {label(COLLEAGUE)} may not search"),
    ("real", 0o755, f"leads into '{{vault}}', which {label(COLLEAGUE)} may not write"),  # where it would be made
])
def test_a_folder_copy_onto_a_colleagues_link_where_they_may_not_write_is_refused(scene, leads_to, mode, why):
    source = scene.top / "src"
    (source / "a").mkdir(parents=True)
    (source / "a" / "f.txt").write_bytes(b"copied\n")
    scene.vault.chmod(mode)
    latest = colleagues_link(scene.team / "latest", scene.vault / leads_to)
    before = snapshot(scene.vault)
    with pytest.raises(PermissionError) as refused:
        rq.tools.save_data(str(source), "", "copy", str(latest))
    assert refused.value.filename == str(latest), refused.value
    assert why.format(vault=scene.vault) in str(refused.value), refused.value
    assert snapshot(scene.vault) == before


# A colleague's folder that others may search but not list (a home of 0711) on the way of their
# link: its owner is judged by its owner bits, another user by its ACL, read without listing it.
# An ordinary user (root without its overrides: the bits and ACLs apply as to anyone) writes,
# archives and loads through the colleague's `team/latest -> <home>/pub`.
@pytest.fixture
def searchable_home(scene):
    home = folder(scene.top / "chome", 0o711, COLLEAGUE)
    pub = folder(home / "pub", 0o777, COLLEAGUE)
    run = scene.model(pub / "run")
    for path in [run, *run.rglob("*")]:
        os.chown(path, COLLEAGUE, COLLEAGUE, follow_symlinks=False)
    return home, colleagues_link(scene.team / "latest", pub)


@pytest.mark.parametrize("how, source, target, written", [
    ("save", None, "out.json", "out.json"),
    ("archive", "model", "arch", "arch/results/meta/task_runs.json"),
    ("load", "run", None, None),
])
def test_a_link_through_a_home_others_may_only_search_is_followed(scene, searchable_home, how, source, target,
                                                                   written):
    home, latest = searchable_home
    source = {None: None, "model": scene.model(scene.top / "m"), "run": latest / "run"}[source]
    done = in_child(how, source, latest / target if target else None, ordinary_user=True)
    assert done.returncode == 0, done.error or done.stderr
    if written:
        assert (home / "pub" / written).is_file()


# A third user's folder of 0711 on the way, whose ACL lets the colleague search it, lets the link
# be followed: the ACL is read without listing the folder, which the ordinary user may not. One
# whose ACL denies the colleague still refuses the link, naming that folder (root, who may list
# it, reads the same ACL).
@pytest.mark.parametrize("bits, followed", [(0o1, True), (0o0, False)])
def test_an_acl_on_a_folder_others_may_only_search_is_read_without_listing_it(scene, bits, followed):
    third = folder(scene.top / "third", 0o711, THIRD_USER)
    set_acl(third, users={COLLEAGUE: bits}, mask=0o1)
    pub = folder(third / "pub", 0o777, COLLEAGUE)
    latest = colleagues_link(scene.team / "latest", pub)
    if followed:
        done = in_child("save", None, latest / "out.json", ordinary_user=True)
        assert done.returncode == 0 and (pub / "out.json").is_file(), done.error or done.stderr
        return
    with pytest.raises(PermissionError) as refused:
        save(latest / "out.json")()
    assert refused.value.filename == str(latest), refused.value
    assert f"its way passes '{third}', which {label(COLLEAGUE)} may not search" in str(refused.value), refused.value
    assert not (pub / "out.json").exists()


# An archive of a colleague's link to root's results folder, which the colleague may read but not
# write: a read, which goes on.
def test_an_archive_reads_through_a_colleagues_link_to_a_folder_they_may_only_read(scene):
    model = scene.model(scene.top / "m")
    for path in [model, *model.rglob("*")]:
        os.chmod(path, os.lstat(path).st_mode & ~0o022, follow_symlinks=False)
    latest = colleagues_link(scene.team / "latest", model)
    archive(latest, scene.top / "arch")()
    assert files_of(scene.top / "arch") == files_of(model)


# `..` after a colleague's link is judged as the link's way: root's write or read of
# `team/latest/../<name>`, with `latest -> rootonly/cw`, is refused where the colleague may not
# write (or search) where the `..` leads; nothing is written there and nothing read. Where the
# colleague may write the folder it leads into, and for one's own `..`, the walk goes on.
def dotdot_scene(s):
    rootonly = folder(s.top / "rootonly", 0o755)
    folder(rootonly / "cw", 0o755, COLLEAGUE)
    secret = s.model(rootonly / "m")
    os.chmod(secret, 0o700)
    return colleagues_link(s.team / "latest", rootonly / "cw"), rootonly


def test_dotdot_after_a_colleagues_link_is_refused_where_they_may_not_write(scene):
    latest, rootonly = dotdot_scene(scene)
    before = snapshot(rootonly)
    with pytest.raises(PermissionError) as refused:
        save(latest / ".." / "summary.json")()
    assert refused.value.filename == str(latest), refused.value
    assert f"a '..' after it leads into '{rootonly}', which {label(COLLEAGUE)} may not write" in str(refused.value)
    assert snapshot(rootonly) == before


def test_dotdot_after_a_colleagues_link_is_refused_where_they_may_not_read(scene):
    latest, rootonly = dotdot_scene(scene)
    with pytest.raises(PermissionError) as refused:
        rq.model.ModelInfo(str(latest / ".." / "m"), None, None, None).load_all()
    assert refused.value.filename == str(latest), refused.value
    assert f"which {label(COLLEAGUE)} may not search" in str(refused.value), refused.value


@pytest.mark.parametrize("written, lands", [("team/latest/../up.json", "home/up.json"),
                                             ("team/own/../own.json", "vault/own.json")])
def test_dotdot_goes_on_where_the_links_owner_may_write_and_after_ones_own_links(scene, written, lands):
    folder(scene.home / "cw", 0o755, COLLEAGUE)
    colleagues_link(scene.team / "latest", scene.home / "cw")
    os.symlink(scene.vault / "dir", scene.team / "own")
    save(scene.top / written)()
    assert (scene.top / lands).is_file()


def colleagues_model(s, name):
    """A results folder of the colleague's own, in their folder."""
    model = make_results(s.home / name, horizons=(300,), symbols=("A",), counts=(), signals=())
    for path in [model, *model.rglob("*")]:
        os.chown(path, COLLEAGUE, COLLEAGUE, follow_symlinks=False)
    return model


# A copy never makes another user's link one's own. The colleague opens the scripts folder of their
# results folder to all (0777) and puts there a link to root's secret; root archives it into the
# team folder; the colleague moves the copied link, in the copied scripts folder (0777 too), into
# their second results folder as a booster; root archives that one. The copied link kept its owner,
# so the second archive follows it with the colleague's rights only: refused, and the secret stays.
def test_roots_copy_of_a_colleagues_link_keeps_its_owner_so_moved_it_lends_root_nothing(scene):
    m, m2 = colleagues_model(scene, "m"), colleagues_model(scene, "m2")
    (m / "scripts").chmod(0o777)
    colleagues_link(m / "scripts" / "notes.txt", scene.vault / "secret")
    # under umask 000, so that the copied scripts folder, of the team's group, stays open to all
    umask = os.umask(0)
    try:
        archive(m, scene.team / "arch")()
    finally:
        os.umask(umask)
    copied = scene.team / "arch" / "scripts" / "notes.txt"
    assert os.lstat(copied).st_uid == COLLEAGUE
    assert os.stat(copied.parent).st_mode & 0o002  # the colleague may move it out
    booster = m2 / "results" / "ret-300" / "A" / "boosters" / "model.txt"
    os.replace(copied, booster)  # the colleague's move
    with pytest.raises(PermissionError) as refused:
        archive(m2, scene.team / "arch2")()
    assert refused.value.filename == str(booster) and label(COLLEAGUE) in str(refused.value), refused.value
    assert [v for v in snapshot(scene.team).values() if v[2] is not None and SECRET in v[2]] == []


# Another user's link in a copied folder, by who copies, how, and the link's owner and text: root
# keeps a link of the colleague's that could lead outside the copied tree (absolute, or with a
# '..') theirs; an ordinary user (root without its rights, here), who may not, is refused, naming
# the link, before anything is written. A link leading within (the colleague's `latest -> run42`),
# and root's own, are copied as before, the copier's. Each copy's target is loaded or listed after.
@pytest.mark.parametrize("ordinary, how, owner, text, outcome", [
    (False, "copy", COLLEAGUE, "/vault/secret", "kept"),
    (False, "archive", COLLEAGUE, "run42", "copier's"),
    (True, "archive", COLLEAGUE, "/vault/secret", "refused"),
    (True, "copy", COLLEAGUE, "../run42", "refused"),
    (True, "archive", COLLEAGUE, "run42", "copier's"),
    (True, "copy", 0, "/vault/secret", "copier's"),
], ids=["root, colleague's absolute", "root, colleague's latest", "ordinary user, colleague's absolute, archive",
        "ordinary user, colleague's '..'", "ordinary user, colleague's latest, archive", "ordinary user, root's link"])
def test_a_copied_link_of_another_user_keeps_its_owner_or_is_refused(scene, ordinary, how, owner, text, outcome):
    source = colleagues_model(scene, "m")
    (source / "scripts" / "run42").mkdir()
    link = source / "scripts" / "latest"
    os.symlink(text.replace("/vault", str(scene.vault)), link)
    os.lchown(link, owner, owner)
    target = scene.team / "out"
    done = in_child(how, source, target, ordinary_user=ordinary)
    if outcome == "refused":
        assert done.error and done.error["errno"] == errno.EACCES, done.stderr
        assert done.error["filename"] == str(link) and f"owned by {label(COLLEAGUE)}" in done.error["text"], done.error
        assert os.listdir(scene.team) == []  # no target, no staging folder left
        return
    assert done.returncode == 0, done.error or done.stderr
    copied = target / "scripts" / "latest"
    assert os.readlink(copied) == os.readlink(link)
    assert os.lstat(copied).st_uid == (owner if outcome == "kept" else 0)
    if how == "archive":
        rq.model.ModelInfo(str(target), None, None, None).load_all()
