#!/usr/bin/env python3
"""The rows an ingredient's stock is derived from beside the kardex, a sale's
stock effect and the re-deductions a count left waiting, have one writer:
db/sale_effects.cpp. This fails naming file:line for any INSERT, UPDATE,
DELETE or REPLACE of sale_stock_effects or count_pending_rededucts elsewhere
in src/ (the schema steps of db/main_database.cpp excepted).

Usage: check_stock_row_writers.py SOURCE_DIR
"""
import pathlib
import re
import sys

TABLES = ("sale_stock_effects", "count_pending_rededucts")
OWNER = "src/db/sale_effects.cpp"
EXEMPT = {"src/db/main_database.cpp"}
# Blanks, or the end of one string literal and the start of the next that the
# compiler joins to it.
GAP = r'(?:\s|"\s*\n\s*")+'
WRITE = re.compile(
    r"\b(?:INSERT(?:" + GAP + r"OR" + GAP + r"\w+)?" + GAP + r"INTO|REPLACE" + GAP + r"INTO|UPDATE|DELETE" + GAP
    + r"FROM)" + GAP + r"(" + "|".join(TABLES) + r")\b",
    re.IGNORECASE,
)


def writes(path):
    text = path.read_text(encoding="utf-8", errors="replace")
    for match in WRITE.finditer(text):
        yield text.count("\n", 0, match.start()) + 1, " ".join(match.group(0).replace('"', " ").split())


def main():
    root = pathlib.Path(sys.argv[1])
    failures = []
    owned = 0
    for path in sorted((root / "src").rglob("*")):
        if path.suffix not in (".cpp", ".hpp"):
            continue
        relative = path.relative_to(root).as_posix()
        for line, statement in writes(path):
            if relative == OWNER:
                owned += 1
            elif relative not in EXEMPT:
                failures.append(f"{relative}:{line}: {statement} outside {OWNER}")
    if owned == 0:
        failures.append(f"{OWNER}: no write found; the check no longer reads the statements")
    for failure in failures:
        print(failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
