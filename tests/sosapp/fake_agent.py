#!/usr/bin/env python3
"""A stand-in for the agent's SOS mode in the app's tests: writes JSON-lines events and reads
instructions as the scenario in FAKE_AGENT_SCENARIO (a JSON list of steps) says, and notes what
happened to it, one JSON object a line, in the file FAKE_AGENT_LOG.

Steps: {"say": OBJECT} one event line; {"raw": TEXT} bytes as they are; {"chunks": [TEXT...]} several
writes with a pause between them; {"repeat": TEXT, "times": N} TEXT N times in one write;
{"pause": SECONDS}; {"await": T} reads instructions until one whose t is T; {"close_stdin": true};
{"exit": STATUS}; {"linger": true} keeps running after the input ends, until SIGTERM.
After the last step it reads instructions until the input ends, then exits 0 (or lingers).
"""
import json
import os
import signal
import sys
import time

log = open(os.environ["FAKE_AGENT_LOG"], "a", buffering=1)


def note(kind, **fields):
    log.write(json.dumps({"k": kind, **fields}) + "\n")


def on_term(*_):
    note("term")
    os._exit(143)


signal.signal(signal.SIGTERM, on_term)
note("start", argv=sys.argv[1:], ui=os.environ.get("VELLMOR_SOS_UI"),
     invite=os.environ.get("VELLMOR_SOS_INVITE"), has_invite="VELLMOR_SOS_INVITE" in os.environ)

out = sys.stdout.buffer
stdin_open = True
linger = False


def write(data):
    out.write(data.encode() if isinstance(data, str) else data)
    out.flush()


def read_instruction():
    global stdin_open
    if not stdin_open:
        return None
    line = sys.stdin.buffer.readline()
    if not line:
        stdin_open = False
        note("eof")
        return None
    try:
        got = json.loads(line)
    except ValueError:
        got = line.decode(errors="replace")
    note("got", line=got)
    return got


for step in json.loads(os.environ.get("FAKE_AGENT_SCENARIO", "[]")):
    if "say" in step:
        write(json.dumps(step["say"]) + "\n")
    elif "raw" in step:
        write(step["raw"])
    elif "chunks" in step:
        for piece in step["chunks"]:
            write(piece)
            time.sleep(0.05)
    elif "repeat" in step:
        write(step["repeat"] * step["times"])
    elif "pause" in step:
        time.sleep(step["pause"])
    elif "await" in step:
        while True:
            got = read_instruction()
            if got is None or (isinstance(got, dict) and got.get("t") == step["await"]):
                break
    elif "close_stdin" in step:
        os.close(0)
        stdin_open = False
        note("closed")
    elif "exit" in step:
        note("exit", status=step["exit"])
        sys.exit(step["exit"])
    elif "linger" in step:
        linger = True

while read_instruction() is not None:
    pass
if linger:
    note("lingering")
    while True:
        time.sleep(1)
note("exit", status=0)
