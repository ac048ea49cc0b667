#!/usr/bin/python3
"""Test of tools/sharpsift-dask on a local Dask cluster that each run starts and stops.

    test_sharpsift_dask.py SHARPSIFT_SCORE SHARPSIFT_DASK

Generates a few dozen small BMP images (pure Python, deterministic), scores them through the tool
in shards and checks that OUT.jsonl holds the scores of one sharpsift-score run over the same
list; that a second run does nothing and says so; that removing one shard's output redoes that
shard alone; and that a changed file redoes its shard. Then that a shard is accepted only with one
line per listed file (a scorer that ends with status 1 and no lines, as one that can't start its
threads did, fails the shard and the run), and that the output always holds exactly the files of
the present list (a list that shrank, or a file replaced by another with copied times).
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

    def tool(self, scorer=SCORER, shard_size=SHARD_SIZE, listed="list", status=0):
        done = subprocess.run([sys.executable, TOOL, "--local-workers", "1", "--shard-size", str(shard_size),
                               "--scorer", scorer, "--algorithm", "sobel", listed, str(self.out)],
                              cwd=self.dir, env=self.env, capture_output=True, text=True, timeout=100)
        self.assertEqual(done.returncode, status, done.stdout + done.stderr)
        return done.stdout if status == 0 else done.stdout + done.stderr

    def fake_scorer(self, name, body):
        """A stand-in for sharpsift-score: a shell script."""
        path = self.dir / name
        path.write_text("#!/bin/sh\n" + body + "\n")
        path.chmod(0o755)
        return str(path)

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


    def test_a_shard_without_a_line_for_each_file_fails(self):
        cases = [
            # What a scorer that could not start its threads used to do: status 1, no line at all.
            ("no lines", "echo 'Error starting image processing: could not start the worker threads' >&2; exit 1"),
            # One line short (the first file's), status 0.
            ("one line short", "exec '%s' \"$@\" | tail -n +2" % SCORER),
            # A line twice.
            ("a line twice", "'%s' \"$@\" > \"$0.out\"; s=$?; cat \"$0.out\"; head -n 1 \"$0.out\"; exit $s" % SCORER),
        ]
        for what, body in cases:
            with self.subTest(what):
                for leftover in [self.out, *self.shards.glob("*")] if self.shards.exists() else [self.out]:
                    if leftover.exists():
                        leftover.unlink()
                report = self.tool(scorer=self.fake_scorer("scorer-" + what.replace(" ", "-"), body), status=1)
                self.assertIn("incomplete", report)
                self.assertIn("shards failed; run again", report)
                self.assertFalse(self.out.exists(), report)
                self.assertEqual(list(self.shards.glob("*.manifest.json")), [])
                # The real scorer then does it all.
                self.assertIn("4 of 4 shards to do", self.tool())
                self.assertEqual(by_path(self.out)[1], FILES + 1)

    def test_the_output_holds_exactly_the_files_of_the_present_list(self):
        listed = (self.dir / "list").read_text().split("\n")[:-1]
        self.tool()
        self.assertEqual(by_path(self.out)[1], FILES + 1)
        # A shorter list: two shards' worth of files dropped from its end.
        (self.dir / "short").write_text("\n".join(listed[:15]) + "\n")
        report = self.tool(listed="short")
        merged, lines = by_path(self.out)
        self.assertEqual(lines, 15, report)
        self.assertEqual(sorted(merged), sorted(listed[:15]))
        self.assertEqual(sorted(p.name for p in self.shards.glob("shard-*.jsonl")),
                         ["shard-000000.jsonl", "shard-000001.jsonl"])
        # And again: nothing to do, still those 15.
        self.assertIn("nothing to do", self.tool(listed="short"))
        self.assertEqual(by_path(self.out)[1], 15)
        # The same shards, fewer files in the last: that shard alone is redone.
        (self.dir / "shorter").write_text("\n".join(listed[:12]) + "\n")
        self.assertIn("1 of 2 shards to do (2 files)", self.tool(listed="shorter"))
        self.assertEqual(sorted(by_path(self.out)[0]), sorted(listed[:12]))
        # The full list again: the dropped shards are scored anew.
        self.assertIn("3 of 4 shards to do", self.tool())
        self.assertEqual(by_path(self.out)[1], FILES + 1)

    def test_a_picture_moved_in_with_copied_times_is_scored_again(self):
        self.tool()
        target = self.dir / "images" / "img 01.bmp"  # blurred; its neighbour img 02.bmp is not
        before = by_path(self.out)[0][os.path.join("images", "img 01.bmp")]
        incoming = self.dir / "incoming.bmp"
        write_bmp(incoming, 25, 20, seed=1, blur=False)  # same size as img 01.bmp, sharp
        info = target.stat()
        self.assertEqual(incoming.stat().st_size, info.st_size)
        os.utime(incoming, ns=(info.st_atime_ns, info.st_mtime_ns))
        os.replace(incoming, target)
        self.assertIn("1 of 4 shards to do (10 files)", self.tool())
        after = by_path(self.out)[0][os.path.join("images", "img 01.bmp")]
        self.assertEqual(after["mtime_ns"], before["mtime_ns"])
        self.assertGreater(after["score"], before["score"])


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
