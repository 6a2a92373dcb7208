#!/usr/bin/python3
"""Whole runs against the I/O floor at several sizes, in one table.

Usage: bench/scaling.py BUILD [WORK]
  BUILD holds src/unmix/Tolvaran, tools/io_floor and tools/make_sample_cube.
Environment: SIZES (default "512 2048 4096"), CHANNELS ("32 128"; 128 only at
the smallest size), KS ("2 3 4"), METHODS ("0 1 2 3"), REPS (5), OPTIONS=0
skips the option cases, PIN=0 runs on processor 0 only, BASELINE names an
older Tolvaran to run in the same rotation (its outputs are compared with
this build's, byte for byte).

Each case runs in pairs with the floor (floor, run, floor, run, ...), so a
drift of the machine's speed moves both; the ratio is taken pair by pair and
the median quoted. The floor is tools/io_floor: the cube read into double
planes through the program's reader (large blocks on huge pages) and a zero
abundance file of K planes written, nothing else. Peak memory is the largest
resident set of the child, from the operating system's own accounting.
"""
import filecmp
import os
import statistics
import subprocess
import sys
import time


def timed(command, cwd):
    """Wall seconds, user + system seconds and peak KiB of one run."""
    start = time.perf_counter()
    process = subprocess.Popen(command, cwd=cwd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    _, status, usage = os.wait4(process.pid, 0)
    wall = time.perf_counter() - start
    if os.waitstatus_to_exitcode(status) < 0:
        raise RuntimeError("killed: " + " ".join(command))
    return wall, usage.ru_utime + usage.ru_stime, usage.ru_maxrss


def main():
    if len(sys.argv) < 2:
        print(__doc__)
        return 2
    build = os.path.realpath(sys.argv[1])
    work = os.path.realpath(sys.argv[2] if len(sys.argv) > 2 else "/tmp/unmix-scaling")
    sizes = [int(s) for s in os.environ.get("SIZES", "512 2048 4096").split()]
    channel_counts = [int(c) for c in os.environ.get("CHANNELS", "32 128").split()]
    ks = [int(k) for k in os.environ.get("KS", "2 3 4").split()]
    methods = [int(m) for m in os.environ.get("METHODS", "0 1 2 3").split()]
    reps = int(os.environ.get("REPS", "5"))
    pin = ["taskset", "-c", "0"] if os.environ.get("PIN") == "0" else []
    program = os.path.join(build, "src/unmix/Tolvaran")
    baseline = os.environ.get("BASELINE")
    floor_tool = os.path.join(build, "tools/io_floor")
    maker = os.path.join(build, "tools/make_sample_cube")

    def cube(side, channels, k):
        folder = os.path.join(work, f"s{side}c{channels}k{k}")
        if not os.path.exists(os.path.join(folder, "cube.raw")):
            os.makedirs(folder, exist_ok=True)
            subprocess.run([maker, "-x", str(side), "-y", str(side), "-c", str(channels), "-n", str(k), folder],
                           check=True, stdout=subprocess.DEVNULL)
        return folder

    rows = []

    def case(side, channels, k, options, label):
        folder = cube(side, channels, k)
        size = ["-x", str(side), "-y", str(side), "-c", str(channels)]
        floor = pin + [floor_tool] + size + ["-n", str(k), "cube.raw", "floor.out"]
        run = pin + [program] + size + options + ["-s", "run.spectra", "cube.raw", "run.out"]
        base = None
        if baseline:
            base = pin + [baseline] + size + options + ["-s", "base.spectra", "cube.raw", "base.out"]
            timed(base, folder)
        timed(floor, folder)
        timed(run, folder)  # warm the file cache and the allocator's first touch
        pairs = []
        base_ratios = []
        for _ in range(reps):
            pairs.append((timed(floor, folder), timed(run, folder)))
            if base:
                base_run = timed(base, folder)
                base_ratios.append((base_run[0] / pairs[-1][0][0], pairs[-1][1][0] / base_run[0]))
        if base:
            for name in ("spectra", "out"):
                # In small pieces: a process this script starts begins with its memory, which would
                # count in the children's peaks.
                if not filecmp.cmp(os.path.join(folder, "run." + name), os.path.join(folder, "base." + name),
                                   shallow=False):
                    raise RuntimeError(f"{label} at {side}: run.{name} differs from the baseline's")
        floor_wall = statistics.median(p[0][0] for p in pairs)
        run_wall = statistics.median(p[1][0] for p in pairs)
        ratio = statistics.median(p[1][0] / p[0][0] for p in pairs)
        run_cpu = statistics.median(p[1][1] for p in pairs)
        floor_peak = max(p[0][2] for p in pairs) / 1024
        run_peak = max(p[1][2] for p in pairs) / 1024
        row = [f"{side}^2 x {channels}", label, f"{floor_wall:.3f}", f"{run_wall:.3f}", f"{ratio:.2f}x",
               f"{run_cpu:.3f}", f"{run_peak:.0f} / {floor_peak:.0f}"]
        if base:
            row += [f"{statistics.median(r[0] for r in base_ratios):.2f}x",
                    f"{statistics.median(r[1] for r in base_ratios):.2f}"]
        rows.append(tuple(row))
        print(" | ".join(rows[-1]), flush=True)

    for side in sizes:
        for channels in channel_counts:
            if channels != channel_counts[0] and side != sizes[0]:
                continue
            for k in ks:
                for method in methods:
                    case(side, channels, k, [f"-n{k}", f"-u{method}"], f"-n{k} -u{method}")
    if os.environ.get("OPTIONS", "1") != "0":
        side = sizes[0]
        for options in (["-n4", "-u2"], ["-n4", "-u2", "-f101"], ["-n4", "-u2", "-g1000"], ["-n4", "-u2", "-g40"],
                        ["-n0", "-u2"]):
            case(side, 32, 4, options, " ".join(options))
        for options in (["-n4", "-u2"], ["-n0", "-u2"]):
            case(sizes[-1], 32, 4, options, " ".join(options))

    print()
    header = "| cube | options | floor s | run s | run / floor (median of pairs) | run cpu s | peak MiB run / floor |"
    rule = "|---|---|---|---|---|---|---|"
    if baseline:
        header += " baseline / floor | run / baseline |"
        rule += "---|---|"
    print(header)
    print(rule)
    for row in rows:
        print("| " + " | ".join(row) + " |")
    return 0


if __name__ == "__main__":
    sys.exit(main())
