"""The kestrun experiment driver: collections, stages, reports and sharded scoring over the
native module `_kestrun_native`.

The command line is `kestrun-experiment` (or `python -m kestrun_native`); the stages it runs are in
`kestrun_native.experiment`, the loaders in `kestrun_native.collection`, the outputs in
`kestrun_native.report`.
"""

from __future__ import annotations

__all__ = ["__version__"]

__version__ = "0.2.0"
