"""Pillow's BICUBIC resize as the yardstick of the resample benchmark.

Usage: pillow_resize.py RAW WIDTH HEIGHT OUT_WIDTH OUT_HEIGHT
RAW holds WIDTH x HEIGHT RGB pixels, rows top to bottom. Each line read from stdin resizes the
image once; the seconds it took are written back on a line of their own. The process ends at the
end of its input.
"""
import sys
import time

from PIL import Image


def main():
    path, w, h, ow, oh = sys.argv[1], *map(int, sys.argv[2:6])
    with open(path, "rb") as f:
        image = Image.frombytes("RGB", (w, h), f.read())
    for _ in sys.stdin:
        start = time.perf_counter()
        image.resize((ow, oh), Image.BICUBIC)
        print(time.perf_counter() - start, flush=True)


main()
