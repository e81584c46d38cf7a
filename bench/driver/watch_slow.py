"""A slow reader: the watcher's standard output is left unread while N notes are created in the watched
folder and one image is renamed in after them; then the output is read. The largest N for which every
note and the image are reported (and, for flipwatch, the image copied), the peak resident set at that
N, and the time from the start of the reading to the copy."""

import os
import shutil
import subprocess
import tempfile
import threading
import time

import images
import tools
from attempt import attempt
from closemark import CloseMark
from config import log
from procs import LineLog
from table import Block
from watcher_run import touch

_IMAGE = "zz.png"
_OUTPUT = "flipped_zz.png"
_LADDER = (1_000, 3_000, 10_000, 30_000, 100_000, 300_000, 1_000_000)
_QUICK_LADDER = (1_000, 10_000, 30_000)
_PAUSE_S = 1.0  # the reader's pause once everything has arrived
_TIMEOUT_S = 300.0


def _status_kib(pid, field):
    try:
        with open(f"/proc/{pid}/status", encoding="ascii") as status:
            for line in status:
                if line.startswith(field + ":"):
                    return int(line.split()[1])
    except OSError:
        pass
    return None


class _PeakMemory:
    """VmHWM of a process, read until it exits: the last reading is its peak."""

    def __init__(self, pid):
        self._pid = pid
        self.kib = _status_kib(pid, "VmHWM")
        self._done = threading.Event()
        self._thread = threading.Thread(target=self._follow, daemon=True)
        self._thread.start()

    def _follow(self):
        while not self._done.wait(0.02):
            kib = _status_kib(self._pid, "VmHWM")
            if kib is None:
                return
            self.kib = kib

    def stop(self):
        self._done.set()
        self._thread.join()


def _read_until_ready(proc, watcher, errors):
    """Reads standard output only as far as the ready line (flipwatch), or waits for the one on standard
    error (inotifywait); then standard output is left alone."""
    if watcher.ready_stream == "err":
        _, stamp = errors.wait_for(lambda text: watcher.ready_text in text, 0, 60)
        if stamp is None:
            raise RuntimeError(f"{watcher.name} never became ready")
        return
    seen = b""
    deadline = time.monotonic() + 60
    while watcher.ready_text.encode() not in seen or not seen.endswith(b"\n"):
        if time.monotonic() > deadline:
            raise RuntimeError(f"{watcher.name} never became ready")
        chunk = os.read(proc.stdout.fileno(), 4096)
        if not chunk:
            raise RuntimeError(f"{watcher.name} ended before it was ready")
        seen += chunk


def _once(watcher, config, source, count):
    """(every change reported, copied, peak KiB, ms from drain start to the copy, ms from the line before
    the image's to the copy) for one N."""
    copies = watcher.name.startswith("flipwatch")
    root = tempfile.mkdtemp(prefix="slow-", dir=config.workdir)
    watched, stage = f"{root}/watched", f"{root}/stage"
    os.mkdir(watched)
    os.mkdir(stage)
    shutil.copyfile(source, f"{stage}/{_IMAGE}")
    proc = subprocess.Popen(watcher.argv(watched), stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, bufsize=0)
    errors = LineLog(proc.stderr)
    output = None
    try:
        _read_until_ready(proc, watcher, errors)
        notes = [f"{watched}/flipped_n{i:07d}" for i in range(count)]
        for path in notes:
            touch(path)
        os.rename(f"{stage}/{_IMAGE}", f"{watched}/{_IMAGE}")
        time.sleep(_PAUSE_S)
        with CloseMark(watched) as mark:
            peak = _PeakMemory(proc.pid)
            drained = time.monotonic_ns()
            output = LineLog(proc.stdout)
            copied = None
            if copies:
                marks, _ = mark.marks(_OUTPUT, _TIMEOUT_S, proc.pid)
                copied = marks[-1] if marks else None
            image = f"{watched}/{_IMAGE}"
            is_image = (lambda text: (watcher.parse(text) or (None, None))[1] == image)
            if not copies:
                output.wait_quiet(3.0, _TIMEOUT_S)
            # flipwatch has ended once its copy is closed: its last lines have come by then.
            index, _ = output.wait_for(is_image, 0, 5 if copies else 0)
            peak.stop()
        reported = {event[1] for event in map(watcher.parse, (text for _, text in output.snapshot()))
                    if event is not None}
        lines = output.snapshot()
    finally:
        if proc.poll() is None:
            proc.terminate()
            try:
                proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
        errors.join()
        if output is not None:
            output.join()
        else:
            proc.stdout.close()
        shutil.rmtree(root, ignore_errors=True)
    complete = index is not None and all(path in reported for path in notes)
    before_image = lines[index - 1][0] if index else None
    to_copy = None if copied is None else (copied - drained) / 1e6
    after_last = None if copied is None or before_image is None else (copied - before_image) / 1e6
    return complete, copied is not None, peak.kib, to_copy, after_last


def _largest(watcher, config, source):
    """The largest N of the ladder with every change reported (and the copy made, for flipwatch), with the
    figures of that run; the ladder stops at the first N that fails."""
    best = (None, None, None, None)
    copies = watcher.name.startswith("flipwatch")
    for count in _QUICK_LADDER if config.repeats == 1 else _LADDER:
        log(f"slow reader: {watcher.name}, {count} notes")
        complete, copied, peak_kib, to_copy, after_last = _once(watcher, config, source, count)
        if not complete or (copies and not copied):
            break
        best = (count, peak_kib, to_copy, after_last)
    return best


def run(config):
    watchers = [tools.flipwatch(config.flipwatch), tools.inotifywait()]
    block = Block("slow reader: standard output unread while N notes and then one image arrive",
                  [w.name for w in watchers])
    source = images.make(images.TINY, os.path.join(config.workdir, "images"))
    results = [attempt(w.name, block.notes, _largest, w, config, source) for w in watchers]
    pick = (lambda i: [None if r is None else r[i] for r in results])
    largest = pick(0)
    block.add("largest N with every line (and the copy)", largest, "{:d}", ">= 1000000",
              None if largest[0] is None else largest[0] >= 1_000_000)
    block.add("peak RSS at that N, MiB", [None if v is None else v / 1024 for v in pick(1)], "{:.1f}")
    block.add("ms from drain start to the copy", pick(2), "{:.0f}")
    after = pick(3)
    block.add("ms from the line before the image's to the copy", after, "{:.0f}", "<= 1000",
              None if after[0] is None else after[0] <= 1000)
    ladder = _QUICK_LADDER if config.repeats == 1 else _LADDER
    block.notes.append(f"N climbs {', '.join(f'{n:,}' for n in ladder)} and stops at the first N that fails. "
                       "Each note is created and closed (two events) with a name flipwatch reports but never "
                       f"decodes; the image is renamed in after them; the output is read {_PAUSE_S:.0f} s "
                       "after the last arrival. Every line: every note and the image reported at least once. "
                       "inotifywait makes no copy; its figure is the largest N it reports whole.")
    return block
