#!/usr/bin/env python3
"""Tests of scripts/check-platform: on small fixture trees, and on the real tree."""
import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "support"))
from tree_check import check_tree, run_check  # noqa: E402

SCRIPT = "check-platform"


class FixtureTree(unittest.TestCase):
    def check_tree(self, files):
        return check_tree(SCRIPT, files)

    def test_cases(self):
        clean = "#include <unistd.h>\nint f() { return 0; }\n"
        cases = [
            # (name, files, findings expected: (path, line, what) ...)
            ("planted eventfd include in a portable file",
             {"agent/lib/clean.cpp": clean, "agent/lib/portable.cpp": "#include <poll.h>\n#include <sys/eventfd.h>\n"},
             [("agent/lib/portable.cpp", 2, "sys/eventfd.h")]),
            ("the same include in a _linux.cpp file and under native/linux",
             {"agent/lib/os_linux.cpp": "#include <sys/eventfd.h>\nint w = eventfd(0, 0);\n",
              "agent/native/linux/capture.cpp": "#include <X11/Xlib.h>\n"},
             []),
            ("a _linux header is not a _linux.cpp file: headers stay portable",
             {"agent/lib/thing_linux.cpp": clean, "agent/lib/thing.h": "#include <linux/input.h>\n"},
             [("agent/lib/thing.h", 1, "linux/input.h")]),
            ("calls and paths, also inside strings",
             {"agent/jobs/run.cpp": 'void f() {\n  pidfd_send_signal(3, 9, 0, 0);\n'
                                    '  const char* p = "/proc/self/exe";\n  strerrordesc_np(2);\n}\n'},
             [("agent/jobs/run.cpp", 2, "pidfd_send_signal"), ("agent/jobs/run.cpp", 3, "/proc/"),
              ("agent/jobs/run.cpp", 4, "strerrordesc_np")]),
            ("the desktop app's folder is portable too",
             {"agent/lib/clean.cpp": clean, "sosapp/bar.cpp": "#include <xcb/xcb.h>\n", "sosapp/system_linux.cpp": "#include <xcb/xcb.h>\n"},
             [("sosapp/bar.cpp", 1, "xcb/xcb.h")]),
            ("comments are not code",
             {"agent/lib/a.cpp": "// eventfd would be simpler here\n/* sigdescr_np\n   pipe2 */ int x;\n"},
             []),
            ("a header in a Mac source", {"agent/native/capture.mm": "#import <Foundation/Foundation.h>\n"
                                                                    "#include <sys/epoll.h>\n#import <linux/fb.h>\n"},
             [("agent/native/capture.mm", 2, "sys/epoll.h"), ("agent/native/capture.mm", 3, "linux/fb.h")]),
        ]
        for name, files, want in cases:
            with self.subTest(name):
                r = self.check_tree(files)
                got = []
                for line in r.stdout.splitlines():
                    rel, num, rest = line.split(":", 2)
                    got.append((rel, int(num), rest.split(" is Linux-only")[0].strip()))
                self.assertEqual(sorted(got), sorted(want), r.stdout + r.stderr)
                self.assertEqual(r.returncode, 1 if want else 0, r.stdout + r.stderr)

    def test_no_agent_folder_is_an_error(self):
        self.assertEqual(check_tree(SCRIPT, {"README": "no agent folder here\n"}).returncode, 2)


class RealTree(unittest.TestCase):
    def test_real_tree_is_clean(self):
        r = run_check(SCRIPT)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)


if __name__ == "__main__":
    unittest.main()
