#!/usr/bin/python3
"""drive.py TOOLS SECONDS [browse]: inside gui_session.sh, with the window started on a folder and a metric
(its settings file names them), presses Load, waits for the run's summary line, and prints the
window's resident memory: before the Load, SECONDS after the run ended, and its peak (VmHWM) over
the whole session then.
With "browse", while the run goes it also does what a photographer does: selects the first row,
opens its 100 % view (the "100 %" button), and selects the next row every second; when the run has
ended it closes the 100 % view before waiting SECONDS."""
import os
import sys
import time

sys.path.insert(0, sys.argv[1])
import atspi_probe as p  # noqa: E402
from gi.repository import GLib  # noqa: E402

SECONDS = float(sys.argv[2])
BROWSE = len(sys.argv) > 3 and sys.argv[3] == "browse"
PID = os.environ["SHARPSIFT_APP_PID"]


def status_mb(field):
    with open(f"/proc/{PID}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) / 1024
    raise RuntimeError(f"no {field} for {PID}")


app = p.find_app("Sharpsift", 30)
log = p.find(app, "text", state="multi-line")
load = p.find(app, "push button", "Load Images")
table = p.find(app, "table", "Results table")
time.sleep(1)
idle = status_mb("VmRSS")
begin = time.monotonic()
p.press(load)
ended = lambda: "Scored " in p.text_of(log)  # noqa: E731
if BROWSE:
    p.wait(lambda: table.queryTable().nRows > 0 or ended(), 3000, "a first row", interval=0.1)
    zoom = p.find(app, None, "100 %")
    view = p.find(app, None, "Picture at 100 %")
    table.queryTable().addRowSelection(0)
    p.wait(lambda: "enabled" in p.states(zoom), 30, "the picture", interval=0.1)
    p.press(zoom)
    p.wait(lambda: "showing" in p.states(view), 10, "the 100 % view", interval=0.1)
    steps = 0
    while not ended():
        time.sleep(1)
        steps += 1
        try:
            selection = table.queryTable()
            row = min(steps, selection.nRows - 1)
            selection.removeRowSelection(row - 1)
            selection.addRowSelection(row)
        except (NotImplementedError, RuntimeError, GLib.Error):
            pass  # the bus did not answer in time (the window is busy): the next step tries again
p.wait(ended, 3000, "the run's end", interval=0.2)
wall = time.monotonic() - begin
if BROWSE:
    p.press(zoom)
    p.wait(lambda: "showing" not in p.states(view), 10, "the 100 % view to close", interval=0.1)
    print(f"browsed: {steps} rows at 100 %", file=sys.stderr, flush=True)
time.sleep(SECONDS)
after = status_mb("VmRSS")
peak = status_mb("VmHWM")
lines = [line for line in p.text_of(log).splitlines() if "Scored " in line]
print(f"idle_mb={idle:.0f} peak_mb={peak:.0f} after_mb={after:.0f} wall_s={wall:.2f}", flush=True)
print(f"summary: {lines[-1] if lines else '?'}", file=sys.stderr, flush=True)
