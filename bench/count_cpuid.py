# Counts the cpuid instructions a program executes, from its first
# instruction to its end, by single-stepping it in gdb (slow: gdb stops at
# every instruction), and prints the count alone:
#   gdb -q -batch -x bench/count_cpuid.py --args build/dorvenquil
import os

import gdb

# gdb's notices of each stop and of the end, and the program's own output,
# all go to fd 1: it leads to /dev/null while the program runs, and the
# count is written to a copy of the real one.
stdout = os.dup(1)
os.dup2(os.open(os.devnull, os.O_WRONLY), 1)
gdb.execute("starti")
count = 0
while True:
    try:
        pc = gdb.selected_frame().pc()
        if gdb.selected_inferior().read_memory(pc, 2).tobytes() == b"\x0f\xa2":
            count += 1
        gdb.execute("stepi", to_string=True)
    except gdb.error:  # the program has ended
        break
os.write(stdout, b"%d\n" % count)
