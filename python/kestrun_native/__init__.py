"""The kestrun experiment driver: collections, stages, reports and sharded scoring over the
native module `_kestrun_native`."""

from __future__ import annotations

__all__ = ["__version__"]

__version__ = "0.2.0"
