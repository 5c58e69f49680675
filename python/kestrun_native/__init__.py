"""The kestrun experiment driver: collections, stages, reports and sharded scoring over the
native module `_kestrun_native`.

The command line is `kestrun-experiment` (or `python -m kestrun_native`); the stages it runs are in
`kestrun_native.experiment`, the loaders in `kestrun_native.collection`, the tokenizer and the
TF-IDF fit in `kestrun_native.text`, the outputs in `kestrun_native.report`, the progress bars in
`kestrun_native.progress`, scoring on Dask workers in `kestrun_native.sharded`, and what score
ties do to effectiveness measures of any run in `kestrun_native.audit`. Each of these
modules is imported when it is first used (`import kestrun_native` alone loads none of them).
"""

from __future__ import annotations

import importlib
from typing import TYPE_CHECKING, Any

__all__ = ["ShardBuildError", "ShardSetupError", "ShardTimeoutError", "ShardedIndex", "__version__"]

# The release version, written here only: the distribution's metadata, the native module's
# __version__ and build_info()["version"], and its stub are all built from this line.
__version__ = "0.2.0"

# The modules reached as attributes of the package, `kestrun_native.experiment` and the like.
_SUBMODULES = ("audit", "collection", "experiment", "progress", "report", "sharded", "text")

if TYPE_CHECKING:
    from . import audit as audit
    from . import collection as collection
    from . import experiment as experiment
    from . import progress as progress
    from . import report as report
    from . import sharded as sharded
    from . import text as text
    from .sharded import ShardBuildError, ShardedIndex, ShardSetupError, ShardTimeoutError


def __getattr__(name: str) -> Any:
    # Loaded on first use: the sharded module pulls in Dask only when a cluster is started, but
    # a plain `import kestrun_native` should not even load it. Importing a submodule also binds it
    # as an attribute of the package, so this runs once for each.
    if name in _SUBMODULES:
        return importlib.import_module(f"{__name__}.{name}")
    if name in __all__ and name != "__version__":
        from . import sharded

        return getattr(sharded, name)
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


def __dir__() -> list[str]:
    return sorted({*globals(), *__all__, *_SUBMODULES})
