# Run by the include_boundary test: fails when a file includes a header that
# is internal to another library.
#
# A header is internal to the library of the folder it sits in (LIBS: the
# library folders relative to ROOT, separated by commas; the deepest one
# that holds the header owns it) when its path below that folder has a
# component `internal` (connector/internal/handshake.h) or its file name
# begins with `internal_` or ends in `_internal.h`. Only files of the same
# library may include it, and the tests of that library: a file under
# tests/ or bench/ counts as part of the library whose folder its own folder
# mirrors (tests/connector/x_test.cc as connector/, tests/internal/... as
# src/internal/...).
#
# Every *.h and *.cc under ROOT's folders of DIRS (separated by commas) is
# read; only quoted includes count.
cmake_minimum_required(VERSION 3.25)
string(REPLACE "," ";" LIBS "${LIBS}")
string(REPLACE "," ";" DIRS "${DIRS}")

# Sets `out` to the deepest library folder holding `path` (a file path
# relative to ROOT), or to "" when none does.
function(owner path out)
  get_filename_component(dir ${path} DIRECTORY)
  while(dir)
    if(dir IN_LIST LIBS)
      set(${out} ${dir} PARENT_SCOPE)
      return()
    endif()
    get_filename_component(dir ${dir} DIRECTORY)
  endwhile()
  set(${out} "" PARENT_SCOPE)
endfunction()

# Sets `out` to the library an including file belongs to: its own folder's,
# or for tests and benchmarks the one of the folder it mirrors.
function(library_of file out)
  set(path ${file})
  if(path MATCHES "^(tests|bench)/(.*)$")
    set(rest ${CMAKE_MATCH_2})
    set(path ${rest})
    owner(${rest} lib)
    if(NOT lib)
      set(path src/${rest})
    endif()
  endif()
  owner(${path} lib)
  set(${out} "${lib}" PARENT_SCOPE)
endfunction()

set(files "")
foreach(d IN LISTS DIRS)
  file(GLOB_RECURSE found RELATIVE ${ROOT} ${ROOT}/${d}/*.h ${ROOT}/${d}/*.cc)
  list(APPEND files ${found})
endforeach()

set(violations "")
set(internal_headers 0)
foreach(f IN LISTS files)
  file(STRINGS ${ROOT}/${f} lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
  set(from_lib "?")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\".*$" "\\1" inc "${line}")
    owner(${inc} lib)
    if(NOT lib)
      continue()
    endif()
    string(LENGTH "${lib}/" n)
    string(SUBSTRING "${inc}" ${n} -1 below)
    get_filename_component(name ${inc} NAME)
    if(NOT ("/${below}" MATCHES "/internal/" OR name MATCHES "^internal_|_internal\\.h$"))
      continue()
    endif()
    math(EXPR internal_headers "${internal_headers} + 1")
    if(from_lib STREQUAL "?")
      library_of(${f} from_lib)
    endif()
    if(NOT from_lib STREQUAL lib)
      list(APPEND violations "${f} includes ${inc}, internal to ${lib}/")
    endif()
  endforeach()
endforeach()

list(LENGTH files n)
if(violations)
  list(JOIN violations "\n  " text)
  message(FATAL_ERROR "Headers internal to another library are included:\n  ${text}")
endif()
message(STATUS "${n} files read, ${internal_headers} includes of internal headers, each from its own library")
