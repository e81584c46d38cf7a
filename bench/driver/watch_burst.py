"""A burst: many files created as fast as possible across directories that already exist."""

import os
import tempfile
import time

import stats
import tools
from attempt import attempt, column
from config import log
from reports import all_added, tally
from watcher_run import WatcherRun, touch
from table import Block


def _prepare(config):
    root = tempfile.mkdtemp(prefix="burst-", dir=config.workdir)
    dirs = [f"{root}/flipped_d{d:03d}" for d in range(config.burst_dirs)]
    for directory in dirs:
        os.mkdir(directory)
    files = [f"{dirs[i % len(dirs)]}/flipped_b_{i:05d}" for i in range(config.burst_files)]
    return root, files


def _measure(watcher, config):
    root, files = _prepare(config)
    with WatcherRun(watcher, root) as watcher_run:
        watcher_run.start()
        start = watcher_run.proc.out.count()
        began = time.monotonic_ns()
        for path in files:
            touch(path)
        created = time.monotonic_ns()
        watcher_run.proc.out.wait_quiet(3.0, 120.0, all_added(watcher_run, start, files))
        result = tally(watcher_run.reports(start), files)
    if not result.last_add_ns:
        return result.lost, None, None, (created - began) / 1e6
    return (result.lost, (result.last_add_ns - began) / 1e6, max(0.0, (result.last_add_ns - created) / 1e6),
            (created - began) / 1e6)


def _repeated(watcher, config):
    """Medians over repeats; lost is the worst repeat."""
    results = [_measure(watcher, config) for _ in range(config.repeats)]
    return (max(r[0] for r in results),) + tuple(
        stats.median([r[i] for r in results if r[i] is not None]) for i in (1, 2, 3))


def run(config):
    watchers = [tools.flipwatch(config.flipwatch), tools.inotifywait(), tools.fswatch_inotify()]
    block = Block(f"burst, {config.burst_files} files created in {config.burst_dirs} existing directories",
                  [w.name for w in watchers])
    results = []
    for watcher in watchers:
        log(f"burst: {watcher.name}")
        results.append(attempt(watcher.name, block.notes, _repeated, watcher, config))
    lost, drain, lag, made = (column(results, lambda r, i=i: r[i]) for i in range(4))
    block.add(f"lost (no Add), worst of {config.repeats}", lost, "{:d}", "none", stats.at_most(lost[0], 0))
    block.add("ms from first creation to last Add", drain, "{:.0f}", "<= inotifywait",
              stats.at_most(drain[0], drain[1]))
    block.add("ms from last creation to last Add", lag, "{:.1f}", "<= inotifywait", stats.at_most(lag[0], lag[1]))
    block.add("ms creating the files took", made, "{:.0f}")
    block.notes.append(f"Medians of {config.repeats} bursts. The files are created by one process as fast as it "
                       "can, so the first figure is mostly the creation; the second is what the watcher "
                       "still had to drain when the creating stopped.")
    return block
