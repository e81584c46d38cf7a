"""End marks for the flipped-copy benchmark: the moment an output file is closed after writing (or
renamed into place, for a writer that writes a temporary file first), seen through inotify."""

import ctypes
import ctypes.util
import os
import select
import struct
import time

_IN_CLOSE_WRITE = 0x00000008
_IN_MOVED_TO = 0x00000080
_HEADER = struct.Struct("iIII")

_libc = ctypes.CDLL(ctypes.util.find_library("c"), use_errno=True)


class CloseMark:
    """Watches one directory for finished files; use as a context manager."""

    def __init__(self, directory):
        self._fd = _libc.inotify_init1(os.O_CLOEXEC | os.O_NONBLOCK)
        if self._fd < 0:
            raise OSError(ctypes.get_errno(), "inotify_init1 failed")
        wd = _libc.inotify_add_watch(self._fd, os.fsencode(directory), _IN_CLOSE_WRITE | _IN_MOVED_TO)
        if wd < 0:
            error = ctypes.get_errno()
            os.close(self._fd)
            raise OSError(error, f"inotify_add_watch failed on {directory}")

    def marks(self, name, timeout, pid, on_first=None):
        """Follows process `pid` until it exits or the timeout passes.

        Returns the CLOCK_MONOTONIC stamps (ns) of every finish of `name`, and the stamp of the
        exit (None on timeout). Some programs open and close their output early, long before they
        write it, so the last finish is the one that counts. The process is left unreaped, for the
        caller's wait4()."""
        deadline = time.monotonic() + timeout
        wanted = os.fsencode(name)
        stamps = []
        exited = None
        pidfd = os.pidfd_open(pid)
        try:
            while exited is None and time.monotonic() < deadline:
                readable, _, _ = select.select([self._fd, pidfd], [], [], deadline - time.monotonic())
                stamp = time.monotonic_ns()
                if pidfd in readable:
                    exited = stamp
                if self._fd in readable and wanted in self._drain():
                    stamps.append(stamp)
                    if len(stamps) == 1 and on_first is not None:
                        on_first()
        finally:
            os.close(pidfd)
        return stamps, exited

    def _drain(self):
        names = []
        try:
            while True:
                names.extend(self._names(os.read(self._fd, 1 << 16)))
        except BlockingIOError:
            return names

    @staticmethod
    def _names(buffer):
        offset = 0
        while offset + _HEADER.size <= len(buffer):
            _, _, _, length = _HEADER.unpack_from(buffer, offset)
            start = offset + _HEADER.size
            yield buffer[start:start + length].rstrip(b"\0")
            offset = start + length

    def close(self):
        os.close(self._fd)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

