"""A stop during the work on a large image: the time from SIGTERM to the exit of flipwatch while its
attempt's child compresses a 13000x13000 noise image, on one core (taskset -c 0) and on all of
them, and while it decodes a 13000x13000 run-length HDR image. inotifywait, stopped on an empty
tree, shows what an exit costs with no attempt at all."""

import os
import select
import signal
import subprocess
import tempfile
import time

import stats
from attempt import attempt
from config import log
from procs import WatchedProcess
from table import Block

_SIDE = 13000
_TARGET_MS = 200.0
# How far into the work the stop comes: well inside it, which takes many seconds on any machine.
_INTO_WORK_S = 0.5


def _noise_ppm(path, side):
    """A binary PPM of random samples, which do not compress: the slowest encode."""
    with open(path, "wb") as out:
        out.write(f"P6\n{side} {side}\n255\n".encode("ascii"))
        left = side * side * 3
        while left > 0:
            chunk = min(left, 1 << 24)
            out.write(os.urandom(chunk))
            left -= chunk


def _flat_hdr(path, side):
    """A Radiance HDR of one colour in run-length scanlines: a small file whose decode takes seconds
    (every sample converted from floating point)."""
    runs = b""
    left = side
    while left > 0:
        count = min(127, left)
        runs += bytes([128 + count, 128])
        left -= count
    scanline = bytes([2, 2, side >> 8, side & 0xff]) + runs * 4
    with open(path, "wb") as out:
        out.write(f"#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y {side} +X {side}\n".encode("ascii"))
        for _ in range(side):
            out.write(scanline)


def _children(pid):
    children = []
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/children", encoding="ascii") as listed:
                children += [int(child) for child in listed.read().split()]
        except OSError:
            pass
    return children


def _stop_to_exit_ms(proc):
    """From just before the signal to the process's end, seen on a pidfd: Popen.wait with a timeout
    polls in steps of up to 50 ms, which would be most of the figure."""
    handle = os.pidfd_open(proc.pid)
    try:
        began = time.monotonic_ns()
        proc.proc.send_signal(signal.SIGTERM)
        ended = select.select([handle], [], [], 120)[0]
        stamp = time.monotonic_ns()
    finally:
        os.close(handle)
    if not ended:
        raise RuntimeError("no exit within 120 s of the stop")
    proc.proc.wait()
    return (stamp - began) / 1e6


def _flipwatch_once(config, prefix, image, during_encode):
    """The stop comes during the encode (after the "Successfully loaded" line) or the decode (after
    the image's Add line, with no "Successfully loaded" line before the stop)."""
    root = tempfile.mkdtemp(prefix="stop-", dir=config.workdir)
    watched = f"{root}/watched"
    os.mkdir(watched)
    name = os.path.basename(image)
    staged = f"{root}/{name}"
    os.link(image, staged)
    proc = WatchedProcess(prefix + [config.flipwatch, watched])
    try:
        _, ready = proc.out.wait_for(lambda text: text.startswith("Watching directory:"), 0, 30)
        if ready is None:
            raise RuntimeError("flipwatch never said it was watching")
        os.rename(staged, f"{watched}/{name}")
        loaded = f"Successfully loaded {name}"
        mark = loaded if during_encode else f"FILE ({name}) has event Add"
        _, stamp = proc.out.wait_for(lambda text: mark in text, 0, 300)
        if stamp is None:
            raise RuntimeError(f"flipwatch never printed {mark!r}")
        time.sleep(_INTO_WORK_S)
        children = _children(proc.pid)
        if not children or (not during_encode and any(loaded in text for _, text in proc.out.snapshot())):
            raise RuntimeError("the work had ended before the stop")
        elapsed = _stop_to_exit_ms(proc)
        left = [child for child in children if os.path.exists(f"/proc/{child}")]
        copied = any(entry.startswith("flipped_") for entry in os.listdir(watched))
        return elapsed, bool(left), copied
    finally:
        proc.stop()
        subprocess.run(["rm", "-rf", root], check=False)


def _inotifywait_once(config, prefix):
    root = tempfile.mkdtemp(prefix="stop-peer-", dir=config.workdir)
    proc = WatchedProcess(prefix + ["inotifywait", "-m", "-r", root])
    try:
        _, ready = proc.err.wait_for(lambda text: text.startswith("Watches established"), 0, 30)
        if ready is None:
            raise RuntimeError("inotifywait never said it was ready")
        return _stop_to_exit_ms(proc)
    finally:
        proc.stop()
        os.rmdir(root)


def _row(block, label, config, prefix, image, during_encode=True):
    runs = []
    for round_number in range(config.repeats):
        log(f"stop: {label}, round {round_number + 1}")
        result = attempt(f"flipwatch {label}", block.notes, _flipwatch_once, config, prefix, image,
                         during_encode)
        if result is None:
            break
        runs.append(result)
    peers = [attempt(f"inotifywait {label}", block.notes, _inotifywait_once, config, prefix)
             for _ in range(config.repeats)]
    mine = stats.median([elapsed for elapsed, _, _ in runs])
    theirs = stats.median([peer for peer in peers if peer is not None])
    block.add(f"SIGTERM to exit, {label} (ms)", [mine, theirs], "{:.1f}", f"<= {_TARGET_MS:.0f} ms",
              stats.at_most(mine, _TARGET_MS))
    if any(left for _, left, _ in runs):
        block.notes.append(f"{label}: a child of flipwatch outlived it")
    if any(copied for _, _, copied in runs):
        block.notes.append(f"{label}: a copy was published after the stop")


def run(config):
    block = Block(f"Stop during the work on a {_SIDE}x{_SIDE} image (median of {config.repeats})",
                  ["flipwatch", "inotifywait"])
    block.notes.append("inotifywait: stopped idle on an empty tree, for reference")
    image_dir = tempfile.mkdtemp(prefix="stop-image-", dir=config.workdir)
    noise, flat = f"{image_dir}/noise.ppm", f"{image_dir}/flat.hdr"
    try:
        log(f"stop: making {_SIDE}x{_SIDE} images")
        _noise_ppm(noise, _SIDE)
        _flat_hdr(flat, _SIDE)
        one_core = ["taskset", "-c", "0"]
        _row(block, "noise PPM encode, one core", config, one_core, noise)
        _row(block, f"noise PPM encode, all {os.cpu_count()} cores", config, [], noise)
        _row(block, "RLE HDR decode, one core", config, one_core, flat, during_encode=False)
    finally:
        subprocess.run(["rm", "-rf", image_dir], check=False)
    return block
