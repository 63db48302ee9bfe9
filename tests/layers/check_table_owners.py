#!/usr/bin/env python3
"""The tables that have one owner are written only by it.

Every INSERT, REPLACE, UPDATE or DELETE on such a table in src/ must sit in
one of its owner's files (the schema ladders, which create and migrate the
tables, are named with them). A statement written elsewhere is reported as
file:line with the table, and the check fails.

Usage: check_table_owners.py <project root>
"""

import pathlib
import re
import sys

# table -> its owner (a module: its .hpp and .cpp, relative to the root) and
# the schema ladders of the files that hold it
MAIN_LADDER = "src/db/main_database.cpp"
SALES_LADDER = "src/db/sales_database.cpp"
OWNERS = {
    "daily_totals": ("src/db/daily_totals", {SALES_LADDER}),
    "sales": ("src/db/sale_rows", {MAIN_LADDER, SALES_LADDER}),
    "sale_items": ("src/db/sale_rows", {MAIN_LADDER, SALES_LADDER}),
    "sale_stock_effects": ("src/db/sale_effects", {MAIN_LADDER}),
    "count_pending_rededucts": ("src/db/sale_effects", {MAIN_LADDER}),
}

# Between two words of a statement: blanks, a "\n" written in the literal, or
# the end of one literal and the start of the next.
_GAP = r'(?:\s|\\n|"\s*")+'
_VERB = (
    rf"(?:INSERT(?:{_GAP}OR{_GAP}[A-Z]+)?{_GAP}INTO|REPLACE{_GAP}INTO"
    rf"|UPDATE(?:{_GAP}OR{_GAP}[A-Z]+)?|DELETE{_GAP}FROM)"
)


def write_pattern(table):
    return re.compile(rf"\b{_VERB}{_GAP}{re.escape(table)}\b")


def writes_in(text, table):
    """The line numbers of the statements writing `table` in `text`."""
    return [text.count("\n", 0, m.start()) + 1 for m in write_pattern(table).finditer(text)]


def self_check():
    # Each form a statement takes in the sources is found; reads and other
    # tables are not.
    found = [
        '"UPDATE daily_totals SET total = ?"',
        '"INSERT OR REPLACE INTO daily_totals (business_day) VALUES (?)"',
        '"DELETE FROM\\n daily_totals WHERE business_day = ?"',
        '"UPDATE "\n    "daily_totals SET status = ?"',
        '"REPLACE INTO daily_totals VALUES (?)"',
    ]
    missed = [
        '"SELECT status FROM daily_totals"',
        '"UPDATE daily_totals_old SET x = 1"',
        '"DELETE FROM sales_archive"',
    ]
    for text in found:
        assert writes_in(text, "daily_totals"), f"not found: {text}"
    for text in missed:
        assert not writes_in(text, "daily_totals") and not writes_in(text, "sales"), f"found: {text}"


def main():
    root = pathlib.Path(sys.argv[1]).resolve()
    self_check()
    faults = []
    for path in sorted((root / "src").rglob("*")):
        if path.suffix not in {".cpp", ".hpp", ".h", ".cc"}:
            continue
        rel = path.relative_to(root).as_posix()
        text = path.read_text(encoding="utf-8", errors="replace")
        for table, (owner, ladders) in OWNERS.items():
            if rel in ladders or path.with_suffix("").relative_to(root).as_posix() == owner:
                continue
            for line in writes_in(text, table):
                faults.append(f"{rel}:{line}: writes {table}, whose owner is {owner}")
    for fault in faults:
        print(fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
