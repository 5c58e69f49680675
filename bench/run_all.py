"""Runs every benchmark of this folder (bench_*.py) in turn. Pass names to run a subset:
python bench/run_all.py reduction ranking
(sharded needs dask and distributed; pass digits after it for n_docs, n_queries, workers)"""

import importlib
import pathlib
import sys


def main() -> None:
    here = pathlib.Path(__file__).resolve().parent
    sys.path.insert(0, str(here))
    wanted = set(sys.argv[1:])
    for path in sorted(here.glob("bench_*.py")):
        name = path.stem.removeprefix("bench_")
        if wanted and name not in wanted:
            continue
        print(f"=== {name} ===")
        importlib.import_module(path.stem).main()


# Dask's worker processes start by importing the main module: without this guard each worker would
# run every benchmark again beside the one being measured.
if __name__ == "__main__":
    main()
