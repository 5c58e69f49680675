import os

from hypothesis import settings

# CI checks the same cases on every run; `HYPOTHESIS_PROFILE=dev` explores new ones locally.
settings.register_profile("ci", derandomize=True, max_examples=60, deadline=None)
settings.register_profile("dev", max_examples=300, deadline=None)
settings.load_profile(os.environ.get("HYPOTHESIS_PROFILE", "ci"))
