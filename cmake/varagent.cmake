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

# A sanitized build runs several times slower (ThreadSanitizer most): its
# test programs get five times the time.
function(va_scale_timeout var)
  if(VA_SANITIZE OR VA_TSAN)
    math(EXPR scaled "${${var}} * 5")
    set(${var} ${scaled} PARENT_SCOPE)
  endif()
endfunction()

# va_test(<name> LABEL <label> SOURCES ... [DEPS ...] [TIMEOUT s] [ENV k=v ...])
# A GoogleTest program registered with CTest under the module's label. Every
# test program links va_test_support (platform/tests/support: children,
# temporary folders, free ports).
function(va_test name)
  cmake_parse_arguments(A "" "LABEL;TIMEOUT" "SOURCES;DEPS;ENV" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${A_DEPS} va_test_support GTest::gtest GTest::gmock GTest::gtest_main)
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  va_scale_timeout(A_TIMEOUT)
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES LABELS "${A_LABEL}" TIMEOUT ${A_TIMEOUT}
    ENVIRONMENT "VA_SOURCE_DIR=${PROJECT_SOURCE_DIR};VA_BINARY_DIR=${PROJECT_BINARY_DIR};${A_ENV}")
endfunction()

# va_test_without_clone3(<test> LABEL <label> [TIMEOUT s] [RUNNER <script>]
#                        [ARGS ...]): the program of test <test> run again, as
# "<test>_without_clone3", where a seccomp filter refuses clone3 with ENOSYS
# as the default profiles of container runtimes do
# (platform/tests/support/without_clone3.cpp); ARGS go to the program (a
# --gtest_filter, say), RUNNER (a namespace's script) runs outside the filter.
function(va_test_without_clone3 test)
  cmake_parse_arguments(A "" "LABEL;TIMEOUT;RUNNER" "ARGS" ${ARGN})
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  va_scale_timeout(A_TIMEOUT)
  add_test(NAME ${test}_without_clone3
    COMMAND ${A_RUNNER} $<TARGET_FILE:without_clone3> $<TARGET_FILE:${test}> ${A_ARGS})
  set_tests_properties(${test}_without_clone3 PROPERTIES LABELS "${A_LABEL}" TIMEOUT ${A_TIMEOUT}
    ENVIRONMENT "VA_SOURCE_DIR=${PROJECT_SOURCE_DIR};VA_BINARY_DIR=${PROJECT_BINARY_DIR}")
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
# private network namespace with only `lo` (net/tests/support/netns-run.sh,
# or the script given as RUNNER, which may set up more);
# its live tests skip themselves when that is not possible.
function(va_netns_test name)
  cmake_parse_arguments(A "" "LABEL;TIMEOUT;RUNNER" "SOURCES;DEPS;ENV" ${ARGN})
  if(NOT A_RUNNER)
    set(A_RUNNER ${PROJECT_SOURCE_DIR}/net/tests/support/netns-run.sh)
  endif()
  add_executable(${name} ${A_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${A_DEPS} va_test_support GTest::gtest GTest::gmock GTest::gtest_main)
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  va_scale_timeout(A_TIMEOUT)
  add_test(NAME ${name} COMMAND ${A_RUNNER} $<TARGET_FILE:${name}>)
  set_tests_properties(${name} PROPERTIES LABELS "${A_LABEL}" TIMEOUT ${A_TIMEOUT}
    ENVIRONMENT "VA_SOURCE_DIR=${PROJECT_SOURCE_DIR};VA_BINARY_DIR=${PROJECT_BINARY_DIR};${A_ENV}")
endfunction()

# va_fuzz_target(<name> TARGET <program> SOURCES ... DEPS ... MAX_LEN <bytes>
#                TIMEOUT <s> [RSS_MB <mb>] [SEEDS <folder>])
# A libFuzzer program, built only in a clang build with -DVA_FUZZ=ON
# (`scripts/fuzz.sh <name> <seconds>` makes one and runs it). Its seeds are
# checked in under SEEDS (default fuzz/corpus beside the caller). A short run
# is a test labelled "fuzz"; the same run options go to
# <build>/fuzz-targets/<name>, from which the script takes them, so the two
# never disagree.
function(va_fuzz_target name)
  if(NOT VA_FUZZ)
    return()
  endif()
  cmake_parse_arguments(A "" "TARGET;MAX_LEN;TIMEOUT;RSS_MB;SEEDS" "SOURCES;DEPS" ${ARGN})
  if(NOT A_RSS_MB)
    set(A_RSS_MB 2048)
  endif()
  if(NOT A_SEEDS)
    set(A_SEEDS fuzz/corpus)
  endif()
  set(seeds ${CMAKE_CURRENT_SOURCE_DIR}/${A_SEEDS})
  add_executable(${A_TARGET} ${A_SOURCES})
  target_include_directories(${A_TARGET} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${A_TARGET} PRIVATE ${A_DEPS})
  target_link_options(${A_TARGET} PRIVATE -fsanitize=fuzzer)
  set(options -max_len=${A_MAX_LEN} -timeout=${A_TIMEOUT} -rss_limit_mb=${A_RSS_MB})
  add_test(NAME ${A_TARGET}_short
    COMMAND ${A_TARGET} -max_total_time=60 ${options} ${CMAKE_CURRENT_BINARY_DIR}/fuzz-corpus-${name} ${seeds})
  set_tests_properties(${A_TARGET}_short PROPERTIES LABELS fuzz TIMEOUT 180)
  file(MAKE_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/fuzz-corpus-${name})
  list(JOIN options " " options_text)
  file(GENERATE OUTPUT ${PROJECT_BINARY_DIR}/fuzz-targets/${name}
    CONTENT "target=${A_TARGET}\nprogram=$<TARGET_FILE:${A_TARGET}>\nseeds=${seeds}\noptions=(${options_text})\n")
endfunction()
