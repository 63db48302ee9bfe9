#!/usr/bin/env python3
"""The layer checker's own cases, each on a small tree written for it.

The tree uses the project's real cmake/belmo.cmake, so the checker is run
against the belmo_layer the build really has. Three layers: base, low (links
base) and high (links low and base). low also builds a window-like target of
its own, low_extra, from one of its files, linked INTERFACE to high, and a
module made of its objects.

Usage: test_check_layers.py <source dir>
"""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

PROJECT = os.path.abspath(sys.argv.pop(1) if len(sys.argv) > 1 else '.')
CHECKER = os.path.join(os.path.dirname(os.path.abspath(__file__)), 'check_layers.py')

LOW_CMAKE = """set(extra ${CMAKE_CURRENT_SOURCE_DIR}/w.cpp)
file(GLOB low_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
list(REMOVE_ITEM low_sources ${extra})
add_library(belmo_low STATIC ${low_sources})
target_link_libraries(belmo_low PUBLIC belmo_base PRIVATE belmo_warnings)
add_library(low_extra OBJECT ${extra})
target_link_libraries(low_extra INTERFACE belmo_high belmo_low)
add_library(low_module MODULE $<TARGET_OBJECTS:low_extra>)
set_target_properties(low_module PROPERTIES PREFIX "" OUTPUT_NAME low-extra)
"""

DOC = """# Architecture

## Layers

| Layer | What it holds | Includes |
|---|---|---|
| `base` | the bottom | — |
| `low` | the middle | base |
| `high` | the top | low, base |
| `low-extra.so` | the module | high, low |

## Threads
"""

TREE = {
    'cmake/belmo.cmake': None,  # the project's own
    'src/CMakeLists.txt': 'add_subdirectory(base)\nadd_subdirectory(low)\nadd_subdirectory(high)\n',
    'src/base/CMakeLists.txt': 'belmo_layer(base DEPS fmt::fmt)\n',
    'src/base/a.hpp': '#pragma once\n',
    'src/base/a.cpp': '#include "base/a.hpp"\n',
    'src/low/CMakeLists.txt': LOW_CMAKE,
    'src/low/b.hpp': '#pragma once\n#include "base/a.hpp"\n',
    'src/low/b.cpp': '#include "low/b.hpp"\n\n#include "base/a.hpp"\n',
    'src/low/w.hpp': '#pragma once\n',
    'src/low/w.cpp': '#include "low/w.hpp"\n#include "low/b.hpp"\n#include "high/c.hpp"\n',
    'src/high/CMakeLists.txt': 'belmo_layer(high DEPS belmo_low\n  belmo_base)  # both\n',
    'src/high/c.hpp': '#pragma once\n',
    'src/high/c.cpp': '#include "high/c.hpp"\n#include "low/b.hpp"\n#include "base/a.hpp"\n',
    'docs/architecture.md': DOC,
}


class LayerChecker(unittest.TestCase):
    def run_on(self, changes):
        root = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, root)
        tree = dict(TREE)
        tree.update(changes)
        for rel, text in tree.items():
            path = os.path.join(root, rel)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            if text is None:
                shutil.copy(os.path.join(PROJECT, rel), path)
            else:
                with open(path, 'w', encoding='utf-8') as f:
                    f.write(text)
        done = subprocess.run([sys.executable, CHECKER, root], capture_output=True, text=True)
        return done.returncode, done.stdout

    def test_a_true_tree_passes(self):
        code, out = self.run_on({})
        self.assertEqual(code, 0, out)

    def test_each_fault_is_named_where_it_is(self):
        cases = [
            ('an upward include in a source',
             {'src/low/b.cpp': '#include "low/b.hpp"\n#include "high/c.hpp"\n#include "base/a.hpp"\n'},
             ['src/low/b.cpp:2: #include "high/c.hpp": belmo_low (src/low/CMakeLists.txt) does not link high']),
            ('an upward include in a header the library reaches',
             {'src/low/b.hpp': '#pragma once\n#include "base/a.hpp"\n#include "high/c.hpp"\n'},
             ['src/low/b.hpp:3: #include "high/c.hpp": belmo_low (src/low/CMakeLists.txt) does not link high']),
            ('an upward include with angle brackets, in a source and in a header',
             {'src/low/b.cpp': '#include <fmt/core.h>\n#include <high/c.hpp>\n#include "low/b.hpp"\n',
              'src/base/a.hpp': '#pragma once\n#include <vector>\n#include <low/b.hpp>\n'},
             ['src/low/b.cpp:2: #include <high/c.hpp>: belmo_low (src/low/CMakeLists.txt) does not link high',
              'src/base/a.hpp:3: #include <low/b.hpp>: belmo_base (src/base/CMakeLists.txt) does not link low']),
            ('an include followed through the links but not on the line',
             {'src/high/CMakeLists.txt': 'belmo_layer(high DEPS belmo_low)\n'},
             ['src/high/c.cpp:3: belmo_high includes base, which its link line (src/high/CMakeLists.txt) '
              'does not name']),
            ('a link no file uses',
             {'src/high/c.cpp': '#include "high/c.hpp"\n#include "low/b.hpp"\n'},
             ['src/high/CMakeLists.txt: belmo_high links base, which none of its files includes',
              'the row of `high` says it includes base, low; it leaves out nothing and lists base']),
            ('a stale row',
             {'docs/architecture.md': DOC.replace('| `low` | the middle | base |', '| `low` | the middle | — |')},
             ['docs/architecture.md:8: the row of `low` says it includes no layer; it leaves out base']),
            ('a folder without a row',
             {'docs/architecture.md': DOC.replace('| `high` | the top | low, base |\n', '')},
             ['docs/architecture.md: the layer table has no row for src/high']),
            ('the module\'s own target losing its link',
             {'src/low/CMakeLists.txt': LOW_CMAKE.replace('belmo_high belmo_low', 'belmo_low')},
             ['src/low/w.cpp:3: #include "high/c.hpp": low_extra (src/low/CMakeLists.txt) does not link high']),
            ('a loop in the links',
             {'src/base/CMakeLists.txt': 'belmo_layer(base DEPS belmo_high)\n'},
             ['src/base/CMakeLists.txt: belmo_base reaches itself through its links']),
            ('a source no target compiles',
             {'src/low/CMakeLists.txt': LOW_CMAKE.replace('low_extra OBJECT ${extra}', 'low_extra OBJECT')},
             ['src/low/w.cpp: no target of the build compiles it']),
        ]
        for name, changes, expected in cases:
            with self.subTest(name):
                code, out = self.run_on(changes)
                self.assertEqual(code, 1, out)
                for line in expected:
                    self.assertIn(line, out)


if __name__ == '__main__':
    unittest.main()
