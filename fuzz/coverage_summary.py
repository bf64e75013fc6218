"""Lines, branches and functions covered in the chosen files, from the JSON
summary of `llvm-cov export -summary-only` on standard input.

usage: coverage_summary.py FILE_OR_FOLDER...
"""
import json
import os
import sys

KINDS = ("lines", "branches", "functions")


def chosen(name, wanted):
    return any(name == w or name.startswith(w.rstrip("/") + "/") for w in wanted)


def fraction(covered, count):
    return f"{covered}/{count} {100 * covered / count:.0f}%" if count else "-"


def main():
    wanted = sys.argv[1:]
    files = json.load(sys.stdin)["data"][0]["files"]
    total = {kind: [0, 0] for kind in KINDS}
    print(f"{'file':44} {'lines':>15} {'branches':>15} {'functions':>11}")
    for f in sorted(files, key=lambda f: f["filename"]):
        name = os.path.relpath(os.path.normpath(f["filename"]))
        if not chosen(name, wanted):
            continue
        row = []
        for kind in KINDS:
            s = f["summary"][kind]
            total[kind][0] += s["covered"]
            total[kind][1] += s["count"]
            row.append(f"{s['covered']}/{s['count']}")
        print(f"{name:44} {row[0]:>15} {row[1]:>15} {row[2]:>11}")
    cells = [fraction(*total[kind]) for kind in KINDS]
    print(f"{'total':44} {cells[0]:>15} {cells[1]:>15} {cells[2]:>11}")


if __name__ == "__main__":
    main()
