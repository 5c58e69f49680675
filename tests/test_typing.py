"""The shipped stubs under mypy (strict) and pyright, in the environment the package is installed
in: no error, and no entry of the module resolves to Any. Slow (the checkers start cold), so it
runs under `make test-slow` and `make test-wheel`, not `make test`."""

import shutil
import subprocess
import sys
from pathlib import Path

import pytest

USAGE = Path(__file__).resolve().parent / "typing" / "usage.py"
BIN = Path(sys.executable).parent

pytestmark = pytest.mark.slow


def checker(name):
    exe = BIN / name
    if not exe.exists():
        found = shutil.which(name)
        if found is None:
            pytest.skip(f"{name} is not installed")
        exe = Path(found)
    return str(exe)


def test_mypy_strict_resolves_every_entry(tmp_path):
    proc = subprocess.run(
        [checker("mypy"), "--strict", "--no-incremental", "--python-executable", sys.executable,
         "--cache-dir", str(tmp_path), str(USAGE)],
        capture_output=True, text=True, cwd=tmp_path,
    )  # fmt: skip
    assert proc.returncode == 0, proc.stdout + proc.stderr
    assert "Success: no issues found" in proc.stdout


def test_pyright_resolves_every_entry(tmp_path):
    # basedpyright ships pyright with its own Node.js, where the pyright wrapper would download it.
    proc = subprocess.run(
        [checker("basedpyright"), "--pythonpath", sys.executable, "--level", "error",
         str(USAGE)],
        capture_output=True, text=True, cwd=tmp_path,
    )  # fmt: skip
    assert proc.returncode == 0, proc.stdout + proc.stderr
    assert "0 errors" in proc.stdout


def test_the_package_itself_passes_mypy_strict(tmp_path):
    # ir-measures ships no type information; everything else is checked.
    proc = subprocess.run(
        [checker("mypy"), "--strict", "--ignore-missing-imports", "--no-incremental",
         "--python-executable", sys.executable, "--cache-dir", str(tmp_path),
         "-p", "kestrun_native"],
        capture_output=True, text=True, cwd=tmp_path,
    )  # fmt: skip
    assert proc.returncode == 0, proc.stdout + proc.stderr
