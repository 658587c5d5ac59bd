"""The main application table as the build makes it from the manifests: the applications menu
lists its rows in POSITION order, so a test finds a row's place in the menu here rather than
counting rows that other applications may join."""

import glob
import os
import re

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
ROW = re.compile(r'zelkora_application\(\s*\w+\s+TABLE\s+APPS\s+NAME\s+"([^"]+)".*?POSITION\s+(\d+)', re.S)


def menu_names():
    rows = []
    for path in glob.glob(os.path.join(ROOT, "applications", "**", "manifest.cmake"), recursive=True):
        with open(path) as f:
            rows += [(int(position), name) for name, position in ROW.findall(f.read())]
    return [name for _, name in sorted(rows)]


def menu_index(name):
    return menu_names().index(name)
