"""The interpreter's own error texts, for checks that the library raises the same; what the
library's messages of a list or pair setting say such a setting takes; and how a writer refused by a
folder's lock names its holders."""
import os

import pytest

from support.users import label

# the collections a list setting takes, as its message lists them
LIST_TAKES = "a list, tuple, one-dimensional array, pandas Index or Series, range, or dict keys or values"
# what a pair setting takes, as its message lists it
PAIR_TAKES = "a list, tuple, one-dimensional array, pandas Index or Series of two"


def host_error(division):
    """The interpreter's own error text for a division by zero."""
    with pytest.raises(ZeroDivisionError) as e:
        division()
    return str(e.value)


# a holder of a folder's lock in the process that meets it: another of its threads, or a lock it took
THIS_PROCESS = "this process (another of its threads, or a lock of its own)"


def process_holder(pid, uid=None):
    """Another process holding a folder's lock, as a message names it (by default of this user)."""
    return f"process {pid} of user {label(os.geteuid() if uid is None else uid)}"


def written_by(holders):
    """A writer's refusal of a folder whose lock `holders` hold (without the folder the error adds)."""
    return (f"a writer holds this folder's lock: {holders}; a lock taken on the folder by hand (with flock, say) "
            "counts as a writer too: write once it is let go, or serialize jobs of your own with a lock on another "
            "file")
