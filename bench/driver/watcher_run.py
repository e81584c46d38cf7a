"""One running watcher on one directory: start-up, readiness, and its change reports."""

import itertools
import os
import time

from procs import WatchedProcess


_probe_numbers = itertools.count()


def touch(path):
    """Creates an empty file: one IN_CREATE and one IN_CLOSE_WRITE."""
    os.close(os.open(path, os.O_CREAT | os.O_EXCL | os.O_WRONLY, 0o644))


class WatcherRun:
    def __init__(self, watcher, root, terminal=False):
        self.watcher = watcher
        self.root = root.rstrip("/")
        self.proc = WatchedProcess(watcher.argv(self.root), terminal)
        self._probes = []

    def wait_ready_line(self, timeout=120):
        """Stamp (ns) of the line saying the watcher is ready, or None if it has no such line."""
        if self.watcher.ready_stream is None:
            return None
        log = self.proc.out if self.watcher.ready_stream == "out" else self.proc.err
        _, stamp = log.wait_for(lambda text: self.watcher.ready_text in text, 0, timeout)
        if stamp is None:
            raise RuntimeError(f"{self.watcher.name} never became ready: {self.describe_failure()}")
        return stamp

    def probe(self, timeout=120, interval=0.05):
        """Creates probe files in the root until one is reported; returns the stamp of that report.

        Works for watchers without a ready line, and proves the report path works for the others."""
        deadline = time.monotonic() + timeout
        start = self.proc.out.count()
        names = set()
        while time.monotonic() < deadline:
            path = f"{self.root}/flipped_probe_{os.getpid()}_{next(_probe_numbers):05d}"
            touch(path)
            self._probes.append(path)
            names.add(path)
            index, stamp = self.proc.out.wait_for(lambda text: self._is_add_of(text, names), start, interval)
            if stamp is not None:
                return stamp
            if not self.proc.alive():
                break
        raise RuntimeError(f"{self.watcher.name} reported no probe file: {self.describe_failure()}")

    def start(self):
        """Waits for the ready line (where there is one) and a reported probe."""
        self.wait_ready_line()
        self.probe()

    def _is_add_of(self, text, paths):
        parsed = self.watcher.parse(text)
        return parsed is not None and parsed[0] == "add" and parsed[1] in paths

    def wait_add(self, path, start, timeout=5):
        """(index, stamp) of the first add report of path at or after line `start`."""
        return self.proc.out.wait_for(lambda text: self._is_add_of(text, (path,)), start, timeout)

    def reports(self, start=0):
        """Parsed change reports as (stamp, kind, path)."""
        parsed = []
        for stamp, text in self.proc.out.snapshot(start):
            event = self.watcher.parse(text)
            if event is not None:
                parsed.append((stamp, event[0], event[1]))
        return parsed

    def describe_failure(self):
        errors = [text[:80] for _, text in self.proc.err.snapshot()[-2:]]
        return f"exit status {self.proc.proc.poll()}, last on standard error: {errors}"

    def stop(self):
        """Ends the watcher, then removes the probe files so that a shared tree stays as it was."""
        self.proc.stop()
        for path in self._probes:
            os.unlink(path)
        self._probes.clear()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()
