#!/usr/bin/env python3
"""What the test command found, read back from its results folder.

    test_results.py ctest <stage> <junit.xml> <results folder>
        turns ctest's JUnit report of one stage into the stage's result
        lines, with the reason of each skip and the GoogleTest cases that
        a passing program skipped inside
    test_results.py summary <results folder>
        prints every stage's time and counts, names what skipped and what
        failed, and ends with the line "total: N passed, N failed, N skipped"

A result line is "<stage>\t<name>\t<passed|failed|skipped>\t<note>", one a
test, in <results folder>/<stage>.tsv; a stage's time and outcome is the
line "<seconds>\t<passed|failed>" in <stage>.time.
"""
import os
import re
import sys
import xml.etree.ElementTree as ET

# GoogleTest prints "[  SKIPPED ] Suite.Case" for every case skipped inside
# a program that otherwise passed; the program itself counts as passed.
GTEST_SKIPPED = re.compile(r"^\[  SKIPPED \] (\S+?)(?: \(\d+ ms\))?$", re.M)
# The end-to-end scripts say why they skip on a line of their own.
SKIP_REASON = re.compile(r"SKIPPED:? *(.*)")


def one_line(text, limit=200):
    text = " ".join(text.split())
    return text if len(text) <= limit else text[:limit - 1] + "…"


def ctest_lines(stage, junit):
    """The result lines of one ctest JUnit report."""
    lines = []
    for case in ET.parse(junit).getroot().iter("testcase"):
        name = case.get("name", "?")
        out = "".join(part.text or "" for part in case.iter("system-out"))
        if case.find("skipped") is not None or case.get("status") in ("notrun", "disabled"):
            match = SKIP_REASON.search(out)
            reason = match.group(1) if match else (case.find("skipped").get("message", "")
                                                   if case.find("skipped") is not None else "")
            lines.append((stage, name, "skipped", one_line(reason)))
        elif case.find("failure") is not None or case.get("status") == "fail":
            lines.append((stage, name, "failed", ""))
        else:
            inner = sorted(set(GTEST_SKIPPED.findall(out)))
            note = "skipped inside: " + ", ".join(inner) if inner else ""
            lines.append((stage, name, "passed", one_line(note, 400)))
    return lines


def read_stage(folder, stage):
    lines = []
    path = os.path.join(folder, stage + ".tsv")
    if os.path.exists(path):
        with open(path, encoding="utf-8") as f:
            for raw in f:
                parts = raw.rstrip("\n").split("\t")
                if len(parts) >= 3:
                    lines.append(parts[:3] + [parts[3] if len(parts) > 3 else ""])
    seconds, outcome = "?", "not run"
    time_path = os.path.join(folder, stage + ".time")
    if os.path.exists(time_path):
        with open(time_path, encoding="utf-8") as f:
            seconds, outcome = (f.read().split() + ["?", "?"])[:2]
    return lines, seconds, outcome


def summary(folder):
    order = []
    order_path = os.path.join(folder, "stages")
    if os.path.exists(order_path):
        with open(order_path, encoding="utf-8") as f:
            order = [s for s in f.read().split() if s]
    totals = {"passed": 0, "failed": 0, "skipped": 0}
    skipped, failed, inner = [], [], []
    print("%-8s %8s  %-7s %6s %6s %7s" % ("stage", "time", "stage", "passed", "failed", "skipped"))
    for stage in order:
        lines, seconds, outcome = read_stage(folder, stage)
        counts = {"passed": 0, "failed": 0, "skipped": 0}
        for _, name, result, note in lines:
            counts[result] = counts.get(result, 0) + 1
            if result == "skipped":
                skipped.append("%s/%s: %s" % (stage, name, note or "no reason given"))
            elif result == "failed":
                failed.append("%s/%s%s" % (stage, name, ": " + note if note else ""))
            elif note:
                inner.append("%s/%s: %s" % (stage, name, note))
        for key in totals:
            totals[key] += counts.get(key, 0)
        shown = seconds + " s" if seconds != "?" else "?"
        print("%-8s %8s  %-7s %6d %6d %7d" % (stage, shown, outcome, counts["passed"], counts["failed"],
                                              counts["skipped"]))
    for title, items in (("skipped", skipped), ("cases skipped inside passing programs", inner),
                         ("failed", failed)):
        if items:
            print(title + ":")
            for item in items:
                print("  " + item)
    print("total: %d passed, %d failed, %d skipped" % (totals["passed"], totals["failed"], totals["skipped"]))


def main(argv):
    if len(argv) == 5 and argv[1] == "ctest":
        stage, junit, folder = argv[2], argv[3], argv[4]
        lines = ctest_lines(stage, junit) if os.path.exists(junit) else []
        with open(os.path.join(folder, stage + ".tsv"), "a", encoding="utf-8") as f:
            for line in lines:
                f.write("\t".join(line) + "\n")
        return 0
    if len(argv) == 3 and argv[1] == "summary":
        summary(argv[2])
        return 0
    print(__doc__.strip(), file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
