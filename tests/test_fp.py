"""Build record and floating-point probes, with the environment really switched from the test."""

import ctypes
import ctypes.util
import platform
import re
import shutil
import struct
import subprocess
from pathlib import Path

import pytest

import _kestrun_native as kn

FMA, ROUNDING, FTZ, DAZ = 4, 8, 16, 32
X86 = platform.machine().lower() in {"x86_64", "amd64", "i386", "i686"}
LINUX = platform.system() == "Linux"

# The fenv functions live in libm on glibc.
libm = ctypes.CDLL(ctypes.util.find_library("m") or "libm.so.6")
# glibc x86 encodings of the rounding modes.
FE_TONEAREST, FE_DOWNWARD, FE_UPWARD, FE_TOWARDZERO = 0x000, 0x400, 0x800, 0xC00
MXCSR_OFFSET = 28  # glibc's x86-64 fenv_t ends with the 32-bit MXCSR image
FENV_SIZE = 32

needs_x86_glibc = pytest.mark.skipif(not (X86 and LINUX), reason="needs x86-64 glibc fenv")


@pytest.fixture
def fenv():
    """Saves the thread's floating-point environment and restores it whatever the test does."""
    saved = ctypes.create_string_buffer(FENV_SIZE)
    assert libm.fegetenv(saved) == 0
    yield
    assert libm.fesetenv(saved) == 0
    assert kn.fp_selftest() == 0


def read_mxcsr() -> int:
    buf = ctypes.create_string_buffer(FENV_SIZE)
    assert libm.fegetenv(buf) == 0
    return struct.unpack_from("<I", buf.raw, MXCSR_OFFSET)[0]


def set_mxcsr_bits(mask: int) -> None:
    buf = ctypes.create_string_buffer(FENV_SIZE)
    assert libm.fegetenv(buf) == 0
    csr = struct.unpack_from("<I", buf.raw, MXCSR_OFFSET)[0] | mask
    struct.pack_into("<I", buf, MXCSR_OFFSET, csr)
    assert libm.fesetenv(buf) == 0
    assert read_mxcsr() & mask == mask


def test_clean_environment_passes():
    assert kn.fp_selftest() == 0
    assert kn.fp_describe(kn.fp_selftest()) == "ok"


@needs_x86_glibc
@pytest.mark.parametrize(
    "mode, expected",
    [(FE_UPWARD, ROUNDING | FMA), (FE_DOWNWARD, ROUNDING), (FE_TOWARDZERO, ROUNDING)],
    ids=["upward", "downward", "toward_zero"],
)
def test_rounding_mode_probe(fenv, mode, expected):
    assert libm.fesetround(mode) == 0
    assert kn.fp_selftest() == expected


@needs_x86_glibc
@pytest.mark.parametrize(
    "mask, flags", [(0x8000, FTZ), (0x0040, DAZ), (0x8040, FTZ | DAZ)], ids=["ftz", "daz", "both"]
)
def test_subnormal_modes_are_reported_and_restored(fenv, mask, flags):
    set_mxcsr_bits(mask)
    before = read_mxcsr()
    assert kn.fp_selftest() == flags
    assert kn.fp_restore_subnormals() is True
    after = read_mxcsr()
    assert after == before & ~0x8040  # every other bit (masks, rounding, sticky flags) kept
    assert kn.fp_restore_subnormals() is False
    assert kn.fp_selftest() == 0


@needs_x86_glibc
@pytest.mark.parametrize(
    "control, expected",
    [(0x6000, ROUNDING), (0x2000, ROUNDING), (0x4000, ROUNDING | FMA)],
    ids=["toward_zero", "downward", "upward"],
)
def test_rounding_mode_set_in_mxcsr_alone(fenv, control, expected):
    # The x87 control word still says round-to-nearest; the SSE arithmetic does not.
    set_mxcsr_bits(control)
    assert kn.fp_selftest() == expected


@needs_x86_glibc
def test_restore_leaves_a_clean_register_alone(fenv):
    # Rounding control lives in MXCSR too: a clean FTZ/DAZ state must not disturb it.
    assert libm.fesetround(FE_DOWNWARD) == 0
    before = read_mxcsr()
    assert kn.fp_restore_subnormals() is False
    assert read_mxcsr() == before
    assert kn.fp_selftest() == ROUNDING


@pytest.mark.parametrize(
    "flags, text",
    [
        (0, "ok"),
        (4 | 16 | 8, "FMA contraction is active (need -ffp-contract=off, or /fp:strict on MSVC)"),
        (16 | 32, "flush-to-zero is set (a BLAS may have set MXCSR.FTZ)"),
        (32 | 2, "denormals-are-zero is set (a BLAS may have set MXCSR.DAZ)"),
        (2 | 1 | 8, "the compiler is reassociating floating-point sums"),
        (1 | 8, "constants are folded at extended precision"),
        (8 | 64, "the rounding mode is not round-to-nearest-even"),
        (64, "unknown floating-point environment failure"),
        (2**31, "unknown floating-point environment failure"),
        (2**32 - 1, "FMA contraction is active (need -ffp-contract=off, or /fp:strict on MSVC)"),
    ],
)
def test_describe(flags, text):
    assert kn.fp_describe(flags) == text


@pytest.mark.parametrize("flags", [-1, 2**32, 1.0, None, "4"])
def test_describe_refuses_what_does_not_convert(flags):
    with pytest.raises(TypeError):
        kn.fp_describe(flags)


BUILD_KEYS = [
    "version",
    "git_sha",
    "compiler_id",
    "compiler_ver",
    "build_type",
    "numeric_flags",
    "system",
    "processor",
    "arch_tune",
    "fast_math",
    "reproducible",
]


def test_build_record():
    info = kn.build_info()
    assert list(info) == BUILD_KEYS
    for key in BUILD_KEYS[:8]:
        assert type(info[key]) is str, key
    for key in BUILD_KEYS[8:]:
        assert type(info[key]) is bool, key
    assert info["version"] == kn.__version__
    assert re.fullmatch(r"[0-9a-f]{12}", info["git_sha"])
    assert info["compiler_id"] and re.fullmatch(r"\d+(\.\d+)*", info["compiler_ver"])
    assert info["system"] and info["processor"]
    if not info["fast_math"]:
        assert "-ffp-contract=off" in info["numeric_flags"] or "/fp:strict" in info["numeric_flags"]
    assert info["reproducible"] == (not info["arch_tune"] and not info["fast_math"])


def test_build_record_is_new_each_call():
    a, b = kn.build_info(), kn.build_info()
    assert a == b and a is not b
    a["version"] = "mutated"
    assert kn.build_info()["version"] == kn.__version__


def source_revision():
    if shutil.which("git") is None:
        return None
    root = Path(__file__).resolve().parents[1]
    done = subprocess.run(
        ["git", "rev-parse", "--short=12", "HEAD"], cwd=root, capture_output=True, text=True
    )
    return done.stdout.strip()[:12] if done.returncode == 0 else None


@pytest.mark.skipif(source_revision() is None, reason="not a git checkout")
def test_revision_is_the_one_built():
    # The suite runs against a module built from this tree (`make test` builds first), so the record
    # must name this tree's revision, not the one of an earlier configure.
    assert kn.build_info()["git_sha"] == source_revision()


# Run in a fresh interpreter: the MXCSR image before and after the first import of the module.
MXCSR_AROUND_IMPORT = f"""
import ctypes, ctypes.util, struct
libm = ctypes.CDLL(ctypes.util.find_library("m") or "libm.so.6")
def mxcsr():
    buf = ctypes.create_string_buffer({FENV_SIZE})
    assert libm.fegetenv(buf) == 0
    return struct.unpack_from("<I", buf.raw, {MXCSR_OFFSET})[0]
before = mxcsr()
import numpy
import _kestrun_native
print(before, mxcsr(), _kestrun_native.__file__)
"""


@needs_x86_glibc
def test_import_leaves_mxcsr_unchanged():
    # A module linked with crtfastmath.o switches flush-to-zero and denormals-are-zero on for the
    # whole process the moment it is loaded; NumPy would then compute 2**-1074 * 1.0 as 0.0.
    import os
    import sys

    done = subprocess.run(
        [sys.executable, "-c", MXCSR_AROUND_IMPORT],
        capture_output=True,
        text=True,
        env=dict(os.environ),
        check=True,
    )
    before, after, path = done.stdout.split()
    assert Path(path).resolve() == Path(kn.__file__).resolve()  # the module under test
    assert int(after) == int(before)
    assert int(after) & 0x8040 == 0
