# Counts the cpuid instructions a program executes, from its first
# instruction to its end, by single-stepping it in gdb (a static program of
# some 35,000 instructions takes about 20 seconds):
#   gdb -q -batch -x bench/count_cpuid.py --args build/dorvenquil
import gdb

gdb.execute("starti", to_string=True)
count = 0
while True:
    try:
        pc = gdb.selected_frame().pc()
        if gdb.selected_inferior().read_memory(pc, 2).tobytes() == b"\x0f\xa2":
            count += 1
        gdb.execute("stepi", to_string=True)
    except gdb.error:  # the program has ended
        break
print("cpuid executed:", count)
