"""Shared pieces of the benchmark drivers: running a command as a measured
process, paired runs, and the rows of the final table."""

import json
import os
import statistics
import subprocess
import time


def measure(cmd, env=None, cwd=None):
    """Runs cmd to its end: wall seconds, CPU seconds (user + system, waited-for
    children included) and peak resident KiB of the largest process in it."""
    start = time.perf_counter()
    proc = subprocess.Popen(cmd, env=env, cwd=cwd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    _, status, usage = os.wait4(proc.pid, 0)
    wall = time.perf_counter() - start
    proc.returncode = os.waitstatus_to_exitcode(status)
    err = proc.stderr.read().decode(errors="replace")
    proc.stderr.close()
    if proc.returncode != 0:
        raise RuntimeError(f"{cmd[0]} failed ({proc.returncode}): {err.strip()}")
    return {"wall": wall, "cpu": usage.ru_utime + usage.ru_stime, "peak": usage.ru_maxrss}


def paired(ours, base, pairs, env=None, warmup=True):
    """Runs the two commands alternately, `pairs` times each, after one unmeasured
    run of each (page cache, binaries). Lists of their measurements."""
    if warmup:
        measure(ours, env)
        measure(base, env)
    a, b = [], []
    for i in range(pairs):
        # Alternate which side goes first, so neither always follows the other.
        if i % 2 == 0:
            a.append(measure(ours, env))
            b.append(measure(base, env))
        else:
            b.append(measure(base, env))
            a.append(measure(ours, env))
    return a, b


def summary(values):
    return {"median": statistics.median(values), "min": min(values), "max": max(values), "n": len(values)}


class Table:
    """Rows of (figure, measure, ours, baseline name, baseline value, unit),
    appended to a JSON-lines file so that several drivers fill one table."""

    def __init__(self, path):
        self.path = path

    def add(self, figure, what, ours, base_name, base, unit, spread=None):
        row = {"figure": figure, "what": what, "ours": ours, "base_name": base_name, "base": base, "unit": unit}
        if spread:
            row["spread"] = spread
        with open(self.path, "a") as f:
            f.write(json.dumps(row) + "\n")
        ratio = f"{ours / base:.2f}x" if base else "-"
        print(f"  {figure:<34} {what:<10} {fmt(ours, unit):>12}  {base_name:<26} {fmt(base, unit):>12}  {ratio}", flush=True)

    def add_runs(self, figure, ours, base_name, base, measures=("wall", "cpu", "peak")):
        units = {"wall": "s", "cpu": "s", "peak": "KiB"}
        for m in measures:
            if m == "peak":
                o, b = max(r[m] for r in ours), max(r[m] for r in base)
            else:
                o, b = statistics.median(r[m] for r in ours), statistics.median(r[m] for r in base)
            self.add(figure, m, o, base_name, b, units[m])


def fmt(value, unit):
    if value is None:
        return "n/a"
    if unit == "KiB":
        return f"{value / 1024:.1f} MiB"
    if unit == "s":
        return f"{value * 1000:.1f} ms" if value < 10 else f"{value:.2f} s"
    if unit == "ms":
        return f"{value:.0f} ms"
    return f"{value:g} {unit}"


def print_table(path):
    rows = [json.loads(line) for line in open(path)]
    head = f"{'figure':<40} {'measure':<10} {'program':>12}  {'baseline':<30} {'baseline':>12}  {'ratio':>7}"
    print(head)
    print("-" * len(head))
    for r in rows:
        ratio = f"{r['ours'] / r['base']:.2f}x" if r["base"] and r["ours"] is not None else "-"
        print(f"{r['figure']:<40} {r['what']:<10} {fmt(r['ours'], r['unit']):>12}  {r['base_name']:<30} "
              f"{fmt(r['base'], r['unit']):>12}  {ratio:>7}")
        if r.get("spread"):
            print(f"{'':<40} {'':<10} {r['spread']}")
