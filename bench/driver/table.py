"""Result blocks: one per benchmark, the tool in the first column, its peers after it, and the ratios
tool / peer, with the target each figure is held to."""

from dataclasses import dataclass, field
from typing import Optional


@dataclass
class Row:
    metric: str
    values: list  # one per tool of the block, None where not measured
    fmt: str = "{:.2f}"
    target: str = ""
    met: Optional[bool] = None


@dataclass
class Block:
    title: str
    tools: list
    rows: list = field(default_factory=list)
    notes: list = field(default_factory=list)

    def add(self, metric, values, fmt="{:.2f}", target="", met=None):
        self.rows.append(Row(metric, list(values), fmt, target, met))


def _cell(value, fmt):
    if value is None:
        return "-"
    return fmt.format(value)


def _ratio(mine, theirs):
    if mine is None or theirs is None:
        return "-"
    if abs(theirs) < 1e-9:
        return "inf" if mine else "1.00"
    return f"{mine / theirs:.2f}"


def _verdict(row):
    if not row.target:
        return ""
    if row.met is None:
        return f"{row.target}: n/a"
    return f"{row.target}: {'met' if row.met else 'MISSED'}"


def render(block):
    peers = block.tools[1:]
    header = ["metric"] + block.tools + [f"{block.tools[0]}/{peer}" for peer in peers] + ["target"]
    body = []
    for row in block.rows:
        cells = [row.metric] + [_cell(v, row.fmt) for v in row.values]
        cells += [_ratio(row.values[0], v) for v in row.values[1:]]
        body.append(cells + [_verdict(row)])
    widths = [max(len(line[i]) for line in [header] + body) for i in range(len(header))]
    lines = [f"== {block.title}"]
    for line in [header] + body:
        lines.append("  ".join(cell.ljust(width) for cell, width in zip(line, widths)).rstrip())
    lines += [f"   {note}" for note in block.notes]
    return "\n".join(lines)
