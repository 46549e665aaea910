"""The interpreter's own error texts, for checks that the library raises the same."""
import pytest


def host_error(division):
    """The interpreter's own error text for a division by zero."""
    with pytest.raises(ZeroDivisionError) as e:
        division()
    return str(e.value)
