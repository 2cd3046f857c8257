#!/usr/bin/env python3
"""Header mutation fuzzer for the pix programs.

Feeds a program (best built with -DPIX_SANITIZE=ON) mutated copies of seed files on standard
input: bytes of the first 64 changed to random or boundary values, the file cut short, or
grown. Any run that ends other than with status 0, 1 or 2, prints a sanitizer report, or
outlives the time limit is kept in the output folder for replay.

usage: mutate.py [-n RUNS] [-o DIR] [-t SECONDS] SEED... -- PROGRAM [ARGS...]
"""
import argparse
import os
import random
import subprocess
import sys

BOUNDARY = [0x00, 0x01, 0x7F, 0x80, 0xFE, 0xFF]


def mutate(data: bytes, rng: random.Random) -> bytes:
    b = bytearray(data)
    kind = rng.randrange(4)
    if kind == 0 and len(b) > 1:
        return bytes(b[: rng.randrange(1, len(b))])
    if kind == 1:
        return bytes(b + bytes(rng.randrange(256) for _ in range(rng.randrange(1, 64))))
    for _ in range(rng.randrange(1, 6)):
        if not b:
            break
        i = rng.randrange(min(len(b), 64))
        b[i] = rng.choice(BOUNDARY) if rng.random() < 0.5 else rng.randrange(256)
    return bytes(b)


def main() -> int:
    argv = sys.argv[1:]
    if "--" not in argv:
        print(__doc__, file=sys.stderr)
        return 1
    split = argv.index("--")
    parser = argparse.ArgumentParser()
    parser.add_argument("-n", type=int, default=2000)
    parser.add_argument("-o", default="fuzz-findings")
    parser.add_argument("-t", type=float, default=10.0)
    parser.add_argument("seeds", nargs="+")
    opts = parser.parse_args(argv[:split])
    command = argv[split + 1 :]
    seeds = [open(s, "rb").read() for s in opts.seeds]
    rng = random.Random(1)
    env = dict(os.environ, ASAN_OPTIONS="exitcode=99", UBSAN_OPTIONS="exitcode=99")
    findings = 0
    for n in range(opts.n):
        data = mutate(rng.choice(seeds), rng)
        try:
            r = subprocess.run(command, input=data, capture_output=True, timeout=opts.t, env=env)
            bad = r.returncode not in (0, 1, 2) or b"Sanitizer" in r.stderr or b"runtime error" in r.stderr
            why = f"status {r.returncode}: {r.stderr[-300:].decode(errors='replace')}"
        except subprocess.TimeoutExpired:
            bad, why = True, "timeout"
        if bad:
            os.makedirs(opts.o, exist_ok=True)
            path = os.path.join(opts.o, f"case-{n}")
            open(path, "wb").write(data)
            findings += 1
            print(f"{path}: {why}")
    print(f"{opts.n} runs, {findings} findings")
    return 1 if findings else 0


if __name__ == "__main__":
    sys.exit(main())
