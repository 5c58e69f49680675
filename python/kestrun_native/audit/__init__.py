"""The run audit: effectiveness measures in the system's order, in trec_eval's order, and expected,
worst and best over the orders that score ties allow, for any run; and how far runs agree.

`audit(runs, qrels, ...)` audits whole runs (`kestrun_native.audit.result`); the functions of
`kestrun_native.audit.measures` audit one query."""

from .measures import *  # noqa: F403  (the public names are measures.__all__)
from .measures import __all__ as _measure_names
from .result import DEFAULT_MEASURES, AuditResult, PairAudit, RunAudit, audit
from .runs import AuditInputError

__all__ = [
    *_measure_names,
    "DEFAULT_MEASURES",
    "AuditInputError",
    "AuditResult",
    "PairAudit",
    "RunAudit",
    "audit",
]
