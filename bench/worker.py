"""One measuring process of the benchmark (started by run.py).

    worker.py calls IMPL CLIENT CASE N      make N calls and exit (for profiling by hand)
    worker.py forked JSON                   prepare once, then fork one child per
                                            count (run under callgrind)
    worker.py timing JSON                   interleaved timing rounds, prints JSON
    worker.py import TARGET                 load the dependencies, then import TARGET
                                            (for profiling by hand)
    worker.py importtime TARGET             the same, printing the import's ns
    worker.py e2e JSON                      requests through the real client, prints JSON

CLIENT is "c" (the C fake client) or "py" (the plain Python fake client).
TARGET is none, project, items, connectors, plain or floor.
"""

from __future__ import annotations

import gc
import importlib
import os
import sys
import time
from typing import TYPE_CHECKING

if TYPE_CHECKING:
    from collections.abc import Callable

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import cases

# Under callgrind the worker runs with -S (site's start-up work is no part of
# the figures); the driver passes the package directories it needs.
for _path in filter(None, os.environ.get("BENCH_SITE_PATHS", "").split(os.pathsep)):
    if _path not in sys.path:
        sys.path.append(_path)
cases.setup_path()


def _impl(name: str, stub: bool = False) -> cases.Impl:
    cases.ensure_library(stub=stub)
    impl = cases.load_impl(name)
    impl.bind_models(cases.fake_model())
    return impl


def _case(key: str) -> cases.Case:
    return cases.EXTRA_CASES.get(key) or cases.CASE_BY_KEY[key]


def calls(impl_name: str, client_kind: str, key: str, n: str) -> None:
    prepared = cases.prepare(_case(key), _impl(impl_name, stub=True), client_kind)
    prepared.run(int(n))


def _fork_all(jobs: list[tuple[str, Callable[[], Callable[[], object]]]], parallel: int) -> None:
    """Run each job in a child process of its own, `parallel` at a time.

    A job is a name and a factory: the child calls the factory (preparing
    its case after the fork, so that what one case leaves behind, for
    example the type versions that decide hits in the interpreter's method
    cache, never shifts another case's figures), then calls what the factory
    returned inside fakes.region, the only code callgrind counts (see
    run.py), and exits. The parent prints "pid job" lines.
    """
    import fakes

    running: dict[int, str] = {}
    failed = []

    def reap() -> None:
        pid, status = os.wait()
        job = running.pop(pid)
        if status != 0:
            failed.append(job)

    for job, factory in jobs:
        while len(running) >= parallel:
            reap()
        sys.stdout.flush()
        sys.stderr.flush()
        pid = os.fork()
        if pid == 0:
            code = 0
            try:
                gc.disable()
                call = factory()
                fakes.region(call)
            except BaseException:  # reported, then the child ends
                import traceback

                traceback.print_exc()
                code = 1
            finally:
                sys.stderr.flush()
                os._exit(code)
        running[pid] = job
        print(pid, job, flush=True)
    while running:
        reap()
    if failed:
        raise SystemExit(f"jobs failed: {failed}")


def forked(spec_json: str) -> None:
    """Calls: {"impl", "jobs": [[job, case, client, n]], "parallel"};
    imports: {"imports": [[job, target]], "parallel", "ballast"}."""
    import functools
    import json

    spec = json.loads(spec_json)
    jobs = []
    if "imports" in spec:
        _preload()
        # names interned before forking: the interpreter's tables in another state
        names = [sys.intern(f"bench ballast {i}") for i in range(spec.get("ballast", 0))]
        spec["ballast names"] = names  # kept alive while the children fork
        for job, target in spec["imports"]:
            call = functools.partial(_import_all, IMPORT_TARGETS[target])
            jobs.append((job, functools.partial(_same, call)))
    else:
        impl = _impl(spec["impl"], stub=True)
        for job, key, client, n in spec["jobs"]:
            jobs.append((job, functools.partial(_prepared_run, impl, key, client, n)))
    _fork_all(jobs, spec["parallel"])


def _same(call: Callable[[], object]) -> Callable[[], object]:
    return call


WARMUP_CALLS = 1000


def _prepared_run(impl: cases.Impl, key: str, client: str, n: int) -> Callable[[], object]:
    import functools

    case = _case(key)
    prepared = cases.prepare(case, impl, client)
    # Calls first, uncounted, until the interpreter has specialized the loop
    # and the call: what it frees then, once, may be a block of a full pool,
    # which the allocator then puts first in its class's list with one block
    # free; a call whose string takes that block fills the pool, takes it out
    # of the list and puts it back at the free, some 20 instructions at every
    # call (3.14) that come and go with the heap's layout (the environment's
    # size, what a module allocated at import), not with the code measured.
    prepared.run(max(10, int(WARMUP_CALLS * case.scale)))
    return functools.partial(prepared.run, n)


def _import_all(names: tuple[str, ...]) -> None:
    for name in names:
        __import__(name)


def _calibrate(prepared: list[cases.Prepared], target_ns: float) -> int:
    """Loop count giving the slowest implementation about target_ns per round."""
    n = 1
    while True:
        slowest = 0
        for p in prepared:
            t0 = time.perf_counter_ns()
            p.run(n)
            slowest = max(slowest, time.perf_counter_ns() - t0)
        if slowest >= target_ns / 10 or n >= 1 << 22:
            return max(1, int(n * target_ns / max(slowest, 1)))
        n *= 4


def timing(spec_json: str) -> None:
    import json
    import statistics

    spec = json.loads(spec_json)
    impls = {name: _impl(name) for name in spec["impls"]}
    rounds = spec["rounds"]
    target_ns = spec["target_ms"] * 1e6
    any_impl = next(iter(impls.values()))
    out = {}
    gc.disable()
    for key, client_kind in spec["jobs"]:
        case = _case(key)
        names = list(impls)
        prepared = [cases.prepare(case, impls[name], client_kind) for name in names]
        baseline = cases.prepare(cases.BASELINE, any_impl, client_kind)
        n = _calibrate(prepared, target_ns)
        samples: dict[str, list[float]] = {name: [] for name in names + ["loop"]}
        runners = list(zip(names, prepared, strict=True)) + [("loop", baseline)]
        for r in range(rounds):
            shift = r % len(runners)
            for name, p in runners[shift:] + runners[:shift]:
                t0 = time.perf_counter_ns()
                p.run(n)
                samples[name].append((time.perf_counter_ns() - t0) / n)
        loop = statistics.median(samples.pop("loop"))
        out[f"{key}/{client_kind}"] = {
            "n": n,
            "loop_ns": loop,
            "ns": {name: statistics.median(s) - loop for name, s in samples.items()},
        }
    gc.enable()
    json.dump(out, sys.stdout)


def _preload() -> None:
    import typing  # noqa: F401

    cases.ensure_library()
    importlib.import_module("lumaro_sdk.sync._client.resources")


IMPORT_TARGETS = {
    "none": (),
    "project": (cases.PROJECT_ITEMS, cases.PROJECT_CONNECTORS),
    "items": (cases.PROJECT_ITEMS,),
    "connectors": (cases.PROJECT_CONNECTORS,),
    "plain": ("plain_endpoints",),
    "floor": ("floor",),
}


def import_(target: str) -> None:
    _preload()
    for name in IMPORT_TARGETS[target]:
        __import__(name)


def importtime(target: str) -> None:
    _preload()
    gc.disable()
    t0 = time.perf_counter_ns()
    for name in IMPORT_TARGETS[target]:
        __import__(name)
    print(time.perf_counter_ns() - t0)


def e2e(spec_json: str) -> None:
    import json
    import statistics

    spec = json.loads(spec_json)
    from lumaro_sdk._client.client import LumaroHTTPClient
    from lumaro_sdk.local_service import LocalSyncService

    impls = {}
    for name in spec["impls"]:
        impl = cases.load_impl(name)
        impl.bind_real_models()
        impls[name] = impl
    out = {}
    with LocalSyncService() as service, LumaroHTTPClient(service.base_url) as client:
        first = next(iter(impls.values()))
        item_id = first.functions["sync_item_list"](client, 1, limit=1)[0].id
        requests = {
            "get": lambda f: f(client, item_id),
            "list": lambda f: f(client, 1, limit=10),
        }
        for key, call in requests.items():
            function = "sync_item_get" if key == "get" else "sync_item_list"
            fns = {name: impl.functions[function] for name, impl in impls.items()}
            for f in fns.values():  # warm up: connections, caches
                for _ in range(20):
                    call(f)
            samples: dict[str, list[float]] = {name: [] for name in fns}
            names = list(fns)
            for r in range(spec["rounds"]):
                shift = r % len(names)
                for name in names[shift:] + names[:shift]:
                    f = fns[name]
                    t0 = time.perf_counter_ns()
                    for _ in range(spec["n"]):
                        call(f)
                    samples[name].append((time.perf_counter_ns() - t0) / spec["n"])
            out[key] = {name: statistics.median(s) for name, s in samples.items()}
    json.dump(out, sys.stdout)


def main(argv: list[str]) -> None:
    mode, *args = argv
    {"calls": calls, "forked": forked, "timing": timing, "import": import_, "importtime": importtime, "e2e": e2e}[mode](
        *args
    )


if __name__ == "__main__":
    main(sys.argv[1:])
