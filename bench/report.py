"""The benchmark's figures, judged and printed; the tables of docs/performance.md from them.

    python bench/report.py FILE.json [FILE.json ...]     the tables of docs/performance.md
    python bench/report.py --text FILE.json              one run's report again

run.py measures and hands its figures to summarise(), which judges the
targets; render() prints the report, and `run.py --json FILE` writes the
summary.  Given the summaries of runs on several CPython versions (one file
each), this prints the tables of docs/performance.md: the cases of the first
run (3.11, where the targets are set), its targets, and one row per version.
"""

from __future__ import annotations

import argparse
import json
import math
import os
import sys
from typing import Any

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import cases

TARGET_CASE = 1.10  # every endpoint case within this of the floor
TARGET_CASE_MEAN = 1.05  # and the geometric mean
TARGET_CASE_LOW = 0.97  # and none below this: a floor beaten by more than noise is not one
TARGET_PLAIN = 1.2  # every endpoint case this many times fewer than plain
TARGET_PLAIN_MEAN = 2.0  # and the geometric mean

IMPLS = ("project", "floor", "plain")


def geomean(values: list[float]) -> float:
    values = [v for v in values if v is not None and v > 0 and math.isfinite(v)]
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


def _ratio(a: float | None, b: float | None) -> float | None:
    return a / b if a and b and a > 0 and b > 0 else None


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


# ---------------------------------------------------------------------------
# Judging


def summarise(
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
) -> dict[str, Any]:
    """Every figure of one run, its ratios and its targets, as plain data."""
    have_ir = per_call is not None
    unit = "Ir" if have_ir else "ns"

    def ns(key: str, client: str, impl: str) -> float | None:
        entry = timing.get(f"{key}/{client}")
        return entry["ns"].get(impl) if entry else None

    def ir(key: str, client: str, impl: str) -> float | None:
        return per_call.get(f"{key}/{client}/{impl}") if per_call else None

    measure = ir if have_ir else ns
    # What the interpreter's call of a function type costs beyond its call of
    # a builtin: the project's functions pay it, the floor's do not.
    # Per call shape (by position, with keywords).  It may be negative: where
    # the interpreter calls a builtin by a longer road than a function type
    # (3.13 with keywords), the floor called as the project is called costs
    # less than the floor.
    protocol = None
    if per_call and all(case.key in per_call for case in cases.PROTOCOL_CASES):
        protocol = {}
        for shape, (builtin_case, function_case) in cases.PROTOCOL.items():
            builtin, function = per_call[builtin_case.key], per_call[function_case.key]
            protocol[shape] = {"builtin": builtin, "function": function, "difference": function - builtin}

    rows = []
    for case in cases.CASES:
        figures = {i: measure(case.key, "c", i) for i in IMPLS}
        p, f, q = figures["project"], figures["floor"], figures["plain"]
        shape = cases.call_shape(case)
        call_cost = protocol[shape]["difference"] if protocol else 0.0
        row: dict[str, Any] = {
            "key": case.key,
            "label": case.label,
            "failing": case.failing,
            "main": case.main,
            "call_shape": shape,
            "call_protocol": call_cost,
            "ir": {i: ir(case.key, "c", i) for i in IMPLS},
            "ns": {i: ns(case.key, "c", i) for i in IMPLS},
            "floor_ratio": _ratio(p, f),
            "judged_ratio": _ratio(p, f + call_cost if f else None),
            "plain_ratio": _ratio(q, p),
            "plain_floor_ratio": _ratio(q, f),
        }
        if case.main:
            row["py_ir"] = {i: ir(case.key, "py", i) for i in ("project", "plain")}
            row["py_ns"] = {i: ns(case.key, "py", i) for i in ("project", "plain")}
            row["py_ratio"] = _ratio(measure(case.key, "py", "plain"), measure(case.key, "py", "project"))
        rows.append(row)

    endpoint = [r for r in rows if not r["failing"]]
    failing = [r for r in rows if r["failing"]]
    means = {
        "judged": geomean([r["judged_ratio"] for r in endpoint]),
        "raw": geomean([r["floor_ratio"] for r in endpoint]),
        "plain": geomean([r["plain_ratio"] for r in endpoint]),
        "plain_floor": geomean([r["plain_floor_ratio"] for r in endpoint]),
        "py": geomean([r.get("py_ratio") for r in endpoint if r["main"]]),
    }

    targets: list[dict[str, Any]] = []

    def target(ok: bool | None, text: str, name: str) -> None:
        targets.append({"name": name, "ok": ok, "text": text})

    have_project = "project" in impls
    judged = [(r["judged_ratio"], r["label"]) for r in endpoint if r["judged_ratio"]]
    floor_name = "the floor" + (" (plus the call protocol)" if protocol else "")
    if have_project and judged:
        worst = max(judged)
        least = min(judged)
        target(
            worst[0] <= TARGET_CASE,
            f"every endpoint case within {TARGET_CASE:.2f}x {floor_name} ({unit}): worst {worst[0]:.3f}x, {worst[1]}",
            "case",
        )
        target(
            means["judged"] <= TARGET_CASE_MEAN,
            f"geometric mean within {TARGET_CASE_MEAN:.2f}x the floor: {means['judged']:.3f}x",
            "mean",
        )
        target(
            least[0] >= TARGET_CASE_LOW,
            f"no endpoint case below {TARGET_CASE_LOW:.2f}x the floor (a floor beaten by more than noise "
            f"is not tight): least {least[0]:.3f}x, {least[1]}",
            "low",
        )
    else:
        target(None, "project vs floor: no project figures", "case")
    plain = [(r["plain_ratio"], r["label"]) for r in endpoint if r["plain_ratio"]]
    if have_project and plain:
        worst = min(plain)
        target(
            worst[0] >= TARGET_PLAIN,
            f"with the C client and model every endpoint case at least {TARGET_PLAIN}x fewer "
            f"{unit} than plain Python: worst {worst[0]:.2f}x, {worst[1]}",
            "plain",
        )
        target(
            means["plain"] >= TARGET_PLAIN_MEAN,
            f"geometric mean at least {TARGET_PLAIN_MEAN:.0f}x fewer: {means['plain']:.2f}x",
            "plain_mean",
        )
    else:
        target(None, "project vs plain Python: no project figures", "plain")
    failing_ok = [(r["label"], r["plain_ratio"]) for r in failing if r["plain_ratio"]]
    if have_project and failing_ok:
        target(
            all(v >= 1.0 for _, v in failing_ok),
            "a failing call no dearer than the same failure in plain Python: "
            + ", ".join(f"{label.split(': ', 1)[-1]} plain/project {v:.2f}x" for label, v in failing_ok),
            "failing",
        )
    if have_project:
        src, what = (imports, "Ir") if imports else (import_us, "us")
        if src and src.get("project") and src.get("plain"):
            show = fmt_count if what == "Ir" else (lambda v: f"{v:,.0f}")
            target(
                src["project"] <= src["plain"],
                "importing the modules no slower than the plain module from cached bytecode: "
                f"items + connectors {show(src['project'])} {what}, plain {show(src['plain'])} {what}",
                "import",
            )

    loop_ns = [v["loop_ns"] for v in timing.values()]
    return {
        "python": sys.version.split()[0],
        "machine": os.uname().machine,
        "settings": settings,
        "impls": impls,
        "origin": origin,
        "missing": missing,
        "problems": problems,
        "notes": notes,
        "unit": unit,
        "loop": {
            "ir": per_call["loop"] if per_call else None,
            "ns": sorted(loop_ns)[len(loop_ns) // 2] if loop_ns else None,
        },
        "protocol": protocol,
        "cases": rows,
        "means": means,
        "imports": imports,
        "import_us": import_us,
        "e2e": e2e,
        "targets": targets,
    }


# ---------------------------------------------------------------------------
# The report of one run


def protocol_text(protocol: dict[str, Any]) -> str:
    """ "78 Ir by position (243 against 165), 80 with keywords (...)" """
    parts = []
    for shape, title in (("positional", "by position"), ("keywords", "with keywords")):
        p = protocol[shape]
        parts.append(f"{p['difference']:+,.0f} Ir {title} ({p['function']:,.0f} against {p['builtin']:,.0f})")
    return ", ".join(parts)


def render(summary: dict[str, Any]) -> tuple[str, str]:
    """The report as text and as markdown."""
    have_ir = summary["loop"]["ir"] is not None
    unit = summary["unit"]
    impls = summary["impls"]
    protocol = summary["protocol"]
    judged_title = "project/(floor+call)" if protocol else "project/floor"

    header = ["case"]
    if have_ir:
        header += ["project Ir", "floor Ir", "plain Ir"]
    header += [
        f"{judged_title} ({unit})",
        f"plain/project ({unit})",
        "plain/floor",
        "project ns",
        "floor ns",
        "plain ns",
    ]
    if have_ir:
        header += ["py client: project Ir", "py: plain Ir", "py: plain/project", "py: project ns", "py: plain ns"]
    else:
        header += ["py client: project ns", "py: plain ns", "py: plain/project"]
    py_blank = [""] * (5 if have_ir else 3)
    table = Table(header)

    for r in summary["cases"]:
        judged_ok = plain_ok = None
        if r["failing"]:
            if r["plain_ratio"] is not None:
                plain_ok = r["plain_ratio"] >= 1.0
        else:
            if r["judged_ratio"] is not None:
                judged_ok = TARGET_CASE_LOW <= r["judged_ratio"] <= TARGET_CASE
            if r["plain_ratio"] is not None:
                plain_ok = r["plain_ratio"] >= TARGET_PLAIN
        row = [r["label"]]
        if have_ir:
            row += [fmt_count(r["ir"][i]) for i in IMPLS]
        row += [
            fmt_ratio(r["judged_ratio"], judged_ok),
            fmt_ratio(r["plain_ratio"], plain_ok),
            fmt_ratio(r["plain_floor_ratio"]),
        ]
        row += [fmt_ns(r["ns"][i]) for i in IMPLS]
        if r["main"]:
            if have_ir:
                row += [fmt_count(r["py_ir"]["project"]), fmt_count(r["py_ir"]["plain"]), fmt_ratio(r["py_ratio"])]
                row += [fmt_ns(r["py_ns"]["project"]), fmt_ns(r["py_ns"]["plain"])]
            else:
                row += [fmt_ns(r["py_ns"]["project"]), fmt_ns(r["py_ns"]["plain"]), fmt_ratio(r["py_ratio"])]
        else:
            row += py_blank
        table.add(row)

    means = summary["means"]
    have_project = "project" in impls
    blank_ir = ["", "", ""] if have_ir else []
    table.add(
        ["geometric mean, endpoint cases"]
        + blank_ir
        + [
            fmt_ratio(means["judged"], means["judged"] <= TARGET_CASE_MEAN if have_project else None),
            fmt_ratio(means["plain"], means["plain"] >= TARGET_PLAIN_MEAN if have_project else None),
            fmt_ratio(means["plain_floor"]),
            "",
            "",
            "",
        ]
        + (["", "", fmt_ratio(means["py"]), "", ""] if have_ir else ["", "", fmt_ratio(means["py"])])
    )
    imports, import_us = summary["imports"], summary["import_us"]
    if imports or import_us:
        src = imports if imports else import_us
        imp_ratio = _ratio(src.get("plain"), src.get("project")) if have_project else None
        row = ["import (items + connectors vs plain_endpoints)"]
        if have_ir:
            row += [fmt_count(imports.get(t)) if imports else "-" for t in IMPLS]
        row += ["", fmt_ratio(imp_ratio, imp_ratio >= 1.0 if imp_ratio else None), ""]
        row += [f"{import_us[t]:,.0f} us" if t in import_us else "-" for t in IMPLS]
        table.add(row + py_blank)

    lines: list[str] = [f"Endpoint layer benchmark ({summary['settings']})"]
    if summary["origin"]:
        lines.append(f"  project modules: {summary['origin']}")
    for name, why in summary["missing"].items():
        lines.append(f"  {cases.IMPL_TITLES[name]} column skipped: {why}")
    if summary["problems"]:
        lines.append("  WARNING: the implementations do not make the same requests:")
        lines += [f"    {p}" for p in summary["problems"]]
    else:
        lines.append(
            "  All implementations make the same requests and return the same results"
            " in every case (checked with a recording client)."
        )
    if protocol:
        lines.append(
            "  Call protocol: the interpreter's call of a function type costs "
            + protocol_text(protocol)
            + " more than its call of a builtin (empty callables of bench/fakes); the project's endpoint "
            "functions are of a function type, the floor's are builtins, so the project is judged against "
            "the floor plus that."
        )

    summary_lines = ["Targets:"]
    for t in summary["targets"]:
        ok = t["ok"]
        summary_lines.append(f"  [{'n/a ' if ok is None else ('PASS' if ok else 'FAIL')}] {t['text']}")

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
    e2e = summary["e2e"]
    if isinstance(e2e, str):
        details.append(f"End to end through LumaroHTTPClient to LocalSyncService: {e2e}")
    elif e2e:
        details.append(
            "End to end through LumaroHTTPClient (httpx) to LocalSyncService on 127.0.0.1,"
            " real pydantic models (median us per request; layer share = the layer's ns"
            " with the C fakes / the request's time):"
        )
        by_key = {r["key"]: r for r in summary["cases"]}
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
                    layer = by_key[bench_key]["ns"].get(impl)
                    share = f", layer {100 * layer / total:.2f}%" if layer and total else ""
                    parts.append(f"{cases.IMPL_TITLES[impl]} {total / 1000:,.1f} us{share}")
            details.append(f"  {label}: " + "; ".join(parts))
    note = (
        "Ratios and targets use instructions per call"
        if have_ir
        else "Ratios and targets use ns per call (no callgrind figures; the call protocol is not counted)"
    )
    loop = summary["loop"]
    details.append(
        f"{note}. Per-call figures are net of the empty timing loop "
        f"({fmt_count(loop['ir']) + ' Ir, ' if loop['ir'] is not None else ''}"
        f"{loop['ns']:.1f} ns per iteration); the call site "
        "(loading the arguments, the call) is included; the cyclic collector is off "
        "while counting and timing, as timeit does. "
        "Failing calls are caught with their traceback entry; the floor raises plain "
        "TypeErrors without one, so its failing rows are for reference only."
    )
    if summary["notes"]:
        details.append("Failing calls as each implementation reports them (innermost traceback entry):")
        details += [f"  {n}" for n in summary["notes"]]

    text = "\n".join(lines + ["", table.text(), ""] + summary_lines + [""] + details)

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
        + md_lines(summary_lines)
        + md_lines(details)
    )
    return text, md


# ---------------------------------------------------------------------------
# The tables of docs/performance.md


def _version_key(summary: dict[str, Any]) -> tuple[int, ...]:
    return tuple(int(p) for p in summary["python"].split(".")[:2] if p.isdigit())


def readme_tables(summaries: list[dict[str, Any]]) -> str:
    """The Performance section's tables: the cases of the first run, its
    targets, and a row for every run's version."""
    summaries = sorted(summaries, key=_version_key)
    first = summaries[0]
    protocol = first["protocol"]
    out: list[str] = []
    judged_title = "project / (floor + call)" if protocol else "project / floor"
    table = Table(["case", "project", "floor", "plain", judged_title, "plain / project", "plain / floor"])
    for r in first["cases"]:
        judged = r["judged_ratio"]
        plain = r["plain_ratio"]
        if r["failing"]:
            judged_cell = fmt_ratio(judged)
            plain_cell = fmt_ratio(plain, plain >= 1.0 if plain else None)
        else:
            judged_cell = fmt_ratio(judged, TARGET_CASE_LOW <= judged <= TARGET_CASE if judged else None)
            plain_cell = fmt_ratio(plain, plain >= TARGET_PLAIN if plain else None)
        table.add(
            [r["label"]]
            + [fmt_count(r["ir"][i]) for i in IMPLS]
            + [judged_cell, plain_cell, fmt_ratio(r["plain_floor_ratio"])]
        )
    means = first["means"]
    table.add(
        ["geometric mean, endpoint cases", "", "", ""]
        + [
            fmt_ratio(means["judged"], means["judged"] <= TARGET_CASE_MEAN),
            fmt_ratio(means["plain"], means["plain"] >= TARGET_PLAIN_MEAN),
            fmt_ratio(means["plain_floor"]),
        ]
    )
    imports = first["imports"] or {}
    if imports:
        ratio = _ratio(imports.get("plain"), imports.get("project"))
        table.add(
            ["import (items + connectors vs plain_endpoints)"]
            + [fmt_count(imports.get(t)) for t in IMPLS]
            + ["", fmt_ratio(ratio, ratio >= 1.0 if ratio else None), ""]
        )
    out.append(f"CPython {first['python']}, {first['machine']}:")
    out.append("")
    out.append(table.markdown())
    out.append("")
    if protocol:
        out.append(
            f"The call protocol on {first['python']}, what a call of an empty function type instance costs "
            f"beyond the same call of an empty builtin: {protocol_text(protocol)}."
        )
        out.append("")
    out.append("Targets, as the benchmark judges them:")
    out.append("")
    for t in first["targets"]:
        ok = t["ok"]
        out.append(f"- [{'n/a' if ok is None else ('PASS' if ok else 'FAIL')}] {t['text']}")
    out.append("")

    versions = Table(
        [
            "version",
            "call protocol Ir, by position / with keywords",
            f"geometric mean {judged_title}",
            "range " + judged_title,
            "geometric mean plain / project",
            "worst case plain / project",
            "geometric mean plain / floor",
            "worst case plain / floor",
            "import Ir, both modules / plain module",
        ]
    )
    short: list[tuple[str, str, float, float | None]] = []
    for s in summaries:
        endpoint = [r for r in s["cases"] if not r["failing"]]
        judged = [r["judged_ratio"] for r in endpoint if r["judged_ratio"]]
        plain = [(r["plain_ratio"], r["label"], r["plain_floor_ratio"]) for r in endpoint if r["plain_ratio"]]
        plain_floor = [r["plain_floor_ratio"] for r in endpoint if r["plain_floor_ratio"]]
        imports = s["imports"] or {}
        for ratio, label, floor_ratio in plain:
            if ratio < TARGET_PLAIN:
                short.append((s["python"], label, ratio, floor_ratio))
        versions.add(
            [
                s["python"],
                (
                    f"{s['protocol']['positional']['difference']:+,.0f} / {s['protocol']['keywords']['difference']:+,.0f}"
                    if s["protocol"]
                    else "-"
                ),
                fmt_ratio(s["means"]["judged"]),
                f"{min(judged):.2f} to {max(judged):.2f}" if judged else "-",
                fmt_ratio(s["means"]["plain"]),
                fmt_ratio(min(plain)[0]) if plain else "-",
                fmt_ratio(s["means"]["plain_floor"]),
                fmt_ratio(min(plain_floor)) if plain_floor else "-",
                f"{fmt_count(imports.get('project'))} / {fmt_count(imports.get('plain'))}" if imports else "-",
            ]
        )
    out.append("Per CPython version (same benchmark, one run each):")
    out.append("")
    out.append(versions.markdown())
    if short:
        out.append("")
        out.append(
            f"Where the project's lead over plain Python is under {TARGET_PLAIN}x, what the floor reaches on the same case:"
        )
        out.append("")
        gaps = Table(["version", "case", "plain / project", "plain / floor"])
        for version, label, ratio, floor_ratio in short:
            gaps.add([version, label, fmt_ratio(ratio), fmt_ratio(floor_ratio)])
        out.append(gaps.markdown())
    return "\n".join(out)


def main() -> None:
    parser = argparse.ArgumentParser(
        description=__doc__.split("\n\n")[0],
        formatter_class=argparse.RawDescriptionHelpFormatter,
        epilog=__doc__.split("\n\n", 1)[1],
    )
    parser.add_argument("files", nargs="+", help="summaries written by run.py --json")
    parser.add_argument("--text", action="store_true", help="print each run's report instead")
    args = parser.parse_args()
    summaries = []
    for name in args.files:
        with open(name, encoding="utf-8") as f:
            summaries.append(json.load(f))
    if args.text:
        for s in summaries:
            print(render(s)[0])
            print()
    else:
        print(readme_tables(summaries))


if __name__ == "__main__":
    main()
