"""A busy folder: many ordinary text files copied in, then one image. Each text file brings an Add
and a Modified, and flipwatch tries to decode the file at each; what that costs holds up every
change behind it, the image's copy included."""

import os
import shutil
import tempfile
import time

import images
import stats
import tools
from attempt import attempt, column
from closemark import CloseMark
from config import log
from table import Block
from watcher_run import WatcherRun

_IMAGE = "zz.png"
_OUTPUT = "flipped_zz.png"


def _copy_in(path, content):
    """Copies a file in as cp does: created, written, closed (an Add and a Modified)."""
    descriptor = os.open(path, os.O_CREAT | os.O_EXCL | os.O_WRONLY, 0o644)
    try:
        os.write(descriptor, content)
    finally:
        os.close(descriptor)


def _reported_changes(watcher_run, start, texts):
    """How many of the text files' changes were reported: an add and a modify for each."""
    expected = set(texts)
    seen = set()
    for _, kind, path in watcher_run.reports(start):
        if kind in ("add", "modify") and path in expected:
            seen.add((kind, path))
    return len(seen)


def _wait_for_copy(watcher_run, mark, timeout):
    """Stamp (ns) of the flipped copy closed, or None when there was none within the timeout."""
    marks, _ = mark.marks(_OUTPUT, timeout, watcher_run.proc.pid)
    return marks[-1] if marks else None


def _measure(watcher, config, source):
    root = tempfile.mkdtemp(prefix="busy-", dir=config.workdir)
    watched, stage = f"{root}/watched", f"{root}/stage"
    os.mkdir(watched)
    os.mkdir(stage)
    shutil.copyfile(source, f"{stage}/{_IMAGE}")
    texts = [f"{watched}/notes_{i:05d}.txt" for i in range(config.busy_files)]
    copies = watcher.name == "flipwatch"
    try:
        with WatcherRun(watcher, watched) as watcher_run, CloseMark(watched) as mark:
            watcher_run.start()
            start = watcher_run.proc.out.count()
            began = time.monotonic_ns()
            for i, path in enumerate(texts):
                _copy_in(path, f"note {i}\n".encode() * 8)
            arrived = time.monotonic_ns()
            # Renamed in from beside the watched folder: it arrives complete, as one Add.
            os.rename(f"{stage}/{_IMAGE}", f"{watched}/{_IMAGE}")
            copied = _wait_for_copy(watcher_run, mark, config.busy_timeout_s) if copies else None
            # flipwatch has ended once its copy is closed: its last lines may still be on their way.
            wait_s = config.busy_timeout_s if not copies else 5 if copied is not None else 0
            _, reported = watcher_run.wait_add(f"{watched}/{_IMAGE}", start, wait_s)
            changes = _reported_changes(watcher_run, start, texts)
            ended = time.monotonic_ns()
    finally:
        shutil.rmtree(root, ignore_errors=True)
    return (_since(arrived, reported), _since(arrived, copied), changes, (arrived - began) / 1e6,
            (ended - began) / 1e9)


def _since(began, stamp):
    return None if stamp is None else (stamp - began) / 1e6


def _repeated(watcher, config, source, notes):
    """Medians over repeats, the fewest changes reported; one repeat only when the first runs into the
    timeout, so that a stalled watcher costs the timeout once."""
    results = []
    for repeat in range(config.repeats):
        log(f"busy: {watcher.name} run {repeat + 1}/{config.repeats}")
        result = _measure(watcher, config, source)
        results.append(result)
        if result[0] is None or (watcher.name == "flipwatch" and result[1] is None):
            total = 2 * config.busy_files
            notes.append(f"{watcher.name}: no copy or report of the image within {config.busy_timeout_s:.0f} s; "
                         f"by then {result[2]} of {total} changes were reported, "
                         f"{result[2] / result[4]:.1f} a second.")
            break
    median = [stats.median([r[i] for r in results if r[i] is not None]) for i in (0, 1, 3)]
    return median[0], median[1], min(r[2] for r in results), median[2]


def run(config):
    watchers = [tools.flipwatch(config.flipwatch), tools.inotifywait()]
    total = 2 * config.busy_files
    block = Block(f"busy folder, {config.busy_files} text files copied in, then one image",
                  [w.name for w in watchers])
    source = images.make(images.TINY, os.path.join(config.workdir, "images"))
    results = []
    for watcher in watchers:
        results.append(attempt(watcher.name, block.notes, _repeated, watcher, config, source, block.notes))
    reported, copied, changes, made = (column(results, lambda r, i=i: r[i]) for i in range(4))
    block.add("ms from the image's arrival to its report line", reported, "{:.0f}")
    block.add("ms from the image's arrival to its copy closed", copied, "{:.0f}")
    block.add(f"text-file changes reported, of {total}", changes, "{:d}", "all",
              None if changes[0] is None else changes[0] == total)
    block.add("ms copying the text files in took", made, "{:.0f}")
    block.notes.append(f"Medians of up to {config.repeats} runs, the fewest changes of any run. Each text file "
                       "is created, written and closed (an Add and a Modified); the image is then renamed in "
                       "from beside the watched folder. A run waits at most "
                       f"{config.busy_timeout_s:.0f} s for the image. inotifywait only reports "
                       "(create, close_write, moved_to), it makes no copy.")
    return block
