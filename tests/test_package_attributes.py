"""The package's modules are reached as its attributes (`kestrun_native.experiment` after a plain
`import kestrun_native`), as its docstring names them, and are imported only when first used."""

import os
import pkgutil
import re
import subprocess
import sys
from pathlib import Path

import pytest

import kestrun_native

NAMED = sorted(set(re.findall(r"`kestrun_native\.(\w+)`", kestrun_native.__doc__ or "")))


def test_the_docstring_names_every_module_of_the_package():
    # `help(kestrun_native)` lists them all; each must be named, and so reachable, as an attribute.
    modules = [m.name for m in pkgutil.iter_modules(kestrun_native.__path__)]
    assert sorted(m for m in modules if not m.startswith("_")) == NAMED


@pytest.mark.parametrize("name", NAMED)
def test_a_module_is_loaded_on_first_use_as_an_attribute(name):
    # A fresh interpreter, importing the package this one imported: here, other tests may have
    # loaded the module already.
    code = (
        "import sys, kestrun_native\n"
        f"assert 'kestrun_native.{name}' not in sys.modules\n"
        f"assert {name!r} in dir(kestrun_native)\n"
        f"module = kestrun_native.{name}\n"
        f"assert module is sys.modules['kestrun_native.{name}']\n"
    )
    package_root = str(Path(kestrun_native.__file__).parents[1])
    env = {**os.environ, "PYTHONPATH": os.pathsep.join([package_root, *sys.path])}
    subprocess.run([sys.executable, "-c", code], check=True, env=env)


def test_an_unknown_attribute_is_still_an_attribute_error():
    with pytest.raises(AttributeError, match="has no attribute 'experimant'"):
        _ = kestrun_native.experimant
