# gxr_test(NAME name SOURCES ... LIBS ... [CONCURRENT])
# Adds a GoogleTest executable registered with CTest. CONCURRENT tests are
# labelled "concurrent" and also run in the ThreadSanitizer tree; in that tree
# only CONCURRENT tests are built.
function(gxr_test)
  cmake_parse_arguments(T "CONCURRENT" "NAME" "SOURCES;LIBS" ${ARGN})
  if(GXR_SANITIZE STREQUAL "thread" AND NOT T_CONCURRENT)
    return()
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  set_property(TARGET ${T_NAME} PROPERTY GXR_PCH test)
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} gxr_test_main GTest::gtest GTest::gmock)
  target_include_directories(${T_NAME} PRIVATE ${CMAKE_SOURCE_DIR})
  add_test(NAME ${T_NAME} COMMAND ${T_NAME})
  set_tests_properties(${T_NAME} PROPERTIES TIMEOUT 300)
  if(T_CONCURRENT)
    set_tests_properties(${T_NAME} PROPERTIES LABELS concurrent)
  endif()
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
