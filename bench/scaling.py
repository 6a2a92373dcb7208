#!/usr/bin/python3
"""Whole runs against the tuned floor at several sizes, in one table.

Usage: bench/scaling.py BUILD [WORK]
  BUILD holds src/unmix/Tolvaran, tools/tuned_floor, tools/make_sample_cube
  and bench/library_calls.
Environment: SIZES (default "512 2048 4096"), CHANNELS ("32 128"; 128 only at
the smallest size), KS ("2 3 4"), METHODS ("0 1 2 3"), REPS (5), OPTIONS=0
skips the option cases, LIBRARY=0 skips the library's calls, PIN=0 runs on
processor 0 only, BASELINE names an older Tolvaran to run in the same
rotation (its outputs are compared with this build's, byte for byte).

Each case runs in triples with the floor (floor on one thread, floor on
every allowed processor up to 7, run, ...), so a drift of the machine's
speed moves all three; the floor of a triple is the better of its two, the
ratio is taken triple by triple and the median quoted. The floor is
tools/tuned_floor: the cube read with pread in 256 KiB blocks into double
planes on huge pages, and the K-plane output made and written, nothing
else. Peak memory is the largest resident set of the child, from the
operating system's own accounting; page faults are its minor faults.

The library's rows: bench/library_calls runs ten calls of tolvaran::Unmix
(and of tolvaran::Solve with the cube's true spectra) in one process and
gives the first call's and the later calls' median time and minor page
faults; they stand beside the program's faults for the same run.
"""
import filecmp
import os
import statistics
import subprocess
import sys
import time


def timed(command, cwd, output=None):
    """Wall seconds, user + system seconds, peak KiB and minor faults of one run."""
    start = time.perf_counter()
    process = subprocess.Popen(command, cwd=cwd, stdout=output or subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    _, status, usage = os.wait4(process.pid, 0)
    wall = time.perf_counter() - start
    if os.waitstatus_to_exitcode(status) != 0:
        raise RuntimeError(f"exit {os.waitstatus_to_exitcode(status)}: " + " ".join(map(str, command)))
    return wall, usage.ru_utime + usage.ru_stime, usage.ru_maxrss, usage.ru_minflt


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
    floor_tool = os.path.join(build, "tools/tuned_floor")
    calls_tool = os.path.join(build, "bench/library_calls")
    many = min(7, 1 if pin else len(os.sched_getaffinity(0)))
    maker = os.path.join(build, "tools/make_sample_cube")

    def cube(side, channels, k):
        folder = os.path.join(work, f"s{side}c{channels}k{k}")
        if not os.path.exists(os.path.join(folder, "cube.raw")):
            os.makedirs(folder, exist_ok=True)
            subprocess.run([maker, "-x", str(side), "-y", str(side), "-c", str(channels), "-n", str(k), folder],
                           check=True, stdout=subprocess.DEVNULL)
        return folder

    rows = []

    program_faults = {}

    def case(side, channels, k, options, label):
        folder = cube(side, channels, k)
        size = ["-x", str(side), "-y", str(side), "-c", str(channels)]
        floors = [pin + [floor_tool] + size + ["-n", str(k), "-t", str(t), "cube.raw", "floor.out"]
                  for t in sorted({1, many})]
        run = pin + [program] + size + options + ["-s", "run.spectra", "cube.raw", "run.out"]
        base = None
        if baseline:
            base = pin + [baseline] + size + options + ["-s", "base.spectra", "cube.raw", "base.out"]
            timed(base, folder)
        for floor in floors:
            timed(floor, folder)
        timed(run, folder)  # warm the file cache and the allocator's first touch
        triples = []
        base_ratios = []
        for _ in range(reps):
            floor = min((timed(f, folder) for f in floors), key=lambda r: r[0])
            triples.append((floor, timed(run, folder)))
            if base:
                base_run = timed(base, folder)
                base_ratios.append((base_run[0] / triples[-1][0][0], triples[-1][1][0] / base_run[0]))
        if base:
            for name in ("spectra", "out"):
                if not filecmp.cmp(os.path.join(folder, "run." + name), os.path.join(folder, "base." + name),
                                   shallow=False):
                    raise RuntimeError(f"{label} at {side}: run.{name} differs from the baseline's")
        floor_wall = statistics.median(p[0][0] for p in triples)
        run_wall = statistics.median(p[1][0] for p in triples)
        ratio = statistics.median(p[1][0] / p[0][0] for p in triples)
        run_cpu = statistics.median(p[1][1] for p in triples)
        floor_peak = max(p[0][2] for p in triples) / 1024
        run_peak = max(p[1][2] for p in triples) / 1024
        run_faults = statistics.median(p[1][3] for p in triples)
        floor_faults = statistics.median(p[0][3] for p in triples)
        program_faults[(side, channels, k, label)] = run_faults
        row = [f"{side}^2 x {channels}", label, f"{floor_wall:.3f}", f"{run_wall:.3f}", f"{ratio:.2f}x",
               f"{run_cpu:.3f}", f"{run_peak:.0f} / {floor_peak:.0f} ({run_peak / floor_peak:.2f}x)",
               f"{run_faults:.0f} / {floor_faults:.0f}"]
        if base:
            row += [f"{statistics.median(r[0] for r in base_ratios):.2f}x",
                    f"{statistics.median(r[1] for r in base_ratios):.2f}"]
        rows.append(tuple(row))
        print(" | ".join(rows[-1]), flush=True)

    library_rows = []

    def library(side, channels, k, method):
        folder = cube(side, channels, k)
        label = f"-n{k} -u{method}"
        shape = [str(side), str(side), str(channels), str(k)]
        for call, extra in (("unmix", ["-"]), ("solve", ["truth_spectra.raw"])):
            report = os.path.join(folder, f"calls.{call}.txt")
            with open(report, "w") as out:
                _, _, peak, _ = timed(pin + [calls_tool, call, "cube.raw"] + shape + extra + ["10", str(method)],
                                      folder, out)
            with open(report) as text:
                lines = text.read().splitlines()
            first = lines[0].split(":")[1].split(",")
            later = lines[1].split(":")[1].split(",")
            faults = float(later[1].split()[0])
            program = program_faults.get((side, channels, k, label))
            against = f"{faults / program:.2f}x" if program else "-"
            cube_mib = side * side * channels * 2 / 2**20
            library_rows.append((f"{side}^2 x {channels}", f"{call} {label}", first[0].strip(), later[0].strip(),
                                 f"{faults:.0f}", f"{program:.0f}" if program else "-", against,
                                 f"{peak / 1024:.0f} (cube {cube_mib:.0f})"))
            print(" | ".join(library_rows[-1]), flush=True)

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

    if os.environ.get("LIBRARY", "1") != "0":
        for side in sizes:
            library(side, 32, 4, 2)

    print()
    header = ("| cube | options | floor s | run s | run / floor (median of triples) | run cpu s "
              "| peak MiB run / floor | minor faults run / floor |")
    rule = "|---|---|---|---|---|---|---|---|"
    if baseline:
        header += " baseline / floor | run / baseline |"
        rule += "---|---|"
    print(header)
    print(rule)
    for row in rows:
        print("| " + " | ".join(row) + " |")
    if library_rows:
        print()
        print("| cube | library call | first call s | later call s (median) | minor faults per later call "
              "| program's per run | call / program | process peak MiB |")
        print("|---|---|---|---|---|---|---|---|")
        for row in library_rows:
            print("| " + " | ".join(row) + " |")
    return 0


if __name__ == "__main__":
    sys.exit(main())
