#!/usr/bin/env python3
"""Draws the throughput ratios of a benchmark run as an SVG bar chart, by hand, so that it
needs nothing beyond Python.

    chart.py results.json results.svg

One group of bars per row of the results' "chart" list: Vantor's and Beast's ratio to nginx
(the line at 1), and an earlier Vantor's where the run measured one, with Vantor's target marked.
"""
import json
import sys
from xml.sax.saxutils import escape

COLOURS = {"vantor": "#2b6cb0", "beast": "#c05621", "baseline": "#8a94a6"}
# Each series' name in the legend, and the room the legend gives it.
LEGEND = {"vantor": ("Vantor", 70), "beast": ("Beast", 70), "baseline": ("Vantor before", 110)}
BAR, GAP, LEFT, TOP, WIDTH = 14, 14, 210, 46, 460


def main():
    bars = json.load(open(sys.argv[1]))["chart"]
    kinds = [kind for kind in COLOURS if any(kind in bar for bar in bars)]
    group = len(kinds) * BAR + GAP
    largest = max([1.0] + [bar.get(kind) or 0 for bar in bars for kind in kinds] +
                  [bar["target"] or 0 for bar in bars])
    scale = WIDTH / (largest * 1.1)
    height = TOP + len(bars) * group + 40
    parts = [f'<svg xmlns="http://www.w3.org/2000/svg" width="{LEFT + WIDTH + 30}" '
             f'height="{height}" font-family="sans-serif" font-size="12">',
             '<rect width="100%" height="100%" fill="white"/>',
             '<text x="10" y="20" font-size="14" font-weight="bold">Throughput as a ratio to '
             'nginx (same run, median of rounds)</text>']
    legend = LEFT
    for kind in kinds:
        name, room = LEGEND[kind]
        parts.append(f'<rect x="{legend}" y="28" width="10" height="10" fill="{COLOURS[kind]}"/>'
                     f'<text x="{legend + 14}" y="37">{name}</text>')
        legend += room
    parts.append(f'<line x1="{legend}" y1="33" x2="{legend + 10}" y2="33" stroke="black" '
                 f'stroke-width="3"/><text x="{legend + 14}" y="37">Vantor target</text>')
    for index, bar in enumerate(bars):
        top = TOP + index * group
        parts.append(f'<text x="{LEFT - 8}" y="{top + len(kinds) * BAR // 2 + 4}" '
                     f'text-anchor="end">{escape(bar["label"])}</text>')
        for offset, kind in enumerate(kinds):
            ratio = bar.get(kind)
            if ratio is None:
                continue
            y = top + offset * BAR
            parts.append(f'<rect x="{LEFT}" y="{y}" width="{ratio * scale:.1f}" '
                         f'height="{BAR - 2}" fill="{COLOURS[kind]}"/>')
            parts.append(f'<text x="{LEFT + ratio * scale + 4:.1f}" y="{y + BAR - 4}" '
                         f'font-size="10">{ratio:.2f}</text>')
        if bar["target"]:
            x = LEFT + bar["target"] * scale
            parts.append(f'<line x1="{x:.1f}" y1="{top - 2}" x2="{x:.1f}" '
                         f'y2="{top + len(kinds) * BAR}" stroke="black" stroke-width="3"/>')
    one = LEFT + scale
    bottom = TOP + len(bars) * group
    parts.append(f'<line x1="{one:.1f}" y1="{TOP - 4}" x2="{one:.1f}" y2="{bottom}" '
                 f'stroke="#555" stroke-dasharray="4 3"/>')
    parts.append(f'<text x="{one:.1f}" y="{bottom + 14}" text-anchor="middle">nginx = 1</text>')
    parts.append(f'<line x1="{LEFT}" y1="{TOP - 4}" x2="{LEFT}" y2="{bottom}" stroke="black"/>')
    parts.append("</svg>")
    open(sys.argv[2], "w").write("\n".join(parts) + "\n")


if __name__ == "__main__":
    main()
