#!/usr/bin/python3
"""drive.py TOOLS IN OUT THRESHOLD CELLS: inside gui_session.sh, finds the controls while the table is
empty, loads IN, searches the whole tree for the Filter button, reads the first CELLS children of
the results table one by one (as a client walking the tree does), filters into OUT; prints each
step's time as seen from the client and the CPU time the window's main thread spent in it (on a
busy shared machine the first includes waiting for a core), the window's resident memory after
the load and after the filter, and every stretch of 0.5 s or more in which the window's main
thread was never asleep (sampled every 20 ms)."""
import os
import sys
import threading
import time

sys.path.insert(0, sys.argv[1])
import atspi_probe as p  # noqa: E402

IN, OUT, THRESHOLD, CELLS = sys.argv[2], sys.argv[3], sys.argv[4], int(sys.argv[5])
PID = os.environ["SHARPSIFT_APP_PID"]
busy, stop = [], threading.Event()


def sample_main_thread():
    start = None
    while not stop.is_set():
        try:
            with open(f"/proc/{PID}/task/{PID}/stat") as f:
                state = f.read().rsplit(")", 1)[1].split()[0]
        except OSError:
            return
        now = time.monotonic()
        if state in ("R", "D"):
            start = start or now
        else:
            if start is not None and now - start >= 0.5:
                busy.append((start, now - start))
            start = None
        time.sleep(0.02)


threading.Thread(target=sample_main_thread, daemon=True).start()
T0 = time.monotonic()
app = p.find_app("Sharpsift", 30)
log = p.find(app, "text", state="multi-line")
table = p.find(app, "table", "Results table")
load = p.find(app, "push button", "Load Images")
filt = p.find(app, "push button", "Filter Images")
p.set_text(p.find(app, "text", "Input Directory:"), IN, typed=False)
p.set_text(p.find(app, "text", "Filtered Images Directory:"), OUT, typed=False)
p.set_text(p.find(app, "text", "Threshold:"), THRESHOLD, typed=False)


def main_thread_cpu():
    with open(f"/proc/{PID}/task/{PID}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")  # utime + stime


def step(name, action, done=None):
    begin, cpu = time.monotonic(), main_thread_cpu()
    action()
    if done:
        p.wait(done, 3000, name, interval=0.2)
    end = time.monotonic()
    print(f"{name}: {end - begin:.1f} s (from {begin - T0:.1f} s; main thread CPU {main_thread_cpu() - cpu:.1f} s)",
          flush=True)
    return begin, end


def rss_mb():
    with open(f"/proc/{PID}/status") as f:
        return next(int(line.split()[1]) // 1024 for line in f if line.startswith("VmRSS:"))


step("load", lambda: p.press(load), lambda: "Scored " in p.text_of(log))
print(f"window resident memory after the load: {rss_mb()} MB", flush=True)
print(f"table: {table.queryTable().nRows} rows, {table.childCount} accessible children", flush=True)
# What a test tool that searches the whole tree for a control does (the probe's find collects every match).
step("find the Filter button in the whole tree", lambda: p.find(app, "push button", "Filter Images", timeout=3000))
step(f"read {CELLS} cells", lambda: [table.getChildAtIndex(i).name for i in range(min(CELLS, table.childCount))])
step("filter", lambda: p.press(filt), lambda: "Done! Filtered" in p.text_of(log) or "Filter stopped" in p.text_of(log))
print(f"window resident memory after the filter: {rss_mb()} MB", flush=True)
stop.set()
time.sleep(0.1)
for begin, length in busy:
    print(f"window busy from {begin - T0:.1f} s for {length:.2f} s")
