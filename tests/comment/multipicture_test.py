#!/usr/bin/env python3
"""notewrite on multi-picture files: the index still finds every picture.

For a camera's preview, a phone's gain map and a 3D camera's two eyes (built in
tests/support/multipicture.py), with comments and garbage before and after the index, a
comment added, replaced or removed must leave an index whose every entry points at a whole
JPEG inside the file, which Pillow reads frame by frame; the pictures after the first are
byte for byte the source's.

usage: multipicture_test.py NOTEWRITE
"""
import os
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
import multipicture as mp  # noqa: E402

NOTEWRITE = sys.argv[1]

COM_OLD = mp.segment(0xFE, b"old comment")
COM_AFTER = mp.segment(0xFE, b"a comment after the index")
GARBAGE = b"\x00\x12\x34"  # dropped by notewrite with a warning

HEADS = {
    "plain": ((), ()),
    "comments around": ((COM_OLD,), (COM_AFTER,)),
    "garbage after": ((), (GARBAGE, COM_AFTER)),
}

RUNS = [
    ["-comment", "hello"],
    ["-comment", "x" * 3000],
    ["-replace", "-comment", "new"],
    ["-replace", "-comment", ""],
    ["-comment", ""],
]


def main():
    runs = 0
    for name, fixture in mp.FIXTURES.items():
        for head, (before, after) in HEADS.items():
            src = fixture(before, after)
            src_pics = mp.pictures(src, f"{name} {head} source")
            src_frames = mp.pillow_frames(src, f"{name} {head} source")
            for args in RUNS:
                what = f"{name}, {head}, {' '.join(a[:10] for a in args)}"
                r = subprocess.run([NOTEWRITE, *args], input=src, capture_output=True)
                assert r.returncode == 0, f"{what}: status {r.returncode} {r.stderr}"
                out = r.stdout
                pics = mp.pictures(out, what)
                assert pics[1:] == src_pics[1:], f"{what}: pictures changed"
                frames = mp.pillow_frames(out, what)
                for i, (a, b) in enumerate(zip(frames, src_frames)):
                    assert a.tobytes() == b.tobytes(), f"{what}: frame {i} differs"
                runs += 1
    print(f"{runs} runs")


main()
