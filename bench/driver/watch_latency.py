"""Latency from a file's creation to its report line: files created one at a time, each waited for.

Measured twice: with the watcher's standard output on a pipe, as a script reads it, and on a
pseudo-terminal, as a person watching it in a terminal window sees it."""

import tempfile
import time

import stats
import tools
from attempt import attempt, column
from config import log
from watcher_run import WatcherRun, touch
from table import Block


_ROUNDS = 4


_OUTPUTS = (("pipe", False), ("terminal (pty)", True))


def _measure(watcher, config, count, terminal):
    """Latencies (ms) of `count` files, and how many were never reported."""
    root = tempfile.mkdtemp(prefix="latency-", dir=config.workdir)
    latencies = []
    missed = 0
    with WatcherRun(watcher, root, terminal) as watcher_run:
        watcher_run.start()
        for i in range(count):
            path = f"{root}/flipped_lat_{i:05d}"
            start = watcher_run.proc.out.count()
            created = time.monotonic_ns()
            touch(path)
            _, stamp = watcher_run.wait_add(path, start)
            if stamp is None:
                missed += 1
            else:
                latencies.append((stamp - created) / 1e6)
            time.sleep(config.latency_gap_s)
    return latencies, missed


def _pooled(rounds):
    """(median, p99, missed, (lowest, highest) round median) over the rounds a watcher completed."""
    done = [r for r in rounds if r is not None]
    if not done:
        return None
    pooled = [latency for latencies, _ in done for latency in latencies]
    round_medians = [stats.median(latencies) for latencies, _ in done if latencies]
    return (stats.median(pooled), stats.percentile(pooled, 0.99), sum(missed for _, missed in done),
            (min(round_medians), max(round_medians)))


def _block(watchers, output, rounds):
    block = Block(f"latency, creation -> report line on a {output}, {rounds['files']} files one at a time (ms)",
                  [w.name for w in watchers])
    results = [_pooled(rounds[watcher.name]) for watcher in watchers]
    medians, p99s, misses = (column(results, lambda r, i=i: r[i]) for i in range(3))
    block.add("median", medians, "{:.3f}", "<= inotifywait", stats.at_most(medians[0], medians[1]))
    block.add("p99", p99s, "{:.3f}", "<= inotifywait", stats.at_most(p99s[0], p99s[1]))
    block.add("not reported within 5 s", misses, "{:d}", "none", stats.at_most(misses[0], 0))
    spreads = [f"{w.name} {r[3][0]:.3f}-{r[3][1]:.3f}" for w, r in zip(watchers, results) if r is not None]
    block.notes.extend(rounds["notes"])
    block.notes.append(f"{_ROUNDS} interleaved rounds of {rounds['files'] // _ROUNDS} files each; "
                       "median of each round, lowest to highest: " + ", ".join(spreads) + ".")
    return block


def run(config):
    watchers = [tools.flipwatch(config.flipwatch), tools.inotifywait(), tools.fswatch_inotify()]
    per_round = config.latency_files // _ROUNDS
    rounds = {output: {"files": per_round * _ROUNDS, "notes": [], **{w.name: [] for w in watchers}}
              for output, _ in _OUTPUTS}
    # The watchers and both kinds of output take turns in rounds, so that a change in the machine's
    # load touches them alike.
    for round_number in range(_ROUNDS):
        for output, terminal in _OUTPUTS:
            for watcher in watchers:
                log(f"latency ({output}): {watcher.name} round {round_number + 1}/{_ROUNDS}")
                rounds[output][watcher.name].append(
                    attempt(watcher.name, rounds[output]["notes"], _measure, watcher, config, per_round,
                            terminal))
    return [_block(watchers, output, rounds[output]) for output, _ in _OUTPUTS]
