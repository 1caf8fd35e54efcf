# The test build: the test core, the GoogleTest suite, the C header check and
# the check of the shipped library's exports. Included from the top level.

# --- GoogleTest ---------------------------------------------------------------
# Natively Debian's libgtest-dev; for Windows its sources in /usr/src/googletest,
# built with the cross compiler (gtest only, static, not installed).

if(CMAKE_CROSSCOMPILING)
  set(KNI_GOOGLETEST_SOURCE
      /usr/src/googletest/googletest
      CACHE PATH "GoogleTest sources built for the cross build.")
  if(NOT EXISTS "${KNI_GOOGLETEST_SOURCE}/CMakeLists.txt")
    message(FATAL_ERROR "No GoogleTest sources at ${KNI_GOOGLETEST_SOURCE} "
                        "(Debian: googletest); scripts/install-deps.sh installs them.")
  endif()
  set(BUILD_SHARED_LIBS OFF)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
  add_subdirectory("${KNI_GOOGLETEST_SOURCE}"
                   "${PROJECT_BINARY_DIR}/googletest" EXCLUDE_FROM_ALL SYSTEM)
  # GoogleTest 1.12 defines the GTest:: aliases itself; older ones do not.
  if(NOT TARGET GTest::gtest)
    add_library(GTest::gtest ALIAS gtest)
    add_library(GTest::gtest_main ALIAS gtest_main)
  endif()
else()
  find_package(GTest REQUIRED)
endif()

# Everything a test executable needs to run where it is: on Windows the
# compiler's runtime is linked in, so Wine needs no MinGW DLLs.
function(kni_test_executable target)
  if(WIN32)
    target_link_options(${target} PRIVATE -static -static-libgcc
                        -static-libstdc++)
  endif()
endfunction()

# --- Test core ----------------------------------------------------------------
# Engine and backend with the backend in kni::os_real, plus the fault seam,
# which defines kni::os around it and the test points (os::ReachPoint). The
# header declares plain functions here.

add_library(kni_test_core STATIC ${KNI_ENGINE_SOURCES} ${KNI_BACKEND_SOURCES}
                                 ${KNI_FAULT_SOURCES})
target_link_libraries(kni_test_core PRIVATE kni_library_options)
target_link_libraries(kni_test_core PUBLIC ${KNI_SYSTEM_LIBRARIES})
# KNI_FAULT_SEAM lets the backend call the seam's hooks for its own threads.
target_compile_definitions(
  kni_test_core PRIVATE KNI_OS_BACKEND_NAMESPACE=os_real KNI_FAULT_SEAM
  PUBLIC KORVANE_NATIVE_IO_STATIC KNI_TEST_POINTS)
target_compile_features(kni_test_core PUBLIC cxx_std_20)
target_include_directories(
  kni_test_core
  PUBLIC "${PROJECT_SOURCE_DIR}/include" "${PROJECT_SOURCE_DIR}/src"
         "${PROJECT_SOURCE_DIR}/src/platform/${KNI_PLATFORM}")

# --- kni_tests ----------------------------------------------------------------
# Every tests/**/*_test.cc except those in a folder named for the other
# platform (tests/platform/linux, tests/worker/windows, ...) and those of the
# host, which builds its own test executables (tests/cli). A glob, so that a
# new test file cannot be left out of the suite by a list that forgot it.

file(GLOB_RECURSE KNI_TEST_SOURCES CONFIGURE_DEPENDS
     "${PROJECT_SOURCE_DIR}/tests/*_test.cc")
foreach(source IN LISTS KNI_TEST_SOURCES)
  file(RELATIVE_PATH relative "${PROJECT_SOURCE_DIR}" "${source}")
  if(relative MATCHES "^tests/(.*/)?${KNI_OTHER_PLATFORM}/" OR
     relative MATCHES "^tests/cli/")
    list(REMOVE_ITEM KNI_TEST_SOURCES "${source}")
  endif()
endforeach()
add_executable(kni_tests ${KNI_TEST_SOURCES})
target_link_libraries(kni_tests PRIVATE kni_test_core GTest::gtest_main
                                        GTest::gtest)
target_include_directories(kni_tests PRIVATE "${PROJECT_SOURCE_DIR}/tests"
                                             "${PROJECT_SOURCE_DIR}")
target_compile_options(kni_tests PRIVATE -Wall -Wextra)
kni_test_executable(kni_tests)

# Environment of every test entry.
set(KNI_TEST_ENVIRONMENT)
if(KNI_SANITIZE)
  list(APPEND KNI_TEST_ENVIRONMENT
       "ASAN_OPTIONS=abort_on_error=0:halt_on_error=1:detect_leaks=1"
       "UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1")
endif()
if(KNI_TSAN)
  # The first report fails the test that caused it.
  list(APPEND KNI_TEST_ENVIRONMENT
       "TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1")
endif()

set(KNI_WINE_FIXTURE)
if(CMAKE_CROSSCOMPILING AND CMAKE_CROSSCOMPILING_EMULATOR)
  # One Wine prefix per build tree. The prefix is made and a persistent Wine
  # server started before the first test, and the server is stopped after the
  # last one, so that no test pays for the prefix and nothing keeps running.
  set(KNI_WINEPREFIX "${PROJECT_BINARY_DIR}/wineprefix")
  list(APPEND KNI_TEST_ENVIRONMENT "WINEPREFIX=${KNI_WINEPREFIX}")
  add_test(NAME wine_start COMMAND ${CMAKE_CROSSCOMPILING_EMULATOR} --start)
  add_test(NAME wine_stop COMMAND ${CMAKE_CROSSCOMPILING_EMULATOR} --stop)
  set_tests_properties(wine_start PROPERTIES FIXTURES_SETUP wine TIMEOUT 300
                                              ENVIRONMENT "${KNI_TEST_ENVIRONMENT}")
  set_tests_properties(wine_stop PROPERTIES FIXTURES_CLEANUP wine TIMEOUT 60
                                             ENVIRONMENT "${KNI_TEST_ENVIRONMENT}")
  set(KNI_WINE_FIXTURE wine)
endif()

# Registers a test entry with the common environment, the timeout and, for the
# cross build, the Wine fixture (only when it runs under the emulator). A
# GoogleTest program among them writes its XML report to
# <build tree>/gtest-reports/<entry>.xml (GTEST_OUTPUT; others ignore it), from
# which scripts/test.sh counts the cases. The path is relative to the entry's
# working directory because Wine's programs do not take Unix paths.
function(kni_add_test name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "HOST" "" "COMMAND")
  add_test(NAME ${name} COMMAND ${arg_COMMAND})
  file(RELATIVE_PATH report "${CMAKE_CURRENT_BINARY_DIR}"
       "${PROJECT_BINARY_DIR}/gtest-reports/${name}.xml")
  set(environment ${KNI_TEST_ENVIRONMENT} "GTEST_OUTPUT=xml:${report}")
  set_tests_properties(${name} PROPERTIES TIMEOUT ${KNI_TEST_TIMEOUT}
                                          ENVIRONMENT "${environment}")
  if(KNI_WINE_FIXTURE AND NOT arg_HOST)
    set_tests_properties(${name} PROPERTIES FIXTURES_REQUIRED
                                            ${KNI_WINE_FIXTURE})
  endif()
endfunction()

# The whole suite as one entry: under Wine a process per test case would cost
# seconds each. The stress test is an entry of its own, so that it runs
# beside the rest; it stops at its iteration count or its time budget.
kni_add_test(kni_tests COMMAND kni_tests --gtest_filter=-StressTest.*)
kni_add_test(kni_stress COMMAND kni_tests --gtest_filter=StressTest.*)
if(CMAKE_CROSSCOMPILING)
  set(KNI_STRESS_ITERATIONS 1000)
else()
  set(KNI_STRESS_ITERATIONS 3000)
endif()
set_property(
  TEST kni_stress APPEND
  PROPERTY ENVIRONMENT "KNI_STRESS_ITERATIONS=${KNI_STRESS_ITERATIONS}"
           "KNI_STRESS_SECONDS=180")

# The same suite again with io_uring refused, as a container's seccomp profile
# refuses it, so that every behaviour is checked on the Linux backend's
# fallback too (tests/support/linux_refusal.h).
if(NOT WIN32)
  kni_add_test(kni_tests_refused COMMAND kni_tests --gtest_filter=-StressTest.*)
  get_test_property(kni_tests_refused ENVIRONMENT refused_environment)
  set_tests_properties(
    kni_tests_refused PROPERTIES ENVIRONMENT
                                 "${refused_environment};KNI_TEST_REFUSE_IO_URING=1")
endif()

# --- The shipped DLL from a host ------------------------------------------------
# Loads korvane_native_io.dll with LoadLibraryW and finds its functions with
# GetProcAddress, as a host that does not link it would; runs under Wine.

if(WIN32)
  add_executable(kni_dll_host_test
                 "${PROJECT_SOURCE_DIR}/tests/dll_host/dll_host.cc")
  target_link_libraries(kni_dll_host_test PRIVATE GTest::gtest_main
                                                  GTest::gtest)
  target_include_directories(
    kni_dll_host_test PRIVATE "${PROJECT_SOURCE_DIR}/include"
                              "${PROJECT_SOURCE_DIR}/tests")
  target_compile_features(kni_dll_host_test PRIVATE cxx_std_20)
  # Not linked to the DLL, but it must be built before the test runs.
  add_dependencies(kni_dll_host_test korvane_native_io)
  kni_test_executable(kni_dll_host_test)
  kni_add_test(dll_host COMMAND kni_dll_host_test)
endif()

# --- The public header from C ---------------------------------------------------
# Compiled as strict C99 and linked to the shipped library, so that it
# compares the record sizes with the size queries too.

add_executable(kni_header_c_test "${PROJECT_SOURCE_DIR}/tests/api/header_c_test.c")
set_target_properties(kni_header_c_test PROPERTIES C_STANDARD 99
                                                   C_STANDARD_REQUIRED ON
                                                   C_EXTENSIONS OFF)
target_include_directories(kni_header_c_test PRIVATE "${PROJECT_SOURCE_DIR}/include")
target_compile_options(kni_header_c_test PRIVATE -pedantic -Werror -Wall -Wextra)
target_link_libraries(kni_header_c_test PRIVATE korvane_native_io)
target_compile_definitions(kni_header_c_test PRIVATE KNI_HEADER_TEST_LINKED=1)
kni_test_executable(kni_header_c_test)
kni_add_test(header_c COMMAND kni_header_c_test)

# --- The shipped library's dynamic interface -------------------------------------
# Runs on the host, never under Wine.

if(WIN32)
  if(NOT CMAKE_OBJDUMP)
    message(FATAL_ERROR "The export check needs objdump for PE files.")
  endif()
  set(KNI_EXPORT_CHECK_ARGS -DKNI_FORMAT=pe "-DKNI_OBJDUMP=${CMAKE_OBJDUMP}")
else()
  set(KNI_EXPORT_CHECK_ARGS -DKNI_FORMAT=elf "-DKNI_NM=${CMAKE_NM}")
endif()
kni_add_test(
  shipped_exports HOST
  COMMAND ${CMAKE_COMMAND} -DKNI_LIBRARY=$<TARGET_FILE:korvane_native_io>
          ${KNI_EXPORT_CHECK_ARGS} -P
          "${PROJECT_SOURCE_DIR}/cmake/check_exports.cmake")

# --- The fuzz target ------------------------------------------------------------

if(KNI_SANITIZE)
  include("${PROJECT_SOURCE_DIR}/cmake/fuzz.cmake")
endif()
