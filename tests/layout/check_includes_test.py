#!/usr/bin/env python3
"""Tests of scripts/check-includes: on small fixture trees, and on the real tree."""
import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "support"))
from tree_check import check_tree, run_check  # noqa: E402

SCRIPT = "check-includes"


class FixtureTree(unittest.TestCase):
    def check_tree(self, files):
        return check_tree(SCRIPT, files)

    def test_cases(self):
        tree = {
            "agent/INCLUDES": "core\nlib\n",
            "agent/main.cpp": '#include "agent/core/roles.h"\n',
            "agent/lib/INCLUDES": "# nothing\n",
            "agent/lib/text.h": "#pragma once\n",
            "agent/base/INCLUDES": "lib\n",
            "agent/base/log.h": '#include "agent/lib/text.h"\n',
            "agent/jobs/INCLUDES": "lib\nbase  # what every subsystem uses\n",
            "agent/jobs/script.h": '#include "agent/base/log.h"\n#include "agent/jobs/seen.h"\n',
            "agent/core/INCLUDES": "lib\nbase\njobs\n",
            "agent/core/roles.h": '#include "agent/jobs/script.h"\n',
        }
        cases = [
            # (name, changes to the tree, findings expected: substrings of the output lines)
            ("the rules hold", {}, []),
            ("a subsystem header includes a core header",
             {"agent/jobs/restart.h": '#pragma once\n\n#include "agent/core/hub.h"\n'},
             ["agent/jobs/restart.h:3: includes core (agent/core/hub.h), which agent/jobs/INCLUDES does not allow"]),
            ("the base reaches into a subsystem, and lib into the base",
             {"agent/base/client.cpp": '#include "agent/jobs/events.h"\n', "agent/lib/x.cpp": '#include "agent/base/log.h"\n'},
             ["agent/base/client.cpp:1: includes jobs", "agent/lib/x.cpp:1: includes base"]),
            ("a file directly in agent/ is named as agent/ itself",
             {"agent/jobs/old.cpp": '#include "agent/checkin.h"\n'},
             ["agent/jobs/old.cpp:1: includes agent/ itself (agent/checkin.h)"]),
            ("a new folder without rules", {"agent/session/remote.cpp": '#include "agent/lib/text.h"\n'},
             ["agent/session/INCLUDES: missing"]),
            ("a platform subfolder follows its folder's rules",
             {"agent/native/INCLUDES": "lib\n", "agent/native/linux/capture.cpp": '#include "agent/lib/text.h"\n#include "agent/base/log.h"\n'},
             ["agent/native/linux/capture.cpp:2: includes base"]),
            ("system and own-folder includes are never findings",
             {"agent/jobs/seen.cpp": '#include <string>\n#include "agent/jobs/seen.h"\n#include "build_settings.h"\n'},
             []),
        ]
        for name, changes, expected in cases:
            with self.subTest(name):
                r = self.check_tree({**tree, **changes})
                lines = r.stdout.splitlines()
                self.assertEqual(r.returncode, 1 if expected else 0, r.stdout + r.stderr)
                self.assertEqual(len(lines), len(expected), r.stdout)
                for want in expected:
                    self.assertTrue(any(want in line for line in lines), f"{want!r} not in {lines}")

    def test_real_tree_passes(self):
        r = run_check(SCRIPT)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertEqual(r.stdout, "")


if __name__ == "__main__":
    unittest.main()
