find_package(GTest REQUIRED)
include(GoogleTest)

# velmor_add_gtest(name SOURCES ... LIBS ...): one GoogleTest executable registered with CTest.
# Tests run inside a QCoreApplication (QGuiApplication with GUI) so coroutines and timers have a real
# event loop; NO_QT keeps a Qt-free library's tests Qt-free.
function(velmor_add_gtest name)
  cmake_parse_arguments(ARG "NO_QT;GUI" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  velmor_target_defaults(${name})
  if(ARG_NO_QT)
    set(main GTest::gtest_main)
  elseif(ARG_GUI)
    set(main velmor_test_main_gui)
  else()
    set(main velmor_test_main)
  endif()
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gmock ${main})
  # Label: the component ("client_mesh" for client_mesh/tests).
  get_filename_component(label ${CMAKE_CURRENT_SOURCE_DIR} NAME)
  if(label STREQUAL "tests")
    get_filename_component(parent ${CMAKE_CURRENT_SOURCE_DIR} DIRECTORY)
    get_filename_component(label ${parent} NAME)
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS ${label} TIMEOUT 600)
endfunction()

# velmor_add_fuzzer(name SOURCES ... LIBS ... [CORPUS dir]): a libFuzzer target, only with VELMOR_FUZZ=ON
# and clang. Each fuzzer also runs briefly as a CTest test over a fixed time budget, starting from its
# seed corpus in the tree (CORPUS) and keeping what it finds in the build tree.
set(VELMOR_FUZZ_SECONDS 20 CACHE STRING "Seconds each fuzzer runs under CTest")
# Real payloads and service answers run to 64 KiB; libFuzzer's default would stop at 4 KiB.
set(VELMOR_FUZZ_MAX_LEN 65536 CACHE STRING "Longest input the fuzzers try")
add_custom_target(velmor_fuzzers)
if(VELMOR_FUZZ)
  # Every library a fuzz target reaches is built with coverage, ASan and UBSan, so the fuzzer sees
  # inside them and a fault there is caught where it happens.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
                      -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
  # clang 14 cannot build coroutine frames with coverage and UBSan's function check together
  # ("Cannot represent a difference across sections"): files that hold coroutines keep the rest of
  # UBSan without that one check. Found by reading each file (coroutine keywords or QCoro, whose
  # headers hold coroutines of their own), once all targets are known.
  function(velmor_fuzz_scope_ubsan)
    set(dirs ${PROJECT_SOURCE_DIR})
    while(dirs)
      list(POP_FRONT dirs dir)
      get_property(sub DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
      list(APPEND dirs ${sub})
      get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
      foreach(target IN LISTS targets)
        get_target_property(sources ${target} SOURCES)
        if(NOT sources)
          continue()
        endif()
        foreach(src IN LISTS sources)
          get_filename_component(path ${src} ABSOLUTE BASE_DIR ${dir})
          if(NOT path MATCHES "\\.(cc|cpp)$" OR NOT EXISTS ${path})
            continue()
          endif()
          file(STRINGS ${path} coroutine REGEX "co_(await|return|yield)|QCoro" LIMIT_COUNT 1)
          if(coroutine)
            set_property(SOURCE ${path} DIRECTORY ${dir} APPEND PROPERTY COMPILE_OPTIONS -fno-sanitize=function)
          endif()
        endforeach()
      endforeach()
    endwhile()
  endfunction()
  cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL velmor_fuzz_scope_ubsan)
endif()

function(velmor_add_fuzzer name)
  if(NOT VELMOR_FUZZ)
    return()
  endif()
  cmake_parse_arguments(ARG "" "CORPUS" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_compile_features(${name} PRIVATE cxx_std_20)
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_libraries(${name} PRIVATE ${ARG_LIBS})
  add_dependencies(velmor_fuzzers ${name})
  # The fuzzer writes new inputs to the first folder only; the seeds in the tree stay as they are.
  # The short runs keep their finds apart from the long runs of scripts/fuzz, so that a large corpus
  # from a long run never lengthens them.
  set(work_ci ${CMAKE_BINARY_DIR}/fuzz-corpus-ci/${name})
  set(work ${CMAKE_BINARY_DIR}/fuzz-corpus/${name})
  file(MAKE_DIRECTORY ${work_ci} ${work})
  set(seeds)
  if(ARG_CORPUS)
    get_filename_component(seeds ${ARG_CORPUS} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
  endif()
  add_test(NAME ${name} COMMAND ${name} -max_total_time=${VELMOR_FUZZ_SECONDS} -max_len=${VELMOR_FUZZ_MAX_LEN}
                                -rss_limit_mb=2048 ${work_ci} ${seeds})
  set_tests_properties(${name} PROPERTIES LABELS fuzz TIMEOUT 600)
  set_property(GLOBAL APPEND PROPERTY VELMOR_FUZZERS "$<TARGET_FILE:${name}>\t${work}\t${seeds}")
endfunction()

# The fuzzers with their folders, one a line, for scripts/fuzz (a longer run than CTest's).
if(VELMOR_FUZZ)
  function(velmor_fuzz_write_list)
    get_property(lines GLOBAL PROPERTY VELMOR_FUZZERS)
    list(JOIN lines "\n" text)
    file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/fuzzers.txt CONTENT "${text}\n")
  endfunction()
  cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL velmor_fuzz_write_list)
endif()
