# Helpers shared by every module's CMakeLists.txt.

# Adds every sub-folder of <module>/src and <module>/tests (and <module> itself
# for tools) that carries a CMakeLists.txt.
function(va_add_module_folders module)
  foreach(part src tests)
    set(base ${PROJECT_SOURCE_DIR}/${module}/${part})
    if(EXISTS ${base}/CMakeLists.txt)
      add_subdirectory(${base} ${PROJECT_BINARY_DIR}/${module}/${part})
    elseif(IS_DIRECTORY ${base})
      file(GLOB children LIST_DIRECTORIES true ${base}/*)
      list(SORT children)
      foreach(child ${children})
        if(IS_DIRECTORY ${child} AND EXISTS ${child}/CMakeLists.txt)
          file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${child})
          add_subdirectory(${child} ${PROJECT_BINARY_DIR}/${rel})
        endif()
      endforeach()
    endif()
  endforeach()
  set(base ${PROJECT_SOURCE_DIR}/${module})
  if(module STREQUAL "tools" AND IS_DIRECTORY ${base})
    file(GLOB children LIST_DIRECTORIES true ${base}/*)
    list(SORT children)
    foreach(child ${children})
      if(IS_DIRECTORY ${child} AND EXISTS ${child}/CMakeLists.txt)
        file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${child})
        add_subdirectory(${child} ${PROJECT_BINARY_DIR}/${rel})
      endif()
    endforeach()
  endif()
endfunction()

# va_library(<name> SOURCES ... [DEPS ...])
# A static library; headers are included from the project root
# (#include "core/src/value/value.hpp").
function(va_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${A_DEPS})
endfunction()

# va_test(<name> LABEL <label> SOURCES ... [DEPS ...] [TIMEOUT s] [ENV k=v ...])
# A GoogleTest program registered with CTest under the module's label.
function(va_test name)
  cmake_parse_arguments(A "" "LABEL;TIMEOUT" "SOURCES;DEPS;ENV" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES LABELS "${A_LABEL}" TIMEOUT ${A_TIMEOUT}
    ENVIRONMENT "VA_SOURCE_DIR=${PROJECT_SOURCE_DIR};VA_BINARY_DIR=${PROJECT_BINARY_DIR};${A_ENV}")
endfunction()

# va_benchmark(<name> SOURCES ... [DEPS ...]): a Google Benchmark program, not a test.
function(va_benchmark name)
  if(NOT VA_BENCHMARKS)
    return()
  endif()
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${A_DEPS} benchmark::benchmark benchmark::benchmark_main)
endfunction()

# va_netns_test(<name> ...): as va_test, but the program runs inside a
# private network namespace with only `lo` (net/tests/support/netns-run.sh);
# its live tests skip themselves when that is not possible.
function(va_netns_test name)
  cmake_parse_arguments(A "" "LABEL;TIMEOUT" "SOURCES;DEPS;ENV" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  add_test(NAME ${name} COMMAND ${PROJECT_SOURCE_DIR}/net/tests/support/netns-run.sh $<TARGET_FILE:${name}>)
  set_tests_properties(${name} PROPERTIES LABELS "${A_LABEL}" TIMEOUT ${A_TIMEOUT}
    ENVIRONMENT "VA_SOURCE_DIR=${PROJECT_SOURCE_DIR};VA_BINARY_DIR=${PROJECT_BINARY_DIR};${A_ENV}")
endfunction()
