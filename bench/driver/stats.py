"""Order statistics for small samples."""

import math


def median(values):
    ordered = sorted(values)
    if not ordered:
        return None
    middle = len(ordered) // 2
    if len(ordered) % 2:
        return ordered[middle]
    return (ordered[middle - 1] + ordered[middle]) / 2


def percentile(values, fraction):
    """Nearest-rank percentile: the smallest value with at least `fraction` of the sample at or below it."""
    ordered = sorted(values)
    if not ordered:
        return None
    rank = max(1, math.ceil(fraction * len(ordered)))
    return ordered[rank - 1]


def at_most(mine, bound):
    """mine <= bound, or None when either was not measured."""
    if mine is None or bound is None:
        return None
    return mine <= bound
