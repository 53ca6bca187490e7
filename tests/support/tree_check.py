"""Runs one of the repository's tree checks (scripts/check-*) on the real tree or on a fixture tree."""
import os
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def run_check(script, root=ROOT):
    """Runs scripts/`script` on `root`; gives the finished process (returncode, stdout, stderr)."""
    return subprocess.run([sys.executable, os.path.join(ROOT, "scripts", script), root],
                          capture_output=True, text=True, timeout=60)


def check_tree(script, files):
    """Writes `files` (path -> text) into a fresh tree and runs scripts/`script` on it."""
    with tempfile.TemporaryDirectory() as root:
        for rel, text in files.items():
            path = os.path.join(root, rel)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w") as f:
                f.write(text)
        return run_check(script, root)
