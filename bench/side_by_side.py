"""Two runs of one benchmark side by side: usage side_by_side.py LABEL FILE LABEL FILE.

Each FILE is what probe.record_results wrote for one build. Printed per case: ms per call, GB/s
and the share of that run's own probe, whose GB/s stands beside it; last, the second run's time
as a multiple of the first's.
"""
import json
import sys


def main(argv):
    if len(argv) != 4:
        sys.exit(__doc__.splitlines()[0])
    labels = argv[0::2]
    runs = []
    for path in argv[1::2]:
        with open(path) as f:
            runs.append(json.load(f))
    width = max(len(case["case"]) for run in runs for case in run["cases"])
    column = 28
    print(f"{'':>{width}} | " + " | ".join(f"{label:^{column}}" for label in labels) + " |")
    print(f"{'case':>{width}} | " + " | ".join(
        f"{'ms':>7} {'GB/s':>6} {'share of probe':>13}" for _ in labels) + f" | {'time x':>6}")
    second = {case["case"]: case for case in runs[1]["cases"]}
    for case in runs[0]["cases"]:
        pair = [case, second.get(case["case"])]
        cells = []
        for run, entry in zip(runs, pair):
            if entry is None:
                cells.append(f"{'-':>{column}}")
                continue
            share = entry["bandwidth"] / run["probe"]
            cells.append(f"{entry['seconds'] * 1e3:7.2f} {entry['bandwidth'] / 1e9:6.1f}"
                         f" {share:4.0%} of {run['probe'] / 1e9:5.1f}")
        ratio = (f"{pair[1]['seconds'] / case['seconds']:6.2f}" if pair[1] else f"{'-':>6}")
        print(f"{case['case']:>{width}} | " + " | ".join(cells) + f" | {ratio}")


if __name__ == "__main__":
    main(sys.argv[1:])
