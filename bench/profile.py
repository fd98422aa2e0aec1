"""Where the instructions of one call go: callgrind's counts per function.

    python bench/profile.py [--impl project,floor] [--client c] [-n N] [--build] CASE...

For each case and implementation, the worker makes N and 2N calls, each in a
child of its own counted only inside the measured region (as run.py counts);
the difference of the two counts, per function and divided by N, net of the
empty loop's, is what one call spends in that function.  The functions of the
project's modules and of the floor are resolved through their debug
information down to the inlined function each instruction comes from (shown
as "outer > inner"); the interpreter's functions by symbol.

--compare measures project and floor and sets them side by side, by step
of the call (path joining, binding and tests, lookups, client call, query
mappings, models), with the interpreter's functions whose counts differ.

--build first builds the project's modules with debug information (the
release flags plus -g) into build/profile-<python>/ and measures those in
place of the installed ones; without it the installed modules are measured
(often without debug information: then only their symbols are shown).

CASE is a key of bench/cases.py (list, get, reset, cget, ...), or "all"; also
callbuiltin, callfunction, callbuiltinkw and callfunctionkw, the empty calls that
measure the call protocol.
"""

from __future__ import annotations

import argparse
import collections
import json
import os
import re
import shutil
import subprocess
import sys
import sysconfig
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import build
import cases
import run

PROFILE_BUILD = os.path.join(cases.ROOT, "build", f"profile-{sys.implementation.cache_tag}")


def build_project() -> str:
    """The project's modules, release flags plus debug information."""
    cmake = shutil.which("cmake")
    if cmake is None:
        raise SystemExit("cmake not found")
    flags = "-O3 -g -DNDEBUG"
    configure = [
        cmake,
        "-S",
        cases.ROOT,
        "-B",
        PROFILE_BUILD,
        "-DCMAKE_BUILD_TYPE=RelWithDebInfo",
        f"-DCMAKE_CXX_FLAGS_RELWITHDEBINFO={flags}",
        f"-DPython_EXECUTABLE={sys.executable}",
    ]
    if shutil.which("ninja"):
        configure += ["-G", "Ninja"]
    if not os.path.exists(os.path.join(PROFILE_BUILD, "CMakeCache.txt")):
        subprocess.run(configure, check=True, stdout=subprocess.DEVNULL)
    subprocess.run(
        [cmake, "--build", PROFILE_BUILD, "-j", str(os.cpu_count() or 2)], check=True, stdout=subprocess.DEVNULL
    )
    suffix = sysconfig.get_config_var("EXT_SUFFIX")
    for name in ("items", "connectors"):
        if not os.path.exists(os.path.join(PROFILE_BUILD, name + suffix)):
            raise SystemExit(f"build/profile: {name}{suffix} not built")
    return PROFILE_BUILD


# ---------------------------------------------------------------------------
# Reading callgrind's output (--dump-instr=yes, uncompressed names and positions)

_COST = re.compile(r"^(0x[0-9a-f]+|\+\d+|-\d+|\*)\s+(\S+)\s+(\d+)")


class Profile:
    """Self counts per (object, function) and per (object, address); the
    counts of calls made at each (object, address)."""

    def __init__(self) -> None:
        self.self_fn: collections.Counter = collections.Counter()
        self.self_addr: collections.Counter = collections.Counter()
        self.call_addr: collections.Counter = collections.Counter()
        self.fn_of_addr: dict[tuple[str, int], str] = {}
        self.call_fn: collections.Counter = collections.Counter()  # (ob, fn) -> inclusive of calls made
        self.total = 0

    def read(self, path: str) -> None:
        ob = fn = ""
        in_call = False
        with open(path, encoding="utf-8", errors="replace") as f:
            for line in f:
                if line[0] in "0+-*":
                    m = _COST.match(line)
                    if not m:
                        continue
                    addr = int(m.group(1), 16) if m.group(1).startswith("0x") else 0
                    cost = int(m.group(3))
                    if in_call:
                        self.call_addr[(ob, addr)] += cost
                        self.fn_of_addr[(ob, addr)] = fn
                        self.call_fn[(ob, fn)] += cost
                        in_call = False
                    else:
                        self.self_fn[(ob, fn)] += cost
                        self.self_addr[(ob, addr)] += cost
                        self.fn_of_addr[(ob, addr)] = fn
                        self.total += cost
                elif line.startswith("ob="):
                    ob = line[3:].strip()
                elif line.startswith("fn="):
                    fn = re.sub(r"'\d+$", "", line[3:].strip())
                elif line.startswith("calls="):
                    in_call = True


class Resolver:
    """Inline chains of addresses in objects with debug information."""

    def __init__(self) -> None:
        self.cache: dict[tuple[str, int], tuple[str, ...]] = {}
        paths = sysconfig.get_paths()
        self.header_dirs = tuple({os.path.realpath(paths["include"]), paths["include"], "/usr/include"})

    def resolve(self, ob: str, addresses: list[int]) -> None:
        todo = sorted({a for a in addresses if (ob, a) not in self.cache})
        if not todo or shutil.which("addr2line") is None:
            return
        out = subprocess.run(
            ["addr2line", "-f", "-i", "-C", "-a", "-e", ob] + [hex(a) for a in todo],
            capture_output=True,
            text=True,
        ).stdout.splitlines()
        current: int | None = None
        chain: list[str] = []
        i = 0
        while i < len(out):
            line = out[i]
            if line.startswith("0x"):
                if current is not None:
                    self.cache[(ob, current)] = tuple(chain)
                current = int(line, 16)
                chain = []
                i += 1
                continue
            # A name, then the file and line in that function (the innermost's
            # instruction, or where the next inner one was inlined).  Inline
            # functions of the interpreter's headers count to their caller.
            where = out[i + 1] if i + 1 < len(out) else ""
            if not where.startswith(self.header_dirs):
                chain.append(_short(line))
            i += 2
        if current is not None:
            self.cache[(ob, current)] = tuple(chain)

    def chain(self, ob: str, addr: int) -> tuple[str, ...]:
        return self.cache.get((ob, addr), ())


def _short(name: str) -> str:
    """A C++ name without its parameter list and namespaces of the frame."""
    if name == "??":
        return name
    depth = 0
    out = []
    for ch in name:
        if ch == "(":
            depth += 1
        if depth == 0:
            out.append(ch)
        if ch == ")":
            depth -= 1
    short = "".join(out).strip()
    for prefix in ("frame::detail::", "frame::", "(anonymous namespace)::"):
        short = short.replace(prefix, "")
    return short


def _has_debug_info(ob: str) -> bool:
    try:
        out = subprocess.run(["readelf", "-S", ob], capture_output=True, text=True).stdout
    except OSError:
        return False
    return ".debug_info" in out


def breakdown(
    profiles: tuple[Profile, Profile], n: int, resolver: Resolver, inline_objects: set[str]
) -> dict[str, tuple[float, float]]:
    """{label: (self per call, inclusive per call)} from the N and 2N profiles."""
    one, two = profiles
    selfs: collections.Counter = collections.Counter()
    incl: collections.Counter = collections.Counter()
    for sign, prof in ((-1, one), (1, two)):
        by_ob: dict[str, list[int]] = collections.defaultdict(list)
        for ob, addr in list(prof.self_addr) + list(prof.call_addr):
            if ob in inline_objects:
                by_ob[ob].append(addr)
        for ob, addrs in by_ob.items():
            resolver.resolve(ob, addrs)
        for (ob, fn), cost in prof.self_fn.items():
            if ob in inline_objects:
                continue
            label = f"{_object_name(ob)}: {fn}"
            selfs[label] += sign * cost
            incl[label] += sign * (cost + prof.call_fn.get((ob, fn), 0))
        for (ob, addr), cost in list(prof.self_addr.items()) + [(k, 0) for k in prof.call_addr]:
            if ob not in inline_objects:
                continue
            call = prof.call_addr.get((ob, addr), 0) if cost == 0 else 0
            chain = resolver.chain(ob, addr) or (prof.fn_of_addr.get((ob, addr), "??"),)
            outer = list(reversed(chain))  # outermost first
            label_self = f"{_object_name(ob)}: " + " > ".join(outer)
            selfs[label_self] += sign * cost
            seen = set()
            for depth in range(1, len(outer) + 1):
                label = f"{_object_name(ob)}: " + " > ".join(outer[:depth])
                if label in seen:
                    continue
                seen.add(label)
                incl[label] += sign * (cost + call)
    return {k: (selfs.get(k, 0) / n, incl.get(k, 0) / n) for k in set(selfs) | set(incl)}


def _object_name(ob: str) -> str:
    base = os.path.basename(ob)
    return base.split(".")[0] if ".so" in base else base


# ---------------------------------------------------------------------------


def run_profiles(
    impl: str, jobs: list[tuple[str, str, str, int]], outdir: str, project_build: str | None
) -> dict[str, str]:
    """Runs the jobs under callgrind; returns {job: callgrind output file}."""
    spec = {"impl": impl, "jobs": [list(j) for j in jobs], "parallel": max(1, os.cpu_count() or 2)}
    env = run._env()
    if project_build:
        env["BENCH_PROJECT_BUILD"] = project_build
    cmd = [
        "valgrind",
        "--tool=callgrind",
        "--dump-instr=yes",
        "--compress-strings=no",
        "--compress-pos=no",
        f"--callgrind-out-file={outdir}/{impl}.%p",
        "--toggle-collect=bench_measured_region",
        *run.worker_cmd("forked", json.dumps(spec)),
    ]
    result = subprocess.run(cmd, capture_output=True, text=True, env=env, timeout=3600)
    if result.returncode != 0:
        raise SystemExit(f"callgrind failed:\n{result.stderr[-3000:]}")
    files = {}
    for line in result.stdout.splitlines():
        pid, job = line.split(" ", 1)
        files[job] = os.path.join(outdir, f"{impl}.{pid}")
    return files


def main() -> None:
    parser = argparse.ArgumentParser(
        description=__doc__.split("\n\n")[0],
        formatter_class=argparse.RawDescriptionHelpFormatter,
        epilog=__doc__.split("\n\n", 1)[1],
    )
    parser.add_argument("cases", nargs="+", help="case keys, or all")
    parser.add_argument("--impl", default="project,floor", help="implementations, comma-separated")
    parser.add_argument("--client", default="c", choices=["c", "py"])
    parser.add_argument("-n", type=int, default=1000, help="calls (the second count makes 2N)")
    parser.add_argument("--build", action="store_true", help="measure a build of the project with debug information")
    parser.add_argument("--min", type=float, default=0.5, help="hide functions below this many Ir per call")
    parser.add_argument("--json", metavar="FILE", help="also write the figures as JSON")
    parser.add_argument(
        "--compare",
        action="store_true",
        help="project against floor per step of the call (measures both, and the call protocol)",
    )
    args = parser.parse_args()

    build.build(quiet=True)
    keys = [c.key for c in cases.CASES] if args.cases == ["all"] else args.cases
    known = dict(cases.CASE_BY_KEY, **cases.EXTRA_CASES)
    for key in keys:
        if key not in known:
            raise SystemExit(f"unknown case {key!r}; known: {', '.join(known)}")
    impls = ["project", "floor"] if args.compare else args.impl.split(",")
    if args.compare:
        keys = keys + [case.key for case in cases.PROTOCOL_CASES if case.key not in keys]
    project_build = build_project() if args.build and "project" in impls else None
    if shutil.which("valgrind") is None:
        raise SystemExit("valgrind not found")

    resolver = Resolver()
    results: dict = {}
    with tempfile.TemporaryDirectory(prefix="bench-profile-") as outdir:
        files: dict[str, dict[str, str]] = {}
        for impl in impls:
            jobs = [("loop/1", "loop", args.client, args.n), ("loop/2", "loop", args.client, 2 * args.n)]
            for key in keys:
                count = max(10, int(args.n * known[key].scale))
                jobs += [(f"{key}/1", key, args.client, count), (f"{key}/2", key, args.client, 2 * count)]
            files[impl] = run_profiles(impl, jobs, outdir, project_build)

        for impl in impls:
            profiles = {}
            for job, path in files[impl].items():
                prof = Profile()
                prof.read(path)
                profiles[job] = prof
            inline_objects = {
                ob for prof in profiles.values() for ob, _ in prof.self_fn if _is_own(ob) and _has_debug_info(ob)
            }
            loop = breakdown((profiles["loop/1"], profiles["loop/2"]), args.n, resolver, inline_objects)
            for key in keys:
                count = max(10, int(args.n * known[key].scale))
                figures = breakdown((profiles[f"{key}/1"], profiles[f"{key}/2"]), count, resolver, inline_objects)
                for label, (s, i) in loop.items():
                    a, b = figures.get(label, (0.0, 0.0))
                    figures[label] = (a - s, b - i)
                total = (profiles[f"{key}/2"].total - profiles[f"{key}/1"].total) / count - (
                    profiles["loop/2"].total - profiles["loop/1"].total
                ) / args.n
                results.setdefault(key, {})[impl] = {"total": total, "functions": figures}

    if args.compare:
        protocols = {
            shape: results[function.key]["floor"]["total"] - results[builtin.key]["floor"]["total"]
            for shape, (builtin, function) in cases.PROTOCOL.items()
        }
        shown = [k for k in keys if k not in cases.EXTRA_CASES]
        for key in shown:
            protocol = protocols[cases.call_shape(known[key])]
            print("\n".join(compare(key, known[key].label, results, protocol)))
            print()
        columns = [step for step, _ in STEPS] + ["function body (entry, releases)", "interpreter"]
        titles = ["path", "binding, tests", "lookups", "client call", "mappings", "models", "body", "interpreter"]
        print(
            "Project minus floor, Ir per call, by step (the interpreter's part includes the call protocol, "
            f"{protocols['positional']:,.0f} Ir by position, {protocols['keywords']:,.0f} with keywords):"
        )
        print(f"  {'case':54} {'gap':>8} " + " ".join(f"{t:>14}" for t in titles))
        for key in shown:
            diffs = step_differences(key, results)
            gap = results[key]["project"]["total"] - results[key]["floor"]["total"]
            print(
                f"  {known[key].label[:54]:54} {gap:+8,.0f} "
                + " ".join(f"{diffs.get(c, 0.0):+14,.0f}" for c in columns)
            )
        keys = []
    for key in keys:
        case = known[key]
        print(f"== {case.label} ({args.client} client), Ir per call, net of the empty loop")
        for impl in impls:
            entry = results[key][impl]
            print(f"  {impl}: {entry['total']:,.1f} Ir")
            rows = [
                (s, i, label)
                for label, (s, i) in entry["functions"].items()
                if abs(s) >= args.min or abs(i) >= args.min
            ]
            rows.sort(key=lambda r: (-r[0], -r[1]))
            print(f"    {'self':>9} {'inclusive':>10}  function")
            for s, i, label in rows:
                own = label.split(":", 1)[0] in ("items", "connectors", "floor", "fakes")
                inclusive = f"{i:10.1f}" if own else f"{'':10}"
                print(f"    {s:9.1f} {inclusive}  {label}")
        print()
    if args.json:
        with open(args.json, "w", encoding="utf-8") as out:
            json.dump(results, out, indent=1)


# Steps of a call, for --compare: the innermost frame of an instruction's
# inline chain that names one decides (project and floor names alike).
STEPS = [
    (
        "path joining",
        (
            "join_path",
            "PathPieces",
            "PathHead",
            "copy_short",
            "prepare_digits",
            "write_segment",
            "small_int",
            "item_path",
            "fixed_path",
            "connector_path",
            "new_ascii",
            "put_api",
            "decimal_length",
            "write_decimal",
            "general_path",
            "join",
            "piece_",
            "copy_small",
            "concatenate",
            "dot_segment",
        ),
    ),
    (
        "binding and tests",
        (
            "bind",
            "BoundValues",
            "match_",
            "raise_",
            "count_error",
            "coerce_int",
            "convert_int",
            "exact_str",
            "optional_str",
            "optional_bool",
            "type_error",
            "passes_exact_type",
            "Call::Call",
            "Call::operator",
            "Call::at",
        ),
    ),
    ("module-global lookups", ("Global::lookup", "global_get", "global_lookup", "api_text", "namespace_version")),
    ("client call", ("call_method", "call0", "call1", "method_call")),
    ("query mappings and bodies", ("make_dict", "dict_set", "dict1", "list_params")),
    (
        "models and results",
        (
            "validate",
            "build_model_list",
            "append_model",
            "model_list",
            "put_model",
            "result_type_test",
            "not_str",
            "discard",
        ),
    ),
]


def step_of(label: str) -> str:
    ob, _, chain = label.partition(": ")
    if ob not in ("items", "connectors", "floor"):
        return "fakes (client, model)" if ob == "fakes" else "interpreter"
    frames = chain.split(" > ")
    for frame in reversed(frames):
        if frame.startswith(("get_attr", "Ref::", "Text::", "vectorcall")):
            continue  # helpers: their caller decides
        for step, names in STEPS:
            if any(name in frame for name in names):
                return step
    if frames[0] in ("endpoint_vectorcall",):
        return "binding and tests"
    return "function body (entry, releases)"


def step_differences(key: str, results: dict) -> dict[str, float]:
    """Project minus floor, self Ir per call, per step."""
    out: dict[str, float] = {}
    for impl, sign in (("project", 1), ("floor", -1)):
        for fn, (s, _) in results[key][impl]["functions"].items():
            step = step_of(fn)
            out[step] = out.get(step, 0.0) + sign * s
    return out


def compare(key: str, label: str, results: dict, protocol: float) -> list[str]:
    """Project against floor: per step of the call, and the interpreter's
    functions whose counts differ."""
    project, floor = results[key]["project"], results[key]["floor"]
    out = [
        f"== {label}: project {project['total']:,.0f} Ir, floor {floor['total']:,.0f} Ir "
        f"(call protocol {protocol:+,.0f}: {floor['total'] + protocol:,.0f}), "
        f"gap {project['total'] - floor['total'] - protocol:+,.0f} Ir "
        f"({project['total'] / (floor['total'] + protocol):.2f}x)"
    ]
    steps: dict[str, list[float]] = {}
    for impl, entry in (("project", project), ("floor", floor)):
        for fn, (s, _) in entry["functions"].items():
            step = step_of(fn)
            steps.setdefault(step, [0.0, 0.0])[0 if impl == "project" else 1] += s
    out.append(
        f"    {'project':>9} {'floor':>9} {'difference':>10}  step (own code; the interpreter's functions as a whole)"
    )
    for step, (p, f) in sorted(steps.items(), key=lambda kv: -(kv[1][0] - kv[1][1])):
        if abs(p) >= 0.5 or abs(f) >= 0.5:
            out.append(f"    {p:9.0f} {f:9.0f} {p - f:+10.0f}  {step}")
    diffs = []
    names = set(project["functions"]) | set(floor["functions"])
    for fn in names:
        if step_of(fn) != "interpreter":
            continue
        p = project["functions"].get(fn, (0.0, 0.0))[0]
        f = floor["functions"].get(fn, (0.0, 0.0))[0]
        if abs(p - f) >= 1.5:
            diffs.append((p - f, p, f, fn.split(": ", 1)[1]))
    if diffs:
        out.append("    interpreter functions that differ (self Ir per call):")
        for d, p, f, fn in sorted(diffs, reverse=True):
            out.append(f"    {p:9.0f} {f:9.0f} {d:+10.0f}  {fn}")
    own = [
        (s, fn)
        for fn, (s, _) in project["functions"].items()
        if step_of(fn) not in ("interpreter", "fakes (client, model)") and s >= 1.5
    ]
    if own:
        out.append("    the project's own functions (self Ir per call, inlined functions resolved):")
        for s, fn in sorted(own, reverse=True):
            out.append(f"    {s:9.0f}            [{step_of(fn)}] {fn.split(': ', 1)[1]}")
    return out


def _is_own(ob: str) -> bool:
    base = os.path.basename(ob)
    return base.startswith(("items.", "connectors.", "floor.", "fakes."))


if __name__ == "__main__":
    main()
