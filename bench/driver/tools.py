"""The watchers under test: how to start each one, how it says it is ready, how to read its lines.

Every parser turns one output line into (kind, path) with kind one of add, delete, modify, move,
other, or returns None for lines that are not change reports."""

import re
from dataclasses import dataclass
from typing import Callable, Optional

# Event set that matches what flipwatch reports: creation, deletion, close after writing, renames.
INOTIFYWAIT_EVENTS = "create,delete,close_write,moved_from,moved_to"

_FLIPWATCH_LINE = re.compile(r"^Watch ID -?\d+ DIR \((.*)\) FILE \((.*)\) has event (\w+(?: \w+)?)$")
_FLIPWATCH_KINDS = {"Add": "add", "Delete": "delete", "Modified": "modify", "Moved": "move"}


def parse_flipwatch(text):
    match = _FLIPWATCH_LINE.match(text)
    if not match:
        return None
    directory, name, label = match.groups()
    if name.startswith("from file ") and " to " in name:
        name = name.rsplit(" to ", 1)[1]
    return _FLIPWATCH_KINDS.get(label, "other"), directory + name


_INOTIFYWAIT_KINDS = {"CREATE": "add", "MOVED_TO": "add", "DELETE": "delete", "MOVED_FROM": "delete",
                      "CLOSE_WRITE": "modify"}


def parse_inotifywait(text):
    events, _, path = text.partition(" ")
    if not path:
        return None
    for event in events.split(","):
        if event in _INOTIFYWAIT_KINDS:
            return _INOTIFYWAIT_KINDS[event], path
    return "other", path


_FSWATCH_KINDS = {"Created": "add", "Removed": "delete", "Updated": "modify", "Renamed": "move",
                  "MovedTo": "add", "MovedFrom": "delete"}


def parse_fswatch(text):
    path, _, flags = text.rpartition(" ")
    if not path:
        return None
    for flag in flags.split(","):
        if flag in _FSWATCH_KINDS:
            return _FSWATCH_KINDS[flag], path
    return "other", path


@dataclass(frozen=True)
class Watcher:
    name: str
    argv: Callable[[str], list]
    parse: Callable[[str], Optional[tuple]]
    ready_stream: Optional[str]  # "out" or "err"; None when the program never says it is ready
    ready_text: Optional[str]


def flipwatch(binary):
    return Watcher("flipwatch", lambda d: [binary, d], parse_flipwatch, "out", "Watching directory:")


def flipwatch_generic(binary):
    return Watcher("flipwatch generic", lambda d: [binary, d, "true"], parse_flipwatch, "out",
                   "Using generic backend watcher")


def inotifywait():
    return Watcher("inotifywait", lambda d: ["inotifywait", "-m", "-r", "-e", INOTIFYWAIT_EVENTS,
                                             "--format", "%e %w%f", d],
                   parse_inotifywait, "err", "Watches established.")


def fswatch_inotify():
    # fswatch holds events back for its latency (1 s by default); at 0.1 s a change on a quiet tree
    # comes out at once, so the comparison is not skewed by a batching delay.
    return Watcher("fswatch inotify", lambda d: ["fswatch", "-m", "inotify_monitor", "-r", "-x",
                                                 "--event-flag-separator=,", "-l", "0.1", d],
                   parse_fswatch, None, None)


def fswatch_poll():
    # One scan a second, the same interval as flipwatch's generic backend.
    return Watcher("fswatch poll", lambda d: ["fswatch", "-m", "poll_monitor", "-r", "-x",
                                              "--event-flag-separator=,", "-l", "1", d],
                   parse_fswatch, None, None)
