#!/usr/bin/env python3
"""Cost of upperlim.limits from Python: the per-list overhead (lists whose limit costs nearly
nothing) and the speed-up over threads on lists of a few events, for the list-of-Results form and,
where the package has it, the array form (as_arrays=True). Prints its figures; a benchmark, not a
test.

    PYTHONPATH=build/python /usr/bin/python3 python/bench/limits_bench.py [--lists N] [--repeat R]

Each figure is the best of R runs (the least disturbed by other work on the machine).
"""
import argparse
import os
import time

import numpy as np

import upperlim


def best(f, repeat):
    times = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        f()
        times.append(time.perf_counter() - t0)
    return min(times)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--lists", type=int, default=20000, help="lists per call (default 20000)")
    ap.add_argument("--repeat", type=int, default=5, help="runs per figure, best taken (default 5)")
    ap.add_argument("--threads", default="1,2,4,8", help="thread counts of the scaling (1,2,4,8)")
    a = ap.parse_args()
    tables = upperlim.Tables()
    has_arrays = "as_arrays" in upperlim.limits.__code__.co_varnames
    forms = [("results", {})] + ([("arrays", {"as_arrays": True})] if has_arrays else [])
    print("upperlim %s, %d cores, %d lists per call, best of %d"
          % (getattr(upperlim, "__version__", "?"), os.cpu_count(), a.lists, a.repeat))

    # Overhead: empty lists (their limit is the closed form -ln(1 - cl): what remains is the
    # binding's own cost per list).
    print("\nper-list time of empty lists on one thread [us/list] (the binding's overhead)")
    lists = [np.empty(0)] * a.lists
    row = []
    overhead = {}
    for form, kw in forms:
        t = best(lambda: upperlim.limits(lists, tables=tables, threads=1, **kw), a.repeat)
        overhead[form] = t / a.lists
        row.append("%s %.2f" % (form, 1e6 * t / a.lists))
    print("  " + "   ".join(row))

    # Scaling: background-free toys of mean 5 events (fixed seed).
    rng = np.random.default_rng(1)
    n = max(a.lists // 10, 200)
    toys = [rng.random(rng.poisson(5)) for _ in range(n)]
    threads = [int(x) for x in a.threads.split(",")]
    print("\nthread scaling on %d lists of Poisson(5) events [ms per call, speed-up over 1 thread]" % n)
    bounds = []
    for form, kw in forms:
        base = None
        cells = []
        for k in threads:
            t = best(lambda: upperlim.limits(toys, tables=tables, threads=k, **kw), a.repeat)
            base = base or t
            cells.append("%d: %.1f ms %.2fx" % (k, 1e3 * t, base / t))
        print("  %-8s %s" % (form, "   ".join(cells)))
        # The share of one thread's time spent in the binding under the interpreter's lock
        # (the overhead per list above): Amdahl's bound on the speed-up, which a busy machine
        # cannot lower.
        serial = min(1.0, overhead[form] * n / base)
        bounds.append("  %-8s serial share %.1f %%: %s" % (form, 100 * serial, "   ".join(
            "%d: %.2fx" % (k, 1.0 / (serial + (1.0 - serial) / k)) for k in threads)))
    print("\nspeed-up bound from the serial share (Amdahl)")
    print("\n".join(bounds))
    print("(load average %.1f on %d cores while measuring)" % (os.getloadavg()[0], os.cpu_count()))


if __name__ == "__main__":
    main()
