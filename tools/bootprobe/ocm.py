"""Layouts of kBootProbe's OCM handoff area, shared by the block writer, runner and decoder."""

import re
import struct

import board

BOOT_CONFIG_ADDRESS = board.BOOT_CONFIG_BASE
RESULT_ADDRESS = board.BOOT_RESULT_BASE
LOG_HEADER_ADDRESS = board.LOG_HEADER_BASE
LOG_ENTRIES_ADDRESS = board.LOG_ENTRIES_BASE
LOG_ENTRIES_SIZE = board.LOG_ENTRIES_SIZE

# The runner saves OCM from the boot block up to the end of the log entries.
DUMP_ADDRESS = BOOT_CONFIG_ADDRESS
DUMP_SIZE = LOG_ENTRIES_ADDRESS + LOG_ENTRIES_SIZE - BOOT_CONFIG_ADDRESS

BOOT_CONFIG_MAGIC = 0x5A51374B
RESULT_MAGIC = 0x5A524553
LOG_MAGIC = 0xB0074444
ENTRY_SIZE = 128

# kBootConfig: packed, little-endian, 94 bytes.
BOOT_CONFIG_FORMAT = "<IIIIQQQIIII4I4I2sI"
BOOT_CONFIG_FIELDS = (
    "magic", "controllerType", "controllerVersion", "socType", "cpuFrequency", "memorySize",
    "flashSize", "partNumber", "fileSystemType", "socSpeedGrade", "controllerBatch",
    "serverIpAddress", "controllerIpAddress", "manufacturer", "serialNumber",
)
assert struct.calcsize(BOOT_CONFIG_FORMAT) == 94

TIMESTAMP = re.compile(r"^\[(\d+):(\d{2,}):(\d{2,})\.(\d{3})\] (.*)$", re.S)


def pack_boot_config(fields):
    """Packs a dict of kBootConfig fields (IP addresses as 4-tuples, manufacturer as 2 chars)."""
    return struct.pack(
        BOOT_CONFIG_FORMAT,
        fields["magic"], fields["controllerType"], fields["controllerVersion"], fields["socType"],
        fields["cpuFrequency"], fields["memorySize"], fields["flashSize"], fields["partNumber"],
        fields["fileSystemType"], fields["socSpeedGrade"], fields["controllerBatch"],
        *fields["serverIpAddress"], *fields["controllerIpAddress"],
        fields["manufacturer"].encode("latin-1"), fields["serialNumber"],
    )


def _at(dump, address, size):
    offset = address - DUMP_ADDRESS
    if offset < 0 or offset + size > len(dump):
        raise ValueError("address 0x%X (+%d) is outside the OCM dump" % (address, size))
    return dump[offset:offset + size]


def decode(dump):
    """Reads the result block and the log ring out of an OCM dump, as the boot loader would.

    Returns a dict: result (magic, status, logHeader, logEntries), header (magic, version,
    capacity, count, entries) and lines (sequence, slot, text, seconds, millis, message), the
    lines in sequence order. Raises ValueError when the dump holds no finished run.
    """
    magic, status, log_header, log_entries = struct.unpack("<IIII", _at(dump, RESULT_ADDRESS, 16))
    report = {"result": {"magic": magic, "status": status, "logHeader": log_header,
                         "logEntries": log_entries}}
    if magic != RESULT_MAGIC:
        raise ValueError("no result block (magic 0x%08X)" % magic)

    h_magic, version, capacity, count, entries = struct.unpack("<IIQQQ", _at(dump, log_header, 32))
    report["header"] = {"magic": h_magic, "version": version, "capacity": capacity,
                        "count": count, "entries": entries}
    lines = []
    if h_magic == LOG_MAGIC and capacity > 0:
        first = max(0, count - capacity)
        for sequence in range(first, count):
            slot = sequence % capacity
            raw = _at(dump, entries + slot * ENTRY_SIZE, ENTRY_SIZE)
            (stored,) = struct.unpack("<Q", raw[:8])
            text = raw[8:].split(b"\0", 1)[0].decode("latin-1")
            line = {"sequence": stored, "slot": slot, "text": text, "terminated": raw[127] == 0}
            match = TIMESTAMP.match(text)
            if match:
                line.update(hours=int(match.group(1)), minutes=int(match.group(2)),
                            seconds=int(match.group(3)), millis=int(match.group(4)),
                            message=match.group(5))
            lines.append(line)
    report["lines"] = lines
    return report


def format_report(report):
    """The loader's view of a finished run as readable text."""
    r = report["result"]
    h = report["header"]
    out = [
        "Result block at 0x%08X:" % RESULT_ADDRESS,
        "  magic      0x%08X" % r["magic"],
        "  status     %u (%s)" % (r["status"], "passed" if r["status"] == 1 else "failed"),
        "  logHeader  0x%08X" % r["logHeader"],
        "  logEntries 0x%08X" % r["logEntries"],
        "Log header at 0x%08X: magic 0x%08X, version %u, capacity %u, count %u, entries 0x%08X"
        % (r["logHeader"], h["magic"], h["version"], h["capacity"], h["count"], h["entries"]),
        "Log lines in sequence order (sequence, slot, text):",
    ]
    for line in report["lines"]:
        out.append("  %4u  %3u  %s" % (line["sequence"], line["slot"], line["text"]))
    return "\n".join(out)
