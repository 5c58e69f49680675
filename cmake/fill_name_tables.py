"""Fills the name tables into the stub patterns: every {{NAME}} becomes the dict that the freshly
built module holds under NAME. The tables are written only in the C++ sources, beside their
enumerations; the stub takes them from there.

    python fill_name_tables.py PATTERNS_IN PATTERNS_OUT   (the module's folder on PYTHONPATH)
"""

import re
import sys
from pathlib import Path

import _kestrun_native

source, target = (Path(p) for p in sys.argv[1:3])
text = re.sub(
    r"\{\{(\w+)\}\}",
    lambda m: repr(dict(getattr(_kestrun_native, m[1]))),
    source.read_text(),
)
target.write_text(text)
