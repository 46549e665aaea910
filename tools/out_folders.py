"""The folders the tools write into, reached as the library reaches its own: one part at a time,
each folder held open, a link followed by the library's rule ("a link lends its owner's rights
only"), their files written whole as the library writes its own, and emptied entry by entry
without following a link or waiting on a fifo, removing only what was judged.

The rule: this user's own links and root's are followed. Another user's link is followed only
where its owner could go and do the write themselves: search every folder the walk enters after
it and write in the folder written. From that link on, its owner steers the rest of the walk, so
every later link, this user's own included, leads only where they could go. In a sticky folder
that others may write, another user's link is never followed unless the folder is theirs."""
import argparse
import collections
import contextlib
import errno
import os
import pwd
import secrets
import stat
import struct

MAX_LINK_HOPS = 40  # the system's own limit on the links followed in one path
HELD = os.O_PATH | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC
# A folder opened to list it: never through a link, never waiting on a fifo put in its place.
LISTED = os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC
# Rights on a folder, as its mode bits: search it; make and remove entries in it.
SEARCH, WRITE = 0o1, 0o3
# A folder's access ACL as the system stores it: a version word, then (tag, bits, id) entries.
ACL_NAME = "system.posix_acl_access"
ACL_HEADER, ACL_ENTRY = 4, struct.Struct("<HHI")
ACL_USER, ACL_GROUP_OBJ, ACL_GROUP, ACL_MASK = 0x02, 0x04, 0x08, 0x10
# A file is written whole as the library writes one: a new hidden file beside its name, made where
# nothing was, then renamed onto the name.
NEW_FILE = os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC
NAME_MAX = 255
RANDOM_ALPHABET = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"
RANDOM_CHARS, HIDDEN_TRIES = 12, 100
HIDDEN_SUFFIX = ".partial"
PERMISSION_BITS = 0o777  # what an earlier file lends: never its set-id or sticky bits
# An entry removed is held as it was judged, without opening what it is (a fifo, a device).
JUDGED = os.O_PATH | os.O_NOFOLLOW | os.O_CLOEXEC


def user_label(uid):
    """'name' of a user, or "uid N" when the system knows no name for it."""
    try:
        return repr(pwd.getpwuid(uid).pw_name)
    except KeyError:
        return f"uid {uid}"


def acl_of(folder_fd):
    """The (tag, bits, id) entries of the held folder's ACL, none where it has no ACL; OSError
    where it cannot be read."""
    listed = os.open(".", os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC, dir_fd=folder_fd)
    try:
        data = os.getxattr(listed, ACL_NAME)
    except OSError as e:
        if e.errno in (errno.ENODATA, errno.EOPNOTSUPP):
            return []
        raise
    finally:
        os.close(listed)
    return list(ACL_ENTRY.iter_unpack(data[ACL_HEADER:]))


def others_may_write(folder_fd):
    """Whether users other than the owner may write the held folder: by its bits, or by an ACL; a
    folder whose ACL cannot be read counts as one others may write."""
    if os.fstat(folder_fd).st_mode & (stat.S_IWGRP | stat.S_IWOTH):
        return True
    try:
        return bool(acl_of(folder_fd))
    except OSError:
        return True


def groups_of(uid):
    """The groups of the user `uid` by the user and group databases; None without an entry."""
    try:
        entry = pwd.getpwuid(uid)
    except KeyError:
        return None
    return set(os.getgrouplist(entry.pw_name, entry.pw_gid))


def may(uid, folder_fd, want):
    """Whether the user `uid` has the rights `want` on the held folder, as the system judges: its
    ACL where it has one, its bits otherwise. None where that cannot be judged: an ACL that cannot
    be read, or an answer that hangs on the groups of a user the system has no entry for."""
    st = os.fstat(folder_fd)
    if uid == 0:
        return True
    if uid == st.st_uid:
        return (st.st_mode >> 6) & want == want
    try:
        acl = acl_of(folder_fd)
    except OSError:
        return None
    mask = next((bits for tag, bits, _ in acl if tag == ACL_MASK), 0o7)
    named = [bits for tag, bits, who in acl if tag == ACL_USER and who == uid]
    if named:
        return named[0] & mask & want == want
    by_group = [(who, bits) for tag, bits, who in acl if tag == ACL_GROUP]
    by_group.append((st.st_gid, next((bits for tag, bits, _ in acl if tag == ACL_GROUP_OBJ), st.st_mode >> 3)))
    granted = {gid: bits & mask & want == want for gid, bits in by_group}
    others = st.st_mode & want == want
    member = groups_of(uid)
    if member is None:
        verdicts = set(granted.values()) | {others}
        return verdicts.pop() if len(verdicts) == 1 else None
    matched = [verdict for gid, verdict in granted.items() if gid in member]
    return any(matched) if matched else others


def refuse_link(link, owner, folder, why):
    label = user_label(owner)
    raise PermissionError(errno.EACCES, f"{link!r} is a link owned by {label} in {folder!r}, {why}; remove it, or "
                                        f"ask {label} to", link)


class Walk:
    """One way to a folder or a file: the links followed on it, counted against the system's
    limit, and the other users whose links it followed, who steer the rest of it."""

    def __init__(self, path):
        self.path, self.hops = path, 0
        self.steering = {}  # uid: (their first link followed, the folder holding it)

    def follow(self, folder_fd, shown, name):
        """The text of the link `name` of the held folder, where the rule lets a write follow it;
        None where the name is no link (any more). Its owner and its text come from one open of
        the link, so another user exchanging it meanwhile changes neither."""
        try:
            link = os.open(name, os.O_PATH | os.O_NOFOLLOW | os.O_CLOEXEC, dir_fd=folder_fd)
        except FileNotFoundError:
            return None
        try:
            owner = os.fstat(link)
            if not stat.S_ISLNK(owner.st_mode):
                return None
            text = os.readlink("", dir_fd=link)
        finally:
            os.close(link)
        path, folder = os.path.join(shown, name), os.fstat(folder_fd)
        if owner.st_uid not in (os.geteuid(), folder.st_uid) and folder.st_mode & stat.S_ISVTX \
                and others_may_write(folder_fd):
            refuse_link(path, owner.st_uid, shown, "a sticky folder that others may write: no write follows "
                                                   "another user's link there")
        if owner.st_uid not in (os.geteuid(), 0):
            self.steering.setdefault(owner.st_uid, (path, shown))
        self.hops += 1
        if self.hops > MAX_LINK_HOPS:
            raise OSError(errno.ELOOP, os.strerror(errno.ELOOP), self.path)
        return text

    def enter(self, folder_fd, shown, want=SEARCH):
        """Refuses the held folder unless every user steering the walk may search it (and write
        it, for the folder written), naming the link that lent their rights."""
        for uid, (link, folder) in self.steering.items():
            right = may(uid, folder_fd, want)
            if not right:
                leads, verb = ("into", "write") if want == WRITE else ("through", "search")
                judged = "may not" if right is False else "is not known to be allowed to"
                refuse_link(link, uid, folder, f"and leads {leads} {shown!r}, which {user_label(uid)} {judged} "
                                               f"{verb}: a link lends its owner's rights only")


def named_folder(path):
    """`path` as a tool's folder argument (an argparse type): an empty one names no folder, and would
    put what the tool makes in the current folder unasked, so it is refused as the library refuses an
    empty folder argument."""
    if path == "":
        raise argparse.ArgumentTypeError("must name a folder ('.' for the current folder), got '': an empty path would put "
                         "what is made in the current folder")
    return path


def start_of(path, at):
    """A descriptor of where `path` starts: "/", the held folder `at`, or the working folder."""
    if path.startswith("/"):
        return os.open("/", HELD), "/"
    if at is not None:
        return os.open(".", HELD, dir_fd=at[0]), at[1]
    return os.open(".", HELD), os.path.abspath(".")


def open_out_folder(path, at=None, walk=None):
    """The folder `path` (relative to the held folder `at`, a (descriptor, shown) pair, when
    given), made where it is missing, reached one part at a time without following a link but by
    the rule above, and held open (a descriptor): whatever another user plants or swaps on the
    path afterwards, work relative to it lands in the folder that was checked."""
    walk = walk or Walk(path)
    parts = collections.deque(p for p in path.split("/") if p not in ("", "."))
    fd, shown = start_of(path, at)
    try:
        walk.enter(fd, shown)
        while parts:
            part = parts.popleft()
            try:
                inner = os.open(part, HELD, dir_fd=fd)
            except FileNotFoundError:
                walk.enter(fd, shown, WRITE)
                # Made here, or by another process meanwhile (another worker of the same run): either
                # way entered as any folder is, so a link planted meanwhile meets the rule.
                with contextlib.suppress(FileExistsError):
                    os.mkdir(part, dir_fd=fd)
                parts.appendleft(part)
                continue
            except OSError:
                text = walk.follow(fd, shown, part)
                if text is None:
                    raise
                parts.extendleft(reversed([p for p in text.split("/") if p not in ("", ".")]))
                if text.startswith("/"):
                    root = start_of("/", None)
                    os.close(fd)
                    fd, shown = root
                walk.enter(fd, shown)
                continue
            os.close(fd)
            fd, shown = inner, os.path.normpath(os.path.join(shown, part))
            walk.enter(fd, shown)
        walk.enter(fd, shown, WRITE)
        return fd
    except BaseException:
        os.close(fd)
        raise


def hidden_name(name):
    """A new hidden name beside `name`, `.<name>.<random part>.partial` as the library names its
    own, the name cut where the whole would be too long: nobody can foresee it."""
    unique = "".join(secrets.choice(RANDOM_ALPHABET) for _ in range(RANDOM_CHARS))
    room = NAME_MAX - len(f"..{unique}{HIDDEN_SUFFIX}")
    kept = os.fsdecode(os.fsencode(name)[:room])
    return f".{kept}.{unique}{HIDDEN_SUFFIX}"


def made_hidden(folder_fd, name, path):
    """A new hidden file beside the entry `name` of the held folder (`path` names that entry),
    made where nothing was (never opening what lies anywhere), and its name."""
    for _ in range(HIDDEN_TRIES):
        hidden = hidden_name(name)
        try:
            return os.open(hidden, NEW_FILE, 0o666, dir_fd=folder_fd), hidden
        except FileExistsError:
            continue
        except OSError as e:
            raise OSError(e.errno, e.strerror, path) from e
    raise FileExistsError(errno.EEXIST, os.strerror(errno.EEXIST), path)


def replaced(folder_fd, path, hidden, name):
    """Renames the hidden file onto the entry `name` of the held folder (`path` names it); where
    the system refuses, its hidden file goes and the refusal names the entry."""
    try:
        os.rename(hidden, name, src_dir_fd=folder_fd, dst_dir_fd=folder_fd)
    except OSError as e:
        with contextlib.suppress(OSError):
            os.unlink(hidden, dir_fd=folder_fd)
        try:
            there = os.stat(name, dir_fd=folder_fd, follow_symlinks=False)
            sticky = os.fstat(folder_fd).st_mode & stat.S_ISVTX
        except OSError:
            there = sticky = None
        if e.errno == errno.EPERM and sticky and there.st_uid != os.geteuid():
            owner = user_label(there.st_uid)
            raise PermissionError(e.errno, f"{path!r} belongs to {owner}, and in a sticky folder only its owner may "
                                           f"replace it, so it is not written; ask {owner} to move it away",
                                  path) from e
        raise OSError(e.errno, e.strerror, path) from e


def write_whole(folder_fd, shown, name, data):
    """Writes the bytes `data` as the entry `name` of the held folder (`shown` names the folder),
    whole, as the library writes: into a new hidden file beside it, renamed onto the name once
    written. Whatever lies at the name (another user's file, a fifo, a link) is replaced, never
    opened: no byte goes into another user's file and nothing waits on a pipe. An earlier file of
    this user's own at the name lends the new one its bits; another user's lends nothing."""
    path = os.path.join(shown, name)
    file, hidden = made_hidden(folder_fd, name, path)
    try:
        with os.fdopen(file, "wb") as f:
            file = None
            f.write(data)
            with contextlib.suppress(FileNotFoundError):
                earlier = os.stat(name, dir_fd=folder_fd, follow_symlinks=False)
                if stat.S_ISREG(earlier.st_mode) and earlier.st_uid == os.geteuid():
                    os.fchmod(f.fileno(), earlier.st_mode & PERMISSION_BITS)
    except BaseException as e:
        if file is not None:
            os.close(file)
        with contextlib.suppress(OSError):
            os.unlink(hidden, dir_fd=folder_fd)
        if isinstance(e, OSError) and e.filename is None:
            raise OSError(e.errno, e.strerror, path) from e
        raise
    replaced(folder_fd, path, hidden, name)


def write_at(folder_fd, shown, name, data, walk=None):
    """Writes the bytes `data` as the file `name` of the held folder, whole, a link at its name
    followed by the rule above (its owner and text from one look, never opening what it leads to)."""
    walk = walk or Walk(os.path.join(shown, name))
    text = walk.follow(folder_fd, shown, name)
    if text is None:
        write_whole(folder_fd, shown, name, data)
        return
    head, tail = os.path.split(text)
    inner = open_out_folder(head or ".", at=(folder_fd, shown), walk=walk)
    try:
        write_at(inner, os.path.join(shown, head), tail, data, walk)
    finally:
        os.close(inner)


def write_file(path, data, at=None):
    """Writes the bytes `data` to the file `path` (relative to the held folder `at` when given),
    its folders made where missing, whole, through the folder the walk holds."""
    folder, name = os.path.split(path)
    fd = open_out_folder(folder or ".", at)
    try:
        write_at(fd, os.path.join(at[1], folder) if at else os.path.abspath(folder), name, data)
    finally:
        os.close(fd)


def read_file(path):
    """The bytes of the regular file `path`, opened without waiting on a fifo put at its name."""
    fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC)
    with os.fdopen(fd, "rb") as f:
        if not stat.S_ISREG(os.fstat(fd).st_mode):
            raise OSError(errno.EINVAL, f"{path!r} is no regular file, so it is not read", path)
        return f.read()


@contextlib.contextmanager
def working_in(path):
    """Works in the folder `path` opened by `open_out_folder`, the process's own working folder
    for the length of the block (workers it starts begin there too), and back where it was after."""
    out = open_out_folder(path)
    try:
        here = os.open(".", os.O_PATH | os.O_DIRECTORY | os.O_CLOEXEC)
        try:
            os.fchdir(out)
            yield
        finally:
            os.fchdir(here)
            os.close(here)
    finally:
        os.close(out)


def emptied(folder_fd, shown, keep=None, since=None):
    """Removes every entry of the listed folder `folder_fd` (`shown` names it) but a regular file
    named `keep`: a folder by its entries first, one level at a time with one descriptor a level.
    Each entry is judged and emptied through one descriptor, opened without following a link or
    waiting on a fifo, and its name is removed only while it is still that entry (`removed`).
    Another user's folder or file is refused, as is a folder or file changed since the emptying began
    (`since`, by the file system's clock): either may be what another user moved there and could
    not remove themselves. A link, a fifo or the like is removed as the entry it is: it holds no
    one's files."""
    since = began(folder_fd, shown) if since is None else since
    for name in os.listdir(folder_fd):
        path = os.path.join(shown, name)
        try:
            held = judged(folder_fd, name)
        except OSError as e:
            raise OSError(e.errno, e.strerror, path) from e
        if held is None:
            continue  # gone meanwhile: nothing of it to remove
        try:
            seen = os.fstat(held)
            if name == keep and stat.S_ISREG(seen.st_mode):
                continue
            if holds_data(seen) and seen.st_uid != os.geteuid():
                owner = user_label(seen.st_uid)
                what = "nothing in it is removed" if stat.S_ISDIR(seen.st_mode) else "it is not removed"
                raise PermissionError(errno.EACCES, f"{path!r} belongs to {owner}, another user, so {what}; ask "
                                                    f"{owner} to move it away", path)
            if seen.st_ctime_ns >= since and holds_data(seen):
                raise OSError(errno.ESTALE, f"{path!r} was changed, moved or exchanged while its folder was emptied, "
                                            "so nothing in it is removed; try again once it holds still", path)
            if stat.S_ISDIR(seen.st_mode):
                emptied(held, path, since=since)
            removed(folder_fd, path, name, seen)
        finally:
            os.close(held)


def others_may(mode, want):
    """Whether the mode bits `mode` of a folder give some user other than its owner the rights `want`
    (SEARCH, WRITE): by its group or other class. Where an ACL is set, the group class's bits are its
    mask, which bounds every named user and group, so the bits alone tell."""
    return any((mode >> shift) & want == want for shift in (3, 0))


def open_to_others(folder_fd, shown):
    """The first folder of the listed folder's tree (itself first) where a user other than its owner
    may have put an entry: one they may reach, searching every folder down to it, and write; as
    (its path, its mode), None where there is none. A folder of another user's is not entered:
    whoever empties the tree refuses it (`emptied`)."""
    seen = os.fstat(folder_fd)
    if seen.st_uid != os.geteuid():
        return None
    if others_may(seen.st_mode, WRITE):
        return shown, seen.st_mode
    if not others_may(seen.st_mode, SEARCH):
        return None  # nobody else reaches anything below it
    for name in os.listdir(folder_fd):
        held = judged(folder_fd, name)
        if held is None:
            continue
        try:
            if stat.S_ISDIR(os.fstat(held).st_mode):
                found = open_to_others(held, os.path.join(shown, name))
                if found:
                    return found
        finally:
            os.close(held)
    return None


def holds_data(seen):
    """Whether removing the entry of status `seen` could lose data: a folder, or a file of one name
    (a file of several changes when another of its names goes, and keeps its bytes under the rest)."""
    return stat.S_ISDIR(seen.st_mode) or (stat.S_ISREG(seen.st_mode) and seen.st_nlink == 1)


def began(folder_fd, shown):
    """The file system's clock as an emptying of the held folder begins: the change time a new
    entry gives the folder. Asked for first, so that, where the file system stamps finely once
    asked, every earlier change is older and every later one is not."""
    os.fstat(folder_fd)
    probe, hidden = made_hidden(folder_fd, "emptying", shown)
    os.close(probe)
    try:
        return os.fstat(folder_fd).st_ctime_ns
    finally:
        os.unlink(hidden, dir_fd=folder_fd)


def judged(folder_fd, name):
    """The entry `name` of the listed folder held as it is: a folder opened to list it, anything
    else held without opening it (a link not followed, a fifo not waited on); None where the name
    is gone."""
    try:
        return os.open(name, LISTED, dir_fd=folder_fd)
    except (FileNotFoundError, NotADirectoryError):
        pass
    except OSError as e:
        if e.errno != errno.ELOOP:
            raise
    try:
        return os.open(name, JUDGED, dir_fd=folder_fd)
    except FileNotFoundError:
        return None


def removed(folder_fd, path, name, seen):
    """Removes the entry `name` of the listed folder (`path` names it) only while it is still the
    entry of status `seen`: renamed first to a new hidden name nobody can foresee, then removed
    under that name if it is the entry judged. Another entry found there (another user exchanged
    it) is left under that name, and the error says where."""
    hidden = hidden_name(name)
    try:
        os.rename(name, hidden, src_dir_fd=folder_fd, dst_dir_fd=folder_fd)
    except FileNotFoundError:
        return  # gone meanwhile
    except OSError as e:
        raise OSError(e.errno, e.strerror, path) from e
    left = os.path.join(os.path.dirname(path), hidden)
    now = os.stat(hidden, dir_fd=folder_fd, follow_symlinks=False)
    if (now.st_dev, now.st_ino) != (seen.st_dev, seen.st_ino):
        raise OSError(errno.ESTALE, f"{path!r} was exchanged for another entry as it was removed, so that entry is "
                                    f"not removed: it is left as it is, renamed {left!r}", path)
    try:
        if stat.S_ISDIR(seen.st_mode):
            os.rmdir(hidden, dir_fd=folder_fd)
        else:
            os.unlink(hidden, dir_fd=folder_fd)
    except FileNotFoundError:
        pass
    except OSError as e:
        # another user put an entry in the emptied folder meanwhile: it is left, with the folder
        raise OSError(e.errno, f"{path!r} was not removed ({e.strerror}): it is left, renamed {left!r}", path) from e
