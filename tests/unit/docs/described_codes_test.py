#!/usr/bin/env python3
"""Every reply code the camera simulator or the agent can produce has its row in the local API's
description, so a point-of-sale developer finds each code they meet there."""
import re
import sys

root = sys.argv[1]


def read(path):
    with open(f"{root}/{path}", encoding="utf-8") as file:
        return file.read()


def described_codes(description):
    """Codes named in the first cell of the code table's rows: single codes, lists and ranges."""
    codes = set()
    for cell in re.findall(r"^\s*\| (-[0-9][0-9 ,.\-]*) \|", description, re.MULTILINE):
        for part in cell.split(","):
            bounds = [int(value) for value in re.findall(r"-\d+", part)]
            if len(bounds) == 2:
                low, high = sorted(bounds)
                codes.update(range(low, high + 1))
            else:
                codes.update(bounds)
    return codes


described = described_codes(read("docs/openapi.yaml"))
simulator = {int(code) for code in re.findall(r"constexpr int k\w+ = (-\d+);", read("tools/camera-sim/camera_codes.h"))}
simulator_texts = {int(code) for code in re.findall(r"\{(-\d+), \"", read("tools/camera-sim/camera_codes.cpp"))}
agent = {int(code) for code in re.findall(r"= (-\d+),", read("service/utils/camera_error.h"))}

failed = 0
for name, codes in (("simulator", simulator), ("simulator's code texts", simulator_texts), ("agent", agent)):
    if not codes:
        print(f"no codes found for the {name}: the pattern no longer matches its source")
        failed += 1
    missing = sorted(codes - described)
    if missing:
        print(f"codes of the {name} missing from docs/openapi.yaml: {missing}")
        failed += 1
print(f"{len(described)} codes described" + ("" if not failed else "; see above"))
sys.exit(1 if failed else 0)
