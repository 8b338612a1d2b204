# Every directory under agent/ is one static library named sorix_<name>, built
# from the .cpp files it holds, plus (when tests are on) one test binary
# sorix_<name>_test built from its *_test.cpp files.
#
# The build picks platform files by name: *_windows.cpp and *_winhttp.cpp only
# on Windows; *_posix.cpp, *_sim.cpp and *_curl.cpp everywhere else. The same
# rule applies to test files (facility_sim_test.cpp follows facility_sim.cpp).
# Files named in EXCLUDE (for example a program's main.cpp) stay out of the
# library. Test files named in POSIX_TESTS need POSIX facilities (fork,
# resource limits, the stand-in ETW facility) and stay out of the Windows
# build.
#
# With SORIX_BUILD_FUZZ each *_fuzz.cpp file is a libFuzzer target of its
# own, linked against the library and FUZZ_DEPS, in fuzz/ of the build tree.

function(_sorix_platform_filter out)
  set(kept)
  foreach(f IN LISTS ARGN)
    get_filename_component(stem ${f} NAME_WE)
    string(REGEX REPLACE "_(test|fuzz)$" "" stem ${stem})
    if(WIN32)
      if(stem MATCHES "_(posix|sim|curl)$")
        continue()
      endif()
    else()
      if(stem MATCHES "_(windows|winhttp)$")
        continue()
      endif()
    endif()
    list(APPEND kept ${f})
  endforeach()
  set(${out} ${kept} PARENT_SCOPE)
endfunction()

function(sorix_module name)
  cmake_parse_arguments(M "" "" "DEPS;TEST_DEPS;FUZZ_DEPS;EXCLUDE;POSIX_TESTS"
                        ${ARGN})
  file(GLOB all CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  set(srcs)
  set(tests)
  set(fuzzers)
  foreach(f IN LISTS all)
    get_filename_component(fname ${f} NAME)
    if(fname IN_LIST M_EXCLUDE)
      continue()
    elseif(WIN32 AND fname IN_LIST M_POSIX_TESTS)
      continue()
    elseif(fname MATCHES "_test\\.cpp$")
      list(APPEND tests ${f})
    elseif(fname MATCHES "_fuzz\\.cpp$")
      list(APPEND fuzzers ${f})
    else()
      list(APPEND srcs ${f})
    endif()
  endforeach()
  _sorix_platform_filter(srcs ${srcs})
  _sorix_platform_filter(tests ${tests})

  if(srcs)
    add_library(sorix_${name} STATIC ${srcs})
    target_include_directories(sorix_${name} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(sorix_${name} PUBLIC ${M_DEPS})
  else()
    add_library(sorix_${name} INTERFACE)
    target_include_directories(sorix_${name} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(sorix_${name} INTERFACE ${M_DEPS})
  endif()

  if(SORIX_BUILD_FUZZ)
    _sorix_platform_filter(fuzzers ${fuzzers})
    foreach(f IN LISTS fuzzers)
      get_filename_component(stem ${f} NAME_WE)
      add_executable(sorix_${stem} ${f})
      target_link_libraries(sorix_${stem} PRIVATE sorix_${name} ${M_FUZZ_DEPS})
      target_link_options(sorix_${stem} PRIVATE -fsanitize=fuzzer)
      set_target_properties(sorix_${stem} PROPERTIES RUNTIME_OUTPUT_DIRECTORY
                                                     ${PROJECT_BINARY_DIR}/fuzz)
    endforeach()
  endif()

  if(SORIX_BUILD_TESTS AND tests)
    if(WIN32)
      # One test binary for the whole Windows build: it runs under Wine,
      # where every start of a program costs seconds.
      set_property(GLOBAL APPEND PROPERTY SORIX_TEST_SOURCES ${tests})
      set_property(GLOBAL APPEND PROPERTY SORIX_TEST_LIBS sorix_${name}
                                                          ${M_TEST_DEPS})
    else()
      add_executable(sorix_${name}_test ${tests})
      target_link_libraries(sorix_${name}_test PRIVATE sorix_${name}
                            ${M_TEST_DEPS} GTest::gtest GTest::gmock
                            GTest::gtest_main)
      gtest_discover_tests(sorix_${name}_test DISCOVERY_MODE PRE_TEST
                           WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
    endif()
  endif()
endfunction()

# The Windows build's one unit test binary, sorix_tests.exe beside sorix.exe,
# from the tests that every sorix_module call collected.
function(sorix_windows_test_binary)
  get_property(srcs GLOBAL PROPERTY SORIX_TEST_SOURCES)
  get_property(libs GLOBAL PROPERTY SORIX_TEST_LIBS)
  if(NOT srcs)
    return()
  endif()
  list(REMOVE_DUPLICATES libs)
  add_executable(sorix_tests ${srcs})
  target_link_libraries(sorix_tests PRIVATE ${libs} GTest::gtest GTest::gmock
                        GTest::gtest_main)
  set_target_properties(sorix_tests PROPERTIES RUNTIME_OUTPUT_DIRECTORY
                                               ${PROJECT_BINARY_DIR})
endfunction()
