#!/usr/bin/python3
"""Runs the recipes of docs/cluster.md as written: each block marked "<!-- recipe: NAME -->".

    test_cluster_recipes.py SHARPSIFT_SCORE CLUSTER_MD

The Slurm batch script is run once per array task with SLURM_ARRAY_TASK_ID and
SLURM_ARRAY_TASK_COUNT set as Slurm sets them, the Kubernetes Job's container command once per index
with JOB_COMPLETION_INDEX (and the Job's own env), the GNU parallel and xargs lines as they are;
then the merge block. The merged output must be one sharpsift-score run over the whole list: one
line per file, each file's line the same. A missing part must stop the merge and name the part.

With Debian's slurmctld, slurmd and slurm-client installed (and as root, which slurmd needs to run
jobs as the submitting user), the Slurm script is also submitted to a real one-node Slurm cluster
that the test configures (auth/none, its own ports and folders), starts, and stops.
"""

import os
import random
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import time
import unittest
from pathlib import Path

SCORER, DOC = sys.argv[1], sys.argv[2]
FILES = 40


def write_bmp(path, width, height, seed):
    rng = random.Random(seed)
    stride = (width * 3 + 3) & ~3
    data = bytearray()
    for _ in range(height):
        line = bytearray()
        for _ in range(width):
            value = rng.randrange(256) if seed % 2 else 40 + seed
            line += bytes((value, value, value))
        data += line + b"\0" * (stride - len(line))
    header = b"BM" + struct.pack("<IHHI", 54 + len(data), 0, 0, 54)
    info = struct.pack("<IiiHHIIiiII", 40, width, height, 1, 24, 0, len(data), 2835, 2835, 0, 0)
    Path(path).write_bytes(header + info + data)


def recipes():
    """The blocks of the document, by name."""
    found = {}
    lines = Path(DOC).read_text(encoding="utf-8").split("\n")
    for i, line in enumerate(lines):
        if line.startswith("<!-- recipe: "):
            name = line[len("<!-- recipe: "):-len(" -->")]
            assert lines[i + 1].startswith("```"), name
            end = lines.index("```", i + 2)
            found[name] = "\n".join(lines[i + 2:end]) + "\n"
    return found


class ClusterRecipes(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.recipes = recipes()

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="sharpsift-recipes-")
        self.dir = Path(self.tmp.name)
        (self.dir / "bin").mkdir()
        os.symlink(SCORER, self.dir / "bin" / "sharpsift-score")
        self.env = dict(os.environ, XDG_CACHE_HOME=str(self.dir / "cache"), LIST="list",
                        PATH=str(self.dir / "bin") + os.pathsep + os.environ["PATH"])
        for name in ("SLURM_ARRAY_TASK_ID", "SLURM_ARRAY_TASK_COUNT", "JOB_COMPLETION_INDEX", "N", "K"):
            self.env.pop(name, None)
        names = []
        for i in range(FILES):
            folder = self.dir / "images" / ("day %d" % (i % 3))
            folder.mkdir(parents=True, exist_ok=True)
            path = folder / ("img %02d.bmp" % i)
            write_bmp(path, 12 + i % 5, 10, seed=i)
            names.append(os.fsencode(path.relative_to(self.dir)))
        (self.dir / "list").write_bytes(b"\0".join(names) + b"\0")
        full = subprocess.run([SCORER, "--format", "jsonl", "--files-from", "list", "--null", "--no-cache"],
                              cwd=self.dir, env=self.env, capture_output=True, timeout=120)
        self.assertEqual(full.returncode, 0, full.stderr)
        self.reference = sorted(full.stdout.decode().splitlines())
        self.assertEqual(len(self.reference), FILES)

    def tearDown(self):
        self.tmp.cleanup()

    def sh(self, script, status=0, **env):
        done = subprocess.run(["sh", "-c", script], cwd=self.dir, env=dict(self.env, **env), capture_output=True,
                              text=True, timeout=300)
        self.assertEqual(done.returncode, status, done.stdout + done.stderr)
        return done

    def merged(self, n):
        self.sh(self.recipes["merge"], N=str(n))
        lines = (self.dir / "scores.jsonl").read_text().splitlines()
        self.assertEqual(sorted(lines), self.reference)  # each file once, as one run scores it
        return lines

    def parts(self, n):
        return [self.dir / ("part-%d-of-%d.jsonl" % (k, n)) for k in range(1, n + 1)]

    def test_task_and_merge(self):
        n = 5
        for k in range(1, n + 1):
            self.sh(self.recipes["task"], K=str(k), N=str(n))
        sizes = [len(p.read_text().splitlines()) for p in self.parts(n)]
        self.assertEqual(sum(sizes), FILES)
        self.assertTrue(all(size > 0 for size in sizes), sizes)
        self.merged(n)
        # A part that is missing stops the merge and is named.
        self.parts(n)[2].unlink()
        done = self.sh(self.recipes["merge"], status=1, N=str(n))
        self.assertIn("parts missing: 3", done.stderr)
        # A task whose scorer fails (status 2: the list can't be read) leaves no part behind.
        self.sh(self.recipes["task"], status=2, K="3", N=str(n), LIST="no-such-list")
        self.assertFalse(self.parts(n)[2].exists())
        self.assertEqual(list(self.dir.glob("*.tmp")), [])
        self.sh(self.recipes["task"], K="3", N=str(n))
        self.merged(n)

    def test_slurm_job_array(self):
        script = self.recipes["slurm"]
        self.assertTrue(script.startswith("#!/bin/sh\n#SBATCH"), script)
        n = 6
        for task in range(n):  # as `sbatch --array=0-5` runs it
            self.sh(script, SLURM_ARRAY_TASK_ID=str(task), SLURM_ARRAY_TASK_COUNT=str(n))
        self.merged(n)
        # Tasks 1 and 4 again, as `sbatch --array=1,4 --export=ALL,N=6` runs them.
        for part in (2, 5):
            self.parts(n)[part - 1].unlink()
        for task in (1, 4):
            self.sh(script, SLURM_ARRAY_TASK_ID=str(task), SLURM_ARRAY_TASK_COUNT="2", N=str(n))
        self.merged(n)

    def test_kubernetes_indexed_job(self):
        import yaml

        def body(resource):
            """A Kubernetes resource's body: its one mapping beside apiVersion, kind and metadata."""
            (value,) = [v for k, v in resource.items() if k not in ("apiVersion", "kind", "metadata")]
            return value

        job = yaml.safe_load(self.recipes["kubernetes"])
        job_body = body(job)
        self.assertEqual(job_body["completionMode"], "Indexed")
        container = body(job_body["template"])["containers"][0]
        env = {item["name"]: item["value"] for item in container["env"]}
        self.assertEqual(int(env["N"]), job_body["completions"])
        script = container["args"][0]
        self.assertEqual(container["command"], ["/bin/sh", "-c"])
        n = 7  # in place of the Job's 100, with its completions
        for index in range(n):
            self.sh(script, JOB_COMPLETION_INDEX=str(index), N=str(n), LIST="list")
        self.merged(n)

    def test_gnu_parallel(self):
        if shutil.which("parallel") is None:
            self.skipTest("GNU parallel is not installed (Debian's package 'parallel')")
        self.sh(self.recipes["parallel"])
        self.merged(16)

    def test_xargs(self):
        self.sh(self.recipes["xargs"])
        self.merged(16)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class SlurmCluster:
    """A one-node Slurm cluster in `folder`, started by start() and stopped by stop()."""

    def __init__(self, folder):
        self.folder = folder
        self.processes = []
        self.conf = folder / "slurm.conf"
        node = socket.gethostname().split(".")[0]
        for sub in ("state", "spool"):
            (folder / sub).mkdir(parents=True)
        ctld_port, d_port = free_port(), free_port()
        self.conf.write_text("\n".join([
            "ClusterName=sharpsifttest",
            "SlurmctldHost=%s(127.0.0.1)" % node,
            "SlurmctldPort=%d" % ctld_port,
            "SlurmdPort=%d" % d_port,
            "AuthType=auth/none",
            "CredType=cred/none",
            "SlurmUser=root",
            "SlurmdUser=root",
            "StateSaveLocation=%s" % (folder / "state"),
            "SlurmdSpoolDir=%s" % (folder / "spool"),
            "SlurmctldPidFile=%s" % (folder / "slurmctld.pid"),
            "SlurmdPidFile=%s" % (folder / "slurmd.pid"),
            "SlurmctldLogFile=%s" % (folder / "slurmctld.log"),
            "SlurmdLogFile=%s" % (folder / "slurmd.log"),
            "ProctrackType=proctrack/linuxproc",
            "TaskPlugin=task/none",
            "SelectType=select/cons_tres",
            "SelectTypeParameters=CR_CPU",
            "MpiDefault=none",
            "JobCompType=jobcomp/none",
            "AccountingStorageType=accounting_storage/none",
            "JobAcctGatherType=jobacct_gather/none",
            "ReturnToService=2",
            "NodeName=%s NodeAddr=127.0.0.1 CPUs=%d State=UNKNOWN" % (node, os.cpu_count() or 1),
            "PartitionName=test Nodes=ALL Default=YES MaxTime=INFINITE State=UP",
        ]) + "\n")
        self.env = dict(os.environ, SLURM_CONF=str(self.conf))

    def start(self):
        for daemon in ("slurmctld", "slurmd"):
            log = open(self.folder / (daemon + ".out"), "wb")
            self.processes.append(subprocess.Popen([daemon, "-D", "-f", str(self.conf)], env=self.env,
                                                   stdout=log, stderr=subprocess.STDOUT))
            log.close()
            time.sleep(1)
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            state = subprocess.run(["sinfo", "-h", "-o", "%T"], env=self.env, capture_output=True, text=True)
            if state.returncode == 0 and state.stdout.strip() == "idle":
                return None
            time.sleep(0.5)
        return "the node never became idle: " + (self.folder / "slurmd.out").read_text()[-2000:]

    def stop(self):
        for process in reversed(self.processes):
            process.terminate()
        for process in self.processes:
            try:
                process.wait(timeout=20)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()


class RealSlurm(ClusterRecipes):
    def test_slurm_job_array_on_a_real_cluster(self):
        missing = [tool for tool in ("slurmctld", "slurmd", "sbatch", "sinfo") if shutil.which(tool) is None]
        if missing:
            self.skipTest("Slurm is not installed (Debian's slurmctld, slurmd, slurm-client): no " + ", ".join(missing))
        if os.geteuid() != 0:
            self.skipTest("slurmd runs jobs as their user only when started as root")
        cluster = SlurmCluster(self.dir / "slurm")
        try:
            trouble = cluster.start()
            self.assertIsNone(trouble)
            script = self.dir / "score.sh"
            script.write_text(self.recipes["slurm"])
            n = 4
            env = dict(self.env, SLURM_CONF=cluster.env["SLURM_CONF"])
            done = subprocess.run(["sbatch", "--wait", "--array=0-%d" % (n - 1), "--cpus-per-task=1",
                                   "--chdir", str(self.dir), str(script)],
                                  env=env, capture_output=True, text=True, timeout=240)
            logs = "".join(p.read_text() for p in sorted(self.dir.glob("sharpsift-*.log")))
            self.assertEqual(done.returncode, 0, done.stdout + done.stderr + logs)
            self.assertEqual(len(list(self.dir.glob("sharpsift-*_*.log"))), n)  # one task each
            self.merged(n)
        finally:
            cluster.stop()

    # The simulated runs are ClusterRecipes' own; not again here.
    test_task_and_merge = test_slurm_job_array = test_kubernetes_indexed_job = None
    test_gnu_parallel = test_xargs = None


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
