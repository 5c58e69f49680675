"""What the build record says about a build is read off the flags that build actually passes."""

import json
import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

import _kestrun_native as kn

ROOT = Path(__file__).resolve().parents[1]
SCANNER = ROOT / "cmake" / "numeric_flags.cmake"


def find_cmake():
    beside = Path(sys.executable).with_name("cmake")
    return str(beside) if beside.exists() else shutil.which("cmake")


# compiler, processor, the command line in order -> value-changing, tuned, the floating-point flags
CASES = [
    (
        "GNU",
        "x86_64",
        "-O3 -DNDEBUG -fno-fast-math -ffp-contract=off",
        False,
        False,
        "-fno-fast-math -ffp-contract=off",
    ),
    # CXXFLAGS come first; the strict flags after them decide.
    (
        "GNU",
        "x86_64",
        "-ffast-math -O3 -fno-fast-math -ffp-contract=off",
        False,
        False,
        "-ffast-math -fno-fast-math -ffp-contract=off",
    ),
    (
        "GNU",
        "x86_64",
        "-Ofast -fno-fast-math -ffp-contract=off",
        False,
        False,
        "-Ofast -fno-fast-math -ffp-contract=off",
    ),
    (
        "GNU",
        "x86_64",
        "-fno-fast-math -ffp-contract=fast -mfma",
        True,
        False,
        "-fno-fast-math -ffp-contract=fast -mfma",
    ),
    (
        "GNU",
        "x86_64",
        "-fno-fast-math -ffp-contract=off -mfma",
        False,
        False,
        "-fno-fast-math -ffp-contract=off -mfma",
    ),
    ("GNU", "x86_64", "-mfma", True, False, "-mfma"),  # GCC contracts by default
    ("GNU", "x86_64", "-ffp-contract=on -mfma", True, False, "-ffp-contract=on -mfma"),
    ("GNU", "x86_64", "-ffp-contract=fast", False, False, "-ffp-contract=fast"),  # nothing to fuse
    ("GNU", "x86_64", "-ffast-math", True, False, "-ffast-math"),
    ("GNU", "x86_64", "-Ofast", True, False, "-Ofast"),
    (
        "GNU",
        "x86_64",
        "-O2 -funsafe-math-optimizations",
        True,
        False,
        "-funsafe-math-optimizations",
    ),
    (
        "GNU",
        "x86_64",
        "-fassociative-math -fno-associative-math",
        False,
        False,
        "-fassociative-math -fno-associative-math",
    ),
    ("GNU", "x86_64", "-freciprocal-math", True, False, "-freciprocal-math"),
    ("GNU", "x86_64", "-fno-signed-zeros", True, False, "-fno-signed-zeros"),
    ("GNU", "x86_64", "-mfpmath=387", True, False, "-mfpmath=387"),
    (
        "GNU",
        "x86_64",
        "-fno-fast-math -ffp-contract=off -march=native",
        False,
        True,
        "-fno-fast-math -ffp-contract=off -march=native",
    ),
    ("GNU", "x86_64", "-march=haswell", True, True, "-march=haswell"),
    ("Clang", "x86_64", "-mfma -fno-fast-math", True, False, "-mfma -fno-fast-math"),
    # Clang's -fno-fast-math turns contraction back on.
    (
        "Clang",
        "x86_64",
        "-ffp-contract=off -fno-fast-math -mfma",
        True,
        False,
        "-ffp-contract=off -fno-fast-math -mfma",
    ),
    (
        "Clang",
        "x86_64",
        "-mfma -fno-fast-math -ffp-contract=off",
        False,
        False,
        "-mfma -fno-fast-math -ffp-contract=off",
    ),
    ("GNU", "aarch64", "-fno-fast-math", True, False, "-fno-fast-math"),  # FMA is baseline there
    (
        "GNU",
        "aarch64",
        "-fno-fast-math -ffp-contract=off",
        False,
        False,
        "-fno-fast-math -ffp-contract=off",
    ),
    ("MSVC", "AMD64", "/O2 /fp:strict", False, False, "/fp:strict"),
    ("MSVC", "AMD64", "/fp:fast", True, False, "/fp:fast"),
]

SCRIPT = """
include("${SCANNER}")
file(STRINGS "${CASES}" lines)
foreach(line IN LISTS lines)
  string(REPLACE "|" ";" fields "${line}")
  list(GET fields 0 id)
  list(GET fields 1 processor)
  list(GET fields 2 flags)
  kestrun_scan_fp_flags("${flags}" "${id}" "${processor}" changing tuned fp)
  message("${changing}|${tuned}|${fp}")
endforeach()
"""


@pytest.fixture(scope="module")
def scanned(tmp_path_factory):
    cmake = find_cmake()
    if cmake is None:
        pytest.skip("no cmake")
    folder = tmp_path_factory.mktemp("scan")
    (folder / "scan.cmake").write_text(SCRIPT)
    (folder / "cases.txt").write_text("".join(f"{c}|{p}|{f}\n" for c, p, f, *_ in CASES))
    done = subprocess.run(
        [
            cmake,
            f"-DSCANNER={SCANNER}",
            f"-DCASES={folder / 'cases.txt'}",
            "-P",
            str(folder / "scan.cmake"),
        ],
        capture_output=True,
        text=True,
        check=True,
    )
    return done.stderr.splitlines()


@pytest.mark.parametrize("i", range(len(CASES)), ids=[f"{c[0]}:{c[2]}" for c in CASES])
def test_flags_are_read_in_command_line_order(scanned, i):
    _compiler, _processor, _flags, changing, tuned, fp = CASES[i]
    got_changing, got_tuned, got_fp = scanned[i].split("|")
    truth = {"ON": True, "OFF": False}
    assert (truth[got_changing], truth[got_tuned], got_fp) == (changing, tuned, fp)


def test_the_record_agrees_with_the_probe():
    # A build that contracts a*b+c cannot call itself reproducible, and its probe must notice.
    info = kn.build_info()
    contracting = bool(kn.fp_selftest() & kn.FP_FAILURE["fma_contraction"])
    if contracting:
        assert info["fast_math"] and not info["reproducible"]
    if info["reproducible"]:
        assert not info["fast_math"] and not info["arch_tune"] and not contracting


@pytest.mark.skipif(
    os.environ.get("KESTRUN_CONTRACTING_BUILD") != "1",
    reason="only for the build that forces contraction on",
)
def test_a_contracting_build_is_caught():
    assert kn.fp_selftest() & kn.FP_FAILURE["fma_contraction"]
    info = kn.build_info()
    assert info["fast_math"] is True and info["reproducible"] is False
    assert "-ffp-contract=fast" in info["numeric_flags"]


@pytest.mark.skipif(
    "KESTRUN_EXPECT_RECORD" not in os.environ,
    reason="only for the builds whose record `make repro` states in KESTRUN_EXPECT_RECORD",
)
def test_the_build_is_recorded_as_expected():
    # The builds that flags alone misjudge: x87 arithmetic from the compiler's own arguments, single
    # precision constants, and a tuned build whose strict flags leave every result unchanged.
    expected = json.loads(os.environ["KESTRUN_EXPECT_RECORD"])
    info = kn.build_info()
    assert {key: info[key] for key in expected} == expected
