#!/usr/bin/python3
"""Channel registration side by side: rgbchan align against scikit-image phase_cross_correlation and
OpenCV phaseCorrelate / findTransformECC, on the registration test set (real photographs with known
moves, written by make_registration_set) and on a 12-megapixel picture.

  bench/registration_peers.py [BUILD_DIR] [--keep FOLDER]

Prints a Markdown table: per method, the channel moves within 1 px of the truth (two per case: red
and blue against green), the channels it could not register at all, and the time of registering the
12 MP picture (registration only, the picture already in memory; wall time and the process's CPU time,
which on a busy machine says more; for rgbchan the Google Benchmark figures of bench_registration).
Then rgbchan align end to end on the 12 MP picture against rgbchan convert (load + save) of the same
file, the two taking turns so that both meet the same load, and the ratio of their medians; last the
machine's load average. --only-12mp leaves out the test set.

Peers get what they are made for: the greyscale channels as floating point; phaseCorrelate with a
Hann window; findTransformECC with a translation model from no move. Their answers are turned into
the move of each channel's layer, as rgbchan reports it.
"""
import json
import os
import re
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

import cv2
import numpy as np
from skimage.registration import phase_cross_correlation

CHANNEL = {"red": 2, "green": 1, "blue": 0}  # OpenCV reads B, G, R


def load_planes(folder, case):
    """The red, green and blue planes of a case as float32 arrays."""
    files = [os.path.join(folder, f) for f in case["files"]]
    if case["form"] == "picture":
        im = cv2.imread(files[0], cv2.IMREAD_COLOR)
        return {c: im[:, :, i].astype(np.float32) for c, i in CHANNEL.items()}
    if case["form"] == "plates":
        return {c: cv2.imread(f, cv2.IMREAD_GRAYSCALE).astype(np.float32)
                for c, f in zip(("red", "green", "blue"), files)}
    strip = cv2.imread(files[0], cv2.IMREAD_GRAYSCALE).astype(np.float32)
    h = strip.shape[0] // 3
    return {"blue": strip[:h], "green": strip[h:2 * h], "red": strip[2 * h:3 * h]}


def skimage_move(ref, mov):
    shift, _, _ = phase_cross_correlation(ref, mov, upsample_factor=10)
    return float(shift[1]), float(shift[0])  # the shift that registers mov is the layer's move


def opencv_phase_move(ref, mov):
    window = cv2.createHanningWindow((ref.shape[1], ref.shape[0]), cv2.CV_32F)
    (dx, dy), _ = cv2.phaseCorrelate(ref, mov, window)
    return -dx, -dy  # phaseCorrelate answers where mov's content lies


def opencv_ecc_move(ref, mov):
    warp = np.eye(2, 3, dtype=np.float32)
    criteria = (cv2.TERM_CRITERIA_EPS | cv2.TERM_CRITERIA_COUNT, 100, 1e-5)
    _, warp = cv2.findTransformECC(ref, mov, warp, cv2.MOTION_TRANSLATION, criteria, None, 5)
    return -float(warp[0, 2]), -float(warp[1, 2])


PEERS = [("scikit-image phase_cross_correlation", skimage_move),
         ("OpenCV phaseCorrelate (Hann window)", opencv_phase_move),
         ("OpenCV findTransformECC (translation)", opencv_ecc_move)]


def rgbchan_align(rgbchan, folder, case, out):
    files = [os.path.join(folder, f) for f in case["files"]]
    if case["form"] == "picture":
        args = [files[0], out]
    elif case["form"] == "plates":
        args = ["--channels"] + files + [out]
    else:
        args = ["--strip", files[0], out]
    r = subprocess.run([rgbchan, "align"] + args, capture_output=True, text=True)
    if r.returncode != 0:
        return None
    j = json.loads(r.stdout)
    return {c: tuple(j[c]) for c in ("red", "blue")}


def within(found, truth):
    return found is not None and abs(found[0] - truth[0]) <= 1 and abs(found[1] - truth[1]) <= 1


def timed(fn, *args):
    t, c = time.perf_counter(), time.process_time()
    fn(*args)
    return time.perf_counter() - t, time.process_time() - c


def child_cpu():
    u = resource.getrusage(resource.RUSAGE_CHILDREN)
    return u.ru_utime + u.ru_stime


def run_timed(cmd):
    cpu, t = child_cpu(), time.perf_counter()
    subprocess.run(cmd, check=True, capture_output=True)
    return time.perf_counter() - t, child_cpu() - cpu


def main():
    args = sys.argv[1:]
    keep = None
    only_large = "--only-12mp" in args
    if only_large:
        args.remove("--only-12mp")
    if "--keep" in args:
        keep = args[args.index("--keep") + 1]
        del args[args.index("--keep"):args.index("--keep") + 2]
    build = os.path.abspath(args[0] if args else os.path.join(os.path.dirname(__file__), "..", "build"))
    rgbchan = os.path.join(build, "cli", "rgbchan")
    maker = os.path.join(build, "bench", "make_registration_set")
    bench = os.path.join(build, "bench", "bench_registration")
    load_at_start = os.getloadavg()
    folder = keep or tempfile.mkdtemp(prefix="regset-")
    try:
        if not os.path.exists(os.path.join(folder, "manifest.jsonl")):
            subprocess.run([maker, folder], check=True, capture_output=True)
        cases = [json.loads(line) for line in open(os.path.join(folder, "manifest.jsonl"))
                 if '"large"' not in line and not only_large]
        methods = ["rgbchan align"] + [name for name, _ in PEERS]
        good = {m: 0 for m in methods}
        failed = {m: 0 for m in methods}
        total = 2 * len(cases)
        out = os.path.join(folder, "aligned.bmp")
        for case in cases:
            truth = case["truth"]
            ours = rgbchan_align(rgbchan, folder, case, out)
            if ours is None:
                failed["rgbchan align"] += 2
            for c in ("red", "blue"):
                good["rgbchan align"] += within(ours[c] if ours else None, truth[c])
            planes = load_planes(folder, case)
            for name, fn in PEERS:
                for c in ("red", "blue"):
                    try:
                        dx, dy = fn(planes["green"], planes[c])
                        good[name] += within((round(dx), round(dy)), truth[c])
                    except cv2.error:
                        failed[name] += 1

        # 12 megapixels: the peers on the picture in memory, ours from its benchmark.
        big = os.path.join(folder, "large")
        os.makedirs(big, exist_ok=True)
        if not os.path.exists(os.path.join(big, "manifest.jsonl")):
            subprocess.run([maker, big, "--large", "4000x3000"], check=True, capture_output=True)
        large = json.loads(open(os.path.join(big, "manifest.jsonl")).readline())
        planes = load_planes(big, large)
        seconds = {}
        for name, fn in PEERS:
            try:
                runs = [timed(lambda: [fn(planes["green"], planes[c]) for c in ("red", "blue")])
                        for _ in range(2)]
                seconds[name] = (min(r[0] for r in runs), min(r[1] for r in runs))
            except cv2.error:
                seconds[name] = None
        r = subprocess.run([bench, "--benchmark_filter=Register12MP/1/0", "--benchmark_repetitions=5",
                            "--benchmark_report_aggregates_only=true"], capture_output=True, text=True)
        m = re.search(r"Register12MP/1/0/process_time/real_time_median\s+([\d.]+) ms\s+([\d.]+) ms", r.stdout)
        seconds["rgbchan align"] = (float(m.group(1)) / 1000, float(m.group(2)) / 1000) if m else None
        peak = re.search(r"Register12MP/1/0/process_time/real_time_median.*peak_MB=([\d.]+)", r.stdout)

        print("| method | channel moves within 1 px | not registered | 12 MP registration, wall | CPU |")
        print("|---|---|---|---|---|")
        for name in methods:
            t = seconds.get(name)
            times = f"{t[0]:.2f} s | {t[1]:.2f} s" if t is not None else "failed | failed"
            accuracy = f"{good[name]} of {total} | {failed[name]}" if total else "- | -"
            print(f"| {name} | {accuracy} | {times} |")
        if peak:
            print(f"\nrgbchan's registration held at most {float(peak.group(1)):.2f} MB beyond the 12 MP picture "
                  "(one channel: 12 MB)")

        # rgbchan align end to end against load + save of the same picture.
        src = os.path.join(big, large["files"][0])
        jpg = os.path.join(big, "large.jpg")
        subprocess.run([rgbchan, "convert", src, jpg], check=True, capture_output=True)
        # The two commands take turns, so that both meet the same load; medians of nine rounds.
        commands = [("rgbchan convert (load + save)", [rgbchan, "convert", jpg, os.path.join(big, "c.jpg")]),
                    ("rgbchan align", [rgbchan, "align", jpg, os.path.join(big, "a.jpg")])]
        runs = {label: [] for label, _ in commands}
        for _ in range(9):
            for label, cmd in commands:
                runs[label].append(run_timed(cmd))
        medians = {label: (statistics.median(r[0] for r in v), statistics.median(r[1] for r in v))
                   for label, v in runs.items()}
        print()
        print("| 12 MP, JPEG in and out (median of 9 alternating rounds) | wall | CPU |")
        print("|---|---|---|")
        for label, (wall, cpu) in medians.items():
            print(f"| {label} | {wall:.3f} s | {cpu:.3f} s |")
        (cw, cc), (aw, ac) = medians[commands[0][0]], medians[commands[1][0]]
        print(f"| align / convert | {aw / cw:.2f} x | {ac / cc:.2f} x |")
        print()
        print("load average (1, 5, 15 min) at the start: %.1f %.1f %.1f, at the end: %.1f %.1f %.1f"
              % (load_at_start + os.getloadavg()))
    finally:
        if keep is None:
            shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
