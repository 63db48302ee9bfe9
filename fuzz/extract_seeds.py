#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets in fuzz/corpus/<target>/ from
the raw string literals of the tests' own cases (JSON bodies, config.toml
texts), plus the hand-written seeds listed below. Run again after the tests
change; files are named by a hash of their content, so a run only adds.
Inputs of mended findings are kept in the corpora by a descriptive name
(ticket_markup/wide-width-cell)."""
import hashlib
import pathlib
import re

root = pathlib.Path(__file__).resolve().parent.parent
corpus = root / "fuzz" / "corpus"
RAW = re.compile(r'R"([^(\s]{0,16})\((.*?)\)\1"', re.S)
MAX_BYTES = 4096
MAX_FILES = 60

SOURCES = {
    "json_records": ["tests/records/sale_test.cpp", "tests/records/order_test.cpp",
                     "tests/records/sync_event_test.cpp", "tests/records/sync_reply_test.cpp",
                     "tests/records/sync_write_reply_test.cpp", "tests/json/reader_test.cpp"],
}


def write(target, data):
    folder = corpus / target
    folder.mkdir(parents=True, exist_ok=True)
    name = hashlib.sha1(data).hexdigest()[:16]
    (folder / name).write_bytes(data)


def raw_literals(path):
    text = (root / path).read_text(encoding="utf-8")
    for match in RAW.finditer(text):
        body = match.group(2).encode("utf-8")
        if 0 < len(body) <= MAX_BYTES:
            yield body


for target, files in SOURCES.items():
    seen = []
    for path in files:
        for body in raw_literals(path):
            if body not in seen:
                seen.append(body)
    # Longer cases first: they carry the most structure.
    for body in sorted(seen, key=len, reverse=True)[:MAX_FILES]:
        write(target, body)

FULL_TOML = (
    b'enterprise_name = "Tienda \\"A\\""\nenterprise_address = "Calle 1\\\\2"\nenterprise_phone = "555"\n'
    b'enterprise_nit = "900.1"\nprinter_name = "Caja"\nkitchen_printer_name = "Cocina"\npin = "1234"\n'
    b'order_product = "name"\nlast_sync = "2025-03-07T10:00:00+00:00"\ndevice_id = "d"\n'
    b'last_reconcile_day = "2025-03-07"\nlast_seq = 10\nsync_seq = 12\nbootstrapped = true\n'
    b'seq_rewind_done = false\nseq_rewind_ceiling = 5000\nseq_rewind_retry = false\n'
    b'resync_prune_pending = true\nbusiness_id = "b1"\nidentities_to_verify = ["b1"]\n'
    b'last_server_time = "2025-03-07T10:00:01+00:00"\nserver_time_offset_ms = -1500\n'
    b'invoicing_businesses = [\n    "b1",\n    "b2",\n]\n\n[ticket]\nprintDeliveryDefault = true\n\n'
    b'[business_sync_cursors.b1]\nlast_seq = 10\nbootstrapped = false\n\n'
    b'[business_identities."tienda central"]\nenterprise_name = "T"\nenterprise_address = ""\n'
    b'enterprise_phone = ""\nenterprise_nit = ""\npin = "9"\n\n'
    b'[bootstrap_backoff]\nbusinessId = "b1"\nfailures = 2\nnextAttemptAt = "2025-03-07T10:05:00+00:00"\n'
    b'lastError = "x"\n')
FRESH_TOML = (
    b'enterprise_name = ""\nenterprise_address = ""\nenterprise_phone = ""\nenterprise_nit = ""\n'
    b'printer_name = ""\nkitchen_printer_name = ""\npin = ""\norder_product = ""\n'
    b'device_id = "0b7c9e4a-1f2d-4c3b-9a8e-7d6f5e4c3b2a"\nidentities_to_verify = []\n'
    b'invoicing_businesses = []\n\n[business_sync_cursors]\n\n[business_identities]\n')
# A file from before the per-business cursors and identities: the load
# repairs it.
OLD_TOML = (
    b'enterprise_name = "Vieja"\nenterprise_address = ""\nenterprise_phone = ""\nenterprise_nit = ""\n'
    b'printer_name = ""\nkitchen_printer_name = ""\npin = ""\norder_product = "name"\n'
    b'last_seq = 7\nbusiness_id = "b9"\n\n[business_sync_cursors.b2]\nsync_seq = 3\n')

HAND = {
    "settings_file": [FULL_TOML, FRESH_TOML, OLD_TOML, b''],
    "headless_lines": [
        b'{"id":1,"cmd":"get_stations","args":{"name":"caja","note":null,"flag":true,"count":7,"object":{"a":1},"value":[1,"x"]}}\n',
        b'{"id":"b","cmd":"create_stations","args":{"sale":{"id":"s1","createdAt":"2024-05-01T10:00:00Z","status":1,"paymentMethod":0,"destination":"Mesa","items":[]}}}\n',
        b'{"id":2,"cmd":"update_stations","args":{"items":[{"productId":"p1","quantity":2,"destination":"Mesa","productName":"Caf\xc3\xa9","productPrice":3500}]}}\n{"id":3,"cmd":"delete_stations","args":{"order":null}}\n',
        b'{"id":4,"cmd":"get_ingredients","args":{"reason":"x"}}\n\n   \n{"id":5,"cmd":"nope"}\n{"cmd":"get_stations"}\nnot json\n',
        b'{"id":6,"cmd":"get_stations","args":{"name":"\\ud800","count":4294967296,"value":1e400}}\r\n',
    ],
    "ticket_markup": [
        b'\x20# RESTAURANTE\n<100-c>Calle 1 # 2-3</100-c>\n**<w=6>2</w><w=20>Caf\xc3\xa9 con leche</w><w=6>7000</w>**\n<100>----</100>',
        b'\x30## TOTAL <w=10>12.500</w>\n<w=abc>x</w><w=-3>y</w><w=99999999999>z</w>\n<100>\xe2\x80\x83a  b\tc</100>',
        b'\x00<100-c></100-c><100><100></100></100>',
        b'\xf0** x **\n# \n## \n<w=\xd9\xa3>arabic digit</w>',
    ],
    "sse_blocks": [
        b'\x03event: sync\ndata: {"seq":12}\n\n: comment\nid: 7\nretry: 100\n\n',
        b'\x01event:a\r\ndata:b\r\n\r\n\n\nevent: x\ndata: 1\ndata: 2\n\npartial',
        b'\x07data: \xff\xfe caf\xc3\xa9\n\n\n\n\n',
    ],
}
for target, seeds in HAND.items():
    for body in seeds:
        write(target, body)
