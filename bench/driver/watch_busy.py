"""A busy folder: many small text files written in, then one image. Each text file brings an Add and a
Modified, and flipwatch looks at the file at each; what that costs holds up every change behind it,
the image's copy included. Also: what one text file costs in CPU, a few tiny files just before an
image, and the time from the copy's close to the process's end."""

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
# As `echo x > fNNNN.txt` writes them, and a short note.
_BODIES = {"2-byte": b"x\n", "56-byte": b"A note of fifty-six bytes, written in one go, and closed\n"}
_FEW_TINY = 16


def _write_in(path, content):
    """Writes a file as a shell redirection does: created, written, closed (an Add and a Modified)."""
    descriptor = os.open(path, os.O_CREAT | os.O_TRUNC | os.O_WRONLY, 0o644)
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


def _task_ns(pid):
    """CPU time (ns) of every thread of `pid`, from the scheduler's own account."""
    total = 0
    try:
        for task in os.listdir(f"/proc/{pid}/task"):
            with open(f"/proc/{pid}/task/{task}/schedstat", encoding="ascii") as schedstat:
                total += int(schedstat.read().split()[0])
    except OSError:
        pass
    return total


def _children(pid):
    children = []
    try:
        for task in os.listdir(f"/proc/{pid}/task"):
            with open(f"/proc/{pid}/task/{task}/children", encoding="ascii") as listing:
                children.extend(int(child) for child in listing.read().split())
    except OSError:
        pass
    return children


def _cpu_ns(pid):
    """CPU time of the process, and of the children it has now (flipwatch's header worker)."""
    return _task_ns(pid), sum(_task_ns(child) for child in _children(pid))


class _Folder:
    """A watched folder and, beside it, a staged copy of the image."""

    def __init__(self, config, source):
        self.root = tempfile.mkdtemp(prefix="busy-", dir=config.workdir)
        self.watched, self.stage = f"{self.root}/watched", f"{self.root}/stage"
        os.mkdir(self.watched)
        os.mkdir(self.stage)
        shutil.copyfile(source, f"{self.stage}/{_IMAGE}")

    def texts(self, count):
        return [f"{self.watched}/f{i:05d}.txt" for i in range(count)]

    def bring_image(self):
        """Renamed in from beside the watched folder: it arrives complete, as one Add."""
        os.rename(f"{self.stage}/{_IMAGE}", f"{self.watched}/{_IMAGE}")
        return time.monotonic_ns()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        shutil.rmtree(self.root, ignore_errors=True)


def _since(began, stamp):
    return None if stamp is None else (stamp - began) / 1e6


def _image_after(watcher, config, source, body, count):
    """ms from the image's arrival to its report, its copy's close and the watcher's end; the text
    files' changes reported; ms from the copy's close to the end."""
    copies = watcher.name.startswith("flipwatch")
    with _Folder(config, source) as folder, WatcherRun(watcher, folder.watched) as watcher_run, \
            CloseMark(folder.watched) as mark:
        watcher_run.start()
        start = watcher_run.proc.out.count()
        texts = folder.texts(count)
        for path in texts:
            _write_in(path, body)
        arrived = folder.bring_image()
        copied = ended = None
        if copies:
            marks, ended = mark.marks(_OUTPUT, config.busy_timeout_s, watcher_run.proc.pid)
            copied = marks[-1] if marks else None
        # flipwatch has ended once its copy is closed: its last lines have been read by then.
        wait_s = config.busy_timeout_s if not copies else 5 if copied is not None else 0
        _, reported = watcher_run.wait_add(f"{folder.watched}/{_IMAGE}", start, wait_s)
        changes = _reported_changes(watcher_run, start, texts)
    close_to_end = None if copied is None or ended is None else (ended - copied) / 1e6
    return (_since(arrived, reported), _since(arrived, copied), _since(arrived, ended), changes, close_to_end)


def _cpu_per_file(watcher, config, source, body, count):
    """µs of CPU per text file, the watcher's and its children's, once every change is reported."""
    with _Folder(config, source) as folder, WatcherRun(watcher, folder.watched) as watcher_run:
        watcher_run.start()
        start = watcher_run.proc.out.count()
        texts = folder.texts(count)
        before = _cpu_ns(watcher_run.proc.pid)
        for path in texts:
            _write_in(path, body)
        watcher_run.proc.out.wait_quiet(1.0, config.busy_timeout_s,
                                        lambda: _reported_changes(watcher_run, start, texts) >= 2 * count)
        after = _cpu_ns(watcher_run.proc.pid)
    own, children = ((a - b) / 1e3 / count for a, b in zip(after, before))
    return own + children, own, children


def _median_runs(label, config, measure, *args):
    """Medians of each figure over the repeats; a run that stalls (no figure at all) ends the repeats."""
    results = []
    for repeat in range(config.repeats):
        log(f"busy: {label} run {repeat + 1}/{config.repeats}")
        result = measure(*args)
        results.append(result)
        if isinstance(result, tuple) and result[0] is None:
            break
    if not isinstance(results[0], tuple):
        return stats.median(results)
    figures = []
    for i in range(len(results[0])):
        values = [r[i] for r in results if r[i] is not None]
        figures.append(stats.median(values) if values else None)
    return tuple(figures)


def _pick(result, i):
    return None if result is None else result[i]


def _image_rows(block, config, source, watchers, generic, body_name):
    body = _BODIES[body_name]
    count = config.busy_files
    total = 2 * count
    native = [attempt(w.name, block.notes, _median_runs, f"{w.name} {body_name}", config, _image_after, w, config,
                      source, body, count) for w in watchers]
    polled = attempt(generic.name, block.notes, _median_runs, f"{generic.name} {body_name}", config,
                     _image_after, generic, config, source, body, count)
    reported, copied, ended, changes = (column(native, lambda r, i=i: r[i]) for i in range(4))
    prefix = f"{body_name}: "
    block.add(prefix + "ms from the image's arrival to its report line", reported, "{:.0f}", "<= 300",
              stats.at_most(reported[0], 300))
    block.add(prefix + "ms from the image's arrival to its copy closed", copied, "{:.0f}")
    block.add(prefix + "ms from the image's arrival to the process's end", ended, "{:.0f}", "<= 350",
              stats.at_most(ended[0], 350))
    block.add(prefix + f"text-file changes reported, of {total}", changes, "{:d}", "all",
              None if changes[0] is None else changes[0] == total)
    block.add(prefix + "polling: ms from the image's arrival to its report line", [_pick(polled, 0), None],
              "{:.0f}", "<= 1300", stats.at_most(_pick(polled, 0), 1300))
    block.add(prefix + "polling: ms from the image's arrival to its copy closed", [_pick(polled, 1), None],
              "{:.0f}")
    return native


def _cpu_rows(block, config, source, watchers, body_name):
    per_file = [attempt(w.name, block.notes, _median_runs, f"{w.name} cpu {body_name}", config, _cpu_per_file, w,
                        config, source, _BODIES[body_name], config.busy_files) for w in watchers]
    total = column(per_file, lambda r: r[0])
    block.add(f"{body_name}: µs of CPU per text file (watcher and its children)", total, "{:.1f}", "<= 30",
              stats.at_most(total[0], 30))
    block.add(f"{body_name}: of which the watcher's own threads", column(per_file, lambda r: r[1]), "{:.1f}")
    block.add(f"{body_name}: of which its children (the header worker)", column(per_file, lambda r: r[2]),
              "{:.1f}")


def _few_tiny_rows(block, config, source, watchers):
    results = [attempt(w.name, block.notes, _median_runs, f"{w.name} {_FEW_TINY} tiny", config, _image_after, w,
                       config, source, _BODIES["2-byte"], _FEW_TINY) for w in watchers]
    copied = column(results, lambda r: r[1])
    reported = column(results, lambda r: r[0])
    block.add(f"{_FEW_TINY} tiny files, then the image: ms to its report line", reported, "{:.1f}")
    block.add(f"{_FEW_TINY} tiny files, then the image: ms to its copy closed", copied, "{:.1f}", "<= 200",
              stats.at_most(copied[0], 200))
    close_to_end = column(results, lambda r: r[4])
    block.add("ms from the copy's close to the process's end", close_to_end, "{:.1f}", "<= 5",
              stats.at_most(close_to_end[0], 5))


def run(config):
    watchers = [tools.flipwatch(config.flipwatch), tools.inotifywait()]
    generic = tools.flipwatch_generic(config.flipwatch)
    block = Block(f"busy folder, {config.busy_files} text files written in, then one image",
                  [w.name for w in watchers])
    source = images.make(images.TINY, os.path.join(config.workdir, "images"))
    for body_name in _BODIES:
        _image_rows(block, config, source, watchers, generic, body_name)
    for body_name in _BODIES:
        _cpu_rows(block, config, source, watchers, body_name)
    _few_tiny_rows(block, config, source, watchers)
    block.notes.append(f"Medians of {config.repeats} runs. Each text file is created, written and closed "
                       "(an Add and a Modified); the image is then renamed in from beside the watched folder. "
                       f"A run waits at most {config.busy_timeout_s:.0f} s for the image. inotifywait only "
                       "reports (create, close_write, moved_to), it makes no copy. The polling rows are "
                       "flipwatch with its generic backend. CPU per text file: the scheduler's account of "
                       "every thread of the watcher and of its children (flipwatch's header worker), from "
                       "before the first file until every change is reported.")
    return block
