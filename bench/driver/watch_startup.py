"""Start-up on a large tree: time until the watcher says it is ready, time until all its inotify
watches exist, and its memory per watched directory beyond what the same program takes on an empty
directory."""

import os
import tempfile
import time

import kernel_cost
import stats
import tools
import trees
from attempt import attempt, column
from config import log
from watcher_run import WatcherRun
from table import Block


def _baseline_hwm(watcher, config):
    root = tempfile.mkdtemp(prefix="empty-", dir=config.workdir)
    with WatcherRun(watcher, root) as watcher_run:
        watcher_run.start()
        time.sleep(0.3)
        return watcher_run.proc.status_kib("VmHWM")


def _ready_ms(watcher, root):
    with WatcherRun(watcher, root) as watcher_run:
        stamp = watcher_run.wait_ready_line()
        return (stamp - watcher_run.proc.spawned_ns) / 1e6


def _watches_placed(watcher, root, expected, timeout=300):
    """Time until the process holds `expected` watches (read from fdinfo every 20 ms), then its
    peak RSS and watch count once it has settled."""
    with WatcherRun(watcher, root) as watcher_run:
        deadline = time.monotonic() + timeout
        placed_ms = None
        while time.monotonic() < deadline and watcher_run.proc.alive():
            if watcher_run.proc.inotify_watch_count() >= expected:
                placed_ms = (time.monotonic_ns() - watcher_run.proc.spawned_ns) / 1e6
                break
            time.sleep(0.02)
        watcher_run.wait_ready_line()
        watcher_run.probe()
        time.sleep(0.5)
        return placed_ms, watcher_run.proc.status_kib("VmHWM"), watcher_run.proc.inotify_watch_count()


def tree_root(config):
    """The shared large tree, built on first use."""
    root = os.path.join(config.workdir, "tree")
    if not os.path.isdir(root):
        log(f"building a tree of {config.tree_dirs} directories and {config.tree_files} files")
        os.mkdir(root)
        trees.build(root, config.tree_top, config.tree_dirs, config.tree_files)
    return root


def _measure(watcher, config, root, watched):
    ready = None
    if watcher.ready_stream is not None:
        ready = stats.median([_ready_ms(watcher, root) for _ in range(config.repeats)])
    placed_ms, hwm, count = _watches_placed(watcher, root, watched)
    base = _baseline_hwm(watcher, config)
    return ready, placed_ms, (hwm - base) * 1024 / watched, count


def run(config):
    root = tree_root(config)
    watched = config.tree_dirs + 1  # the root is watched too
    watchers = [tools.flipwatch(config.flipwatch), tools.inotifywait(), tools.fswatch_inotify()]
    block = Block(f"start-up on {config.tree_dirs} directories and {config.tree_files} files",
                  [w.name for w in watchers])
    results = []
    for watcher in watchers:
        log(f"start-up: {watcher.name}")
        results.append(attempt(watcher.name, block.notes, _measure, watcher, config, root, watched))
    ready, placed, per_dir, counts = (column(results, lambda r, i=i: r[i]) for i in range(4))
    block.add(f"ms to ready line (median of {config.repeats})", ready, "{:.0f}", "<= inotifywait",
              stats.at_most(ready[0], ready[1]))
    block.add("ms until all watches exist (fdinfo, 20 ms steps)", placed, "{:.0f}")
    block.add("inotify watches held", counts, "{:d}", f"= {watched}",
              None if counts[0] is None else counts[0] == watched)
    block.add("peak RSS bytes per watched directory", per_dir, "{:.0f}", "<= 200",
              stats.at_most(per_dir[0], 200))
    block.notes.append("RSS per directory = (VmHWM on the tree - VmHWM on an empty directory) / "
                       f"{watched} watched directories.")
    cost = kernel_cost.bytes_per_watch()
    if cost is not None:
        block.notes.append(f"Not in RSS: the kernel's own cost, {cost} bytes of slab per watch "
                           "(inotify_inode_mark + fsnotify_mark_connector), the same for every watcher.")
    return block
