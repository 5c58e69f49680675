"""The kestrun experiment driver: collections, stages, reports and sharded scoring over the
native module `_kestrun_native`.

The command line is `kestrun-experiment` (or `python -m kestrun_native`); the stages it runs are in
`kestrun_native.experiment`, the loaders in `kestrun_native.collection`, the outputs in
`kestrun_native.report`.
"""

from __future__ import annotations

from typing import TYPE_CHECKING, Any

__all__ = ["ShardBuildError", "ShardSetupError", "ShardTimeoutError", "ShardedIndex", "__version__"]

# The release version, written here only: the distribution's metadata, the native module's
# __version__ and build_info()["version"], and its stub are all built from this line.
__version__ = "0.2.0"

if TYPE_CHECKING:
    from .sharded import ShardBuildError, ShardedIndex, ShardSetupError, ShardTimeoutError


def __getattr__(name: str) -> Any:
    # Loaded on first use: the sharded module pulls in Dask only when a cluster is started, but
    # a plain `import kestrun_native` should not even load it.
    if name in __all__ and name != "__version__":
        from . import sharded

        return getattr(sharded, name)
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
