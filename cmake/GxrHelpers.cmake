# gxr_test(NAME name SOURCES ... LIBS ... [CONCURRENT] [EACH_CASE])
# Adds a GoogleTest executable registered with CTest. CONCURRENT tests are
# labelled "concurrent" and also run in the ThreadSanitizer tree; in that tree
# only CONCURRENT tests are built. EACH_CASE registers every case of the
# sources (TEST, TEST_F) as a CTest test of its own, "name.Suite.Case", so
# that long cases run side by side and each has the whole timeout. The
# CTest names are left in ${name}_TESTS for the caller's properties.
# The timeout only bounds a test that hangs (every wait in a test has a
# deadline of its own): it is generous for sanitized builds on a loaded
# machine.
include(GoogleTest)
function(gxr_test)
  cmake_parse_arguments(T "CONCURRENT;EACH_CASE" "NAME" "SOURCES;LIBS" ${ARGN})
  if(GXR_SANITIZE STREQUAL "thread" AND NOT T_CONCURRENT)
    return()
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  set_property(TARGET ${T_NAME} PROPERTY GXR_PCH test)
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} gxr_test_main GTest::gtest GTest::gmock)
  target_include_directories(${T_NAME} PRIVATE ${CMAKE_SOURCE_DIR})
  if(T_EACH_CASE)
    gtest_add_tests(TARGET ${T_NAME} SOURCES ${T_SOURCES} TEST_PREFIX "${T_NAME}." TEST_LIST tests)
  else()
    add_test(NAME ${T_NAME} COMMAND ${T_NAME})
    set(tests ${T_NAME})
  endif()
  set_tests_properties(${tests} PROPERTIES TIMEOUT 900)
  if(T_CONCURRENT)
    set_tests_properties(${tests} PROPERTIES LABELS concurrent)
  endif()
  set(${T_NAME}_TESTS ${tests} PARENT_SCOPE)
endfunction()

# gxr_library(name SOURCES ... DEPS ...)
# One folder = one library; headers live beside the sources and are included
# from the repository root ("connector/connection.h").
function(gxr_library)
  cmake_parse_arguments(L "" "NAME" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${L_NAME} STATIC ${L_SOURCES})
  # The folder's headers belong to this library (the include check reads the list).
  set_property(GLOBAL APPEND PROPERTY GXR_LIBRARY_DIRS ${CMAKE_CURRENT_SOURCE_DIR})
  target_include_directories(${L_NAME} PUBLIC ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR})
  target_link_libraries(${L_NAME} PUBLIC ${L_DEPS} PRIVATE ${L_PRIVATE_DEPS})
endfunction()

# gxr_glob_library(NAME name DEPS ...): a library of every *.cc in the calling
# folder (not in sub-folders), so adding a file needs no CMake edit.
function(gxr_glob_library)
  cmake_parse_arguments(L "" "NAME" "DEPS;PRIVATE_DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
  gxr_library(NAME ${L_NAME} SOURCES ${srcs} DEPS ${L_DEPS} PRIVATE_DEPS ${L_PRIVATE_DEPS})
endfunction()
