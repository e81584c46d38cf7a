"""Latency from a file's creation to its report line: files created one at a time, each waited for."""

import tempfile
import time

import stats
import tools
from attempt import attempt, column
from config import log
from session import Session, touch
from table import Block


def _measure(watcher, config):
    root = tempfile.mkdtemp(prefix="latency-", dir=config.workdir)
    latencies = []
    missed = 0
    with Session(watcher, root) as session:
        session.start()
        for i in range(config.latency_files):
            path = f"{root}/flipped_lat_{i:05d}"
            start = session.proc.out.count()
            created = time.monotonic_ns()
            touch(path)
            _, stamp = session.wait_add(path, start)
            if stamp is None:
                missed += 1
            else:
                latencies.append((stamp - created) / 1e6)
            time.sleep(config.latency_gap_s)
    return stats.median(latencies), stats.percentile(latencies, 0.99), missed


def run(config):
    watchers = [tools.flipwatch(config.flipwatch), tools.inotifywait(), tools.fswatch_inotify()]
    block = Block(f"latency, creation -> report line, {config.latency_files} files one at a time (ms)",
                  [w.name for w in watchers])
    results = []
    for watcher in watchers:
        log(f"latency: {watcher.name}")
        results.append(attempt(watcher.name, block.notes, _measure, watcher, config))
    medians, p99s, misses = (column(results, lambda r, i=i: r[i]) for i in range(3))
    block.add("median", medians, "{:.3f}", "<= inotifywait", stats.at_most(medians[0], medians[1]))
    block.add("p99", p99s, "{:.3f}", "<= inotifywait", stats.at_most(p99s[0], p99s[1]))
    block.add("not reported within 5 s", misses, "{:d}", "none", stats.at_most(misses[0], 0))
    return block
