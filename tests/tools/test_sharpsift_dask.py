#!/usr/bin/python3
"""Test of tools/sharpsift-dask on a local Dask cluster that each run starts and stops.

    test_sharpsift_dask.py SHARPSIFT_SCORE SHARPSIFT_DASK

Generates a few dozen small BMP images (pure Python, deterministic), scores them through the tool
in shards and checks that OUT.jsonl holds the scores of one sharpsift-score run over the same
list; that a second run does nothing and says so; that removing one shard's output redoes that
shard alone; and that a changed file redoes its shard.
"""

import json
import os
import random
import struct
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

SCORER, TOOL = sys.argv[1], sys.argv[2]
FILES = 36
SHARD_SIZE = 10  # 4 shards, the last one of 6


def write_bmp(path, width, height, seed, blur):
    rng = random.Random(seed)
    pixels = [[rng.randrange(256) for _ in range(width)] for _ in range(height)]
    if blur:  # a 2x2 box blur, wrapping around
        pixels = [[(pixels[y][x] + pixels[y][(x + 1) % width] + pixels[(y + 1) % height][x] +
                    pixels[(y + 1) % height][(x + 1) % width]) // 4 for x in range(width)] for y in range(height)]
    stride = (width * 3 + 3) & ~3
    data = bytearray()
    for row in reversed(pixels):
        line = bytearray()
        for value in row:
            line += bytes((value, value, value))
        data += line + b"\0" * (stride - len(line))
    header = b"BM" + struct.pack("<IHHI", 54 + len(data), 0, 0, 54)
    info = struct.pack("<IiiHHIIiiII", 40, width, height, 1, 24, 0, len(data), 2835, 2835, 0, 0)
    Path(path).write_bytes(header + info + data)


def by_path(jsonl):
    with open(jsonl, "rb") as lines:
        records = [json.loads(line) for line in lines]
    return {record["path"]: record for record in records}, len(records)


class SharpsiftDask(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="sharpsift-dask-")
        self.dir = Path(self.tmp.name)
        self.env = dict(os.environ, XDG_CACHE_HOME=str(self.dir / "cache"))
        images = self.dir / "images"
        images.mkdir()
        names = []
        for i in range(FILES):
            name = "img %02d.bmp" % i if i % 5 else "img%02d.bmp" % i  # some names with a space
            write_bmp(images / name, 24 + i % 7, 20, seed=i, blur=i % 2 == 1)
            names.append(os.path.join("images", name))
        names.append(os.path.join("images", "missing.bmp"))  # one failure line
        (self.dir / "list").write_text("\n".join(names) + "\n")
        self.out = self.dir / "out.jsonl"
        self.shards = self.dir / "out.jsonl.shards"

    def tearDown(self):
        self.tmp.cleanup()

    def tool(self):
        done = subprocess.run([sys.executable, TOOL, "--local-workers", "1", "--shard-size", str(SHARD_SIZE),
                               "--scorer", SCORER, "--algorithm", "sobel", "list", str(self.out)],
                              cwd=self.dir, env=self.env, capture_output=True, text=True, timeout=100)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        return done.stdout

    def shard_stamps(self):
        return {p.name: (p.stat().st_ino, p.stat().st_mtime_ns) for p in sorted(self.shards.glob("shard-*.jsonl"))}

    def test_shards_resume_and_match_one_run(self):
        first = self.tool()
        self.assertIn("4 of 4 shards to do (37 files)", first)
        self.assertIn("4 / 4 shards done", first)
        self.assertIn("files/s", first)

        direct = self.dir / "direct.jsonl"
        with open(direct, "wb") as out:
            status = subprocess.run([SCORER, "--files-from", "list", "--format", "jsonl", "--algorithm", "sobel"],
                                    cwd=self.dir, env=self.env, stdout=out, stderr=subprocess.DEVNULL).returncode
        self.assertEqual(status, 1)  # the missing file
        merged, merged_lines = by_path(self.out)
        expected, expected_lines = by_path(direct)
        self.assertEqual(merged_lines, FILES + 1)
        self.assertEqual(expected_lines, FILES + 1)
        self.assertEqual(merged, expected)
        self.assertIn("error", merged[os.path.join("images", "missing.bmp")])
        # In list order, shard by shard.
        with open(self.out, "rb") as lines:
            order = [json.loads(line)["path"] for line in lines]
        self.assertEqual(order, (self.dir / "list").read_text().split("\n")[:-1])

        stamps = self.shard_stamps()
        merged_stamp = self.out.stat().st_mtime_ns
        second = self.tool()
        self.assertIn("nothing to do", second)
        self.assertEqual(self.shard_stamps(), stamps)
        self.assertEqual(self.out.stat().st_mtime_ns, merged_stamp)

        (self.shards / "shard-000002.jsonl").unlink()
        third = self.tool()
        self.assertIn("1 of 4 shards to do (10 files)", third)
        now = self.shard_stamps()
        for name in stamps:
            if name == "shard-000002.jsonl":
                self.assertIn(name, now)
            else:
                self.assertEqual(now[name], stamps[name], name)
        self.assertEqual(by_path(self.out)[0], expected)

        # A changed file (a new time) redoes its own shard: file 31 is in shard 3.
        changed = self.dir / "images" / "img 31.bmp"
        os.utime(changed, ns=(changed.stat().st_atime_ns, changed.stat().st_mtime_ns - 10**9))
        fourth = self.tool()
        self.assertIn("1 of 4 shards to do (7 files)", fourth)
        record = by_path(self.out)[0][os.path.join("images", "img 31.bmp")]
        self.assertEqual(record["mtime_ns"], changed.stat().st_mtime_ns)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
