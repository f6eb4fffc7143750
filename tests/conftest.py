import os
import subprocess
import sys
import textwrap

import pytest


def run_python(code: str, env: dict | None = None, **kwargs) -> subprocess.CompletedProcess:
    """Runs `code` in a fresh interpreter (tests that stop the runtime or need
    their own thread settings cannot share this process)."""
    full_env = dict(os.environ)
    full_env.setdefault("OMP_PROC_BIND", "false")
    for key, value in (env or {}).items():
        if value is None:
            full_env.pop(key, None)
        else:
            full_env[key] = value
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        env=full_env,
        capture_output=True,
        text=True,
        **{"timeout": 120, **kwargs},
    )


@pytest.fixture
def python_subprocess():
    return run_python
