# Run by the program_boundary_* tests: fails when the program's link
# closure (LINKS, one library a line) holds a library of FORBID (names
# separated by commas).
cmake_minimum_required(VERSION 3.25)
string(REPLACE "," ";" FORBID "${FORBID}")
file(STRINGS ${LINKS} links)
set(found "")
foreach(f IN LISTS FORBID)
  if(f IN_LIST links)
    list(APPEND found ${f})
  endif()
endforeach()
list(LENGTH links n)
if(found)
  list(JOIN found ", " text)
  message(FATAL_ERROR "${PROGRAM} links libraries it must not: ${text}")
endif()
message(STATUS "${PROGRAM}: ${n} libraries linked, none of: ${FORBID}")
