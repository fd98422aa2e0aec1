"""Benchmark of the endpoint layer: the project's modules against a hand-written
C floor and a plain Python module, side by side.

    python bench/run.py [--quick] [--no-callgrind] [--markdown FILE]

Implementations (all making the same requests, checked before measuring):
  project  lumaro_sdk.sync._client.resources.items / .connectors
  floor    bench/floor/floor.c: METH_FASTCALL builtins doing only the work
           the requests need
  plain    bench/plain_endpoints.py: the same functions in plain Python

Figures, per case:
  Ir       instructions per call (valgrind --tool=callgrind, PYTHONHASHSEED=0:
           N and 2N calls, each count in a fresh process forked from one
           worker per implementation that has imported it, prepared in the
           child and counted only inside the measured region; the
           difference / N), net of the empty loop; the figure to track
  ns       median time per call over interleaved timing rounds, net of the
           empty loop
with the C fake client and model (bench/fakes/fakes.c), and again with a plain
Python fake client.  Then the import cost of each module, and requests end to
end through the real HTTP client to the local stand-in service.
"""

from __future__ import annotations

import argparse
import concurrent.futures
import json
import math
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

LAUNCH = f"import sys; sys.path.insert(0, {cases.BENCH!r}); import worker; worker.main(sys.argv[1:])"

TARGET_CASE = 1.10  # every endpoint case within this of the floor
TARGET_CASE_MEAN = 1.05  # and the geometric mean
TARGET_PLAIN = 1.2  # every endpoint case this many times fewer than plain
TARGET_PLAIN_MEAN = 2.0  # and the geometric mean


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
    for name in ("plain_endpoints.py", "cases.py", "worker.py"):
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
            work += [[f"loop/{k}", "loop", "c", n * k] for k in (1, 2)]
        specs.append({"impl": impl, "jobs": work, "parallel": parallel})
    import_targets = ["plain", "floor"] + (["project", "items", "connectors"] if "project" in impls else [])
    specs.append({"imports": [[f"import/{t}", t] for t in import_targets], "parallel": parallel})

    results: dict[str, int] = {}
    started = time.monotonic()
    with concurrent.futures.ThreadPoolExecutor(max_workers=len(specs)) as pool:
        for part in pool.map(callgrind_forked, specs):
            results.update(part)
    log(f"  callgrind: {len(results)} counts in {time.monotonic() - started:.0f} s")

    loop = (results["loop/2"] - results["loop/1"]) / n
    per_call: dict[str, float] = {"loop": loop}
    for case in cases.CASES:
        count = max(10, int(n * case.scale))
        for impl in impls:
            for client in ["c", "py"] if case.main else ["c"]:
                key = f"{case.key}/{client}/{impl}"
                per_call[key] = (results[f"{key}/2"] - results[f"{key}/1"]) / count - loop
    imports = {t: float(results[f"import/{t}"]) for t in import_targets}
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
# Report


def geomean(values: list[float]) -> float:
    values = [v for v in values if v > 0 and math.isfinite(v)]
    if not values:
        return float("nan")
    return math.exp(sum(math.log(v) for v in values) / len(values))


def fmt_count(value: float | None) -> str:
    if value is None or not math.isfinite(value):
        return "-"
    return f"{value:,.0f}"


def fmt_ns(value: float | None) -> str:
    if value is None or not math.isfinite(value):
        return "-"
    return f"{value:,.0f}" if value >= 100 else f"{value:.1f}"


def fmt_ratio(value: float | None, ok: bool | None = None) -> str:
    if value is None or not math.isfinite(value):
        return "-"
    mark = "" if ok is None else (" ok" if ok else " FAIL")
    return f"{value:.2f}{mark}"


class Table:
    def __init__(self, header: list[str]) -> None:
        self.header = header
        self.rows: list[list[str]] = []

    def add(self, row: list[str]) -> None:
        self.rows.append(row)

    def text(self) -> str:
        widths = [max(len(r[i]) for r in [self.header] + self.rows) for i in range(len(self.header))]

        def line(row: list[str]) -> str:
            cells = [row[0].ljust(widths[0])] + [c.rjust(w) for c, w in zip(row[1:], widths[1:], strict=True)]
            return "  ".join(cells).rstrip()

        rule = "  ".join("-" * w for w in widths)
        return "\n".join([line(self.header), rule] + [line(r) for r in self.rows])

    def markdown(self) -> str:
        out = ["| " + " | ".join(self.header) + " |", "|" + "|".join(["---"] + ["---:"] * (len(self.header) - 1)) + "|"]
        out += ["| " + " | ".join(c.replace("|", "\\|") for c in r) + " |" for r in self.rows]
        return "\n".join(out)


def report(
    impls: list[str],
    origin: str,
    missing: dict[str, str],
    timing: dict[str, Any],
    per_call: dict[str, float] | None,
    imports: dict[str, float] | None,
    import_us: dict[str, float],
    e2e: dict[str, Any] | str,
    problems: list[str],
    notes: list[str],
    settings: str,
) -> tuple[str, str]:
    have_project = "project" in impls
    have_ir = per_call is not None

    def ns(key: str, client: str, impl: str) -> float | None:
        entry = timing.get(f"{key}/{client}")
        return entry["ns"].get(impl) if entry else None

    def ir(key: str, client: str, impl: str) -> float | None:
        return per_call.get(f"{key}/{client}/{impl}") if per_call else None

    # The figure the ratios and targets use: instructions, or time without callgrind.
    measure = ir if have_ir else ns
    unit = "Ir" if have_ir else "ns"

    header = ["case"]
    if have_ir:
        header += ["project Ir", "floor Ir", "plain Ir"]
    header += [f"project/floor ({unit})", f"plain/project ({unit})", "project ns", "floor ns", "plain ns"]
    if have_ir:
        header += ["py client: project Ir", "py: plain Ir", "py: plain/project", "py: project ns", "py: plain ns"]
    else:
        header += ["py client: project ns", "py: plain ns", "py: plain/project"]
    py_blank = ["", "", "", "", ""] if have_ir else ["", "", ""]
    table = Table(header)

    floor_ratios: list[float] = []
    plain_ratios: list[float] = []
    py_ratios: list[float] = []
    worst_floor = (0.0, "")
    worst_plain = (float("inf"), "")
    failing_ok: list[tuple[str, float]] = []
    for case in cases.CASES:
        p, f, q = (measure(case.key, "c", i) for i in ("project", "floor", "plain"))
        floor_ratio = p / f if p and f else None
        plain_ratio = q / p if p and q else None
        floor_ok = plain_ok = None
        if case.failing:
            if plain_ratio is not None:
                plain_ok = plain_ratio >= 1.0
                failing_ok.append((case.label, plain_ratio))
        else:
            if floor_ratio is not None:
                floor_ratios.append(floor_ratio)
                floor_ok = floor_ratio <= TARGET_CASE
                worst_floor = max(worst_floor, (floor_ratio, case.label))
            if plain_ratio is not None:
                plain_ratios.append(plain_ratio)
                plain_ok = plain_ratio >= TARGET_PLAIN
                worst_plain = min(worst_plain, (plain_ratio, case.label))
        row = [case.label]
        if have_ir:
            row += [fmt_count(ir(case.key, "c", i)) for i in ("project", "floor", "plain")]
        row += [fmt_ratio(floor_ratio, floor_ok), fmt_ratio(plain_ratio, plain_ok)]
        row += [fmt_ns(ns(case.key, "c", i)) for i in ("project", "floor", "plain")]
        if case.main:
            pp, pq = measure(case.key, "py", "project"), measure(case.key, "py", "plain")
            py_ratio = pq / pp if pp and pq else None
            if py_ratio:
                py_ratios.append(py_ratio)
            fmt = fmt_count if have_ir else fmt_ns
            row += [fmt(pp), fmt(pq), fmt_ratio(py_ratio)]
            if have_ir:
                row += [fmt_ns(ns(case.key, "py", "project")), fmt_ns(ns(case.key, "py", "plain"))]
        else:
            row += py_blank
        table.add(row)

    mean_floor, mean_plain, mean_py = geomean(floor_ratios), geomean(plain_ratios), geomean(py_ratios)
    blank_ir = ["", "", ""] if have_ir else []
    table.add(
        ["geometric mean, endpoint cases"]
        + blank_ir
        + [
            fmt_ratio(mean_floor, mean_floor <= TARGET_CASE_MEAN if floor_ratios else None),
            fmt_ratio(mean_plain, mean_plain >= TARGET_PLAIN_MEAN if plain_ratios else None),
            "",
            "",
            "",
        ]
        + (["", "", fmt_ratio(mean_py), "", ""] if have_ir else ["", "", fmt_ratio(mean_py)])
    )
    if imports or import_us:
        src = imports if imports else import_us
        imp_ratio = None
        if have_project and src.get("project") and src.get("plain"):
            imp_ratio = src["plain"] / src["project"]
        row = ["import (items + connectors vs plain_endpoints)"]
        if have_ir:
            row += [fmt_count(imports.get(t)) if imports else "-" for t in ("project", "floor", "plain")]
        row += ["", fmt_ratio(imp_ratio, imp_ratio >= 1.0 if imp_ratio else None)]
        row += [f"{import_us[t]:,.0f} us" if t in import_us else "-" for t in ("project", "floor", "plain")]
        table.add(row + py_blank)

    lines: list[str] = []
    lines.append(f"Endpoint layer benchmark ({settings})")
    if origin:
        lines.append(f"  project modules: {origin}")
    if missing:
        for name, why in missing.items():
            lines.append(f"  {cases.IMPL_TITLES[name]} column skipped: {why}")
    if problems:
        lines.append("  WARNING: the implementations do not make the same requests:")
        lines += [f"    {p}" for p in problems]
    else:
        lines.append(
            "  All implementations make the same requests and return the same results"
            " in every case (checked with a recording client)."
        )
    table_text = table.text()

    summary: list[str] = ["Targets:"]

    def target(ok: bool | None, text: str) -> None:
        summary.append(f"  [{'n/a ' if ok is None else ('PASS' if ok else 'FAIL')}] {text}")

    if have_project and floor_ratios:
        target(
            worst_floor[0] <= TARGET_CASE,
            f"every endpoint case within {TARGET_CASE:.2f}x the floor ({unit}): "
            f"worst {worst_floor[0]:.3f}x, {worst_floor[1]}",
        )
        target(
            mean_floor <= TARGET_CASE_MEAN,
            f"geometric mean within {TARGET_CASE_MEAN:.2f}x the floor: {mean_floor:.3f}x",
        )
    else:
        target(None, "project vs floor: no project figures")
    if have_project and plain_ratios:
        target(
            worst_plain[0] >= TARGET_PLAIN,
            f"with the C client and model every endpoint case at least {TARGET_PLAIN}x fewer "
            f"{unit} than plain Python: worst {worst_plain[0]:.2f}x, {worst_plain[1]}",
        )
        target(
            mean_plain >= TARGET_PLAIN_MEAN,
            f"geometric mean at least {TARGET_PLAIN_MEAN:.0f}x fewer: {mean_plain:.2f}x",
        )
    else:
        target(None, "project vs plain Python: no project figures")
    if have_project and failing_ok:
        target(
            all(r >= 1.0 for _, r in failing_ok),
            "a failing call no dearer than the same failure in plain Python: "
            + ", ".join(f"{label.split(': ', 1)[-1]} plain/project {r:.2f}x" for label, r in failing_ok),
        )
    if have_project:
        src, what = (imports, "Ir") if imports else (import_us, "us")
        if src.get("project") and src.get("plain"):
            show = fmt_count if what == "Ir" else (lambda v: f"{v:,.0f}")
            target(
                src["project"] <= src["plain"],
                "importing the modules no slower than the plain module from cached bytecode: "
                f"items + connectors {show(src['project'])} {what}, "
                f"plain {show(src['plain'])} {what}",
            )

    details: list[str] = []
    if imports or import_us:
        details.append(
            "Import of each module (dependencies already imported; Ir by callgrind, median us over fresh processes):"
        )
        for t in ("items", "connectors", "project", "plain", "floor"):
            if (imports and t in imports) or t in import_us:
                name = {
                    "project": "items + connectors",
                    "plain": "plain_endpoints (cached bytecode)",
                    "floor": "floor (C, for reference)",
                }.get(t, t)
                ir_text = fmt_count(imports.get(t)) + " Ir" if imports and t in imports else ""
                us_text = f"{import_us[t]:,.0f} us" if t in import_us else ""
                details.append(f"  {name:38} {ir_text:>16}  {us_text:>10}")
    if isinstance(e2e, str):
        details.append(f"End to end through LumaroHTTPClient to LocalSyncService: {e2e}")
    elif e2e:
        details.append(
            "End to end through LumaroHTTPClient (httpx) to LocalSyncService on 127.0.0.1,"
            " real pydantic models (median us per request; layer share = the layer's ns"
            " with the C fakes / the request's time):"
        )
        e2e_cases = {
            "get": ("sync_item_get(client, id)", "get"),
            "list": ("sync_item_list(client, 1, limit=10)", "list"),
        }
        for key, (label, bench_key) in e2e_cases.items():
            figures = e2e.get(key, {})
            parts = []
            for impl in impls:
                if impl in figures:
                    total = figures[impl]
                    layer = ns(bench_key, "c", impl)
                    share = f", layer {100 * layer / total:.2f}%" if layer and total else ""
                    parts.append(f"{cases.IMPL_TITLES[impl]} {total / 1000:,.1f} us{share}")
            details.append(f"  {label}: " + "; ".join(parts))
    loop_ns = [v["loop_ns"] for v in timing.values()]
    note = (
        "Ratios and targets use instructions per call"
        if have_ir
        else "Ratios and targets use ns per call (no callgrind figures)"
    )
    details.append(
        f"{note}. Per-call figures are net of the empty timing loop "
        f"({fmt_count(per_call['loop']) + ' Ir, ' if per_call else ''}"
        f"{sorted(loop_ns)[len(loop_ns) // 2]:.1f} ns per iteration); the call site "
        "(loading the arguments, the call) is included; the cyclic collector is off "
        "while counting and timing, as timeit does. "
        "Failing calls are caught with their traceback entry; the floor raises plain "
        "TypeErrors without one, so its failing rows are for reference only."
    )
    if notes:
        details.append("Failing calls as each implementation reports them (innermost traceback entry):")
        details += [f"  {n}" for n in notes]

    text = "\n".join(lines + ["", table_text, ""] + summary + [""] + details)

    def md_lines(block: list[str]) -> list[str]:
        out: list[str] = []
        for entry in block:
            if entry.startswith("  "):
                out.append(f"- {entry.strip()}")
            else:
                out += ["", entry, ""]
        return out

    md = "\n".join(
        [f"## {lines[0]}", ""]
        + [line.strip() for line in lines[1:]]
        + ["", table.markdown()]
        + md_lines(summary)
        + md_lines(details)
    )
    return text, md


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
    text, md = report(impls, origin, missing, timing, per_call, imports, import_us, e2e, problems, notes, settings)
    print(text)
    if args.markdown:
        with open(args.markdown, "w", encoding="utf-8") as out:
            out.write(md + "\n")
        log(f"markdown written to {args.markdown}")
    log(f"done in {time.monotonic() - started:.0f} s")


if __name__ == "__main__":
    main()
