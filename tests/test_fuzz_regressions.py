"""Replays the kept fuzzing inputs (fuzz/corpus/) through the fuzzing harness.

Each input is one call of an endpoint with hostile arguments, keyword
names, client and model class; the harness checks its invariants and the
run must not crash.  Inputs that once found a bug stay in the corpus, each
naming the endpoints it picks, so that it keeps calling the one it was kept
for whatever endpoints are added or moved.
"""

from __future__ import annotations

import importlib.util
import sys
from pathlib import Path

import pytest

# With LUMARO_TEST_PROFILER=1, with a profile function set (conftest.py).
pytestmark = pytest.mark.profiled_when_asked

CORPUS = Path(__file__).resolve().parent.parent / "fuzz" / "corpus"
INPUTS = sorted(path for path in CORPUS.iterdir() if path.is_file()) if CORPUS.is_dir() else []


@pytest.fixture(scope="module")
def harness():
    path = CORPUS.parent / "fuzz_endpoints.py"
    spec = importlib.util.spec_from_file_location("fuzz_endpoints", path)
    module = importlib.util.module_from_spec(spec)
    sys.modules["fuzz_endpoints"] = module
    spec.loader.exec_module(module)
    yield module
    module.restore()
    del sys.modules["fuzz_endpoints"]


def test_corpus_is_kept():
    assert len(INPUTS) > 10


def test_replay_of_the_kept_inputs(harness):
    by_position = [path.name for path in INPUTS if harness.one_input(path.read_bytes()).by_position]
    assert not by_position, (
        f"kept inputs that pick an endpoint by position (fuzz/fuzz_endpoints.py --name): {by_position}"
    )


def test_random_inputs(harness):
    assert harness.random_run(2.0, seed=1) > 0
