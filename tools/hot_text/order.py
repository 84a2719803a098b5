#!/usr/bin/env python3
"""Writes the linker's section order for the program's start: the functions a profiling run recorded, named as
the optimised build names them, so that the code a start and a program at rest run lies together and the rest of
the code is never mapped.

usage: order.py <profiling executable> <recorded offsets> <optimised executable> <order file>
"""
import collections
import re
import subprocess
import sys


def functions(executable):
    """Address -> names of every function symbol in the executable, and name -> address."""
    by_address = collections.defaultdict(list)
    address_of = {}
    listing = subprocess.run(['nm', '--defined-only', executable], capture_output=True, text=True, check=True)
    for line in listing.stdout.splitlines():
        fields = line.split()
        if len(fields) == 3 and fields[1] in 'tTwW':
            address = int(fields[0], 16)
            by_address[address].append(fields[2])
            address_of[fields[2]] = address
    return by_address, address_of


def key(name):
    """One key for the forms one function takes in builds that optimise differently: its clones
    (.isra, .constprop, .part) and its constructor and destructor variants (C1, C2, C4; D1, D2, D4)."""
    name = re.sub(r'\.(isra|constprop|part)\.\d+', '', name)
    return re.sub(r'(?<=[0-9A-Za-z_])([CD])[0-5](?=[EIB])', r'\1*', name)


def main(profiled, offsets, optimised, out):
    profiled_at, _ = functions(profiled)
    recorded = []
    seen = set()
    with open(offsets) as lines:
        for line in lines:
            for name in profiled_at.get(int(line, 16), []):
                if name not in seen:
                    seen.add(name)
                    recorded.append(name)

    optimised_at, address_of = functions(optimised)
    by_key = collections.defaultdict(list)
    for name in address_of:
        if '.cold' not in name:  # a function's cold part stays with the cold code
            by_key[key(name)].append(name)
    ordered = []
    placed = set()
    for name in recorded:
        for match in by_key.get(key(name), []):
            # Every name of a folded function: the linker keeps one of them, and which one is its choice.
            for alias in optimised_at[address_of[match]]:
                if alias not in placed:
                    placed.add(alias)
                    ordered.append(alias)

    with open(out, 'w') as order:
        # Static constructors all run at the start.
        order.write('.text.startup.*\n')
        for name in ordered:
            order.write('.text.' + name + '\n')
    print(f'hot-text: {len(recorded)} functions recorded, {len(ordered)} placed')


if __name__ == '__main__':
    if len(sys.argv) != 5:
        sys.exit(__doc__)
    main(*sys.argv[1:])
