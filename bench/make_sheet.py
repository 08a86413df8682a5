#!/usr/bin/env python3
"""Writes a made-up CSV export of one sheet, as the spreadsheet service serves it.

The text looks like the game's data: Japanese names and lines of dialogue, numbers, empty cells,
quoted cells that hold commas, doubled quotes and line breaks, rows ending in CR LF (the last one
without), and about a third of the rows holding nothing but commas. The same seed and size always
give the same bytes.

Every character used has one and the same form in Python's cp932 codec and in glibc's CP932
converter, and none needs a replacement, so that any correct converter writes the same bytes.
"""
import argparse
import random
import subprocess
import sys

# Sheet layouts: header and the kind of each column after the id.
LAYOUTS = {
    "npc": ("ID,名前,マップ,X,Y,向き,会話,備考",
            ["name", "map", "int", "int", "direction", "dialogue", "note"]),
    "map": ("MapID,マップ名,BGM,幅,高さ,説明,出現モンスター,備考",
            ["map", "bgm", "int", "int", "dialogue", "names", "note"]),
    "portal": ("PortalID,出発マップ,X,Y,到着マップ,X,Y,条件,備考",
               ["map", "int", "int", "map", "int", "int", "dialogue", "note"]),
}

DISTINCT_ROWS = 6000
COMMA_ONLY_SHARE = 1 / 3


def candidate_characters():
    kana = [chr(c) for c in range(0x3041, 0x3094)] + [chr(c) for c in range(0x30A1, 0x30F7)]
    # JIS level 1 kanji, the everyday ones, through the codec itself.
    kanji = []
    for lead in range(0x88, 0x99):
        for trail in list(range(0x40, 0x7F)) + list(range(0x80, 0xFD)):
            try:
                kanji.append(bytes([lead, trail]).decode("cp932"))
            except UnicodeDecodeError:
                pass
    punctuation = list("、。・ー「」『』！？（）［］【】〜～…※○●◎△▲□■☆★→←↑↓＋－×÷＝％＆＃＠：；")
    fullwidth = [chr(c) for c in range(0xFF10, 0xFF1A)] + [chr(c) for c in range(0xFF21, 0xFF3B)]
    halfwidth_kana = [chr(c) for c in range(0xFF66, 0xFF9E)]
    return kana, [k for k in kanji if k.isprintable()], punctuation, fullwidth, halfwidth_kana


def agreed_characters(groups):
    """Keeps the characters that both converters encode, to the same bytes."""
    flat = sorted({ch for group in groups for ch in group})
    by_python = {}
    for ch in flat:
        try:
            by_python[ch] = ch.encode("cp932")
        except UnicodeEncodeError:
            pass
    # One character a line; -c drops what glibc cannot convert, which then shows as a mismatch.
    lines = "\n".join(flat).encode("utf-8")
    run = subprocess.run(["iconv", "-c", "-f", "UTF-8", "-t", "CP932"], input=lines,
                         capture_output=True, check=False)
    by_glibc = run.stdout.split(b"\n")
    if len(by_glibc) != len(flat):
        sys.exit("make_sheet: iconv gave %d lines for %d characters" % (len(by_glibc), len(flat)))
    agreed = {ch for ch, glibc in zip(flat, by_glibc) if by_python.get(ch) == glibc}
    return [[ch for ch in group if ch in agreed] for group in groups]


class CellMaker:
    def __init__(self, rng, characters):
        self.rng = rng
        self.kana, self.kanji, self.punctuation, self.fullwidth, self.halfwidth_kana = characters
        self.map_names = [self.word(2, 5) + self.rng.choice(["村", "町", "城", "洞窟", "森", "港", "塔"])
                          for _ in range(200)]
        self.names = [self.word(2, 6) for _ in range(2000)]

    def word(self, shortest, longest):
        pick = self.rng.choice
        pools = [self.kana, self.kana, self.kanji, self.kanji, self.kanji, self.halfwidth_kana]
        pool = pick(pools)
        return "".join(pick(pool) for _ in range(self.rng.randint(shortest, longest)))

    def sentence(self):
        rng = self.rng
        parts = []
        for _ in range(rng.randint(2, 7)):
            parts.append(self.word(1, 6))
            roll = rng.random()
            if roll < 0.2:
                parts.append(rng.choice(self.punctuation))
            elif roll < 0.3:
                parts.append("".join(rng.choice(self.fullwidth) for _ in range(rng.randint(1, 3))))
            elif roll < 0.4:
                parts.append(str(rng.randint(1, 9999)))
        parts.append(rng.choice(["。", "！", "？", "…", ""]))
        return "".join(parts)

    def dialogue(self):
        rng = self.rng
        roll = rng.random()
        if roll < 0.15:
            return ""
        if roll < 0.55:
            # Several lines in one cell: quoted, with LF inside, as the export writes them.
            lines = [self.sentence() for _ in range(rng.randint(2, 4))]
            if rng.random() < 0.2:
                lines.insert(1, "")
            return quoted("\n".join(lines))
        if roll < 0.7:
            text = self.sentence() + "、" + "「" + self.word(2, 4) + "」"
            if rng.random() < 0.5:
                text = self.word(1, 3) + ", " + text
            if rng.random() < 0.3:
                text = '"' + self.word(2, 5) + '" ' + text
            return quoted(text)
        return self.sentence()

    def cell(self, kind):
        rng = self.rng
        if kind == "int":
            return str(rng.randint(0, 512))
        if kind == "direction":
            return rng.choice(["上", "下", "左", "右", "up", "down", "left", "right"])
        if kind == "name":
            return rng.choice(self.names)
        if kind == "map":
            return rng.choice(self.map_names)
        if kind == "bgm":
            return "bgm_%03d.ogg" % rng.randint(1, 120)
        if kind == "names":
            return quoted(",".join(rng.choice(self.names) for _ in range(rng.randint(1, 4))))
        if kind == "dialogue":
            return self.dialogue()
        if kind == "note":
            return "" if rng.random() < 0.7 else self.sentence()
        raise ValueError(kind)


def quoted(text):
    if any(ch in text for ch in ',"\n'):
        return '"' + text.replace('"', '""') + '"'
    return text


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--layout", choices=sorted(LAYOUTS), required=True)
    parser.add_argument("--bytes", type=int, required=True, help="size to reach, at a row's end")
    parser.add_argument("--seed", type=int, required=True)
    parser.add_argument("--output", required=True)
    args = parser.parse_args()

    rng = random.Random(args.seed)
    header, columns = LAYOUTS[args.layout]
    maker = CellMaker(rng, agreed_characters(candidate_characters()))
    # Rows are drawn from a pool, so that a 100 MiB sheet takes seconds, not minutes.
    pool = [",".join(maker.cell(kind) for kind in columns) for _ in range(DISTINCT_ROWS)]
    comma_only = "," * len(columns)

    chunk = [header]
    size = len(header.encode("utf-8"))
    row_id = 0
    with open(args.output, "wb") as out:
        while size < args.bytes:
            if rng.random() < COMMA_ONLY_SHARE:
                row = comma_only
            else:
                row_id += 1
                row = "%d,%s" % (row_id, rng.choice(pool))
            # CR LF before every row but the first: the export does not end in a line break.
            chunk.append("\r\n" + row)
            size += len(row.encode("utf-8")) + 2
            if len(chunk) >= 4096:
                out.write("".join(chunk).encode("utf-8"))
                chunk = []
        out.write("".join(chunk).encode("utf-8"))

if __name__ == "__main__":
    main()
