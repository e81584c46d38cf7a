"""A burst: many files created as fast as possible across directories that already exist."""

import os
import tempfile
import time

import stats
import tools
from attempt import attempt, column
from config import log
from reports import all_added, tally
from session import Session, touch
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
    with Session(watcher, root) as session:
        session.start()
        start = session.proc.out.count()
        began = time.monotonic_ns()
        for path in files:
            touch(path)
        created = time.monotonic_ns()
        session.proc.out.wait_quiet(3.0, 120.0, all_added(session, start, files))
        result = tally(session.reports(start), files)
    drain_ms = (result.last_add_ns - began) / 1e6 if result.last_add_ns else None
    return result.lost, drain_ms, (created - began) / 1e6


def run(config):
    watchers = [tools.flipwatch(config.flipwatch), tools.inotifywait(), tools.fswatch_inotify()]
    block = Block(f"burst, {config.burst_files} files created in {config.burst_dirs} existing directories",
                  [w.name for w in watchers])
    results = []
    for watcher in watchers:
        log(f"burst: {watcher.name}")
        results.append(attempt(watcher.name, block.notes, _measure, watcher, config))
    lost, drain, made = (column(results, lambda r, i=i: r[i]) for i in range(3))
    block.add("lost (no Add)", lost, "{:d}", "none", stats.at_most(lost[0], 0))
    block.add("drain ms (first creation -> last Add)", drain, "{:.0f}", "<= inotifywait",
              stats.at_most(drain[0], drain[1]))
    block.add("creating the files took ms", made, "{:.0f}")
    return block
