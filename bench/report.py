#!/usr/bin/env python3
"""Prints every figure of one scripts/bench run beside its floor, as a ratio.

Reads the folder's Google Benchmark JSON files (medians of the repetitions) and the key
request road's "figure" lines (road*.txt). A figure whose floor is missing is printed as
missing, never left out.
"""
import json
import os
import sys


# name -> coefficient of variation of the repetitions' real times (a fraction).
SPREAD = {}


def medians(folder):
    """name -> median real time in ms, over every JSON file of the folder."""
    found = {}
    for file in sorted(os.listdir(folder)):
        if not file.endswith(".json"):
            continue
        with open(os.path.join(folder, file)) as f:
            data = json.load(f)
        for b in data.get("benchmarks", []):
            if b.get("error_occurred"):
                found[b["run_name"]] = "error: " + b.get("error_message", "")
                continue
            if b.get("run_type") == "aggregate" and b.get("aggregate_name") == "cv":
                SPREAD[b["run_name"]] = b["real_time"]
                continue
            if b.get("run_type") == "aggregate" and b.get("aggregate_name") != "median":
                continue
            scale = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}[b["time_unit"]]
            found[b["run_name"]] = b["real_time"] * scale
    return found


def road(folder):
    lines = []
    for file in sorted(os.listdir(folder)):
        if not (file.startswith("road") and file.endswith(".txt")):
            continue
        with open(os.path.join(folder, file)) as f:
            for line in f:
                parts = line.rstrip("\n").split("\t")
                if parts[0] == "figure" and len(parts) == 6:
                    lines.append((parts[1], float(parts[2]), parts[3], float(parts[4]),
                                  int(parts[5])))
    return lines


def ms(value):
    if isinstance(value, str):
        return value
    return "%.4g ms" % value if value >= 0.01 else "%.4g us" % (value * 1e3)


def row(what, value, floor_name, floor):
    if isinstance(value, float) and isinstance(floor, float) and floor > 0:
        ratio = "%.2f" % (value / floor)
    else:
        ratio = "-"
    print("  %-46s %12s   %-34s %12s   ratio %s" % (what, ms(value), floor_name, ms(floor), ratio))


def spread(name):
    return " (cv %.0f%%)" % (SPREAD[name] * 100) if name in SPREAD else ""


def per_unit(what, value, count, unit, first):
    if not isinstance(value, float):
        print("  %-46s %12s" % (what, ms(value)))
        return
    each = value / count
    growth = "" if first is None else "   x%.2f of the smallest's per %s" % (each / first, unit)
    print("  %-46s %12s   %12s per %s%s" % (what, ms(value), ms(each), unit, growth))
    return each


def main(folder):
    m = medians(folder)
    missing = "missing"

    def get(name):
        return m.get(name, missing)

    print("Password unwrap (10000 iterations)")
    row("TokenPassword::unwrap" + spread("BM_PasswordUnwrap"), get("BM_PasswordUnwrap"),
        "PBKDF2-HMAC-SHA256 (OpenSSL)" + spread("BM_OpenSslPbkdf2"), get("BM_OpenSslPbkdf2"))

    print("Key request to the keys in the vault (through zph-host)")
    lines = road(folder)
    if not lines:
        print("  missing (see road*.txt)")
    for what, value, floor_name, floor, count in lines:
        if count == 0:
            row(what, value, floor_name, floor)
    # A road that failed leaves its figure out of its file; it is named here as missing.
    for prefix, file in (("key request, password (", "road.txt"),
                         ("key request, password, tracing on", "road.txt"),
                         ("key request, OS token", "road_os_token.txt"),
                         ("key request, smartcard", "road_smartcard.txt")):
        if not any(what.startswith(prefix) for what, *_ in lines):
            print("  %s...: missing (see %s)" % (prefix, file))

    print("Key request's growth with the assigned keys")
    first = None
    for what, value, floor_name, floor, count in lines:
        if count:
            each = per_unit(what, value, count, "key", first)
            first = first or each

    print("User lookup in the cache (finder vs its SQL through sqlite3; cv: spread of the repetitions)")
    for kind, label in (("Name", "name"), ("UserDN", "directory name"), ("Mail", "mail")):
        for n in (1000, 10000, 100000):
            finder, direct = "BM_FindBy%s/%d" % (kind, n), "BM_SqliteBy%s/%d" % (kind, n)
            row("by %s, %d users%s" % (label, n, spread(finder)), get(finder),
                "sqlite3 directly%s" % spread(direct), get(direct))

    print("An event through the controller's queue")
    floor = get("BM_EventShortCircuited")
    row("tracing off", get("BM_EventTracingOff"), "trace entry points short-circuited", floor)
    row("tracing on", get("BM_EventTracingOn"), "trace entry points short-circuited", floor)

    print("A server answer through the record exchange")
    first = None
    for n in (10, 100, 1000):
        each = per_unit("%d users" % n, get("BM_ServerAnswer/%d/real_time" % n), n, "user", first)
        first = first or each

    print("XML parse (Mi characters of UTF-16 text; 1 Mi and 4 Mi are 1 MiB and 4 MiB as ASCII)")
    for shape in ("LongText", "ManyElements"):
        for n in (1, 4):
            row("%s, %d Mi" % (shape, n), get("BM_Parse%s/%d" % (shape, n)),
                "one pass over every character", get("BM_Scan%s/%d" % (shape, n)))
        small, large = get("BM_Parse%s/1" % shape), get("BM_Parse%s/4" % shape)
        row("%s, 4 Mi against 1 Mi" % shape, large, "1 Mi (linear: ratio 4)", small)
    small, large = get("BM_ParseManyAttributes/5000"), get("BM_ParseManyAttributes/20000")
    row("one element, 20000 attributes", large, "5000 attributes (linear: 4)", small)

if __name__ == "__main__":
    main(sys.argv[1])
