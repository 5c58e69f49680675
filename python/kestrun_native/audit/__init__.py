"""The run audit: effectiveness measures in the system's order, in trec_eval's order, and expected,
worst and best over the orders that score ties allow (`kestrun_native.audit.measures`)."""

from .measures import *  # noqa: F403  (the public names are measures.__all__)
from .measures import __all__ as __all__
