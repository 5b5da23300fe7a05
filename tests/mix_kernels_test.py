"""The mixes' measured loops (common/mix_kernels.cpp) as the compiler built them into a
program that streams them (Ravelin, Meridel), read from `objdump -d` of the program:
each loop is one turn of the loads and stores its comment states, one add, one compare
and one branch back, so that no unrolling or extra instruction changes what is measured.

Run as `mix_kernels_test.py PROGRAM OBJDUMP`.
"""
import re
import subprocess
import sys
import unittest

import ctest_outcome

PROGRAM = OBJDUMP = None
# The pattern of each loop's function name, and the 256-bit instructions of one turn: loads, stores, and the triad's
# multiplies and adds that take their operand from memory.
TURNS = {
    "read_line_pairs": 4,
    "store_line_pairs": 4,
    "copy_line_pairs": 8,
    "triad_line_pairs": 12,
    # 3:1, 2:1, 1:1: the template's line numbers are unsigned long, or long long on Windows.
    r"read_write_groups_of<0u[l]+>": 4,
    r"read_write_groups_of<0u[l]+, 1u[l]+>": 6,
    r"read_write_groups_of<0u[l]+, 1u[l]+, 2u[l]+>": 8,
}
INSTRUCTION = re.compile(r"^\s*([0-9a-f]+):\s+(\S+)\s*(.*)$")
FUNCTION = re.compile(r"^[0-9a-f]+ <(.*)>:$")


def functions(disassembly):
    """{demangled name: [(address, mnemonic, operands)]}."""
    found, current = {}, None
    for line in disassembly.splitlines():
        heading = FUNCTION.match(line)
        if heading:
            current = found.setdefault(heading[1], [])
        elif current is not None and (instruction := INSTRUCTION.match(line)):
            current.append((int(instruction[1], 16), instruction[2], instruction[3]))
    return found


def loop_of(instructions):
    """The instructions from the target of the one backward branch to the branch."""
    backward = [(i, int(operands.split()[0], 16)) for i, (address, mnemonic, operands) in enumerate(instructions)
                if mnemonic.startswith("j") and re.match(r"[0-9a-f]+ ", operands)
                and int(operands.split()[0], 16) < address]
    if len(backward) != 1:
        raise AssertionError(f"{len(backward)} backward branches")
    end, target = backward[0]
    start = next(i for i, (address, _, _) in enumerate(instructions) if address == target)
    return instructions[start:end + 1]


class MixKernels(unittest.TestCase):
    def test_each_loop_is_the_turn_its_comment_states(self):
        disassembly = subprocess.run([OBJDUMP, "-d", "--no-show-raw-insn", "-C", PROGRAM], capture_output=True,
                                     text=True, check=True).stdout
        built = functions(disassembly)
        for name, vector_instructions in TURNS.items():
            with self.subTest(kernel=name):
                matches = [body for heading, body in built.items() if re.match(rf"(.*::)?{name}\(", heading)]
                self.assertEqual(len(matches), 1, f"{len(matches)} functions named {name}")
                loop = loop_of(matches[0])
                vectors = [mnemonic for _, mnemonic, operands in loop if "%ymm" in operands]
                self.assertEqual(len(vectors), vector_instructions, loop)
                self.assertEqual(len(loop), vector_instructions + 3, loop)


if __name__ == "__main__":
    PROGRAM, OBJDUMP = sys.argv[1:3]
    sys.exit(ctest_outcome.run(unittest.defaultTestLoader.loadTestsFromModule(sys.modules["__main__"])))
