"""The board constants of platform/zynqmp/include/zynqmp_def.h, read from the header itself.

The header is the one home of the memory map and the counter frequency; the runner, the block
writer and the decoder take their addresses and the frequency from here instead of copies.
"""

import os
import re

HEADER = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                       "..", "..", "platform", "zynqmp", "include", "zynqmp_def.h"))

_DEFINE = re.compile(r"^#define\s+([A-Z][A-Z0-9_]*)\s+(.+?)\s*(?:/\*.*)?$")
_TOKEN = re.compile(r"\s*(0[xX][0-9A-Fa-f]+|\d+|[A-Z][A-Z0-9_]*|<<|>>|[-+*|&()~])")


def _evaluate(text, defines, depth=0):
    """Evaluates an integer constant expression of the header (U()/ULL() literals, names defined
    before, + - * | & ~ << >> and parentheses); None for anything else (function-like macros)."""
    if depth > 16:
        return None
    text = re.sub(r"\bU?LL?\(([^()]*)\)", r"\1", re.sub(r"\bU\(([^()]*)\)", r"\1", text))
    pos = 0
    out = []
    while pos < len(text):
        m = _TOKEN.match(text, pos)
        if not m:
            if text[pos:].strip() == "":
                break
            return None
        token = m.group(1)
        pos = m.end()
        if token[0].isdigit():
            out.append(str(int(token, 0)))
        elif token[0].isalpha():
            if token not in defines:
                return None
            value = _evaluate(defines[token], defines, depth + 1)
            if value is None:
                return None
            out.append("(%d)" % value)
        else:
            out.append(token)
    if not out:
        return None
    return eval("".join(out), {"__builtins__": {}}, {})  # only numbers and operators remain


def load(path=HEADER):
    """Every object-like define of the header whose value is an integer constant expression."""
    defines = {}
    with open(path) as f:
        lines = f.read().replace("\\\n", " ").splitlines()
    for line in lines:
        m = _DEFINE.match(line.strip())
        if m:
            defines[m.group(1)] = m.group(2)
    values = {}
    for name, text in defines.items():
        value = _evaluate(text, defines)
        if value is not None:
            values[name] = value
    return values


CONSTANTS = load()
COUNTER_HZ = CONSTANTS["ZYNQMP_COUNTER_HZ"]
BOOT_CONFIG_BASE = CONSTANTS["ZYNQMP_BOOT_CONFIG_BASE"]
BOOT_RESULT_BASE = CONSTANTS["ZYNQMP_BOOT_RESULT_BASE"]
LOG_HEADER_BASE = CONSTANTS["ZYNQMP_LOG_HEADER_BASE"]
LOG_ENTRIES_BASE = CONSTANTS["ZYNQMP_LOG_ENTRIES_BASE"]
LOG_ENTRIES_SIZE = CONSTANTS["ZYNQMP_LOG_ENTRIES_SIZE"]
DDR_LOW_TEST_BASE = CONSTANTS["ZYNQMP_DDR_LOW_TEST_BASE"]
DDR_LOW_TEST_SIZE = CONSTANTS["ZYNQMP_DDR_LOW_TEST_SIZE"]
DDR_HIGH_TEST_BASE = CONSTANTS["ZYNQMP_DDR_HIGH_TEST_BASE"]
DDR_HIGH_TEST_SIZE = CONSTANTS["ZYNQMP_DDR_HIGH_TEST_SIZE"]
