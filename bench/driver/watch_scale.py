"""Scale: trees of 10,000, 100,000 and 300,000 directories with one file each, watched by flipwatch
and inotifywait, as root and as nobody: time until a file made in the last leaf and one made in the
root are both reported, peak RSS, CPU while idle, and the delay of a new file in the last leaf. Then
the CPU flipwatch spends while files are made and removed outside a small tree on its file system."""

import itertools
import os
import time

import stats
import tools
from attempt import attempt, column
from config import log
from procs import WatchedProcess
from table import Block
from watcher_run import touch

_TICKS = os.sysconf("SC_CLK_TCK")
_PER_TOP = 300
_runs = itertools.count()
_NOBODY = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]


def _build(root, dirs):
    """dirs directories below root, _PER_TOP to a parent, one file in each leaf; the last leaf."""
    os.mkdir(root)
    last = root
    for a in range((dirs + _PER_TOP - 1) // _PER_TOP):
        upper = f"{root}/t{a:04d}"
        os.mkdir(upper)
        for b in range(min(_PER_TOP, dirs - a * _PER_TOP) - 1):
            last = f"{upper}/u{b:03d}"
            os.mkdir(last)
            touch(f"{last}/flipped_f")
    return last


def _as(watcher, user):
    if user == "root":
        return watcher
    return tools.Watcher(watcher.name, lambda d, argv=watcher.argv: _NOBODY + argv(d), watcher.parse,
                         watcher.ready_stream, watcher.ready_text)


def _reported(watcher, proc, paths, start):
    def matches(text):
        parsed = watcher.parse(text)
        return parsed is not None and parsed[0] in ("add", "modify") and parsed[1] in paths
    return proc.out.wait_for(matches, start, 0.05)


def _ready_s(watcher, proc, root, leaf, timeout):
    """Makes a file in the leaf and one in the root every 50 ms until one of each is reported; the
    files are removed again."""
    deadline = time.monotonic() + timeout
    leaf_paths, root_paths = set(), set()
    leaf_seen = root_seen = None
    run = next(_runs)
    try:
        while time.monotonic() < deadline and proc.alive():
            for paths, directory in ((leaf_paths, leaf), (root_paths, root)):
                path = f"{directory}/flipped_ready_{run}_{len(paths):05d}"
                touch(path)
                paths.add(path)
            leaf_seen = leaf_seen or _reported(watcher, proc, leaf_paths, 0)[1]
            root_seen = root_seen or _reported(watcher, proc, root_paths, 0)[1]
            if leaf_seen and root_seen:
                return (max(leaf_seen, root_seen) - proc.spawned_ns) / 1e9
    finally:
        for path in leaf_paths | root_paths:
            os.unlink(path)
    if not proc.alive():
        raise RuntimeError(f"exited before it was ready (status {proc.proc.poll()})")
    raise RuntimeError(f"not ready within {timeout:.0f} s")


def _latency_ms(watcher, proc, leaf, trials=5):
    delays = []
    for trial in range(trials):
        time.sleep(0.3)
        path = f"{leaf}/flipped_late_{next(_runs)}_{trial}"
        start = proc.out.count()
        made = time.monotonic_ns()
        touch(path)
        _, stamp = proc.out.wait_for(
            lambda text, p=path: (watcher.parse(text) or ("", ""))[1] == p, start, 30)
        if stamp is None:
            raise RuntimeError("a new file in the last leaf was not reported within 30 s")
        delays.append((stamp - made) / 1e6)
        os.unlink(path)
    return stats.median(delays)


def _measure(watcher, root, leaf, idle_s):
    with WatchedProcess(watcher.argv(root)) as proc:
        ready = _ready_s(watcher, proc, root, leaf, 120)
        time.sleep(1)
        before = proc.cpu_ticks()
        time.sleep(idle_s)
        idle = (proc.cpu_ticks() - before) / _TICKS
        latency = _latency_ms(watcher, proc, leaf)
        return ready, proc.status_kib("VmHWM") / 1024, idle, latency


def _churn_cpu_s(watcher, root, leaf, outside, files):
    with WatchedProcess(watcher.argv(root)) as proc:
        _ready_s(watcher, proc, root, leaf, 60)
        time.sleep(0.5)
        before = proc.cpu_ticks()
        for n in range(files):
            path = f"{outside}/f{n}"
            touch(path)
            os.unlink(path)
        time.sleep(2)  # the last events read
        return (proc.cpu_ticks() - before) / _TICKS


def run(config):
    os.chmod(config.workdir, 0o755)  # nobody must reach the trees
    sizes = (2000, 10000) if config.repeats == 1 else (10000, 100000, 300000)
    blocks = []
    for dirs in sizes:
        root = os.path.join(config.workdir, f"scale-{dirs}")
        log(f"scale: building {dirs} directories")
        leaf = _build(root, dirs)
        programs = [(tools.flipwatch(config.flipwatch), "root"), (tools.inotifywait(), "root"),
                    (tools.flipwatch(config.flipwatch), "nobody"), (tools.inotifywait(), "nobody")]
        names = [f"{w.name} ({user})" for w, user in programs]
        block = Block(f"scale: {dirs} directories with one file each", names)
        results = []
        for watcher, user in programs:
            log(f"scale {dirs}: {watcher.name} as {user}")
            results.append(attempt(f"{watcher.name} as {user}", block.notes, _measure, _as(watcher, user), root,
                                   leaf, config.idle_s))
        ready, rss, idle, latency = (column(results, lambda r, i=i: r[i]) for i in range(4))
        block.add("s until a file in the last leaf and in the root are reported", ready, "{:.2f}")
        block.add("peak RSS MiB", rss, "{:.1f}")
        block.add(f"CPU s while idle for {config.idle_s:.0f} s", idle, "{:.2f}")
        block.add("ms from a new file in the last leaf to its report (median of 5)", latency, "{:.1f}")
        blocks.append(block)
    files = 10000 if config.repeats == 1 else 100000
    block = Block(f"outside churn: {files} files made and removed beside the tree", ["flipwatch (root)"])
    for dirs, label in ((10, "a 10-directory tree"), (10000, "a 10,000-directory tree")):
        root = os.path.join(config.workdir, f"churn-{dirs}")
        outside = os.path.join(config.workdir, f"churn-outside-{dirs}")
        leaf = _build(root, dirs)
        os.mkdir(outside)
        cpu = attempt("flipwatch", block.notes, _churn_cpu_s, tools.flipwatch(config.flipwatch), root, leaf,
                      outside, files)
        block.add(f"CPU s, beside {label}", [cpu], "{:.2f}")
    blocks.append(block)
    return blocks
