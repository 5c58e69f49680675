"""A command run whose collection is a named pipe: once the run has opened it, it waits for the
first line for as long as the test keeps the other end open, so the test knows without a clock
where the run is when it sends a signal."""

from __future__ import annotations

import os
import subprocess
from collections.abc import Iterator
from concurrent.futures import FIRST_COMPLETED, ThreadPoolExecutor, wait
from contextlib import contextmanager
from pathlib import Path


@contextmanager
def waiting_in_read(fifo: Path, proc: subprocess.Popen[str]) -> Iterator[None]:
    """Enter once `proc` has opened `fifo` to read; it then waits in the read until the block
    ends. A run that ends before it opens the pipe fails the test with its error output."""
    pool = ThreadPoolExecutor(2)
    opening = pool.submit(open, fifo, "wb")
    ending = pool.submit(proc.wait)
    wait([opening, ending], return_when=FIRST_COMPLETED)
    pool.shutdown(wait=False)
    if not opening.done():
        os.close(os.open(fifo, os.O_RDONLY | os.O_NONBLOCK))  # a reader, so that the opening ends
        opening.result().close()
        stderr = proc.stderr.read() if proc.stderr is not None else ""
        raise AssertionError(f"the run ended before it read {fifo}: {stderr}")
    with opening.result():
        yield
