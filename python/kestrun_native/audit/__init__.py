"""The run audit: effectiveness measures in the system's order, in trec_eval's order, and expected,
worst and best over the orders that score ties allow (`kestrun_native.audit.measures`)."""

from .measures import (
    CutoffTies,
    Measure,
    RankedQuery,
    TieAudit,
    audit_measure,
    audit_query,
    parse_measure,
    query_tie_summary,
    rank_query,
)

__all__ = [
    "CutoffTies",
    "Measure",
    "RankedQuery",
    "TieAudit",
    "audit_measure",
    "audit_query",
    "parse_measure",
    "query_tie_summary",
    "rank_query",
]
