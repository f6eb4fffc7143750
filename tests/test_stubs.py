"""The type stubs shipped next to the extension describe the module as built:
regenerating them from the imported module gives the same text."""

import ast
import difflib
import os
import pathlib
import subprocess
import sys

import pytest

import gralon.dem

PACKAGE = pathlib.Path(gralon.dem.__file__).resolve().parent
SHIPPED = PACKAGE / "_dem.pyi"


def regenerate(folder: pathlib.Path) -> str:
    out = folder / "_dem.pyi"
    env = dict(os.environ, OMP_PROC_BIND="false")
    result = subprocess.run(
        [sys.executable, "-m", "nanobind.stubgen", "-q", "-i", str(PACKAGE.parent.parent),
         "-m", "gralon.dem._dem", "-o", str(out)],
        capture_output=True, text=True, env=env, timeout=120,
    )
    assert result.returncode == 0, result.stderr
    return out.read_text(encoding="utf-8")


def test_the_package_is_marked_typed():
    assert (PACKAGE / "py.typed").is_file()


def test_shipped_stubs_match_the_built_module(tmp_path):
    assert SHIPPED.is_file(), f"{SHIPPED} is missing: the build generates it next to the extension"
    shipped = SHIPPED.read_text(encoding="utf-8")
    fresh = regenerate(tmp_path)
    diff = "".join(difflib.unified_diff(shipped.splitlines(True), fresh.splitlines(True), "shipped", "regenerated"))
    if diff:
        pytest.fail("the shipped stubs are stale:\n" + diff)


def test_stubs_declare_the_public_surface():
    tree = ast.parse(SHIPPED.read_text(encoding="utf-8"))
    top = {node.name: node for node in tree.body if isinstance(node, (ast.ClassDef, ast.FunctionDef))}
    assigned = {node.target.id for node in tree.body if isinstance(node, ast.AnnAssign)}
    assert set(gralon.dem.__all__) <= set(top) | assigned
    assert isinstance(top["Simulation"], ast.ClassDef) and isinstance(top["Diagnostics"], ast.ClassDef)

    methods = {node.name: node for node in top["Simulation"].body if isinstance(node, ast.FunctionDef)}
    step = methods["step"].args
    assert [a.arg for a in step.args] == ["self", "n"]
    assert ast.unparse(step.args[1].annotation) == "int" and ast.unparse(step.defaults[0]) == "1"
    assert ast.unparse(methods["step"].returns) == "None"
