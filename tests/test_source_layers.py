"""The source folders stay layered: core/ builds on nothing of the engine or the
binding layer, and the engine under dem/ never reaches up into python/."""

import pathlib
import re

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent
INCLUDE = re.compile(r'^\s*#\s*include\s*[<"]([^>"]+)[>"]')


def includes_of(folder: str):
    for path in sorted((ROOT / folder).rglob("*")):
        if path.suffix not in {".hpp", ".cpp", ".h", ".cc", ".inl"}:
            continue
        for number, line in enumerate(path.read_text(encoding="utf-8").splitlines(), 1):
            match = INCLUDE.match(line)
            if match:
                yield f"{path.relative_to(ROOT)}:{number}: {line.strip()}", match.group(1)


@pytest.mark.parametrize(
    "folder, forbidden",
    [("core", ("dem/", "python/")), ("dem", ("python/",))],
)
def test_a_layer_includes_nothing_above_it(folder, forbidden):
    offending = [where for where, target in includes_of(folder) if target.startswith(forbidden)]
    assert not offending, f"{folder}/ includes headers of a higher layer:\n" + "\n".join(offending)


def test_the_check_sees_the_includes():
    # An empty scan would pass the check above without proving anything.
    assert any(target.startswith("core/") for _, target in includes_of("core"))
    assert any(target.startswith("core/") for _, target in includes_of("dem"))
