"""Counting what a watcher reported against what was made: lost entries, duplicated additions, and
when the last expected report came."""

from collections import Counter
from dataclasses import dataclass


@dataclass
class Tally:
    lost: int
    duplicated: int
    last_add_ns: int


def tally(reports, expected):
    """reports: (stamp, kind, path) tuples; expected: the paths that were created."""
    expected = set(expected)
    adds = Counter()
    last = 0
    for stamp, kind, path in reports:
        if kind == "add" and path in expected:
            adds[path] += 1
            last = max(last, stamp)
    lost = sum(1 for path in expected if adds[path] == 0)
    duplicated = sum(count - 1 for count in adds.values() if count > 1)
    return Tally(lost, duplicated, last)


def all_added(watcher_run, start, expected):
    """A predicate for LineLog.wait_quiet: true once every expected path has an add report."""
    expected = set(expected)
    state = {"index": start, "missing": set(expected)}

    def done():
        lines = watcher_run.proc.out.snapshot(state["index"])
        state["index"] += len(lines)
        for _, text in lines:
            event = watcher_run.watcher.parse(text)
            if event is not None and event[0] == "add":
                state["missing"].discard(event[1])
        return not state["missing"]

    return done
