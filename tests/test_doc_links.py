"""Every link between the documents resolves: each relative target of a Markdown link in
README.md, ARCHITECTURE.md and docs/*.md names a file of the checkout, and each `#anchor` a
heading of its target, as the anchors of rendered Markdown are formed."""
import pathlib
import re

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[1]
DOCUMENTS = [ROOT / "README.md", ROOT / "ARCHITECTURE.md", *sorted((ROOT / "docs").glob("*.md"))]

FENCE = re.compile(r"^(```|~~~).*?^\1[ \t]*$", re.S | re.M)
CODE_SPAN = re.compile(r"(`+)(?:(?!\1).)+?\1", re.S)
LINK = re.compile(r"!?\[(?:[^\[\]]|\[[^\]]*\])*\]\(\s*<?([^)\s>]+)>?(?:\s+\"[^\"]*\")?\s*\)")
HEADING = re.compile(r"^ {0,3}(#{1,6})[ \t]+(.+?)[ \t]*#*[ \t]*$", re.M)


def prose(text):
    """The text outside code: fenced blocks, indented blocks and code spans blanked."""
    text = FENCE.sub("", text)
    lines = []
    for line in text.split("\n"):
        lines.append("" if line.startswith("    ") or line.startswith("\t") else line)
    return CODE_SPAN.sub("", "\n".join(lines))


def slug(heading):
    """A heading's anchor: its text without markup, lower case, characters other than letters,
    digits, spaces, hyphens and underscores dropped, spaces made hyphens."""
    text = re.sub(r"`([^`]*)`", r"\1", heading)
    text = re.sub(r"\[([^\]]*)\]\([^)]*\)", r"\1", text)
    text = re.sub(r"[*]", "", text).strip().lower()
    text = "".join(c for c in text if c.isalnum() or c in " -_")
    return text.replace(" ", "-")


def anchors(text):
    """Every heading's anchor; a repeated one gets -1, -2, ... as rendered Markdown gives it."""
    seen, out = {}, set()
    for _, heading in HEADING.findall(FENCE.sub("", text)):
        base = slug(heading)
        n = seen.get(base, 0)
        out.add(base if n == 0 else f"{base}-{n}")
        seen[base] = n + 1
    return out


def links(path):
    return LINK.findall(prose(path.read_text()))


@pytest.mark.parametrize("heading, anchor", [
    ("What `make demo` does", "what-make-demo-does"),
    ("Choosing `n_jobs`", "choosing-n_jobs"),
    ("Data: `data_params_dict`", "data-data_params_dict"),
    ("Rows on the day's grid", "rows-on-the-days-grid"),
    ("Labels, weights and initial scores", "labels-weights-and-initial-scores"),
    ("An archive that fails or is killed", "an-archive-that-fails-or-is-killed"),
    ("Data, reader and dataset run", "data-reader-and-dataset-run"),
])
def test_anchors_are_formed_as_rendered_markdown_forms_them(heading, anchor):
    assert slug(heading) == anchor


def test_repeated_headings_get_numbered_anchors():
    assert anchors("# A\n## Notes\n### Notes\n```\n# Notes\n```\n") == {"a", "notes", "notes-1"}


def test_links_in_code_are_not_links():
    text = "[real](a.md)\n\n    [indented](b.md)\n\n```\n[fenced](c.md)\n```\n`[span](d.md)`\n"
    assert LINK.findall(prose(text)) == ["a.md"]


@pytest.mark.parametrize("document", DOCUMENTS, ids=lambda p: str(p.relative_to(ROOT)))
def test_every_link_of_the_document_resolves(document):
    broken = []
    for target in links(document):
        if re.match(r"[a-z][a-z0-9+.-]*:", target):  # http:, https:, mailto: ...
            continue
        file_part, _, anchor = target.partition("#")
        linked = (document.parent / file_part).resolve() if file_part else document
        if not linked.exists():
            broken.append(f"{target}: no file {linked}")
        elif anchor and (linked.suffix != ".md" or anchor not in anchors(linked.read_text())):
            broken.append(f"{target}: no heading with anchor #{anchor} in {linked.relative_to(ROOT)}")
    assert not broken, "\n".join(broken)


def test_the_documents_link_each_other():
    # the README leads to every document, and each document is reached by a link
    linked = {(ROOT / t.partition("#")[0]).resolve() for t in links(ROOT / "README.md") if not t.startswith("#")}
    assert set(DOCUMENTS) - {ROOT / "README.md"} <= linked


DELIMITER_ROW = re.compile(r"^\|?(?:\s*:?-+:?\s*\|)*\s*:?-+:?\s*\|?\s*$")


def cells(row):
    """The cells of a table row: the text between its unescaped pipes, the outer ones dropped."""
    return re.split(r"(?<!\\)\|", re.sub(r"^\s*\||(?<!\\)\|\s*$", "", row))


@pytest.mark.parametrize("row, count", [("| a | b |", 2), ("|---|---|---|", 3), ("a \\| b | c", 2)])
def test_cells_are_counted_between_unescaped_pipes(row, count):
    assert len(cells(row)) == count


@pytest.mark.parametrize("document", DOCUMENTS, ids=lambda p: str(p.relative_to(ROOT)))
def test_every_table_has_as_many_header_cells_as_its_delimiter_row(document):
    # a table whose rows differ there is no table to a renderer: its rows show as text
    lines = FENCE.sub("", document.read_text()).split("\n")
    wrong = [f"{header!r}: {len(cells(header))} cells over {len(cells(delimiter))}"
             for header, delimiter in zip(lines, lines[1:])
             if header.lstrip().startswith("|") and DELIMITER_ROW.match(delimiter)
             and len(cells(header)) != len(cells(delimiter))]
    assert not wrong, "\n".join(wrong)


# How a promise is kept belongs in ARCHITECTURE.md: the guarantees name no system call, open
# flag or descriptor name a user cannot act on.
MECHANISM = re.compile(
    r"\bO_[A-Z]+\b|\bAT_[A-Z_]+\b|\bRESOLVE_[A-Z_]+\b|\bF_[A-Z_]+\b|\bLOCK_(?:EX|SH|NB)\b"
    r"|\b(?:open|rename|readlink|mkdir|unlink|link|symlink|fchmod|fchown|fstat|utimens|faccess)at2?\b"
    r"|\b(?:fstatfs|fstat|lstat|fchmod|flock|fcntl|fsync|getpwuid_r?|pthread_atfork|statfs)\b"
    r"|/proc/(?:self|locks|\d|<)|\bdescriptors?\b|\binodes?\b"
)


@pytest.mark.parametrize("text, named", [
    ("made with `O_CREAT|O_EXCL` in the folder", "O_CREAT"),
    ("each step a `renameat`", "renameat"),
    ("the kernel's `fchmodat2`", "fchmodat2"),
    ("its `/proc/self/fd/<n>` name", "/proc/self"),
    ("in the order of (device, then inode)", "inode"),
    ("renamed onto its name once whole", None),
    ("without `/proc`, in a chroot", None),
])
def test_mechanism_finds_what_it_should(text, named):
    found = MECHANISM.search(text)
    assert (found.group(0) if found else None) == named


def test_the_guarantees_name_no_system_call_or_open_flag():
    text = (ROOT / "docs" / "guarantees.md").read_text()
    named = sorted({m.group(0) for m in MECHANISM.finditer(text)})
    assert not named, f"docs/guarantees.md names how it is done (move it to ARCHITECTURE.md): {named}"


# The guarantees open with their contract: one screen, one line per promise, each linking to the
# section that holds its cases, and every section of the page reached from it.
CONTRACT_HEADING = "What you may rely on"
SCREEN_LINES = 50


def contract_and_sections(text):
    """The text of the page's first section (its contract) and the anchors of every other
    top-level section."""
    sections = re.split(r"^## ", FENCE.sub("", text), flags=re.M)
    heading, _, body = sections[1].partition("\n")
    return heading.strip(), body.strip(), [slug(s.partition("\n")[0]) for s in sections[2:]]


def test_the_guarantees_open_with_a_contract_that_leads_to_every_section():
    heading, contract, sections = contract_and_sections((ROOT / "docs" / "guarantees.md").read_text())
    assert heading == CONTRACT_HEADING
    assert len(contract.splitlines()) <= SCREEN_LINES, "the contract must fit one screen"
    promises = re.split(r"^- ", contract, flags=re.M)[1:]
    unlinked = [p.partition(":")[0] for p in promises if not LINK.findall(prose(p))]
    assert promises and not unlinked, f"promises that link to no section: {unlinked}"
    linked = {target.partition("#")[2] for target in LINK.findall(prose(contract)) if target.startswith("#")}
    assert set(sections) <= linked, f"sections the contract does not lead to: {sorted(set(sections) - linked)}"
