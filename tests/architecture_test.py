"""The include rules at the end of ARCHITECTURE.md hold in the source tree: each room includes
project headers only from the rooms its rule lists, and the files a "not" rule names include
none of the headers it lists."""
import os
import re
import sys

ROOMS = ["common", "compress", "decompress", "transcode", "comment"]


def rules(text):
    block = text.split("## Include rules", 1)[1].split("```")[1]
    allowed, forbidden = {}, []
    for line in block.strip().splitlines():
        who, what = (part.split() for part in line.split(":", 1))
        if what[:1] == ["not"]:
            forbidden.append((who, set(what[1:])))
        else:
            allowed[who[0]] = set(w for w in what if w != "-")
    return allowed, forbidden


def headers(root):
    """Each project header's name and its path relative to root."""
    where = {}
    for room in ROOMS:
        for name in os.listdir(os.path.join(root, room)):
            if name.endswith(".h") or name.endswith(".h.in"):
                where[name.removesuffix(".in")] = f"{room}/{name.removesuffix('.in')}"
    return where


def main():
    root = sys.argv[1]
    allowed, forbidden = rules(open(os.path.join(root, "ARCHITECTURE.md")).read())
    where = headers(root)
    faults = []
    for room in ROOMS:
        for name in sorted(os.listdir(os.path.join(root, room))):
            if not (name.endswith(".cpp") or name.endswith(".h")):
                continue
            path = f"{room}/{name}"
            stem = path.rsplit(".", 1)[0]
            text = open(os.path.join(root, path)).read()
            for included in re.findall(r'^#include "([^"]+)"', text, re.M):
                target = where.get(included)
                if target is None:
                    faults.append(f"{path}: includes {included}, which is no project header")
                    continue
                target_room = target.split("/")[0]
                if target_room != room and target_room not in allowed[room] \
                        and target not in allowed[room]:
                    faults.append(f"{path}: includes {target}, outside what {room} may use")
                for who, banned in forbidden:
                    if stem in who and target in banned:
                        faults.append(f"{path}: includes {target}, which its rule forbids")
    for fault in faults:
        print(fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
