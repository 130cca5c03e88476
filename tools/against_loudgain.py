#!/usr/bin/env python3
"""kz-loudness measure on a music library against loudgain, and against itself on one core.

  against_loudgain.py KZ_LOUDNESS FOLDER [--pairs N]

FOLDER gets 24 FLAC tracks of 45 s (44.1 kHz, 16-bit stereo) cut from the game music of the Debian
packages frozen-bubble-data and extremetuxracer-data (ffmpeg decodes, flac encodes), made once.
Each pair of commands runs in turn after a warm-up of each (against_ffmpeg.py's way); the ratios
are the medians of each pair's own ratio of wall time, with the goal each should meet:
  measure --album --jobs 1   vs  loudgain -q -a -k -s s (its scan: album, true peak, no tags)   2.5 x
  measure --album --jobs 4   vs  measure --album --jobs 1                                       3.3 x
Exits 0 whether or not a goal is met: it measures, the table says.
"""

import argparse
import glob
import os
import statistics
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from against_ffmpeg import alternate  # noqa: E402

SONGS = [("/usr/share/games/frozen-bubble/snd/" + name + ".ogg", segments)
         for name, segments in (("frozen-mainzik-1p", 7), ("frozen-mainzik-2p", 4), ("introzik", 4))]
SONGS += [("/usr/share/games/etr/music/" + name + ".ogg", segments)
          for name, segments in (("calmrace-ks", 2), ("credits1-cp", 1), ("freezingpoint", 2), ("race1-jt", 1),
                                 ("spunkyrace-ks", 2), ("start1-jt", 1))]
SECONDS = 45


def make_library(folder):
    """The 24 tracks, unless they are there already."""
    os.makedirs(folder, exist_ok=True)
    if len(glob.glob(os.path.join(folder, "*.flac"))) == 24:
        return
    track = 0
    for song, segments in SONGS:
        for s in range(segments):
            track += 1
            wav = os.path.join(folder, "track.wav")
            subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-y", "-ss", str(s * SECONDS), "-t", str(SECONDS), "-i", song,
                            "-ar", "44100", "-ac", "2", "-c:a", "pcm_s16le", wav], check=True)
            subprocess.run(["flac", "--silent", "--force", "-o", os.path.join(folder, f"{track:02d}.flac"), wav], check=True)
            os.remove(wav)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("kz_loudness")
    parser.add_argument("folder")
    parser.add_argument("--pairs", type=int, default=7)
    args = parser.parse_args()

    make_library(args.folder)
    tracks = sorted(glob.glob(os.path.join(args.folder, "*.flac")))
    size = sum(os.path.getsize(t) for t in tracks) / 1e6
    measure = [args.kz_loudness, "measure", args.folder, "--album", "--quiet"]
    cases = [
        ("measure --album --jobs 1", measure + ["--jobs", "1"], "loudgain -q -a -k -s s", ["loudgain", "-q", "-a", "-k", "-s", "s"] + tracks, 2.5),
        ("measure --album --jobs 4", measure + ["--jobs", "4"], "measure --album --jobs 1", measure + ["--jobs", "1"], 3.3),
    ]
    print(f"\nA music library: {len(tracks)} FLAC tracks of {SECONDS} s ({size:.0f} MB) in {args.folder}, {args.pairs} pairs after a warm-up,")
    print("medians (the ratio: the second's wall time over the first's):")
    print(f"{'command':<26} {'wall':>8} {'CPU':>8}   {'against':<24} {'wall':>8} {'CPU':>8} {'x faster':>9}   goal")
    for name, ours, their_name, theirs, goal in cases:
        a, b = alternate(ours, theirs, args.pairs)
        ratio = statistics.median(y[1] / x[1] for x, y in zip(a, b))
        verdict = "met" if ratio >= goal else "not met"
        print(f"{name:<26} {statistics.median(x[1] for x in a):7.3f}s {statistics.median(x[0] for x in a):7.3f}s   "
              f"{their_name:<24} {statistics.median(y[1] for y in b):7.3f}s {statistics.median(y[0] for y in b):7.3f}s "
              f"{ratio:8.2f}x   {goal} x: {verdict}")


if __name__ == "__main__":
    main()
