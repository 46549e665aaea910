"""A folder's POSIX access ACL set as the system stores it, for machines without setfacl: a
version word, then one entry per tag (owner, named users, owning group, named groups, mask,
others), each its tag, its bits (4 read, 2 write, 1 search) and its id."""
import os
import struct

USER_OBJ, USER, GROUP_OBJ, GROUP, MASK, OTHER = 0x01, 0x02, 0x04, 0x08, 0x10, 0x20
UNDEFINED_ID = 0xFFFFFFFF
ACCESS_ACL = "system.posix_acl_access"
DEFAULT_ACL = "system.posix_acl_default"  # what a folder's new entries inherit


def acl_bytes(mode, users=None, groups=None, mask=None):
    """The stored ACL of a folder of bits `mode` granting `users` and `groups` ({id: bits}); the
    mask, unless given, lets every named entry's bits through."""
    users, groups = users or {}, groups or {}
    group_bits = (mode >> 3) & 7
    if mask is None:
        mask = group_bits
        for bits in [*users.values(), *groups.values()]:
            mask |= bits
    entries = [(USER_OBJ, (mode >> 6) & 7, UNDEFINED_ID)]
    entries += [(USER, bits, uid) for uid, bits in sorted(users.items())]
    entries += [(GROUP_OBJ, group_bits, UNDEFINED_ID)]
    entries += [(GROUP, bits, gid) for gid, bits in sorted(groups.items())]
    entries += [(MASK, mask, UNDEFINED_ID), (OTHER, mode & 7, UNDEFINED_ID)]
    return struct.pack("<I", 2) + b"".join(struct.pack("<HHI", *entry) for entry in entries)


def set_acl(path, users=None, groups=None, mask=None, inherited=False):
    """Gives the folder `path` an ACL over its present bits; its group bits become the mask. When
    `inherited`, the entries made in it get the same as their default ACL."""
    mode = os.stat(path).st_mode & 0o777
    stored = acl_bytes(mode, users, groups, mask)
    os.setxattr(path, ACCESS_ACL, stored)
    if inherited:
        os.setxattr(path, DEFAULT_ACL, stored)
