#!/usr/bin/python3
"""Processor time of pixpack -smallest against -optimize at the same settings, one thread each.

On the 12 MP photo-like picture of bench/pixgen (4000x3000) and on the quality benchmark's set
(bench/quality_bench.py's pictures, plus any files named), at q75 and q90, each of -optimize,
-smallest, -optimize -progressive and -smallest -progressive is run in turn for a number of
rounds, so that a shared machine's load falls on all of them alike; the least processor time
(user + system) and the least wall time of each are kept. The table gives the bytes and the
times and, for each -smallest mode, its ratio to the -optimize mode of the same settings; the
summary gives the ratios on the 12 MP picture and over the set (summed times), and the load
average before and after.

Usage: bench/smallest_time_bench.py [--bin DIR] [--runs N] [extra images...]
"""
import argparse
import os
import resource
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import quality_bench  # noqa: E402  (the benchmark set's pictures)

QUALITIES = [75, 90]
# Each -smallest mode and the -optimize mode it is measured against.
PAIRS = [("-smallest", ["-smallest"], ["-optimize"]),
         ("-smallest -progressive", ["-smallest", "-progressive"], ["-optimize", "-progressive"])]


def run_once(cmd):
    """Processor and wall seconds of one run, and its output's size."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    start = time.perf_counter()
    out = subprocess.run(cmd, stdout=subprocess.PIPE, check=True).stdout
    wall = time.perf_counter() - start
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    return cpu, wall, len(out)


def measure(pack, src, q, runs):
    """For each mode's switches: (least processor seconds, least wall seconds, bytes)."""
    modes = []
    for _, small, opt in PAIRS:
        modes += [tuple(opt), tuple(small)]
    best = {}
    for _ in range(runs):
        for m in modes:
            cpu, wall, size = run_once([pack, "-quality", str(q)] + list(m) + [src])
            c, w, _ = best.get(m, (cpu, wall, size))
            best[m] = (min(c, cpu), min(w, wall), size)
    return best


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", help="the build's directory, already built (default: build "
                    "build/bench with the benchmarks on)")
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("extra", nargs="*")
    args = ap.parse_args()
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    bindir = args.bin
    if bindir is None:
        bindir = os.path.join(root, "build", "bench")
        subprocess.run(["cmake", "-S", root, "-B", bindir, "-G", "Ninja",
                        "-DCMAKE_BUILD_TYPE=Release", "-DPIX_BENCHMARKS=ON"],
                       check=True, stdout=subprocess.DEVNULL)
        subprocess.run(["cmake", "--build", bindir, "--target", "pixpack", "pixgen"],
                       check=True, stdout=subprocess.DEVNULL)
    pack = os.path.join(bindir, "compress", "pixpack")
    load_before = os.getloadavg()
    with tempfile.TemporaryDirectory() as work:
        big = os.path.join(work, "photo12.ppm")
        subprocess.run([os.path.join(bindir, "bench", "pixgen"), "ppm", "4000", "3000", big],
                       check=True)
        sources = [("photo12", big)] + quality_bench.make_sources(bindir, work, args.extra)
        print("%-10s %3s  %-24s %9s %8s %8s %7s %7s" %
              ("image", "q", "mode", "bytes", "cpu s", "wall s", "cpu x", "wall x"))
        totals = {}  # (set or photo12, mode) -> [cpu, wall]
        for name, src in sources:
            for q in QUALITIES:
                best = measure(pack, src, q, args.runs)
                for label, small, opt in PAIRS:
                    o, s = best[tuple(opt)], best[tuple(small)]
                    for mode, r in ((" ".join(opt), o), (label, s)):
                        print("%-10s %3d  %-24s %9d %8.3f %8.3f" % (name, q, mode, r[2], r[0], r[1]),
                              end="")
                        print(" %7.2f %7.2f" % (r[0] / o[0], r[1] / o[1]) if r is s else "")
                    group = "photo12" if name == "photo12" else "set"
                    for mode, r in (("opt " + label, o), (label, s)):
                        t = totals.setdefault((group, q, mode), [0.0, 0.0])
                        t[0] += r[0]
                        t[1] += r[1]
    print()
    for group in ("photo12", "set"):
        for q in QUALITIES:
            for label, _, opt in PAIRS:
                s, o = totals[(group, q, label)], totals[(group, q, "opt " + label)]
                print("%-8s q%d  %-24s against %-22s cpu %5.2fx  wall %5.2fx" %
                      (group, q, label, " ".join(opt), s[0] / o[0], s[1] / o[1]))
    print("load average before: %.2f %.2f %.2f, after: %.2f %.2f %.2f" %
          (load_before + os.getloadavg()))


if __name__ == "__main__":
    main()
