"""A short run of the random caller (tests/fuzz/random_caller.py): seeded
sequences of valid and hostile calls of the whole Python surface, each in its
own interpreter; none may hang, crash, raise an undocumented error or read
back NaN after finite input. The README's development section gives the long
run."""

import pathlib
import subprocess
import sys

CALLER = pathlib.Path(__file__).parent / "fuzz" / "random_caller.py"


def test_short_random_run_finds_no_failure(tmp_path):
    result = subprocess.run(
        [sys.executable, str(CALLER), "--sequences", "250", "--calls", "20", "--seed", "1", "--jobs", "2",
         "--threads", "1", "--timeout", "60", "--out", str(tmp_path)],
        capture_output=True, text=True, timeout=600)
    assert result.returncode == 0, result.stdout + result.stderr
    assert result.stdout.strip().endswith("250 passed, 0 failed")
