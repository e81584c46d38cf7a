"""Runs one measurement of one program; a program that fails or misbehaves costs its own figures,
with the reason noted under the table, instead of the whole run."""

import subprocess

from config import log


def attempt(label, notes, measure, *args):
    try:
        return measure(*args)
    except (RuntimeError, OSError, subprocess.SubprocessError) as error:
        notes.append(f"{label}: no figures: {error}")
        log(f"{label}: failed: {error}")
        return None


def column(results, pick):
    """One figure from each program's result, None where that program has no result."""
    return [None if result is None else pick(result) for result in results]
