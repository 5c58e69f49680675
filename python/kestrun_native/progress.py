"""Progress bars on a terminal only: a run piped into a file or a CI log stays free of them."""

from __future__ import annotations

import sys
from collections.abc import Iterable, Iterator
from typing import TypeVar

from tqdm import tqdm

T = TypeVar("T")


def progress_bar(
    items: Iterable[T], desc: str, enabled: bool, *, unit: str = "it", total: int | None = None
) -> Iterator[T]:
    if not enabled or not sys.stderr.isatty():
        yield from items
        return
    yield from tqdm(items, desc=f"{desc:<8}", unit=unit, total=total, leave=False, file=sys.stderr)
