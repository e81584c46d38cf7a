"""Polling backends idle on a large tree: CPU share of one core, memory per entry, and how long a
new file takes to be reported."""

import os
import random
import tempfile
import time

import stats
import tools
from attempt import attempt, column
from config import log
from watcher_run import WatcherRun, touch
from table import Block
from watch_startup import tree_root

_TICKS = os.sysconf("SC_CLK_TCK")


def _baseline_rss(watcher, config):
    """Peak and current RSS (KiB) of the watcher on an empty directory."""
    root = tempfile.mkdtemp(prefix="empty-", dir=config.workdir)
    with WatcherRun(watcher, root) as watcher_run:
        watcher_run.start()
        time.sleep(2.5)  # a few scans, so that the figure includes what one scan allocates
        return watcher_run.proc.status_kib("VmHWM"), watcher_run.proc.status_kib("VmRSS")


def _seen_ms(watcher_run, directory, trials, made):
    """Creates files at random moments of the scan cycle; returns each one's delay to its report.

    The files stay until the watcher has stopped: removing one and creating the next could hand the
    new file the freed inode, which a polling watcher may fairly report as a rename."""
    delays = []
    for trial in range(trials):
        time.sleep(random.uniform(0.2, 1.2))
        path = f"{directory}/flipped_new_{os.getpid()}_{trial}"
        start = watcher_run.proc.out.count()
        created = time.monotonic_ns()
        touch(path)
        made.append(path)
        _, stamp = watcher_run.wait_add(path, start, timeout=30)
        delays.append(None if stamp is None else (stamp - created) / 1e6)
    return delays


def _idle(watcher_run, config, root, made):
    """CPU share over the idle period, peak and current RSS (KiB), then the delays of new files."""
    watcher_run.start()
    time.sleep(2.0)
    before = watcher_run.proc.cpu_ticks()
    began = time.monotonic()
    time.sleep(config.idle_s)
    cpu = (watcher_run.proc.cpu_ticks() - before) / _TICKS / (time.monotonic() - began) * 100
    rss = watcher_run.proc.status_kib("VmHWM"), watcher_run.proc.status_kib("VmRSS")
    delays = _seen_ms(watcher_run, f"{root}/flipped_t099/flipped_u098", config.seen_trials, made)
    return cpu, rss, delays


def _measure(watcher, config, root, entries):
    made = []
    try:
        with WatcherRun(watcher, root) as watcher_run:
            cpu, (hwm, rss), delays = _idle(watcher_run, config, root, made)
    finally:
        for path in made:
            os.unlink(path)
    base_hwm, base_rss = _baseline_rss(watcher, config)
    seen = [d for d in delays if d is not None]
    return (cpu, hwm / 1024, (hwm - base_hwm) * 1024 / entries, (rss - base_rss) * 1024 / entries,
            stats.median(seen), max(seen, default=None), len(delays) - len(seen))


def run(config):
    root = tree_root(config)
    entries = config.tree_dirs + config.tree_files
    watchers = [tools.flipwatch_generic(config.flipwatch), tools.fswatch_poll()]
    block = Block(f"polling, idle on {config.tree_files} files in {config.tree_dirs} directories",
                  [w.name for w in watchers])
    results = []
    for watcher in watchers:
        log(f"polling: {watcher.name}")
        results.append(attempt(watcher.name, block.notes, _measure, watcher, config, root, entries))
    cpu, mib, per_entry, at_rest, seen_median, seen_max, unseen = (column(results, lambda r, i=i: r[i])
                                                                   for i in range(7))
    half = None if cpu[1] is None else cpu[1] / 2
    block.add(f"CPU % of one core over {config.idle_s:.0f} s", cpu, "{:.1f}", "<= half of fswatch poll",
              stats.at_most(cpu[0], half))
    block.add("peak RSS MiB", mib, "{:.1f}")
    block.add("peak RSS bytes per entry", per_entry, "{:.0f}", "<= 150", stats.at_most(per_entry[0], 150))
    block.add("RSS bytes per entry after idling", at_rest, "{:.0f}", "<= 150", stats.at_most(at_rest[0], 150))
    block.add(f"ms until a new file is reported (median of {config.seen_trials})", seen_median, "{:.0f}",
              "about 1 s", stats.at_most(seen_median[0], 1100))
    block.add("ms until a new file is reported (max)", seen_max, "{:.0f}", "<= 2 scans",
              stats.at_most(seen_max[0], 2100))
    block.add("new files never reported", unseen, "{:d}", "none", stats.at_most(unseen[0], 0))
    block.notes.append(f"RSS per entry = (VmHWM on the tree - VmHWM on an empty directory) / {entries} "
                       "entries (files and directories); after idling: the same with VmRSS at the end of the "
                       "idle period.")
    return block
