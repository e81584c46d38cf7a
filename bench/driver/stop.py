"""A stop during the encode of a large image: the time from SIGTERM to the exit of flipwatch while its
attempt's child compresses a 13000x13000 noise image, on one core (taskset -c 0) and on all of
them. inotifywait, stopped on the same empty tree, shows what an exit costs with no attempt at all."""

import os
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
# How far into the encode the stop comes: well inside it, which takes many seconds on any machine.
_INTO_ENCODE_S = 0.5


def _noise_ppm(path, side):
    """A binary PPM of random samples, which do not compress: the slowest encode."""
    with open(path, "wb") as out:
        out.write(f"P6\n{side} {side}\n255\n".encode("ascii"))
        left = side * side * 3
        while left > 0:
            chunk = min(left, 1 << 24)
            out.write(os.urandom(chunk))
            left -= chunk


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
    began = time.monotonic_ns()
    proc.proc.send_signal(signal.SIGTERM)
    proc.proc.wait(timeout=120)
    return (time.monotonic_ns() - began) / 1e6


def _flipwatch_once(config, prefix, image):
    root = tempfile.mkdtemp(prefix="stop-", dir=config.workdir)
    watched = f"{root}/watched"
    os.mkdir(watched)
    staged = f"{root}/noise.ppm"
    os.link(image, staged)
    proc = WatchedProcess(prefix + [config.flipwatch, watched])
    try:
        _, ready = proc.out.wait_for(lambda text: text.startswith("Watching directory:"), 0, 30)
        if ready is None:
            raise RuntimeError("flipwatch never said it was watching")
        os.rename(staged, f"{watched}/noise.ppm")
        _, loaded = proc.out.wait_for(lambda text: text.startswith("Successfully loaded noise.ppm"), 0, 300)
        if loaded is None:
            raise RuntimeError("flipwatch never decoded the image")
        time.sleep(_INTO_ENCODE_S)
        children = _children(proc.pid)
        if not children:
            raise RuntimeError("the encode had ended before the stop")
        elapsed = _stop_to_exit_ms(proc)
        left = [child for child in children if os.path.exists(f"/proc/{child}")]
        copied = os.path.exists(f"{watched}/flipped_noise.png")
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


def _row(block, label, config, prefix, image):
    runs = []
    for round_number in range(config.repeats):
        log(f"stop: {label}, round {round_number + 1}")
        result = attempt(f"flipwatch {label}", block.notes, _flipwatch_once, config, prefix, image)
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
    block = Block(f"Stop during the encode of a {_SIDE}x{_SIDE} noise image (median of {config.repeats})",
                  ["flipwatch", "inotifywait"])
    block.notes.append("inotifywait: stopped idle on an empty tree, for reference")
    image_dir = tempfile.mkdtemp(prefix="stop-image-", dir=config.workdir)
    image = f"{image_dir}/noise.ppm"
    try:
        log(f"stop: making a {_SIDE}x{_SIDE} noise image")
        _noise_ppm(image, _SIDE)
        _row(block, "one core", config, ["taskset", "-c", "0"], image)
        _row(block, f"all {os.cpu_count()} cores", config, [], image)
    finally:
        subprocess.run(["rm", "-rf", image_dir], check=False)
    return block
