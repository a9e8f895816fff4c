#!/usr/bin/env python3
"""Writes N markdown documents of about SIZE bytes into DIR, made of real prose: runs of
consecutive lines from the Debian changelogs under /usr/share/doc, with a title heading,
some section headings and some wiki links between the documents. Deterministic for a given
N and machine. With TAGS (bench/tags.sh), notes also carry tags: inline #tags from a
vocabulary of 300 (a third of them sub-tags), and a fifth of the notes a front matter tags:
list; "#project" is in about one note in ten. Usage: make_corpus.py N DIR [SIZE] [TAGS]"""
import glob
import gzip
import os
import random
import sys

n, out = int(sys.argv[1]), sys.argv[2]
size = int(sys.argv[3]) if len(sys.argv) > 3 else 8192
tagged = len(sys.argv) > 4 and sys.argv[4] == "TAGS"
rng = random.Random(12)
vocab = [f"topic-{k}" if k % 3 else f"area-{k % 7}/topic-{k}" for k in range(300)]
lines = []
for path in sorted(glob.glob("/usr/share/doc/*/changelog*.gz")):
    try:
        with gzip.open(path, "rt", errors="replace") as f:
            lines.extend(l.rstrip() for l in f if l.strip())
    except OSError:
        continue
    if len(lines) > 2_000_000:
        break
os.makedirs(out, exist_ok=True)
names = [f"note-{i:06d}.md" for i in range(n)]
for i, name in enumerate(names):
    at = rng.randrange(len(lines))
    parts = [f"# {lines[at][:60].strip(' *-')}\n\n"]
    if tagged:
        if rng.random() < 0.2:
            parts.insert(0, f"---\ntags: [{', '.join(rng.sample(vocab, 2))}]\n---\n")
        if rng.random() < 0.1:
            parts.append("Filed under #project.\n")
    length = len(parts[0].encode())
    while length < size:
        at = (at + 1) % len(lines)
        line = lines[at]
        r = rng.random()
        if r < 0.04:
            line = "## " + line.strip(" *-")[:50]
        elif r < 0.08:
            line += f" see [[{names[rng.randrange(n)][:-3]}]]"
        elif tagged and r < 0.12:
            line += f" #{vocab[rng.randrange(len(vocab))]}"
        line += "\n"
        parts.append(line)
        length += len(line.encode())
    with open(os.path.join(out, name), "w") as f:
        f.write("".join(parts))
