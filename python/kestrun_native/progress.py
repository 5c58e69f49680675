"""Progress bars on a terminal only: a run piped into a file or a CI log stays free of them."""

from __future__ import annotations

import sys
from collections.abc import Iterable, Iterator
from typing import Protocol, TypeVar

from tqdm import tqdm

T = TypeVar("T")


def progress_bar(
    items: Iterable[T], desc: str, enabled: bool, *, unit: str = "it", total: int | None = None
) -> Iterator[T]:
    if not enabled or not sys.stderr.isatty():
        yield from items
        return
    yield from tqdm(items, desc=f"{desc:<8}", unit=unit, total=total, leave=False, file=sys.stderr)


class Counter(Protocol):
    def update(self, n: int = 1) -> object: ...

    def close(self) -> None: ...


class _Silent:
    def update(self, n: int = 1) -> object:
        return None

    def close(self) -> None:
        pass


def progress_counter(desc: str, enabled: bool, *, unit: str, total: int | None) -> Counter:
    """A bar moved by hand (`update(n)`, then `close()`), for work that is not a loop over
    items; on a terminal only, like `progress_bar`."""
    if not enabled or not sys.stderr.isatty():
        return _Silent()
    bar: Counter = tqdm(desc=f"{desc:<8}", unit=unit, total=total, leave=False, file=sys.stderr)
    return bar
