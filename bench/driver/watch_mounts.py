"""Latency of files made right after a tmpfs is mounted over a watched subdirectory, and right after it
is taken away again, beside the latency in a subdirectory of the same tree that no mount touches."""

import os
import subprocess
import tempfile
import time

import stats
import tools
from attempt import attempt, column
from config import log
from table import Block
from watcher_run import WatcherRun, touch

# Files made in the subdirectory before any mount, per watcher.
_PLAIN_FILES = 200
# Mount cycles per watcher: mount, a file, unmount, a file.
_CYCLES = 40
_KINDS = ("plain", "over", "over next", "away", "away next")
_LABELS = {"plain": "plain directory", "over": "first file after a mount over",
           "over next": "next file after a mount over", "away": "first file after the mount is taken away",
           "away next": "next file after the mount is taken away"}
# A watcher that does not see the mount never reports the file: this long is waited per file.
_MOUNT_WAIT_S = 2.0


def _run(argv):
    subprocess.run(argv, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def _latency(watcher_run, path, timeout):
    """ms from the creation of `path` to its report, or None when it was not reported in time."""
    start = watcher_run.proc.out.count()
    created = time.monotonic_ns()
    touch(path)
    _, stamp = watcher_run.wait_add(path, start, timeout)
    return None if stamp is None else (stamp - created) / 1e6


def _measure(watcher, config, cycles):
    """Latencies (ms) in a subdirectory that is never mounted over, and in one that is: of the first
    file made right after each mount or unmount, and of the next one."""
    root = tempfile.mkdtemp(prefix="mounts-", dir=config.workdir)
    plain, sub = f"{root}/plain", f"{root}/sub"
    os.mkdir(plain)
    os.mkdir(sub)
    samples = {kind: [] for kind in _KINDS}
    missed = {kind: 0 for kind in _KINDS}

    def record(kind, path, timeout):
        latency = _latency(watcher_run, path, timeout)
        if latency is None:
            missed[kind] += 1
        else:
            samples[kind].append(latency)

    with WatcherRun(watcher, root) as watcher_run:
        watcher_run.start()
        for i in range(_PLAIN_FILES):
            record("plain", f"{plain}/flipped_plain_{i:05d}", 5)
            time.sleep(config.latency_gap_s)
        for i in range(cycles):
            _run(["mount", "-t", "tmpfs", "-o", "size=1m", "flipwatch-bench", sub])
            try:
                record("over", f"{sub}/flipped_over_{i:05d}", _MOUNT_WAIT_S)
                record("over next", f"{sub}/flipped_over_next_{i:05d}", _MOUNT_WAIT_S)
            finally:
                _run(["umount", sub])
            record("away", f"{sub}/flipped_away_{i:05d}", _MOUNT_WAIT_S)
            record("away next", f"{sub}/flipped_away_next_{i:05d}", _MOUNT_WAIT_S)
            # The covered directory stays empty: each mount then covers nothing to report.
            for name in (f"flipped_away_{i:05d}", f"flipped_away_next_{i:05d}"):
                os.unlink(f"{sub}/{name}")
    return samples, missed


def run(config):
    watchers = [tools.flipwatch(config.flipwatch), tools.inotifywait()]
    cycles = _CYCLES if config.repeats > 1 else _CYCLES // 4
    block = Block(f"latency after a mount over, or taken away from, a watched subdirectory, "
                  f"{cycles} tmpfs mounts (ms)", [w.name for w in watchers])
    if os.geteuid() != 0:
        block.notes.append("not measured: mounting needs root")
        return block
    results = []
    for watcher in watchers:
        log(f"mounts: {watcher.name}")
        results.append(attempt(watcher.name, block.notes, _measure, watcher, config, cycles))
    # The native latency: flipwatch's own in a directory of the same tree that no mount touches.
    plain_p99 = None if results[0] is None else stats.percentile(results[0][0]["plain"], 0.99)
    for kind in _KINDS:
        label = _LABELS[kind]
        medians = column(results, lambda r, k=kind: stats.median(r[0][k]))
        p99s = column(results, lambda r, k=kind: stats.percentile(r[0][k], 0.99))
        misses = column(results, lambda r, k=kind: r[1][k])
        if kind == "plain":
            # Held to its target by the latency benchmark; here the reference for the rows below.
            block.add(f"{label}, median", medians, "{:.3f}")
        else:
            block.add(f"{label}, median", medians, "{:.3f}", "<= flipwatch plain p99",
                      stats.at_most(medians[0], plain_p99))
        block.add(f"{label}, p99", p99s, "{:.3f}")
        block.add(f"{label}, not reported within {_MOUNT_WAIT_S:.0f} s", misses, "{:d}", "none",
                  stats.at_most(misses[0], 0))
    if results[0] is not None and results[1] is not None and results[1][0]["plain"]:
        reference = stats.median(results[1][0]["plain"])
        ratios = [f"{_LABELS[k]} {stats.median(results[0][0][k]) / reference:.2f}"
                  for k in _KINDS[1:] if results[0][0][k]]
        block.notes.append("flipwatch's median / inotifywait's in the plain directory: " + ", ".join(ratios) + ".")
    block.notes.append(f"{_PLAIN_FILES} files one at a time in a plain subdirectory, then per cycle in "
                       "another: a tmpfs mounted over it, a file made in it at once and the next once that "
                       "one was reported, the tmpfs unmounted, the same two files. "
                       "inotifywait's watch stays on the covered directory: it misses what is made in "
                       "the mount and sees the directory again once it is uncovered.")
    return block
