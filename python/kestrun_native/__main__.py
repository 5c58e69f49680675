"""The command line: `kestrun-experiment` and `python -m kestrun_native`.

It parses options into a RunConfig, refuses what cannot run in one line and a non-zero exit before
any work, and hands over to the stages of `experiment` and `report`.
"""

from __future__ import annotations

import argparse
import contextlib
import math
import sys
import tempfile
from collections.abc import Callable, Sequence
from pathlib import Path
from typing import TYPE_CHECKING, NoReturn

from .collection import CollectionError
from .experiment import ATTRIBUTES, POLICIES, VERIFY_MODES, ConfigError, RunConfig

if TYPE_CHECKING:
    from .sharded import ShardedBuilder
    from .sharded.workers import QueryWorkers

PROG = "kestrun-experiment"
EXIT_USAGE = 2  # a bad option or input; argparse's own code for the same
EXIT_INVARIANT = 1  # the run finished but an invariant failed


class Parser(argparse.ArgumentParser):
    """Errors in one line, without the usage block."""

    def error(self, message: str) -> NoReturn:
        self.exit(EXIT_USAGE, f"{self.prog}: error: {message}\n")


def positive_int(text: str) -> int:
    try:
        v = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected a positive integer, got {text!r}") from None
    if v <= 0 or v > 2**31 - 1:
        raise argparse.ArgumentTypeError(f"expected a positive 32-bit integer, got {text!r}")
    return v


def tolerance(text: str) -> float:
    try:
        v = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected a number, got {text!r}") from None
    if not (v >= 0.0) or math.isinf(v):
        raise argparse.ArgumentTypeError(f"tau must be a finite non-negative number, got {text!r}")
    return v


def name_list(
    choices: Sequence[str], minimum: int = 1, maximum: int | None = None
) -> Callable[[str], tuple[str, ...]]:
    def parse(text: str) -> tuple[str, ...]:
        names = [t.strip() for t in text.split(",") if t.strip()]
        bad = [n for n in names if n not in choices]
        if bad:
            raise argparse.ArgumentTypeError(
                f"unknown name {bad[0]!r}; choose from {', '.join(choices)}"
            )
        if len(names) < minimum or (maximum is not None and len(names) > maximum):
            raise argparse.ArgumentTypeError(f"expected between {minimum} and {maximum} names")
        if len(set(names)) != len(names):
            raise argparse.ArgumentTypeError("a name is repeated")
        return tuple(names)

    return parse


def parser() -> Parser:
    ap = Parser(
        prog=PROG,
        description="Run one kestrun experiment: fit a collection, score, rank, measure margins "
        "and ties at the cut-off, compare reduction policies and, with judgements, their "
        "effectiveness. Writes report.txt, manifest.json, one TREC run file per policy and "
        "(with matplotlib) margins.png.",
    )
    ap.add_argument(
        "--collection",
        "--corpus",
        default="stdlib",
        help="'stdlib' (the standard library's docstrings, the default), a folder of .py files, "
        "a JSON Lines (.jsonl: _id or id, title, text) or TSV (.tsv: id<TAB>text) file, or a BEIR "
        "dataset folder (corpus.jsonl, queries.jsonl, qrels/SPLIT.tsv: all three are read)",
    )
    ap.add_argument(
        "--split",
        default="test",
        help="with a BEIR dataset folder: whose judgements to read, qrels/SPLIT.tsv (default test)",
    )
    ap.add_argument(
        "--queries",
        type=Path,
        default=None,
        help="queries: .tsv (qid<TAB>text), .jsonl, or one per line (default: the packaged "
        "example queries about the standard library)",
    )
    ap.add_argument(
        "--qrels",
        type=Path,
        default=None,
        help="judgements, TREC qrels (qid 0 docid relevance) or BEIR's TSV (with its header "
        "query-id, corpus-id, score); adds nDCG@k and P@k per policy",
    )
    ap.add_argument("--k", type=positive_int, default=10, help="cut-off of the top k (default 10)")
    ap.add_argument(
        "--tau",
        type=tolerance,
        default=1e-9,
        help="tie tolerance: scores within tau are tied (default 1e-9)",
    )
    ap.add_argument(
        "--policies",
        type=name_list(POLICIES),
        default=POLICIES,
        help="reduction policies to score under, comma-separated (default: all four)",
    )
    ap.add_argument(
        "--compare",
        type=name_list(POLICIES, 2, 2),
        default=("naive", "exact"),
        help="two policies whose rankings are compared (default naive,exact)",
    )
    ap.add_argument(
        "--priority",
        type=name_list(ATTRIBUTES, 0, 2),
        default=ATTRIBUTES,
        help="operator tie-break priority over document attributes, most important first: "
        "length (shorter first), module (by name) (default length,module)",
    )
    ap.add_argument(
        "--max-docs", type=positive_int, default=None, help="use only the first N documents"
    )
    ap.add_argument(
        "--max-queries", type=positive_int, default=None, help="run only the first N queries"
    )
    ap.add_argument(
        "--verify",
        choices=VERIFY_MODES,
        default="all",
        help="which queries check TAAT against DAAT and every selection strategy, bit for bit: "
        "all (default), sample (a fixed subset: at least 20 queries or a tenth of them), or none; "
        "a failed check ends the run with exit status 1",
    )
    ap.add_argument(
        "--include-tests",
        action="store_true",
        help="also read .py files under folders named test, tests or idle_test",
    )
    ap.add_argument(
        "--depth",
        type=positive_int,
        default=None,
        help="documents per query in the run files (default: the larger of k and 100)",
    )
    ap.add_argument(
        "--shards",
        type=positive_int,
        default=None,
        help="score on N document-range shards (Dask); the numbers do not change",
    )
    ap.add_argument(
        "--workers",
        type=positive_int,
        default=None,
        help="run the queries on N Dask worker processes, each holding every index (a local "
        "cluster, or --scheduler); the numbers do not change",
    )
    ap.add_argument(
        "--scheduler",
        default=None,
        metavar="ADDRESS",
        help="with --shards or --workers: a Dask scheduler address (e.g. tcp://host:8786); with "
        "--shards also 'inprocess' to run the shards in this process without Dask (default: a "
        "local cluster of 2 worker processes, or N with --workers, stopped at the end)",
    )
    ap.add_argument("--tag", default="kestrun", help="run tag of the TREC run files")
    ap.add_argument("--out", type=Path, default=Path("out"), help="output folder (default ./out)")
    ap.add_argument("--no-plot", action="store_true", help="do not draw margins.png")
    ap.add_argument("--quiet", action="store_true", help="no progress bars and no summary")
    return ap


def cannot_write(folder: Path) -> str | None:
    """Why no file can be made in `folder`, or None if one can. A real attempt, not access(2):
    that answers by the mode bits, which root passes, while a file system may refuse anyway
    (sysfs refuses root too). The probe file is unnamed where the system allows it, and gone
    once closed either way."""
    try:
        with tempfile.TemporaryFile(dir=folder):
            return None
    except OSError as e:
        return e.strerror or str(e)


def check_out(out: Path) -> None:
    """The output folder, or the folder it is to be made in, must take files: checked before
    anything is read, so that a run never ends by failing to write what it found."""
    try:
        if out.exists() and not out.is_dir():
            raise ConfigError(f"--out: {str(out)!r} is a file, not a folder")
        if out.is_dir():
            why = cannot_write(out)
            if why is not None:
                raise ConfigError(f"--out: cannot write into {str(out)!r}: {why}")
            return
        # The nearest folder that exists is where the first missing one will be made.
        base = next(p for p in out.absolute().parents if p.exists())
    except OSError as e:  # a folder on the way that the user may not enter
        raise ConfigError(f"--out: cannot reach {str(out)!r}: {e.strerror}") from None
    if not base.is_dir():
        raise ConfigError(f"--out: cannot create {str(out)!r}: {str(base)!r} is not a folder")
    why = cannot_write(base)
    if why is not None:
        raise ConfigError(f"--out: cannot create {str(out)!r} in {str(base)!r}: {why}")


def prepare_out(out: Path) -> None:
    """The output folder must be creatable before the fitting starts, not after the run."""
    check_out(out)
    try:
        out.mkdir(parents=True, exist_ok=True)
    except OSError as e:
        raise ConfigError(f"--out: cannot create {str(out)!r}: {e.strerror}") from None


def close_quietly(builder: ShardedBuilder | QueryWorkers | None) -> None:
    """Close the builder or the query workers while an error is on its way out; a lost scheduler
    has had its say."""
    if builder is not None:
        from .sharded import ShardSetupError

        with contextlib.suppress(ShardSetupError):
            builder.close()


def main(argv: Sequence[str] | None = None) -> int:
    ap = parser()
    args = ap.parse_args(argv)
    config = RunConfig(
        collection=args.collection,
        queries=args.queries,
        qrels=args.qrels,
        split=args.split,
        verify=args.verify,
        k=args.k,
        tau=args.tau,
        policies=args.policies,
        compare=args.compare,
        priority=args.priority,
        max_docs=args.max_docs,
        max_queries=args.max_queries,
        include_tests=args.include_tests,
        depth=args.depth,
        tag=args.tag,
        progress=not args.quiet,
    )
    # Imported here so that --help and option errors answer at once.
    from . import experiment, report
    from .sharded import ShardedBuilder, ShardSetupError

    if args.scheduler is not None and args.shards is None and args.workers is None:
        ap.error("--scheduler needs --shards or --workers")
    if args.shards is not None and args.workers is not None:
        ap.error("--workers and --shards do not combine: choose one (see the README)")
    if args.workers is not None and args.scheduler == "inprocess":
        ap.error("--scheduler inprocess is for --shards; --workers needs Dask workers")
    builder = None
    workers = None
    try:
        config.check()
        check_out(args.out)
        if args.shards is not None:
            builder = ShardedBuilder(args.shards, args.scheduler)
        if args.workers is not None:
            from .sharded.workers import QueryWorkers

            workers = QueryWorkers(args.workers, args.scheduler)
        inputs = experiment.load(config)
        if builder is not None:
            builder.check(len(inputs.collection))
        prepare_out(args.out)
    except (ConfigError, CollectionError, ShardSetupError) as e:
        close_quietly(builder)
        close_quietly(workers)
        ap.error(str(e))
    except BaseException:
        close_quietly(builder)
        close_quietly(workers)
        raise
    try:
        if builder is not None:
            run = experiment.run(config, inputs, index_builder=builder)
            builder.close()  # a scheduler lost by the end is reported too
        else:
            run = experiment.run(config, inputs, query_runner=workers)
    except ShardSetupError as e:  # the cluster failed under the run: one line, as before it
        ap.error(str(e))
    finally:
        close_quietly(builder)
        close_quietly(workers)
    command = [PROG, *(sys.argv[1:] if argv is None else argv)]
    try:
        written = report.write_outputs(run, args.out, command, plot=not args.no_plot)
    except OSError as e:
        # The folder was checked at the start; it may have changed since (a full disk, say).
        # Everything is written before anything is moved in, so the folder holds what it held.
        ap.error(f"--out: cannot write the outputs into {str(args.out)!r}: {e.strerror or e}")
    if not args.quiet:
        print((args.out / "report.txt").read_text(encoding="utf-8"), end="")
        print(f"\nwrote {', '.join(str(w) for w in written)}")
        if args.out / "margins.png" not in written and not args.no_plot:
            print("(install matplotlib for margins.png)")
    return 0 if run.invariants_held else EXIT_INVARIANT


if __name__ == "__main__":
    sys.exit(main())
