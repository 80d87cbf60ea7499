#!/usr/bin/python3
"""Boots kBootProbe in QEMU's xlnx-zcu102 model and prints what the boot loader would read.

The image is loaded at 0 and started at EL3; a boot configuration block (see bootblock.py) is
placed at 0xFFFF0000. The runner captures UART0, waits (with a time limit) for the result
block's magic, saves OCM, stops QEMU and decodes the result block and the log ring.

With --flip-after-write N, gdb stops the probe at its N-th "DDR write result" log line (counted
over the whole run), flips one bit of DDR and lets it continue, so the verify of that pattern
sees a real fault.
"""

import argparse
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import board  # noqa: E402
import bootblock  # noqa: E402
import ocm  # noqa: E402

QEMU = "qemu-system-aarch64"
GDB = "gdb-multiarch"
WRITE_LINE_FORMAT = "kMemoryTest: DDR write result:  %llu [us] (~%llu MB/s)."


class ProbeError(RuntimeError):
    pass


class Qmp:
    """Minimal QMP client over a unix socket."""

    def __init__(self, path, deadline):
        while True:
            try:
                self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                self.sock.connect(path)
                break
            except OSError:
                self.sock.close()
                if time.monotonic() > deadline:
                    raise ProbeError("QEMU's QMP socket did not come up")
                time.sleep(0.05)
        self.reader = self.sock.makefile("r")
        self._reply()
        self.execute("qmp_capabilities")

    def _reply(self):
        while True:
            line = self.reader.readline()
            if not line:
                raise ProbeError("QMP connection closed")
            message = json.loads(line)
            if "event" not in message:
                return message

    def execute(self, command, **arguments):
        request = {"execute": command}
        if arguments:
            request["arguments"] = arguments
        self.sock.sendall((json.dumps(request) + "\n").encode())
        reply = self._reply()
        if "error" in reply:
            raise ProbeError("QMP %s failed: %s" % (command, reply["error"]))
        return reply.get("return")

    def read_memory(self, address, size, path):
        self.execute("pmemsave", val=address, size=size, filename=path)
        with open(path, "rb") as f:
            return f.read()

    def close(self):
        self.sock.close()


def _symbol_range(image, name):
    """[start, end) of a function symbol of the image, from the cross nm."""
    out = subprocess.run(["aarch64-linux-gnu-nm", "-S", image], capture_output=True, text=True, check=True).stdout
    for line in out.splitlines():
        parts = line.split()
        if len(parts) == 4 and parts[3] == name:
            start = int(parts[0], 16)
            return start, start + int(parts[1], 16)
    raise ProbeError("symbol %s not found in %s" % (name, image))


def _wait_for_parked_core(qmp, image, deadline):
    """Waits until the core runs the exit loop.

    Returns (last PC seen, whether it got there, main's return value or None). The exit loop
    keeps the status that exit() passed to _exit in w0, so X0 there is main's return value.
    """
    start, end = _symbol_range(image, "_exit")
    pc = None
    while time.monotonic() < deadline:
        text = qmp.execute("human-monitor-command", **{"command-line": "info registers"})
        x0 = None
        for word in text.split():
            if word.startswith("PC="):
                pc = int(word[3:], 16)
            elif word.startswith("X00="):
                x0 = int(word[4:], 16)
        if pc is not None and start <= pc < end:
            status = None
            if x0 is not None:
                status = x0 & 0xFFFFFFFF
                status = status - (1 << 32) if status & 0x80000000 else status
            return pc, True, status
        time.sleep(0.1)
    return pc, False, None


def _free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def _flip_with_gdb(image, port, write_line, address, bit, log_path, timeout):
    commands = [
        "set pagination off",
        "set confirm off",
        "file %s" % image,
        "target remote 127.0.0.1:%d" % port,
        'break kLogf if $_streq((const char *)$x0, "%s")' % WRITE_LINE_FORMAT,
    ]
    if write_line > 1:
        commands.append("ignore 1 %d" % (write_line - 1))
    commands += [
        "continue",
        'printf "FLIP-BEFORE 0x%%016llx\\n", *(unsigned long long *)0x%x' % address,
        "set var *(unsigned long long *)0x%x = *(unsigned long long *)0x%x ^ 0x%x" % (address, address, 1 << bit),
        'printf "FLIP-AFTER 0x%%016llx\\n", *(unsigned long long *)0x%x' % address,
        "delete",
        "detach",
    ]
    argv = [GDB, "-nx", "-batch"]
    for command in commands:
        argv += ["-ex", command]
    with open(log_path, "w") as log:
        result = subprocess.run(argv, stdout=log, stderr=subprocess.STDOUT, timeout=timeout)
    with open(log_path) as log:
        text = log.read()
    before = after = None
    for line in text.splitlines():
        if line.startswith("FLIP-BEFORE "):
            before = int(line.split()[1], 16)
        elif line.startswith("FLIP-AFTER "):
            after = int(line.split()[1], 16)
    if result.returncode != 0 or before is None or after is None:
        raise ProbeError("gdb did not flip the bit (see %s):\n%s" % (log_path, text))
    return {"address": address, "bit": bit, "writeLine": write_line, "before": before, "after": after}


def run_probe(image, work_dir, block=None, timeout=120.0, flip=None, memory="4G",
              machine="xlnx-zcu102,secure=on"):
    """Runs one probe; block is the boot block's bytes (None: OCM left as QEMU resets it).

    flip is None or (write_line, address, bit). machine selects the entry level: secure=on
    enters at EL3, virtualization=on at EL2, neither at EL1. Returns a dict with console (the UART text),
    report (ocm.decode), flip (what gdb did), seconds (wall time until the result block), pc,
    parked (whether the core reached the exit loop) and exitStatus (main's return value, read
    from w0 in the exit loop; None when the core did not get there).
    """
    os.makedirs(work_dir, exist_ok=True)
    console_path = os.path.join(work_dir, "console.txt")
    qmp_path = os.path.join(work_dir, "qmp.sock")
    for path in (console_path, qmp_path):
        if os.path.exists(path):
            os.unlink(path)

    argv = [QEMU, "-M", machine, "-m", memory,
            "-global", "cortex-a53-arm-cpu.cntfrq=%d" % board.COUNTER_HZ,
            "-display", "none", "-monitor", "none", "-nodefaults",
            "-serial", "file:" + console_path, "-serial", "null",
            "-qmp", "unix:%s,server=on,wait=off" % qmp_path,
            "-device", "loader,file=%s,cpu-num=0" % os.path.abspath(image)]
    if block is not None:
        block_path = os.path.join(work_dir, "bootblock.bin")
        with open(block_path, "wb") as f:
            f.write(block)
        argv += ["-device", "loader,file=%s,addr=0x%X,force-raw=on" % (block_path, ocm.BOOT_CONFIG_ADDRESS)]
    port = None
    if flip is not None:
        port = _free_port()
        argv += ["-S", "-gdb", "tcp:127.0.0.1:%d" % port]

    env = dict(os.environ, QEMU_AUDIO_DRV="none")
    qemu_log = open(os.path.join(work_dir, "qemu.log"), "w")
    qemu = subprocess.Popen(argv, stdout=qemu_log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, env=env)
    started = time.monotonic()
    deadline = started + timeout
    qmp = None
    flipped = None
    try:
        qmp = Qmp(qmp_path, started + 10)
        if flip is not None:
            write_line, address, bit = flip
            flipped = _flip_with_gdb(image, port, write_line, address, bit,
                                     os.path.join(work_dir, "gdb.log"), timeout)
        result_path = os.path.join(work_dir, "result.bin")
        while True:
            raw = qmp.read_memory(ocm.RESULT_ADDRESS, 4, result_path)
            if int.from_bytes(raw, "little") == ocm.RESULT_MAGIC:
                break
            if qemu.poll() is not None:
                raise ProbeError("QEMU exited early (status %s)" % qemu.returncode)
            if time.monotonic() > deadline:
                raise ProbeError("no result block after %.0f s" % timeout)
            time.sleep(0.2)
        seconds = time.monotonic() - started
        # The result block comes before the final cache flush and return; the run is complete
        # only once the core is parked in the exit loop.
        pc, parked, exit_status = _wait_for_parked_core(qmp, image, time.monotonic() + 5)
        dump_path = os.path.join(work_dir, "ocm.bin")
        dump = qmp.read_memory(ocm.DUMP_ADDRESS, ocm.DUMP_SIZE, dump_path)
        try:
            qmp.execute("quit")
        except ProbeError:
            pass
    finally:
        if qmp is not None:
            qmp.close()
        try:
            qemu.wait(timeout=10)
        except subprocess.TimeoutExpired:
            qemu.kill()
            qemu.wait()
        qemu_log.close()

    with open(console_path, "rb") as f:
        console = f.read().decode("latin-1")
    return {"console": console, "report": ocm.decode(dump), "flip": flipped, "seconds": seconds,
            "pc": pc, "parked": parked, "exitStatus": exit_status}


def main(argv=None):
    here = os.path.dirname(os.path.abspath(__file__))
    default_image = os.path.join(here, "..", "..", "build", "bootprobe", "kBootProbe.elf")
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--image", default=os.path.normpath(default_image), help="kBootProbe ELF image")
    parser.add_argument("--block", help="boot block file to place at 0xFFFF0000 (default: one made from the options below)")
    parser.add_argument("--no-block", action="store_true", help="place no boot block at all")
    parser.add_argument("--timeout", type=float, default=120.0, help="seconds to wait for the result block")
    parser.add_argument("--work-dir", help="keep console, OCM dump and logs here (default: a temporary folder)")
    parser.add_argument("--flip-after-write", type=int, metavar="N", help="flip a DDR bit at the N-th write line")
    parser.add_argument("--flip-address", type=lambda t: int(t, 0), default=0x20000 + 0x1000)
    parser.add_argument("--flip-bit", type=int, default=0)
    parser.add_argument("--machine", default="xlnx-zcu102,secure=on",
                        help="QEMU machine; secure=on enters at EL3, virtualization=on at EL2, neither at EL1")
    parser.add_argument("--json", action="store_true", help="print everything as one JSON document")
    bootblock.add_field_options(parser.add_argument_group("boot block fields"))
    args = parser.parse_args(argv)

    if args.no_block:
        block = None
    elif args.block:
        with open(args.block, "rb") as f:
            block = f.read()
    else:
        block = ocm.pack_boot_config(bootblock.fields_from(args))

    flip = None
    if args.flip_after_write:
        flip = (args.flip_after_write, args.flip_address, args.flip_bit)

    work_dir = args.work_dir or tempfile.mkdtemp(prefix="bootprobe-")
    try:
        outcome = run_probe(args.image, work_dir, block, args.timeout, flip, machine=args.machine)
    except (ProbeError, ValueError, subprocess.TimeoutExpired) as error:
        print("bootprobe: %s (files in %s)" % (error, work_dir), file=sys.stderr)
        return 2
    finally:
        if not args.work_dir and os.path.isdir(work_dir) and "outcome" in locals():
            shutil.rmtree(work_dir, ignore_errors=True)

    if args.json:
        print(json.dumps(outcome, indent=1))
    else:
        print("Console (UART0):")
        for line in outcome["console"].splitlines():
            print("  " + line)
        if outcome["flip"]:
            f = outcome["flip"]
            print("Flipped bit %d of 0x%X at write line %d: 0x%016X -> 0x%016X"
                  % (f["bit"], f["address"], f["writeLine"], f["before"], f["after"]))
        print(ocm.format_report(outcome["report"]))
        print("Run time until the result block: %.1f s; core parked in the exit loop: %s"
              % (outcome["seconds"], "yes, main returned %s" % outcome["exitStatus"] if outcome["parked"]
                 else "no (PC %s)" % outcome["pc"]))
    return 0 if outcome["report"]["result"]["status"] == 1 else 1


if __name__ == "__main__":
    sys.exit(main())
