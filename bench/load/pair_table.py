"""The table of a paired row of the load benchmark (event_row.sh, gathering_row.sh, and run.sh's
proxy row beside a second build's): the same cells through a proxy without a feature, or of the
other build ("base"), and with it ("other"), each cell run several times. Prints each side's
req/s and CPU µs per request (the mean or the median of its runs), their ratios, the errors of
all runs, and the target: the other side's req/s within the given percentage of the base side's,
with no error. With as many runs on each side, the n-th runs of the two sides are taken as a pair
(run next to each other) and the median of the pairs' req/s and CPU ratios is printed too: drift
between runs cancels out of it.

    pair_table.py RESULTS BASE OTHER mean|median PERCENT WHAT [AGAINST]

RESULTS holds the driver's "result label=<side>/<row> ..." lines; every row both sides ran is
printed, the keep-alive rows first. WHAT names the feature in the target line and AGAINST the
base side ("without" unless given): "target keepalive-c1 with events within 10% of without: ..."."""
import statistics
import sys

results, base, other, statistic, percent, what = sys.argv[1:7]
against = sys.argv[7] if len(sys.argv) > 7 else "without"
percent = float(percent)
average = statistics.median if statistic == "median" else statistics.mean
cells = {}
for line in open(results):
    if line.startswith("result "):
        fields = dict(f.split("=", 1) for f in line.split()[1:])
        side, row = fields["label"].split("/")
        cells.setdefault((side, row), []).append(fields)


def figure(runs, key):
    return average(float(r[key]) for r in runs)


print(f"{'row':<15}{base + ' req/s':>17}{'cpu us':>9}{other + ' req/s':>19}{'cpu us':>9}"
      f"{'req/s ratio':>13}{'cpu ratio':>11}{'runs':>6}{'errors':>8}")
rows = sorted({row for side, row in cells if (base, row) in cells and (other, row) in cells},
              key=lambda r: (r.startswith("new"), int(r.rsplit("c", 1)[1])))
for row in rows:
    b, o = cells[(base, row)], cells[(other, row)]
    br, orps = figure(b, "rps"), figure(o, "rps")
    bc, oc = figure(b, "cpu_us_per_request"), figure(o, "cpu_us_per_request")
    errors = sum(int(r["errors"]) for r in b + o)
    ratio = orps / br if br else 0
    print(f"{row:<15}{br:>17.0f}{bc:>9.1f}{orps:>19.0f}{oc:>9.1f}{ratio:>13.3f}"
          f"{(oc / bc if bc else 0):>11.3f}{len(o):>6}{errors:>8}")
    print(f"  {base} req/s: " + " ".join(r["rps"] for r in b))
    print(f"  {other} req/s: " + " ".join(r["rps"] for r in o))
    if len(b) == len(o):
        pairs = [(float(y["rps"]) / float(x["rps"]) if float(x["rps"]) else 0,
                  (float(y["cpu_us_per_request"]) / float(x["cpu_us_per_request"])
                   if float(x["cpu_us_per_request"]) else 0)) for x, y in zip(b, o)]
        print(f"  run by run: req/s ratio median {statistics.median(p[0] for p in pairs):.3f} "
              f"({' '.join(f'{p[0]:.2f}' for p in pairs)}), CPU ratio median "
              f"{statistics.median(p[1] for p in pairs):.3f}")
    ok = br and orps >= (1 - percent / 100) * br and errors == 0
    print(f"target {row} {what} within {percent:g}% of {against} (0 errors): {ratio:.1%} "
          f"{'met' if ok else 'MISSED'}")
