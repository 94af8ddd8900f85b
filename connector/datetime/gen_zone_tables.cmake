# cmake -DIN=<zone-ids.tsv> -DOUT=<file.cc> -P gen_zone_tables.cmake
#
# Turns the zone list (index, name, kind, stands_for; tab-separated) into the
# two constant row arrays of zone_table_rows.h. Fails the build when the list
# does not have the shape the datetime codec relies on.
if(NOT IN OR NOT OUT)
  message(FATAL_ERROR "usage: cmake -DIN=<tsv> -DOUT=<cc> -P gen_zone_tables.cmake")
endif()

# Only data rows (they start with the index); comment lines may hold ';'.
file(STRINGS ${IN} rows REGEX "^[0-9]+\t")

set(index_rows "")
set(alias_rows "")
set(index_count 0)
set(alias_count 0)
set(last_index 0)
foreach(row IN LISTS rows)
  if(NOT row MATCHES "^([0-9]+)\t([A-Za-z0-9/_+-]+)\t(abbreviation|zone|alias)\t([A-Za-z0-9/_+-]*)$")
    message(FATAL_ERROR "zone list: malformed row: ${row}")
  endif()
  set(idx ${CMAKE_MATCH_1})
  set(name ${CMAKE_MATCH_2})
  set(kind ${CMAKE_MATCH_3})
  set(target "${CMAKE_MATCH_4}")
  if(DEFINED seen_${name})
    message(FATAL_ERROR "zone list: ${name} is listed twice")
  endif()
  set(seen_${name} 1)
  if(idx LESS 1 OR idx GREATER 32767)
    message(FATAL_ERROR "zone list: index ${idx} of ${name} does not fit the wire field")
  endif()
  if(kind STREQUAL "alias")
    if("${target}" STREQUAL "")
      message(FATAL_ERROR "zone list: alias ${name} stands for nothing")
    endif()
    string(APPEND alias_rows "    {${idx}, \"${name}\", \"${target}\"},\n")
    math(EXPR alias_count "${alias_count} + 1")
  else()
    if(NOT "${target}" STREQUAL "")
      message(FATAL_ERROR "zone list: ${kind} ${name} must not stand for another name")
    endif()
    if(NOT idx GREATER last_index)
      message(FATAL_ERROR "zone list: index ${idx} of ${name} is not ascending")
    endif()
    set(last_index ${idx})
    set(index_of_${name} ${idx})
    string(APPEND index_rows "    {${idx}, \"${name}\"},\n")
    math(EXPR index_count "${index_count} + 1")
  endif()
endforeach()

# Every alias must carry the index of the zone it stands for.
foreach(row IN LISTS rows)
  if(row MATCHES "^([0-9]+)\t([^\t]+)\talias\t([^\t]+)$")
    set(target ${CMAKE_MATCH_3})
    if(NOT DEFINED index_of_${target})
      message(FATAL_ERROR "zone list: alias ${CMAKE_MATCH_2} stands for unknown ${target}")
    endif()
    if(NOT index_of_${target} EQUAL CMAKE_MATCH_1)
      message(FATAL_ERROR "zone list: alias ${CMAKE_MATCH_2} has index ${CMAKE_MATCH_1}, ${target} has ${index_of_${target}}")
    endif()
  endif()
endforeach()

if(NOT index_count EQUAL 630 OR NOT alias_count EQUAL 215)
  message(FATAL_ERROR "zone list: expected 630 indexed names and 215 aliases, got ${index_count} and ${alias_count}")
endif()

set(content "// Generated from data/zone-ids.tsv by connector/datetime/gen_zone_tables.cmake.
// Do not edit.
#include \"connector/datetime/internal/zone_table_rows.h\"

namespace gxr::korvel::datetime::internal {

const ZoneIndexRow kZoneIndexRows[kZoneIndexRowCount] = {
${index_rows}};

const ZoneAliasRow kZoneAliasRows[kZoneAliasRowCount] = {
${alias_rows}};

}  // namespace gxr::korvel::datetime::internal
")
file(WRITE ${OUT} "${content}")
