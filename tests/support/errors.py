"""The interpreter's own error texts, for checks that the library raises the same; and what the
library's messages of a list or pair setting say such a setting takes."""
import pytest

# the collections a list setting takes, as its message lists them
LIST_TAKES = "a list, tuple, one-dimensional array, pandas Index or Series, range, or dict keys or values"
# what a pair setting takes, as its message lists it
PAIR_TAKES = "a list, tuple, one-dimensional array, pandas Index or Series of two"


def host_error(division):
    """The interpreter's own error text for a division by zero."""
    with pytest.raises(ZeroDivisionError) as e:
        division()
    return str(e.value)
