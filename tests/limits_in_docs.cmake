# cmake -Dmusl=LIMITS -Dglibc=LIMITS -Ddoc=FILE -P limits_in_docs.cmake
#
# Fails unless FILE's table of limits states each build's limits, as the
# build passes them to the bench's driver (--max-bytes=N ...), each figure
# on its row, numbers grouped by commas.

# A number with its thousands grouped: 20480 as 20,480.
function(grouped number out)
  set(text "")
  while(number GREATER_EQUAL 1000)
    math(EXPR rest "${number} % 1000")
    math(EXPR number "${number} / 1000")
    string(LENGTH "${rest}" digits)
    while(digits LESS 3)
      string(PREPEND rest "0")
      math(EXPR digits "${digits} + 1")
    endwhile()
    string(PREPEND text ",${rest}")
  endwhile()
  set(${out} "${number}${text}" PARENT_SCOPE)
endfunction()

# The limit an option of a build's list gives, grouped.
function(limit build option out)
  string(REGEX MATCH "--max-${option}=([0-9]+)" found "${${build}}")
  if(NOT found)
    message(FATAL_ERROR "no --max-${option} among the ${build} limits")
  endif()
  grouped(${CMAKE_MATCH_1} grouped_limit)
  set(${out} "${grouped_limit}" PARENT_SCOPE)
endfunction()

file(READ "${doc}" text)
foreach(figure "bytes:bytes" "memory:memory for its segments"
    "syscalls:system calls after `execve`"
    "extra-faults:minor faults a run more than the floor's")
  string(REPLACE ":" ";" figure "${figure}")
  list(GET figure 0 option)
  list(GET figure 1 row)
  limit(musl ${option} musl_limit)
  limit(glibc ${option} glibc_limit)
  set(line "| ${row} | ${musl_limit} | ${glibc_limit} |")
  string(FIND "${text}" "${line}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "${doc} does not state the limits the build enforces: "
      "no row\n  ${line}")
  endif()
endforeach()
message(STATUS "${doc} states the limits the build enforces")
