"""The command line: `kestrun-experiment` and `python -m kestrun_native`.

It parses options into a RunConfig, refuses what cannot run in one line and a non-zero exit before
any work, and hands over to the stages of `experiment` and `report`.
"""

from __future__ import annotations

import _thread
import argparse
import contextlib
import gc
import logging
import math
import signal
import sys
import tempfile
import threading
import time
from collections.abc import Callable, Iterator, Sequence
from pathlib import Path
from types import FrameType
from typing import TYPE_CHECKING, NoReturn

from .collection import CollectionError
from .experiment import ATTRIBUTES, POLICIES, VERIFY_MODES, ConfigError, RunConfig
from .report import deferred_interrupt, on_main_thread, restore_sigint

if TYPE_CHECKING:
    from sys import UnraisableHookArgs

    from .sharded import ShardedBuilder
    from .sharded.workers import QueryWorkers

PROG = "kestrun-experiment"
EXIT_USAGE = 2  # a bad option or input; argparse's own code for the same
EXIT_INVARIANT = 1  # the run finished but an invariant failed
EXIT_INTERRUPTED = 128 + signal.SIGINT  # 130: what a shell reports for a command stopped by Ctrl-C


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
        "a JSON Lines (.jsonl: _id or id, title, text) or TSV (.tsv: id<TAB>text) file, a Parquet "
        "table (.parquet, the JSON Lines columns; needs pyarrow), or a BEIR "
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


def prepare_out(out: Path) -> list[Path]:
    """The output folder must be creatable before the fitting starts, not after the run. Returns
    the folders made, the deepest first, for a run that ends early to take away again."""
    check_out(out)
    made = []
    folder = out.absolute()
    while not folder.exists():
        made.append(folder)
        folder = folder.parent
    try:
        out.mkdir(parents=True, exist_ok=True)
    except OSError as e:
        raise ConfigError(f"--out: cannot create {str(out)!r}: {e.strerror}") from None
    return made


def remove_empty(folders: Sequence[Path]) -> None:
    """Take away the folders a run made and left empty, the deepest first."""
    for folder in folders:
        try:
            folder.rmdir()
        except OSError:  # something was put there meanwhile: it stays, and so do its parents
            return


def drops_exceptions(frame: FrameType | None) -> bool:
    """Whether an exception raised in `frame` would be printed and dropped rather than passed on:
    in a gc callback (Dask's scheduler runs one at every collection, and breaks if cut short), a
    finaliser, or the hook that reports such exceptions."""
    codes = {getattr(getattr(c, "__func__", c), "__code__", None) for c in gc.callbacks}
    codes.add(Watch.unraisable.__code__)
    while frame is not None:
        if frame.f_code in codes or frame.f_code.co_name == "__del__":
            return True
        frame = frame.f_back
    return False


class Watch:
    """Whether SIGINT arrived inside `watched`. It raises KeyboardInterrupt at once, except where
    Python would drop it (see `drops_exceptions`): there it stays pending, and is raised again as
    soon as the main thread is out, or by `check`, whichever comes first. The record is also for
    the faults an interrupt causes on its way (a cluster whose start it cut short says so in an
    error of its own), which are the interrupt too."""

    def __init__(self) -> None:
        self.interrupted = False
        self.pending = False  # dropped where it landed, not raised since
        self.active = True  # False once the command has taken its last step
        self.lock = threading.Lock()
        self.unraisable_hook = sys.unraisablehook

    def handler(self, signum: int, frame: FrameType | None) -> None:
        self.interrupted = True
        if not self.active:
            return  # the command ends anyway, and says why
        if drops_exceptions(frame):
            self.rearm()
            return
        with self.lock:
            self.pending = False
        raise KeyboardInterrupt

    def unraisable(self, info: UnraisableHookArgs) -> None:
        if info.exc_type is not None and issubclass(info.exc_type, KeyboardInterrupt):
            self.rearm()  # raised where it could only be dropped: raised again, quietly
            return
        self.unraisable_hook(info)

    def rearm(self) -> None:
        with self.lock:
            if self.pending:
                return  # a thread is on it
            self.pending = True
        threading.Thread(target=self.raise_again, name="kestrun-interrupt", daemon=True).start()

    def raise_again(self) -> None:
        """Trip SIGINT once more when the main thread is outside the frame that dropped it. This
        thread runs only while the main thread lets go of the interpreter, so what it sees is a
        step of the main thread's, not a moment inside one."""
        main = threading.main_thread().ident
        while True:
            with self.lock:
                if not (self.active and self.pending):
                    return
                frame = sys._current_frames().get(main) if main is not None else None
                if not drops_exceptions(frame):
                    _thread.interrupt_main(signal.SIGINT)
                    return
            time.sleep(0.001)

    def check(self) -> None:
        """Raise now, at a step between two stages of the run, an interrupt that has not ended
        it: one still pending, or one that code on its way caught and went on from."""
        with self.lock:
            self.pending = False  # raised here, not again by the thread
        if self.interrupted:
            raise KeyboardInterrupt

    def stop(self) -> None:
        """No interrupt is raised after this; one tripped just before is raised here."""
        with self.lock:
            self.active = False


@contextlib.contextmanager
def watched() -> Iterator[Watch]:
    watch = Watch()
    if not on_main_thread():
        yield watch
        return
    previous = signal.signal(signal.SIGINT, watch.handler)
    sys.unraisablehook = watch.unraisable
    try:
        yield watch
    finally:
        watch.stop()
        sys.unraisablehook = watch.unraisable_hook
        restore_sigint(previous)


@contextlib.contextmanager
def kept_from_children() -> Iterator[None]:
    """SIGINT blocked in this thread while the block starts processes (a local Dask cluster), so
    that they, and the threads that start more of them later, inherit the block. The terminal's
    Ctrl-C goes to the whole process group: it then stops this process alone, which closes the
    others itself, and no worker prints a traceback of its own. A Ctrl-C meanwhile lands as the
    block ends."""
    if not on_main_thread() or not hasattr(signal, "pthread_sigmask"):
        yield
        return
    # multiprocessing's resource tracker unblocks SIGINT in the thread that first starts it; once
    # started here, before the block, no thread of the cluster's starts it again.
    from multiprocessing import resource_tracker

    resource_tracker.ensure_running()
    mask = signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGINT})
    try:
        yield
    finally:
        # A SIGINT held meanwhile is delivered here, and raised from this call.
        signal.pthread_sigmask(signal.SIG_SETMASK, mask)


def close_quietly(
    *objects: ShardedBuilder | QueryWorkers | None,
    interrupted: bool = False,
    made: Sequence[Path] = (),
) -> None:
    """Close the builder or the query workers while an error is on its way out, and take away the
    folders the run made (`made`) if they are still empty; a lost scheduler has had its say. A
    Ctrl-C meanwhile waits for the end, so that no cluster is left half stopped; after an
    interrupt nothing raised here is reported, not even a second interrupt: the one line says it
    all."""
    from .sharded import ShardSetupError

    quiet: tuple[type[BaseException], ...] = (
        (Exception, KeyboardInterrupt) if interrupted else (ShardSetupError,)
    )
    logs = logging.root.manager.disable
    if interrupted:
        # Dask's complaints about a cluster stopped mid-way (scattered data lost, a worker gone)
        # say nothing that the one line does not.
        logging.disable(logging.CRITICAL)
    try:
        with contextlib.suppress(*quiet), deferred_interrupt():
            for obj in objects:
                if obj is not None:
                    with contextlib.suppress(*quiet):
                        obj.close()
            remove_empty(made)
    finally:
        logging.disable(logs)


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
    if args.scheduler is not None and args.shards is None and args.workers is None:
        ap.error("--scheduler needs --shards or --workers")
    if args.shards is not None and args.workers is not None:
        ap.error("--workers and --shards do not combine: choose one (see the README)")
    if args.workers is not None and args.scheduler == "inprocess":
        ap.error("--scheduler inprocess is for --shards; --workers needs Dask workers")
    command = [PROG, *(sys.argv[1:] if argv is None else argv)]
    with watched() as watch:
        try:
            try:
                return run_command(ap, args, config, command, watch)
            finally:
                watch.stop()  # an interrupt raised here is caught below as well
        except KeyboardInterrupt:
            pass
        except BaseException:
            if not watch.interrupted:
                raise
    # Whatever the run had started is closed, and the output folder holds what it held (or, if
    # the Ctrl-C came during the last renames, which it waits for, the finished run).
    ap.exit(EXIT_INTERRUPTED, f"{PROG}: interrupted\n")


def run_command(
    ap: Parser, args: argparse.Namespace, config: RunConfig, command: list[str], watch: Watch
) -> int:
    # Imported here so that --help and option errors answer at once.
    from . import experiment, report
    from .sharded import ShardedBuilder, ShardSetupError

    def refuse(message: str) -> NoReturn:
        if watch.interrupted:  # a fault the Ctrl-C caused on its way: the interrupt is the news
            raise KeyboardInterrupt
        ap.error(message)

    # Worker processes of a local cluster share the terminal's Ctrl-C unless kept from it.
    local = args.scheduler is None and (args.shards is not None or args.workers is not None)
    builder = None
    workers = None
    made: list[Path] = []  # the output folder and its parents, where this run made them
    try:
        config.check()
        check_out(args.out)
        with kept_from_children() if local else contextlib.nullcontext():
            if args.shards is not None:
                builder = ShardedBuilder(args.shards, args.scheduler)
            if args.workers is not None:
                from .sharded.workers import QueryWorkers

                workers = QueryWorkers(args.workers, args.scheduler)
        watch.check()
        # The documents are read as they are fitted, keeping no text: in this process, or with
        # --shards on the workers, each its own byte range of the file. A collection read whole
        # (another kind of source) is checked against --shards before the fit.
        inputs = experiment.load(config, stream=True)
        if builder is not None and inputs.texts is None:
            builder.check(len(inputs.collection))
        watch.check()
        with deferred_interrupt():  # made, and known to be made
            made = prepare_out(args.out)

        def warn_of_judgements(inputs: experiment.Inputs) -> None:
            if inputs.qrels is None:
                return
            found = experiment.judged_documents(inputs.qrels, inputs.queries, inputs.collection)
            without = found.queries_without
            warning = report.judgement_warning(len(without), found.queries, without)
            if warning is not None:  # said before the queries, not only in the report after them
                print(f"{PROG}: {warning}", file=sys.stderr)

        if builder is not None:
            run = experiment.run(
                config, inputs, index_builder=builder, keep_texts=False, keep_matrix=False,
                on_read=warn_of_judgements,
            )  # fmt: skip
            # A scheduler lost by the end is reported too. Dask leaves a cluster whose closing was
            # cut short closing for ever, and every later close waits on it: never cut here.
            with deferred_interrupt():
                builder.close()
        else:
            run = experiment.run(
                config, inputs, query_runner=workers, keep_texts=False, keep_matrix=False,
                on_read=warn_of_judgements,
            )  # fmt: skip
        close_quietly(builder, workers, interrupted=watch.interrupted)
        watch.check()
    except (ConfigError, CollectionError, ShardSetupError) as e:
        # Before any long work, or the cluster failing under the run: one line, as before it.
        close_quietly(builder, workers, interrupted=watch.interrupted, made=made)
        refuse(str(e))
    except BaseException as e:
        interrupted = watch.interrupted or isinstance(e, KeyboardInterrupt)
        close_quietly(builder, workers, interrupted=interrupted, made=made)
        raise
    try:
        written = report.write_outputs(run, args.out, command, plot=not args.no_plot)
    except OSError as e:
        # The folder was checked at the start; it may have changed since (a full disk, say).
        # Every earlier file is put back where it was, so the folder holds what it held.
        close_quietly(interrupted=watch.interrupted, made=made)
        why = "; ".join([e.strerror or str(e), *getattr(e, "__notes__", ())])
        refuse(f"--out: cannot write the outputs into {str(args.out)!r}: {why}")
    except BaseException as e:
        close_quietly(interrupted=watch.interrupted or isinstance(e, KeyboardInterrupt), made=made)
        raise
    if not args.quiet:
        print((args.out / "report.txt").read_text(encoding="utf-8"), end="")
        print(f"\nwrote {', '.join(str(w) for w in written)}")
        if args.out / "margins.png" not in written and not args.no_plot:
            print("(install matplotlib for margins.png)")
    return 0 if run.invariants_held else EXIT_INVARIANT


# ---- kestrun-audit -------------------------------------------------------------------------------

AUDIT_PROG = "kestrun-audit"


def rbo_persistence(text: str) -> float:
    try:
        v = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected a number, got {text!r}") from None
    from .audit.agreement import check_rbo_p

    try:
        check_rbo_p(v)
    except ValueError:
        raise argparse.ArgumentTypeError(
            f"expected a number strictly between 0 and 1, got {text!r}"
        ) from None
    return v


def audit_parser() -> Parser:
    from .audit.result import DEFAULT_MEASURES

    ap = Parser(
        prog=AUDIT_PROG,
        description="Audit run files from any system: every measure in the system's order, in "
        "trec_eval's order, and its expected, least and greatest value over the orders that "
        "score ties allow; with two runs or more, how far each pair agrees.",
    )
    measures = " ".join(DEFAULT_MEASURES)
    ap.add_argument(
        "runs",
        nargs="+",
        type=Path,
        metavar="RUN",
        help="TREC run files (.gz too), or TSV/Parquet tables with query_id, doc_id, score and "
        "optionally rank",
    )
    ap.add_argument("--qrels", type=Path, required=True, help="TREC qrels or BEIR's TSV")
    ap.add_argument("--out", type=Path, required=True, help="output folder")
    ap.add_argument(
        "--measures",
        default=measures,
        help=f"ir_measures' names, space-separated (default {measures!r})",
    )
    ap.add_argument(
        "--tau",
        type=tolerance,
        default=0.0,
        help="scores within a tie chain under tau count as tied (default 0: equal scores)",
    )
    ap.add_argument(
        "--agreement-depth",
        type=positive_int,
        default=10,
        help="k of the FKS distance and of the top-k sets between runs (default 10)",
    )
    ap.add_argument(
        "--rbo-p",
        type=rbo_persistence,
        default=0.9,
        help="persistence of rank-biased overlap (default 0.9)",
    )
    ap.add_argument("--no-plot", action="store_true", help="do not draw ranges.png")
    ap.add_argument("--quiet", action="store_true", help="no report on the terminal")
    return ap


def audit_main(argv: Sequence[str] | None = None) -> int:
    ap = audit_parser()
    args = ap.parse_args(argv)
    from .audit.result import parse_measures

    try:
        measures = parse_measures(args.measures)
    except ValueError as e:
        ap.error(f"--measures: {e}")
    command = [AUDIT_PROG, *(sys.argv[1:] if argv is None else argv)]
    made: list[Path] = []
    try:
        from .audit import AuditInputError, audit

        check_out(args.out)
        try:
            result = audit(
                list(args.runs),
                args.qrels,
                measures,
                args.tau,
                agreement_depth=args.agreement_depth,
                rbo_p=args.rbo_p,
            )
        except AuditInputError as e:
            ap.error(str(e))
        with deferred_interrupt():
            made = prepare_out(args.out)
        try:
            written = result.write(args.out, plot=not args.no_plot, command=command)
        except OSError as e:
            remove_empty(made)
            ap.error(f"--out: cannot write the outputs into {str(args.out)!r}: {e.strerror or e}")
    except ConfigError as e:
        ap.error(str(e))
    except KeyboardInterrupt:
        remove_empty(made)
        ap.exit(EXIT_INTERRUPTED, f"{AUDIT_PROG}: interrupted\n")
    if not args.quiet:
        print((args.out / "report.txt").read_text(encoding="utf-8"), end="")
        print(f"wrote {', '.join(str(w) for w in written)}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
