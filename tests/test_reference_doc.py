"""The reference page (docs/reference.md) lists every public name with its signature as the
library itself gives it: a renamed or added name, a changed signature or a method left out
shows here."""
import pathlib
import re

import pytest

import ravelquist._ext as rq

REFERENCE = pathlib.Path(__file__).resolve().parent.parent / "docs" / "reference.md"
NAMESPACES = ["data", "engine", "feature", "label", "loss", "model", "parallel", "sampler", "scaler", "tools",
              "weight"]


def listed():
    """{namespace: {signature or "class <name>": description}} as the page lists them."""
    pages, namespace = {}, None
    for line in REFERENCE.read_text().splitlines():
        if heading := re.fullmatch(r"## `(\w+)`", line):
            namespace = pages.setdefault(heading[1], {})
        elif entry := re.fullmatch(r"\s*- (class )?`([^`]+)`(?:: (.*))?", line):
            key = f"class {entry[2]}" if entry[1] else entry[2]
            namespace[key] = entry[3] or ""
    return pages


def documented(obj):
    """Every signature of a public function, or of a public class and its methods."""
    if not isinstance(obj, type):
        return [obj.__doc__]
    methods = [getattr(member, "__doc__", None) or getattr(getattr(member, "__func__", None), "__doc__", None)
               for name, member in vars(obj).items()
               if (not name.startswith("_") or name == "__init__") and callable(getattr(obj, name))]
    return [f"class {obj.__name__}", *filter(None, methods)]


@pytest.mark.parametrize("namespace", NAMESPACES)
def test_the_reference_lists_each_public_name_with_its_own_signature_and_a_description(namespace):
    page = listed()[namespace]
    module = getattr(rq, namespace)
    expected = [sig for name in module.__all__ for sig in documented(getattr(module, name))]
    assert sorted(page) == sorted(expected)
    assert all(page[sig] for sig in expected if ".__init__(" not in sig), "an entry without a description"
