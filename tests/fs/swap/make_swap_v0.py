#!/usr/bin/env python3
"""Writes a version-0 swap header ("SWAP-SPACE" page bitmap), which no current
mkswap makes, or a damaged form of it.

  make_swap_v0.py IMAGE START SECTORS [--bad PAGE ...] [--damage KIND]

Page i (8 sectors) is marked usable for 1 <= i < min(32688, SECTORS / 8), except
the listed bad pages. Damage kinds: page0 (the header page marked usable), beyond
(a bit set past the page count).
"""
import argparse

MAX_PAGES = 32688


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('image')
    ap.add_argument('start', type=int)
    ap.add_argument('sectors', type=int)
    ap.add_argument('--bad', type=int, nargs='*', default=[])
    ap.add_argument('--damage', default='')
    a = ap.parse_args()
    pages = min(MAX_PAGES, a.sectors // 8)
    page = bytearray(4096)
    for i in range(1, pages):
        if i not in a.bad:
            page[i // 8] |= 1 << (i % 8)
    if a.damage == 'page0':
        page[0] |= 1
    elif a.damage == 'beyond':
        page[pages // 8] |= 1 << (pages % 8)
    page[4086:4096] = b'SWAP-SPACE'
    with open(a.image, 'r+b') as f:
        f.seek(a.start * 512)
        f.write(page)


if __name__ == '__main__':
    main()
