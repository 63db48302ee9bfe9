#!/usr/bin/env python3
"""The tables that have one owner are written only by it.

Every INSERT, REPLACE, UPDATE or DELETE on such a table in src/, written in
any letter case, must sit in one of its owner's files (the schema ladders,
which create and migrate the tables, are named with them). A statement
written elsewhere is reported as file:line with the table, and the check
fails. `ingredients.stock` is owned as a column: an ingredient's row may be
inserted anywhere, but only the stock ledger sets its stock afterwards.

A write whose table name is made at run time (a format slot, a string
joined to the statement) could reach any of these tables unseen, so it is
allowed only in the files of BUILT_NAMES, each of which takes its names from
the fixed table of entity kinds.

A breach that is known and not yet mended is named in KNOWN_BREACHES; the
check fails as well when one of them is no longer there, so the list stays
true.

Usage: check_table_owners.py <project root>
"""

import pathlib
import re
import sys

# table -> its owners (modules: each its .hpp and .cpp, or a folder ending in
# "/", relative to the root) and the schema ladders of the files that hold it
MAIN_LADDER = "src/db/main_database.cpp"
SALES_LADDER = "src/db/sales_database.cpp"
OWNERS = {
    "daily_totals": (("src/db/daily_totals",), {SALES_LADDER}),
    "sales": (("src/db/sale_rows",), {MAIN_LADDER, SALES_LADDER}),
    "sale_items": (("src/db/sale_rows",), {MAIN_LADDER, SALES_LADDER}),
    "sale_stock_effects": (("src/db/sale_effects",), {MAIN_LADDER}),
    "count_pending_rededucts": (("src/db/sale_effects",), {MAIN_LADDER}),
    # Every row goes in through outbox::enqueue; the other layers read and
    # update it through the named operations of outbox/rows.hpp.
    "outbox": (("src/outbox/",), {MAIN_LADDER}),
    # The held-back remote events (sync) and the reconcile marks the outbox
    # leaves through db (db::mark_settled_delete and its neighbours).
    "remote_deferred": (("src/sync/deferred", "src/db/row_queries"), {MAIN_LADDER}),
    "stock_movements": (("src/db/stock_ledger",), {MAIN_LADDER}),
    "recipe_versions": (("src/db/stock_ledger",), {MAIN_LADDER}),
}

# table.column -> its owners: the column is set by an UPDATE or an upsert's
# DO UPDATE only there.
COLUMN_OWNERS = {
    ("ingredients", "stock"): ("src/db/stock_ledger",),
}

# The files that write to a table named at run time, and where the name
# comes from.
BUILT_NAMES = {
    # the adoption of a server id: the kind's table, id column and held_in
    "src/outbox/adoption.cpp",
    # the version column of a versioned kind's table
    "src/sync/versions.cpp",
}

# (file, table) -> why it is still outside the owner
KNOWN_BREACHES = {}

# Between two words of a statement: blanks, a "\n" written in the literal, or
# the end of one literal and the start of the next.
_GAP = r'(?:\s|\\n|"\s*")+'
_VERB = (
    rf"(?:INSERT(?:{_GAP}OR{_GAP}[A-Z]+)?{_GAP}INTO|REPLACE{_GAP}INTO"
    rf"|UPDATE(?:{_GAP}OR{_GAP}[A-Z]+)?|DELETE{_GAP}FROM)"
)
# A table slot that is not a name: a format slot, or the literal closed and
# something joined to it. The blank after the verb tells SQL from a word
# such as the queue's op "update".
_BUILT = re.compile(rf'\b{_VERB}(?:\s|\\n)+(?:\{{|%s|"\s*(?:\+|<<|,|\)))', re.IGNORECASE)
# A literal's end joined to the next one's start, a literal's end, or the
# end of a statement.
_LITERAL_BREAK = re.compile(r'"\s*"|"|;')


def write_pattern(table):
    return re.compile(rf"\b{_VERB}{_GAP}{re.escape(table)}\b", re.IGNORECASE)


def line_of(text, at):
    return text.count("\n", 0, at) + 1


def writes_in(text, table):
    """The line numbers of the statements writing `table` in `text`."""
    return [line_of(text, m.start()) for m in write_pattern(table).finditer(text)]


def statement_end(text, at):
    """Where the statement whose literal is open at `at` ends: at the first
    literal's end not joined to another one, or its ';'."""
    for m in _LITERAL_BREAK.finditer(text, at):
        if m.group() != '"' and m.group() != ";":
            continue
        return m.start()
    return len(text)


def column_writes_in(text, table, column):
    """The line numbers of the UPDATEs (an upsert's DO UPDATE included) that
    set `table`.`column`."""
    sets = re.compile(rf"\bSET\b.*\b{re.escape(column)}(?:{_GAP})?=", re.IGNORECASE | re.DOTALL)
    found = []
    for m in write_pattern(table).finditer(text):
        statement = text[m.start():statement_end(text, m.end())]
        head = statement[:m.end() - m.start()].upper()
        if head.startswith("DELETE"):
            continue
        if head.startswith("INSERT") or head.startswith("REPLACE"):
            upsert = re.search(rf"\bDO{_GAP}UPDATE\b", statement, re.IGNORECASE)
            if not upsert:
                continue
            statement = statement[upsert.end():]
        if sets.search(statement):
            found.append(line_of(text, m.start()))
    return found


def built_writes_in(text):
    """The line numbers of the writes whose table is named at run time."""
    return [line_of(text, m.start()) for m in _BUILT.finditer(text)]


def owns(rel, owners):
    stem = rel.rsplit(".", 1)[0]
    return any(rel.startswith(o) if o.endswith("/") else stem == o for o in owners)


def faults_of(rel, text):
    """(table, line, message) for each write of `text` (the file `rel`) that
    breaks an ownership."""
    faults = []
    for table, (owners, ladders) in OWNERS.items():
        if rel in ladders or owns(rel, owners):
            continue
        for line in writes_in(text, table):
            faults.append((table, line, f"{rel}:{line}: writes {table}, whose owner is {' or '.join(owners)}"))
    for (table, column), owners in COLUMN_OWNERS.items():
        if owns(rel, owners):
            continue
        for line in column_writes_in(text, table, column):
            faults.append((f"{table}.{column}", line,
                           f"{rel}:{line}: sets {table}.{column}, whose owner is {' or '.join(owners)}"))
    if rel not in BUILT_NAMES:
        for line in built_writes_in(text):
            faults.append(("", line, f"{rel}:{line}: writes a table named at run time, outside BUILT_NAMES"))
    return faults


def self_check():
    # Each form a statement takes in the sources is found, in any letter
    # case; reads, other tables and the queue's op words are not.
    found = [
        '"UPDATE daily_totals SET total = ?"',
        '"INSERT OR REPLACE INTO daily_totals (business_day) VALUES (?)"',
        '"DELETE FROM\\n daily_totals WHERE business_day = ?"',
        '"UPDATE "\n    "daily_totals SET status = ?"',
        '"REPLACE INTO daily_totals VALUES (?)"',
        '"update daily_totals set total = ?"',
        '"Insert Or Ignore Into daily_totals (business_day) VALUES (?)"',
        '"delete from daily_totals"',
    ]
    missed = [
        '"SELECT status FROM daily_totals"',
        '"UPDATE daily_totals_old SET x = 1"',
        '"DELETE FROM sales_archive"',
        'enqueue(c, {"product", id, "update", payload})',
        'if (op == "update") return daily_totals;',
    ]
    for text in found:
        assert writes_in(text, "daily_totals"), f"not found: {text}"
    for text in missed:
        assert not writes_in(text, "daily_totals") and not writes_in(text, "sales"), f"found: {text}"

    stock_set = [
        '"UPDATE ingredients SET stock = stock + ? WHERE id = ?"',
        '"update ingredients set name = ?, "\n "stock=? where id = ?"',
        '"INSERT INTO ingredients (id, stock) VALUES (?, ?) ON CONFLICT(id) DO UPDATE SET stock = excluded.stock"',
    ]
    stock_kept = [
        '"UPDATE ingredients SET name = ?, critical_stock = ?, stokeable = ? WHERE id = ?"',
        '"INSERT INTO ingredients (id, name, stock) VALUES (?, ?, ?)"',
        '"UPDATE ingredients SET name = ? WHERE id = ?", x; f("stock = 1")',
        '"DELETE FROM ingredients WHERE stock = 0"',
    ]
    for text in stock_set:
        assert column_writes_in(text, "ingredients", "stock"), f"not found: {text}"
    for text in stock_kept:
        assert not column_writes_in(text, "ingredients", "stock"), f"found: {text}"

    built = [
        'fmt::format("UPDATE {} SET {} = ? WHERE {} = ?", table, id, id)',
        '"DELETE FROM {0} WHERE {1} = ?1"',
        '"UPDATE " + std::string(*table) + " SET version = ?"',
        'fmt::format("insert into {} (id) values (?)", table)',
        'std::string("DELETE FROM ") + table',
    ]
    named = [
        '"UPDATE products SET name = ?"',
        'enqueue(c, {kExpense.outbox, id, "update", payload})',
        'decide_direct_update(row_id, kEntity, id, "update", *payload)',
        '"SELECT 1 FROM {} WHERE {} = ? LIMIT 1"',
    ]
    for text in built:
        assert built_writes_in(text), f"not found: {text}"
    for text in named:
        assert not built_writes_in(text), f"found: {text}"

    # A folder owner covers the files under it; a module owner its own two.
    assert owns("src/outbox/drain.cpp", ("src/outbox/",))
    assert not owns("src/outboxes/x.cpp", ("src/outbox/",))
    assert owns("src/db/stock_ledger.hpp", ("src/db/stock_ledger",))
    assert not owns("src/db/stock_ledger_steps.cpp", ("src/db/stock_ledger",))


def main():
    root = pathlib.Path(sys.argv[1]).resolve()
    self_check()
    faults = []
    seen_breaches = set()
    for path in sorted((root / "src").rglob("*")):
        if path.suffix not in {".cpp", ".hpp", ".h", ".cc"}:
            continue
        rel = path.relative_to(root).as_posix()
        text = path.read_text(encoding="utf-8", errors="replace")
        for table, _, message in faults_of(rel, text):
            if (rel, table) in KNOWN_BREACHES:
                seen_breaches.add((rel, table))
                continue
            faults.append(message)
    for rel, table in sorted(set(KNOWN_BREACHES) - seen_breaches):
        faults.append(f"{rel}: no longer writes {table}; remove it from KNOWN_BREACHES")
    for fault in faults:
        print(fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
