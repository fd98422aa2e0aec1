"""Benchmark of the endpoint layer: the project's modules against a hand-written
C floor and a plain Python module, side by side.

    python bench/run.py [--quick] [--no-callgrind] [--markdown FILE] [--json FILE]

Implementations (all making the same requests, checked before measuring):
  project  lumaro_sdk.sync._client.resources.items / .connectors
  floor    bench/floor/floor.c: METH_FASTCALL builtins doing only the work
           the requests need, by the cheapest route of the C API, composed
           for each row of the steps written there once per shape
  plain    the same functions in plain Python: the rows' own source with the
           argument tests of a plain function (bench/rows.py writes it)

Figures, per case:
  Ir       instructions per call (valgrind --tool=callgrind, PYTHONHASHSEED=0:
           N and 2N calls, each count in a fresh process forked from one
           worker per implementation that has imported it, prepared in the
           child, run uncounted until the interpreter has specialized the
           call, then counted only inside the measured region; the
           difference / N), net of the empty loop; the figure to track
  ns       median time per call over interleaved timing rounds, net of the
           empty loop
with the C fake client and model (bench/fakes/fakes.c), and again with a plain
Python fake client.  Then the import cost of each module, and requests end to
end through the real HTTP client to the local stand-in service.

The project's functions are judged against the floor plus the call protocol:
what the interpreter's call of an empty function type instance costs beyond
its call of an empty builtin (both in bench/fakes), counted the same way.
"""

from __future__ import annotations

import argparse
import concurrent.futures
import json
import os
import py_compile
import re
import shutil
import site
import subprocess
import sys
import time
from typing import Any

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import build
import cases
import report

IMPORT_ROUNDS = 3
LAUNCH = f"import sys; sys.path.insert(0, {cases.BENCH!r}); import worker; worker.main(sys.argv[1:])"


def log(message: str) -> None:
    print(message, file=sys.stderr, flush=True)


# ---------------------------------------------------------------------------
# Processes


def _site_paths() -> str:
    paths = list(site.getsitepackages())
    user = site.getusersitepackages()
    if isinstance(user, str):
        paths.append(user)
    return os.pathsep.join(p for p in paths if os.path.isdir(p))


def _env() -> dict[str, str]:
    env = dict(os.environ)
    env["PYTHONHASHSEED"] = "0"
    env["BENCH_SITE_PATHS"] = _site_paths()
    return env


def worker_cmd(*args: str) -> list[str]:
    """The worker under this interpreter, without site (see worker.py)."""
    return [sys.executable, "-S", "-c", LAUNCH, *args]


def run_worker(*args: str, timeout: float = 600) -> str:
    result = subprocess.run(worker_cmd(*args), capture_output=True, text=True, env=_env(), timeout=timeout)
    if result.returncode != 0:
        raise RuntimeError(f"worker {' '.join(args)} failed:\n{result.stderr[-3000:]}")
    return result.stdout


_COLLECTED = re.compile(r"==(\d+)== Collected\s*:\s*(\d+)")


def callgrind_forked(spec: dict[str, Any]) -> dict[str, int]:
    """Instructions counted in each child of one forking worker under callgrind.

    The worker prepares once and forks a child per job; each child runs its
    job inside fakes.region, the only function callgrind collects in
    (--toggle-collect), so a child's total is exactly its job.
    """
    cmd = [
        "valgrind",
        "--tool=callgrind",
        "--callgrind-out-file=/dev/null",
        "--toggle-collect=bench_measured_region",
        *worker_cmd("forked", json.dumps(spec)),
    ]
    result = subprocess.run(cmd, capture_output=True, text=True, env=_env(), timeout=3600)
    if result.returncode != 0:
        raise RuntimeError(f"callgrind worker failed:\n{result.stderr[-3000:]}")
    collected = {pid: int(count) for pid, count in _COLLECTED.findall(result.stderr)}
    out = {}
    for line in result.stdout.splitlines():
        pid, job = line.split(" ", 1)
        if pid not in collected:
            raise RuntimeError(f"no callgrind total for {job}:\n{result.stderr[-3000:]}")
        out[job] = collected[pid]
    return out


# ---------------------------------------------------------------------------
# Preparation


def precompile() -> None:
    """Write the cached bytecode of the plain module and the benchmark itself.

    The environment may forbid writing bytecode (PYTHONDONTWRITEBYTECODE); the
    plain module is measured as imported from cached bytecode, so write it here.
    """
    py_compile.compile(os.path.join(cases.BUILD, "plain_endpoints.py"), doraise=True)
    for name in ("cases.py", "worker.py"):
        py_compile.compile(os.path.join(cases.BENCH, name), doraise=True)
    package = os.path.join(cases.SRC, "lumaro_sdk")
    for folder, _, files in os.walk(package):
        for name in files:
            if name.endswith(".py"):
                try:
                    py_compile.compile(os.path.join(folder, name), doraise=True)
                except (OSError, py_compile.PyCompileError):
                    pass


def available_impls() -> tuple[dict[str, cases.Impl], dict[str, str]]:
    cases.setup_path()
    cases.ensure_library()
    impls: dict[str, cases.Impl] = {}
    missing: dict[str, str] = {}
    for name in cases.IMPLS:
        try:
            impls[name] = cases.load_impl(name)
        except ImportError as exc:
            missing[name] = str(exc)
    return impls, missing


# ---------------------------------------------------------------------------
# Measurements


def measure_timing(impls: list[str], rounds: int, target_ms: float) -> dict[str, Any]:
    jobs = [[case.key, "c"] for case in cases.CASES]
    jobs += [[case.key, "py"] for case in cases.CASES if case.main]
    spec = {"impls": impls, "jobs": jobs, "rounds": rounds, "target_ms": target_ms}
    return json.loads(run_worker("timing", json.dumps(spec)))


def measure_callgrind(impls: list[str], n: int, jobs: int) -> tuple[dict[str, float], dict]:
    """Instructions per call (N and 2N calls, each count in a process of its
    own), and the instructions of each import."""
    specs = []
    parents = len(impls) + 1
    parallel = max(1, -(-jobs // parents))
    for impl in impls:
        work = []
        for case in cases.CASES:
            count = max(10, int(n * case.scale))
            for client in ["c", "py"] if case.main else ["c"]:
                for k in (1, 2):
                    work.append([f"{case.key}/{client}/{impl}/{k}", case.key, client, count * k])
        if impl == impls[0]:
            for key in ["loop"] + [case.key for case in cases.PROTOCOL_CASES]:
                work += [[f"{key}/{k}", key, "c", n * k] for k in (1, 2)]
        specs.append({"impl": impl, "jobs": work, "parallel": parallel})
    import_targets = ["plain", "floor"] + (["project", "items", "connectors"] if "project" in impls else [])
    # Each import counted in three workers that have interned a different
    # number of extra names before forking: an import that happens to push
    # one of the interpreter's tables (the interned names, say) past its size
    # pays for growing it, which is no cost of that module; the median is.
    rounds = range(IMPORT_ROUNDS)
    for r in rounds:
        specs.append(
            {"imports": [[f"import/{t}/{r}", t] for t in import_targets], "parallel": parallel, "ballast": 4000 * r}
        )

    results: dict[str, int] = {}
    started = time.monotonic()
    with concurrent.futures.ThreadPoolExecutor(max_workers=len(specs)) as pool:
        for part in pool.map(callgrind_forked, specs):
            results.update(part)
    log(f"  callgrind: {len(results)} counts in {time.monotonic() - started:.0f} s")

    loop = (results["loop/2"] - results["loop/1"]) / n
    per_call: dict[str, float] = {"loop": loop}
    for key in [case.key for case in cases.PROTOCOL_CASES]:
        per_call[key] = (results[f"{key}/2"] - results[f"{key}/1"]) / n - loop
    for case in cases.CASES:
        count = max(10, int(n * case.scale))
        for impl in impls:
            for client in ["c", "py"] if case.main else ["c"]:
                key = f"{case.key}/{client}/{impl}"
                per_call[key] = (results[f"{key}/2"] - results[f"{key}/1"]) / count - loop
    imports = {t: float(sorted(results[f"import/{t}/{r}"] for r in rounds)[IMPORT_ROUNDS // 2]) for t in import_targets}
    return per_call, imports


def measure_import_time(impls: list[str], repeats: int) -> dict[str, float]:
    targets = ["plain", "floor"] + (["project", "items", "connectors"] if "project" in impls else [])
    samples: dict[str, list[float]] = {t: [] for t in targets}
    for _ in range(repeats):
        for target in targets:
            samples[target].append(float(run_worker("importtime", target)))
    return {t: sorted(s)[len(s) // 2] / 1000 for t, s in samples.items()}


def measure_e2e(impls: list[str], rounds: int, n: int) -> dict[str, Any] | str:
    try:
        import lumaro_sdk._client.client
        import lumaro_sdk.local_service  # noqa: F401
    except ImportError as exc:
        return f"skipped: the local stand-in service or the HTTP client is not available ({exc})"
    spec = {"impls": impls, "rounds": rounds, "n": n}
    try:
        return json.loads(run_worker("e2e", json.dumps(spec)))
    except (RuntimeError, subprocess.TimeoutExpired) as exc:
        return f"failed: {str(exc)[-500:]}"


# ---------------------------------------------------------------------------


def main() -> None:
    parser = argparse.ArgumentParser(
        description=__doc__.split("\n\n")[0],
        formatter_class=argparse.RawDescriptionHelpFormatter,
        epilog=__doc__.split("\n\n", 1)[1],
    )
    parser.add_argument("--quick", action="store_true", help="fewer calls and rounds (a rough view)")
    parser.add_argument("--no-callgrind", action="store_true", help="skip the instruction counts")
    parser.add_argument("--markdown", metavar="FILE", help="also write the report as markdown")
    parser.add_argument(
        "--json",
        metavar="FILE",
        help="also write every figure as JSON (bench/report.py makes the tables of docs/performance.md)",
    )
    parser.add_argument(
        "--jobs", type=int, default=os.cpu_count() or 2, help="callgrind processes in parallel (default: all cores)"
    )
    parser.add_argument(
        "-n", type=int, default=None, help="calls per callgrind process (the second makes 2N; default 2000, quick 500)"
    )
    args = parser.parse_args()
    n = args.n or (500 if args.quick else 2000)
    rounds, target_ms = (5, 3.0) if args.quick else (15, 10.0)
    import_repeats = 3 if args.quick else 9
    e2e_rounds, e2e_n = (3, 30) if args.quick else (7, 100)

    started = time.monotonic()
    log("building the C helpers")
    build.build(quiet=True)
    precompile()
    loaded, missing = available_impls()
    impls = list(loaded)
    if "floor" not in loaded or "plain" not in loaded:
        raise SystemExit(f"cannot run: {missing}")
    problems, notes = cases.verify(loaded)
    for problem in problems:
        log(f"WARNING: {problem}")

    log(f"timing: {', '.join(impls)}, {rounds} interleaved rounds of about {target_ms:g} ms")
    timing = measure_timing(impls, rounds, target_ms)
    log("end to end through the HTTP client")
    e2e = measure_e2e(impls, e2e_rounds, e2e_n)
    log("import times")
    import_us = measure_import_time(impls, import_repeats)

    per_call = imports = None
    settings = f"{'quick, ' if args.quick else ''}Python {sys.version.split()[0]}"
    if args.no_callgrind:
        log("callgrind skipped (--no-callgrind)")
    elif shutil.which("valgrind") is None:
        log(
            "valgrind not found: instruction counts skipped (install valgrind, "
            "e.g. apt-get install valgrind, or pass --no-callgrind)"
        )
        settings += ", no valgrind"
    else:
        log(f"callgrind: N={n} and 2N calls per process, {args.jobs} in parallel")
        per_call, imports = measure_callgrind(impls, n, args.jobs)
        settings += f", callgrind N={n}"
    settings += f", {rounds} timing rounds"

    origin = ""
    if "project" in loaded:
        origin = os.path.dirname(loaded["project"].modules[0].__file__ or "")
    summary = report.summarise(
        impls, origin, missing, timing, per_call, imports, import_us, e2e, problems, notes, settings
    )
    text, md = report.render(summary)
    print(text)
    if args.json:
        with open(args.json, "w", encoding="utf-8") as out:
            json.dump(summary, out, indent=1)
        log(f"figures written to {args.json}")
    if args.markdown:
        with open(args.markdown, "w", encoding="utf-8") as out:
            out.write(md + "\n")
        log(f"markdown written to {args.markdown}")
    log(f"done in {time.monotonic() - started:.0f} s")


if __name__ == "__main__":
    main()
