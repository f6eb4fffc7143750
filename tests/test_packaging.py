"""`pip install .` into a fresh virtual environment gives an importable, typed package.

Slow (a full build), so it runs when GRALON_TEST_INSTALL=1, as CI sets it.
"""

import os
import pathlib
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent


@pytest.mark.skipif(os.environ.get("GRALON_TEST_INSTALL") != "1", reason="set GRALON_TEST_INSTALL=1")
def test_pip_install_gives_an_importable_package(tmp_path):
    venv = tmp_path / "venv"
    subprocess.run([sys.executable, "-m", "venv", "--system-site-packages", str(venv)], check=True)
    python = venv / "bin" / "python"
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    env["CMAKE_ARGS"] = "-DCMAKE_CXX_COMPILER_LAUNCHER=ccache"
    env["OMP_PROC_BIND"] = "false"
    subprocess.run(
        [str(python), "-m", "pip", "install", "-q", "--no-build-isolation", "--no-index", str(ROOT)],
        check=True,
        env=env,
        cwd=tmp_path,
    )
    probe = subprocess.run(
        [str(python), "-c", "import gralon.dem as d; print(d._dem.__file__); print(d.Simulation(3).capacity)"],
        capture_output=True,
        text=True,
        env=env,
        cwd=tmp_path,
    )
    assert probe.returncode == 0, probe.stderr
    module_file, capacity = probe.stdout.split()
    assert module_file.startswith(str(venv)) and capacity == "3"
    # Type checkers find the stubs next to the extension.
    package = pathlib.Path(module_file).parent
    assert (package / "py.typed").is_file()
    stub = (package / "_dem.pyi").read_text(encoding="utf-8")
    assert "class Simulation:" in stub and "class Diagnostics:" in stub
    fresh = tmp_path / "_dem.pyi"
    subprocess.run(
        [str(python), "-m", "nanobind.stubgen", "-q", "-m", "gralon.dem._dem", "-o", str(fresh)],
        check=True,
        env=env,
        cwd=tmp_path,
    )
    assert fresh.read_text(encoding="utf-8") == stub
