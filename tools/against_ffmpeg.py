#!/usr/bin/env python3
"""kz-loudness against ffmpeg on the same file, in CPU time (user + system, all threads).

Each pair of commands runs in turn (A B A B ...) after one warm-up of each, so that a drift in the
machine's speed reaches both alike; the ratio quoted is the median of each pair's own ratio.

  against_ffmpeg.py KZ_LOUDNESS IN [--pairs N]

Compares, with the goal each should meet:
  render (full report: input and output measured, true peaks included)  vs  loudnorm     4 x
  render --true-peak                                                    vs  loudnorm     3.5 x
  measure                                                               vs  ebur128=peak=true  2.5 x
loudnorm is told the input's rate (-ar), so that it does not write 192 kHz, and writes 32-bit
float WAV as kz-loudness does. Then kz-loudness against itself, in CPU and wall time, for what an
option costs: render --exact, render --jobs 1, measure --dialogue. Exits 0 whether or not a goal is
met: it measures, the table says.
"""

import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time


def run_seconds(command):
    """Runs command (its output thrown away) and returns its CPU time (with its children's) and its
    wall time."""
    with open(os.devnull, "wb") as null:
        start = time.monotonic()
        process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=null, stderr=null)
        _, status, usage = os.wait4(process.pid, 0)
        wall = time.monotonic() - start
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit(f"failed: {' '.join(command)}")
    return usage.ru_utime + usage.ru_stime, wall


def alternate(a, b, pairs):
    """Runs a and b in turn, pairs times after a warm-up of each; returns the (CPU, wall) seconds of
    each run of a and of b."""
    run_seconds(a)
    run_seconds(b)
    runs_a, runs_b = [], []
    for _ in range(pairs):
        runs_a.append(run_seconds(a))
        runs_b.append(run_seconds(b))
    return runs_a, runs_b


def sample_rate(path):
    """The input's sample rate, as ffprobe reads it."""
    probe = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "a:0", "-show_entries", "stream=sample_rate",
                            "-of", "csv=p=0", path], capture_output=True, text=True)
    if probe.returncode != 0 or not probe.stdout.strip().isdigit():
        sys.exit(f"{path}: ffprobe found no audio stream")
    return int(probe.stdout.strip())


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("kz_loudness")
    parser.add_argument("input")
    parser.add_argument("--pairs", type=int, default=7)
    args = parser.parse_args()

    rate = sample_rate(args.input)
    with tempfile.TemporaryDirectory(prefix="kz-against-ffmpeg-") as folder:
        ours_out = os.path.join(folder, "kz.wav")
        theirs_out = os.path.join(folder, "loudnorm.wav")
        ffmpeg = ["ffmpeg", "-nostdin", "-v", "error", "-y", "-i", args.input]
        loudnorm = ffmpeg + ["-af", "loudnorm=I=-16:TP=-1", "-ar", str(rate), "-c:a", "pcm_f32le", theirs_out]
        ebur128 = ffmpeg + ["-af", "ebur128=peak=true", "-f", "null", "-"]
        render = [args.kz_loudness, "render", args.input, ours_out, "--quiet"]
        cases = [
            ("kz-loudness render", render, "loudnorm", loudnorm, 4.0),
            ("kz-loudness render --true-peak", render + ["--true-peak"], "loudnorm", loudnorm, 3.5),
            ("kz-loudness measure", [args.kz_loudness, "measure", args.input], "ebur128=peak=true", ebur128, 2.5),
        ]

        print(f"CPU time on {args.input} ({rate} Hz), {args.pairs} pairs after a warm-up, medians:")
        print(f"{'command':<34} {'CPU':>8}   {'against':<18} {'CPU':>8} {'x less':>8}   goal")
        for name, ours, their_name, theirs, goal in cases:
            runs_a, runs_b = alternate(ours, theirs, args.pairs)
            a, b = [x[0] for x in runs_a], [y[0] for y in runs_b]
            ratio = statistics.median(y / x for x, y in zip(a, b))
            verdict = "met" if ratio >= goal else "not met"
            print(f"{name:<34} {statistics.median(a):7.3f}s   {their_name:<18} {statistics.median(b):7.3f}s "
                  f"{ratio:7.2f}x   {goal} x: {verdict}")

        measure = [args.kz_loudness, "measure", args.input]
        options = [
            ("render --exact", render + ["--exact"], "render", render),
            ("render --jobs 1", render + ["--jobs", "1"], "render", render),
            ("measure --dialogue", measure + ["--dialogue"], "measure", measure),
        ]
        print("\nkz-loudness against itself, the same way (ratio: the first over the second; the default render")
        print("runs the output's meter on a thread of its own when there is more than one core):")
        print(f"{'command':<22} {'CPU':>8} {'wall':>8}   {'against':<8} {'CPU':>8} {'wall':>8}   {'CPU x':>6} {'wall x':>7}")
        for name, ours, their_name, theirs in options:
            a, b = alternate(ours, theirs, args.pairs)
            cpu = statistics.median(x[0] / y[0] for x, y in zip(a, b))
            wall = statistics.median(x[1] / y[1] for x, y in zip(a, b))
            print(f"{name:<22} {statistics.median(x[0] for x in a):7.3f}s {statistics.median(x[1] for x in a):7.3f}s   "
                  f"{their_name:<8} {statistics.median(y[0] for y in b):7.3f}s {statistics.median(y[1] for y in b):7.3f}s   "
                  f"{cpu:6.2f} {wall:7.2f}")


if __name__ == "__main__":
    main()
