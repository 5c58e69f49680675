"""Document-range shards of one corpus, scored on Dask workers and merged by the ranking key.

A corpus split into contiguous document ranges scores exactly as one index does: a cosine score
depends only on the document's row, its own norm and the query, so every shard computes the very
bits the whole index would. The ranking key (score descending, then the operator's attribute ranks
in priority order, then the identifier rank) is injective, and each shard's ranker keeps the
corpus-wide identifier order (its identifier ranks are the global ones renumbered densely inside
the shard), so the global top m is exactly the first m of the shards' own top m lists merged by
that key. Nothing here is approximate: every result is compared bit for bit with one
`NativeIndex` and one `NativeRanker` over the whole corpus in the tests.

The shards run in one of three places, with the same API and the same results:

- on a `distributed.Client` the caller passes (any scheduler address);
- on a `distributed.LocalCluster` of worker processes that `ShardedIndex.from_csr` starts and
  `close` stops (the default);
- in the calling process without Dask (`in_process=True`), for small runs and tests.

Native objects are never pickled. Each shard's slice of the arrays is sent to a worker once
(`Client.scatter`), and a build task there makes its `NativeIndex` and `NativeRanker` from the
slice; the built shard is that task's result, held by the client's future, and every later task
takes that future as its argument, so it runs where the shard lives. Dask's own reference count is
the shard's lifetime: `close`, or the client going away for any reason, releases the futures and
the workers free the shards. If Dask ever has to move a shard (a worker retiring gracefully), it
pickles the slice and builds the shard afresh on the receiving worker.

The bits depend on the build of `_kestrun_native`, so every worker is asked for its
`build_info()` before it gets a shard, and one that cannot import the package or runs another
build is refused by name. When a worker dies with shards, they are built again from the client's
own arrays on the running worker that holds the fewest shards (a newcomer holds none), and only
those shards' part of the batch runs again. Results are collected once per shard and merged on
the client, so a retry can neither lose nor duplicate a document. A batch that gets no answer
within `batch_timeout` (a hung worker) and a scheduler that is lost end in `ShardSetupError`.

The package is split by job: `index` (ShardedIndex and its checks), `cluster` (where the shards
run: this process or Dask workers), `shard` (the worker side: a shard and its operations),
`merge` (the key merge and the ties across the cut-off), `builder` (the experiment's builder) and
`errors`.
"""

from .builder import ShardedBuilder
from .cluster import BATCH_TIMEOUT, CONNECT_TIMEOUT, QUIET_CLUSTER, WORKER_ENVIRON, local_cluster
from .errors import ShardBuildError, ShardSetupError, ShardTimeoutError
from .index import Cutoff, ShardedIndex

__all__ = [
    "BATCH_TIMEOUT",
    "CONNECT_TIMEOUT",
    "QUIET_CLUSTER",
    "WORKER_ENVIRON",
    "Cutoff",
    "ShardBuildError",
    "ShardSetupError",
    "ShardTimeoutError",
    "ShardedBuilder",
    "ShardedIndex",
    "local_cluster",
]

# The public names belong to this package, whichever of its modules defines them.
_public: type
for _public in (Cutoff, ShardBuildError, ShardSetupError, ShardTimeoutError, ShardedBuilder):
    _public.__module__ = __name__
ShardedIndex.__module__ = __name__
del _public
