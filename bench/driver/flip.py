"""Flipped copies end to end: from a finished image appearing in the watched folder to the flipped
PNG closed on disk, against a minimal program making the same stb calls, ImageMagick and libvips.

flipwatch's clock starts when the image is renamed in from a folder beside the watched one (the
same file system, so the watcher sees the Add of a complete file); the other programs' clock starts
when they are spawned. Peak memory is ru_maxrss from wait4(), which covers the process and every
descendant it has reaped, so a decoder child of flipwatch is included."""

import dataclasses
import hashlib
import json
import os
import shutil
import subprocess
import tempfile
import time
from dataclasses import dataclass
from typing import Optional

import images
import stats
from attempt import attempt
from closemark import CloseMark
from config import log
from watcher_run import WatcherRun
from table import Block
from tools import flipwatch

_TIMEOUT_S = 300
_TOOLS = ("flipwatch", "MinimalFlip", "convert", "vips")
# Processor sets flipwatch and, paired with it, vips run on with `taskset -c` (None: every core there is):
# the copy child compresses on every processor it may use. Sets the machine does not have are left out.
_CPU_SETS = ("0", "0,1", "0-7", None)
# Per image, the most flipwatch / vips may take (paired, on every processor set).
_VIPS_TARGET = {"photo.jpg": 0.35}
_VIPS_TARGET_DEFAULT = 0.5
# On the JPEG with every core: CPU time at most vips'.
_CPU_TARGET = {"photo.jpg": 1.0}


@dataclass
class Outcome:
    finished_ms: float  # start -> output closed
    exited_ms: float  # start -> process exit
    peak_kib: int
    cpu_ms: float  # user + system time of the process and its children
    png_bytes: int  # size of the flipped PNG
    png_digest: str  # SHA-256 of the flipped PNG
    own_hwm_kib: Optional[int] = None  # flipwatch's own process, without its children
    reported_ms: Optional[float] = None  # flipwatch: rename -> its Add line
    loaded_ms: Optional[float] = None  # flipwatch: rename -> its "Successfully loaded" line


def _reap(pid):
    """Peak RSS (KiB) and CPU time (ms) of the process and its reaped descendants; raises on a
    failed exit."""
    _, status, usage = os.wait4(pid, 0)
    code = os.waitstatus_to_exitcode(status)
    if code != 0:
        raise RuntimeError(f"exit status {code}")
    return usage.ru_maxrss, (usage.ru_utime + usage.ru_stime) * 1000


def _check_output(path, image):
    header = images.png_header(path)
    if header is None or header[:2] != (image.width, image.height):
        raise RuntimeError(f"{path} is not a {image.width}x{image.height} PNG: {header}")


def _digest(path):
    with open(path, "rb") as png:
        return hashlib.sha256(png.read()).hexdigest()


def _output_name(name):
    stem = name[:-3] if len(name) >= 3 else name
    return f"flipped_{stem}png"


def _pinned(argv, cpus):
    return argv if cpus is None else ["taskset", "-c", cpus, *argv]


def _run_flipwatch(config, image, source, cpus=None):
    base = flipwatch(config.flipwatch)
    watcher = dataclasses.replace(base, argv=lambda directory: _pinned(base.argv(directory), cpus))
    stage = tempfile.mkdtemp(prefix="stage-", dir=config.workdir)
    watched = tempfile.mkdtemp(prefix="watched-", dir=config.workdir)
    staged = os.path.join(stage, image.name)
    shutil.copyfile(source, staged)
    os.sync()
    output = _output_name(image.name)
    with WatcherRun(watcher, watched) as watcher_run, CloseMark(watched) as mark:
        watcher_run.start()
        started = time.monotonic_ns()
        os.rename(staged, os.path.join(watched, image.name))
        own_hwm = []
        marks, exited = mark.marks(output, _TIMEOUT_S, watcher_run.proc.pid,
                                   lambda: own_hwm.append(watcher_run.proc.status_kib("VmHWM")))
        if not marks or exited is None:
            raise RuntimeError(f"no {output} and exit within {_TIMEOUT_S} s: {watcher_run.describe_failure()}")
        peak, cpu = _reap(watcher_run.proc.pid)
        watcher_run.proc.proc.returncode = 0
        _, reported = watcher_run.wait_add(os.path.join(watched, image.name), 0, timeout=0)
        _, loaded = watcher_run.proc.out.wait_for(lambda text: text.startswith("Successfully loaded "), 0, 0)
    _check_output(os.path.join(watched, output), image)
    png_bytes = os.path.getsize(os.path.join(watched, output))
    digest = _digest(os.path.join(watched, output))
    shutil.rmtree(stage)
    shutil.rmtree(watched)
    return Outcome((marks[-1] - started) / 1e6, (exited - started) / 1e6, peak, cpu, png_bytes, digest,
                   own_hwm[0] if own_hwm else None, _since(started, reported), _since(started, loaded))


def _since(started, stamp):
    return None if stamp is None else (stamp - started) / 1e6


def _peer_argv(tool, config, source, output):
    if tool == "MinimalFlip":
        return [config.minimal_flip, source, output]
    if tool == "convert":
        return [images.convert_binary(), source, "-flip", output]
    return ["vips", "flip", source, output, "vertical"]


def _run_peer(tool, config, image, source, cpus=None):
    out_dir = tempfile.mkdtemp(prefix=f"{tool}-", dir=config.workdir)
    output = os.path.join(out_dir, "flipped.png")
    os.sync()
    with CloseMark(out_dir) as mark:
        started = time.monotonic_ns()
        child = subprocess.Popen(_pinned(_peer_argv(tool, config, source, output), cpus), stdin=subprocess.DEVNULL,
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        marks, exited = mark.marks("flipped.png", _TIMEOUT_S, child.pid)
        if exited is None:
            child.kill()
        peak, cpu = _reap(child.pid)
        child.returncode = 0
    if not marks or exited is None:
        raise RuntimeError(f"{tool} wrote no output and exited within {_TIMEOUT_S} s")
    _check_output(output, image)
    png_bytes = os.path.getsize(output)
    digest = _digest(output)
    shutil.rmtree(out_dir)
    return Outcome((marks[-1] - started) / 1e6, (exited - started) / 1e6, peak, cpu, png_bytes, digest)


def _variant(tool, cpus):
    return tool if cpus is None else f"{tool} taskset -c {cpus}"


def _cpu_sets():
    """The processor sets of _CPU_SETS this machine has (all of them usable by this process)."""
    usable = os.sched_getaffinity(0)

    def members(cpus):
        found = set()
        for part in cpus.split(","):
            first, _, last = part.partition("-")
            found.update(range(int(first), int(last or first) + 1))
        return found

    return tuple(cpus for cpus in _CPU_SETS
                 if cpus is None or (members(cpus) <= usable and len(members(cpus)) < len(usable)))


def _round(repeat, cpu_sets):
    """One round's runs: flipwatch and vips paired on each processor set, which of the two goes first
    alternating from round to round so that a change in the machine's load touches both alike; then
    MinimalFlip and convert on every core."""
    runs = []
    for cpus in cpu_sets:
        pair = [("flipwatch", cpus), ("vips", cpus)]
        runs += pair if repeat % 2 == 0 else pair[::-1]
    return runs + [("MinimalFlip", None), ("convert", None)]


def _one(tool, cpus, config, image, source):
    if tool == "flipwatch":
        return _run_flipwatch(config, image, source, cpus)
    return _run_peer(tool, config, image, source, cpus)


def _median_of(outcomes, pick):
    values = [pick(o) for o in outcomes if o is not None and pick(o) is not None]
    return stats.median(values) if values else None


def _paired_ratio(runs, mine, theirs, pick):
    """Median over repeats of one variant / another, each pair run in the same round, so that a change
    in the machine's load between repeats cancels out."""
    ratios = [pick(a) / pick(b) for a, b in zip(runs[mine], runs[theirs]) if a is not None and b is not None]
    return stats.median(ratios) if ratios else None


def _measure_image(config, image, block, cpu_sets):
    source = images.make(image, os.path.join(config.workdir, "images"))
    runs = {}
    for repeat in range(config.flip_repeats):
        for tool, cpus in _round(repeat, cpu_sets):
            name = _variant(tool, cpus)
            log(f"flip: {image.name} {name} run {repeat + 1}/{config.flip_repeats}")
            runs.setdefault(name, []).append(attempt(f"{image.name} {name}", block.notes, _one, tool, cpus,
                                                     config, image, source))
    medians = {name: (_median_of(outcomes, lambda o: o.finished_ms), _median_of(outcomes, lambda o: o.exited_ms),
                      _median_of(outcomes, lambda o: o.peak_kib / 1024),
                      _median_of(outcomes, lambda o: o.own_hwm_kib and o.own_hwm_kib / 1024),
                      _median_of(outcomes, lambda o: o.cpu_ms),
                      _median_of(outcomes, lambda o: o.png_bytes / 1e6))
               for name, outcomes in runs.items()}
    return medians, runs


def _set_label(cpus):
    return "every core" if cpus is None else f"taskset -c {cpus}"


def _add_set_rows(block, label, image, measured, cpus):
    """flipwatch against vips on one processor set: time, CPU, memory, size."""
    medians, runs = measured
    mine, vips = _variant("flipwatch", cpus), _variant("vips", cpus)
    stb_size = medians["MinimalFlip"][5]
    on = f"{label}, {_set_label(cpus)}"
    vips_target = _VIPS_TARGET.get(image.name, _VIPS_TARGET_DEFAULT)
    paired = _paired_ratio(runs, mine, vips, lambda o: o.finished_ms)
    block.add(f"{on}: ms to flipped PNG closed", [medians[mine][0], None, None, medians[vips][0]], "{:.0f}")
    block.add(f"{on}: same, paired ratio to vips", [paired, None, None, 1.0], "{:.3f}", f"<= {vips_target}",
              stats.at_most(paired, vips_target))
    block.add(f"{on}: ms to process exit", [medians[mine][1], None, None, medians[vips][1]], "{:.0f}")
    cpu_target = _CPU_TARGET.get(image.name) if cpus is None else None
    paired_cpu = _paired_ratio(runs, mine, vips, lambda o: o.cpu_ms)
    block.add(f"{on}: CPU ms, user + system", [medians[mine][4], None, None, medians[vips][4]], "{:.0f}")
    block.add(f"{on}: same, paired ratio to vips", [paired_cpu, None, None, 1.0], "{:.3f}",
              "" if cpu_target is None else f"<= {cpu_target}", stats.at_most(paired_cpu, cpu_target))
    peak = [medians[mine][2], medians["MinimalFlip"][2], None, medians[vips][2]]
    block.add(f"{on}: peak RSS MiB", peak, "{:.1f}")
    size = [medians[mine][5], stb_size, None, medians[vips][5]]
    block.add(f"{on}: PNG MB", size, "{:.2f}", "<= 0.7 x MinimalFlip",
              stats.at_most(size[0], None if stb_size is None else 0.7 * stb_size))


def _add_rows(block, image, measured, cpu_sets):
    medians, runs = measured
    label = f"{image.width}x{image.height} {image.name.split('.')[1].upper()} ({image.channels} ch)"
    block.add(f"{label}, every core: ms to flipped PNG closed", [medians[tool][0] for tool in _TOOLS], "{:.0f}")
    paired_time = _paired_ratio(runs, "flipwatch", "MinimalFlip", lambda o: o.finished_ms)
    block.add(f"{label}, every core: same, paired ratio to MinimalFlip", [paired_time, 1.0, None, None], "{:.3f}")
    for cpus in cpu_sets:
        _add_set_rows(block, label, image, measured, cpus)
    digests = {o.png_digest for cpus in cpu_sets for o in runs[_variant("flipwatch", cpus)] if o is not None}
    block.add(f"{label}: distinct flipwatch PNGs over every run and processor set", [len(digests), None, None, None],
              "{:.0f}", "1", None if not digests else len(digests) == 1)
    own = medians["flipwatch"][3]
    if own is not None:
        block.notes.append(f"{label}: flipwatch's own process peaked at {own:.1f} MiB "
                           "(the rest of its peak is in its decoding child, if it has one).")


def _load_note():
    with open("/proc/loadavg", encoding="ascii") as loadavg:
        fields = loadavg.read().split()
    return f"load average (1, 5, 15 min) {fields[0]}, {fields[1]}, {fields[2]} on {os.cpu_count()} processors"


def run_large(config):
    block = Block(f"flipped copies, median of {config.flip_repeats} runs", list(_TOOLS))
    cpu_sets = _cpu_sets()
    block.notes.append(f"at the start: {_load_note()}")
    for image in images.IMAGES:
        _add_rows(block, image, _measure_image(config, image, block, cpu_sets), cpu_sets)
    block.notes.append(f"at the end: {_load_note()}")
    block.notes.append("flipwatch: from the rename into the watched folder; the others: from spawn. "
                       "Process exit for flipwatch includes its shutdown once the copy is published.")
    block.notes.append("Paired ratio: the median over the rounds of flipwatch / vips (or MinimalFlip) in the "
                       "same round; the targets are held to it, as it is far less disturbed by other load on the "
                       "machine than the ratio of the two medians. Which of flipwatch and vips runs first "
                       "alternates from round to round.")
    block.notes.append("taskset -c rows: flipwatch and vips both started under taskset, paired in each round; "
                       "MinimalFlip (stb's own encoder, one thread) and convert run on every core. Peak RSS: "
                       "ru_maxrss of the process and its reaped children, so flipwatch's figure is its copy "
                       "child's whenever that is the larger.")
    return block


def _hyperfine_median_ms(argv, runs):
    with tempfile.NamedTemporaryFile(suffix=".json") as export:
        subprocess.run(["hyperfine", "-N", "--warmup", "5", "--runs", str(runs), "--export-json", export.name,
                        "--", " ".join(argv)], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        return json.load(export)["results"][0]["median"] * 1000


def _attempt_costs(config, notes, runs):
    """flipwatch's attempts on the tiny image as (Add -> loaded, loaded -> closed, Add -> closed), and
    MinimalFlip's whole run on it."""
    source = images.make(images.TINY, os.path.join(config.workdir, "images"))
    costs = []
    for _ in range(runs):
        outcome = attempt("tiny.png flipwatch", notes, _run_flipwatch, config, images.TINY, source)
        if outcome is not None and outcome.reported_ms is not None and outcome.loaded_ms is not None:
            costs.append((outcome.loaded_ms - outcome.reported_ms, outcome.finished_ms - outcome.loaded_ms,
                          outcome.finished_ms - outcome.reported_ms))
    output = os.path.join(config.workdir, "tiny-flipped.png")
    process = attempt("tiny.png MinimalFlip", notes, _hyperfine_median_ms,
                      [config.minimal_flip, source, output], runs)
    return costs, process


def run_attempt_cost(config):
    runs = 20 if config.flip_repeats > 1 else 5
    block = Block(f"cost of one attempt: a 16x16 RGB PNG, median of {runs} (ms)",
                  ["flipwatch", "MinimalFlip process"])
    costs, process = _attempt_costs(config, block.notes, runs)
    part = [stats.median([c[i] for c in costs]) for i in range(3)]
    block.add("Add line -> \"Successfully loaded\" line", [part[0], None], "{:.3f}")
    block.add("\"Successfully loaded\" line -> PNG closed", [part[1], None], "{:.3f}")
    block.add("Add line -> PNG closed / whole process", [part[2], process], "{:.3f}", "<= 1 ms",
              stats.at_most(part[2], 1.0))
    block.add("same, slowest run", [max((c[2] for c in costs), default=None), None], "{:.3f}")
    block.notes.append("flipwatch: from its report line of the new file to the copy closed on disk (both "
                       "lines stamped as read from its standard output): the whole attempt for an image "
                       "whose decoding and encoding take microseconds, split at the line it prints once "
                       "the decode has succeeded. MinimalFlip: the same calls as a fresh process "
                       "(hyperfine, spawn to exit), for scale.")
    return block


# The compressor's levels as DeflateLevels gives them (zlib's scale) and igzip's level each maps to.
_LEVELS = ((8, "igzip 3 (zlib 8, used)"), (5, "igzip 2 (zlib 5)"), (2, "igzip 1 (zlib 2)"))


def _encode_level(config, source, cpus, level):
    """(encode ms, PNG bytes) from one DeflateLevels process at one level on one processor set."""
    binary = os.path.join(os.path.dirname(config.minimal_flip), "DeflateLevels")
    output = subprocess.run(_pinned([binary, source, str(level)], cpus), check=True, capture_output=True, text=True,
                            timeout=_TIMEOUT_S).stdout
    ms, size = output.split()
    return float(ms), int(size)


def run_levels(config):
    """The compressor's levels on the benchmark images, for the choice of the one the encoder's level 8 maps to."""
    block = Block(f"the compressor's levels: one encode per process (stb's filter choice included), median of "
                  f"{config.flip_repeats}", [name for _, name in _LEVELS])
    for image in images.IMAGES:
        source = images.make(image, os.path.join(config.workdir, "images"))
        label = f"{image.width}x{image.height} {image.name.split('.')[1].upper()} ({image.channels} ch)"
        sizes = [None] * len(_LEVELS)
        for cpus in ("0", None):
            times = [[] for _ in _LEVELS]
            for repeat in range(config.flip_repeats):
                # The levels take turns going first, so that load on the machine touches each alike.
                order = list(range(len(_LEVELS)))
                order = order[repeat % len(order):] + order[:repeat % len(order)]
                for index in order:
                    measured = attempt(f"{image.name} level {_LEVELS[index][0]} {_set_label(cpus)}", block.notes,
                                       _encode_level, config, source, cpus, _LEVELS[index][0])
                    if measured is not None:
                        times[index].append(measured[0])
                        sizes[index] = measured[1] / 1e6
            block.add(f"{label}, {_set_label(cpus)}: encode ms",
                      [stats.median(values) if values else None for values in times], "{:.0f}")
        block.add(f"{label}: PNG MB", sizes, "{:.2f}")
    block.notes.append("Each encode in a process of its own, as in flipwatch's copy child; other load on the machine "
                       "shows in the times, not in the sizes.")
    return block


def run(config):
    return [run_attempt_cost(config), run_large(config), run_levels(config)]
