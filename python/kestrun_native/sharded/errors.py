"""The errors of a sharded corpus: a shard that cannot be built, a cluster that fails under it."""

from __future__ import annotations

import contextlib
from collections.abc import Callable
from typing import Any, Self, TypeVar

T = TypeVar("T")


class ShardBuildError(ValueError):
    """A shard's native index or ranker could not be built from its slice (or its worker died
    building it). The message names the shard and its document range."""


class ShardSetupError(RuntimeError):
    """Sharded scoring cannot start or go on: Dask is missing, the scheduler cannot be reached or
    was lost, a worker cannot run shards (the package missing, or another build of
    `_kestrun_native`), or the shard count does not fit the corpus. The message is one line."""


class ShardTimeoutError(ShardSetupError):
    """A batch got no answer from a shard's worker within `batch_timeout`: the worker may be hung.
    The batch's unanswered tasks are cancelled; the index stays usable."""


def _first_line(exc: BaseException) -> str:
    text = str(exc).strip()
    return text.splitlines()[0] if text else type(exc).__name__


def answered(what: str, call: Callable[[], T], silent: Callable[[OSError], str]) -> T:
    """call(), with a peer that did not answer (closed comms and timeouts alike raise OSError)
    turned into ShardSetupError: "{what}: " and what `silent` says of the error. Other errors,
    a ShardSetupError of the call's own included, pass as they are."""
    try:
        return call()
    except OSError as exc:
        raise ShardSetupError(f"{what}: {silent(exc)}") from None


class ClosedOnExit:
    """`with` closes the object. When an error is already on its way out, that error says more than
    a lost scheduler would say again while closing, so the close's ShardSetupError is dropped."""

    def close(self) -> None:
        raise NotImplementedError

    def __enter__(self) -> Self:
        return self

    def __exit__(self, kind: type[BaseException] | None, *exc: Any) -> None:
        if kind is None:
            self.close()
            return
        with contextlib.suppress(ShardSetupError):
            self.close()
