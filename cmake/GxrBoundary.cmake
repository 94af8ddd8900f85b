# The boundary between the two programs: neither may link the other's
# service code, nor the destination the replication client that only the
# gateway needs. gxr_program_boundary() walks the libraries a program target
# links, transitively (a static library's PRIVATE dependencies included, as
# they end up in the program's link), and registers a test that fails when a
# forbidden library is among them. The walk runs at configure time, so the
# test checks the link the build actually performs.
#
#   gxr_program_boundary(PROGRAM gateway FORBID gxr_destination gxr_klpusher)
#
# The program and each forbidden name must be targets of the tree: a target
# renamed later would otherwise make the check pass by matching nothing.
#
# gxr_include_boundary() registers the test that no file includes a header
# internal to another library (check_includes.cmake says which headers are
# internal), and a test that the check finds such an include in a small tree
# written for it.

# Appends to `out_var` every target `target` links, directly or through
# other targets of the tree, each once.
function(gxr_link_closure target out_var)
  set(seen "")
  set(todo ${target})
  while(todo)
    list(POP_FRONT todo t)
    if(NOT TARGET ${t})
      continue()
    endif()
    get_target_property(aliased ${t} ALIASED_TARGET)
    if(aliased)
      set(t ${aliased})
    endif()
    if(t IN_LIST seen)
      continue()
    endif()
    list(APPEND seen ${t})
    get_target_property(imported ${t} IMPORTED)
    if(imported)
      get_target_property(deps ${t} INTERFACE_LINK_LIBRARIES)
    else()
      get_target_property(deps ${t} LINK_LIBRARIES)
    endif()
    if(NOT deps)
      continue()
    endif()
    foreach(d IN LISTS deps)
      # $<LINK_ONLY:x> is how a static library's private dependency shows.
      string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" d "${d}")
      if(NOT d MATCHES "^\\$<" AND TARGET ${d})
        list(APPEND todo ${d})
      endif()
    endforeach()
  endwhile()
  list(REMOVE_ITEM seen ${target})
  set(${out_var} ${seen} PARENT_SCOPE)
endfunction()

function(gxr_program_boundary)
  cmake_parse_arguments(B "" "PROGRAM" "FORBID" ${ARGN})
  if(NOT TARGET ${B_PROGRAM})
    message(FATAL_ERROR "Program boundary: ${B_PROGRAM} is not a target")
  endif()
  foreach(f IN LISTS B_FORBID)
    if(NOT TARGET ${f})
      message(FATAL_ERROR "Program boundary of ${B_PROGRAM}: ${f} is not a target")
    endif()
  endforeach()
  gxr_link_closure(${B_PROGRAM} closure)
  set(file ${CMAKE_BINARY_DIR}/boundary/${B_PROGRAM}.links)
  list(JOIN closure "\n" text)
  file(WRITE ${file} "${text}\n")
  list(JOIN B_FORBID "," forbid)
  add_test(NAME program_boundary_${B_PROGRAM}
           COMMAND ${CMAKE_COMMAND} -DPROGRAM=${B_PROGRAM} -DLINKS=${file} -DFORBID=${forbid}
                   -P ${CMAKE_SOURCE_DIR}/cmake/check_boundary.cmake)
  set_tests_properties(program_boundary_${B_PROGRAM} PROPERTIES LABELS boundary)
endfunction()

function(gxr_include_boundary)
  get_property(dirs GLOBAL PROPERTY GXR_LIBRARY_DIRS)
  set(libs "")
  foreach(d IN LISTS dirs)
    file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${d})
    list(APPEND libs ${rel})
  endforeach()
  list(REMOVE_DUPLICATES libs)
  list(JOIN libs "," libs)
  set(script ${CMAKE_SOURCE_DIR}/cmake/check_includes.cmake)
  add_test(NAME include_boundary
           COMMAND ${CMAKE_COMMAND} -DROOT=${CMAKE_SOURCE_DIR} -DLIBS=${libs}
                   -DDIRS=base,msgpack,log,tls,connector,replica,sdk,src,tests,bench -P ${script})
  set_tests_properties(include_boundary PROPERTIES LABELS boundary)

  # The tree: library a with an internal header; its own source and its own
  # test may include it, library b and the shared test support may not.
  set(t ${CMAKE_BINARY_DIR}/boundary/include_fixture)
  file(WRITE ${t}/a/internal/x.h "#pragma once\n")
  file(WRITE ${t}/a/a_internal.h "#pragma once\n")
  file(WRITE ${t}/a/a.h "#pragma once\n#include \"a/internal/x.h\"\n")
  file(WRITE ${t}/a/a.cc "#include \"a/a.h\"\n#include \"a/a_internal.h\"\n")
  file(WRITE ${t}/b/b.cc "#include \"a/a.h\"\n  #  include \"a/internal/x.h\"  // a comment\n")
  file(WRITE ${t}/tests/a/a_test.cc "#include \"a/internal/x.h\"\n")
  file(WRITE ${t}/tests/support/fake.h "#include \"a/a_internal.h\"\n")
  add_test(NAME include_boundary_finds_violations
           COMMAND ${CMAKE_COMMAND} -DROOT=${t} -DLIBS=a,b -DDIRS=a,b,tests -P ${script})
  # Exactly the two bad includes are reported, and the check fails.
  set_tests_properties(include_boundary_finds_violations PROPERTIES LABELS boundary
    PASS_REGULAR_EXPRESSION
      "included:\n+ +b/b.cc includes a/internal/x.h, internal to a/\n +tests/support/fake.h includes a/a_internal.h, internal to a/\n\n")
endfunction()
