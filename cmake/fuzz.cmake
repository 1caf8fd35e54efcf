# The libFuzzer target in the ASan build: fuzz/ is built as a project of its
# own with clang, and CTest runs it for KNI_FUZZ_SECONDS over the seed corpus
# in fuzz/corpus (new inputs go to the build tree). Included from tests.cmake.

set(KNI_FUZZ_SECONDS
    60
    CACHE STRING "Seconds the fuzz target runs in CTest; 0 leaves it out.")
find_program(KNI_CLANGXX NAMES clang++ clang++-14)
if(NOT KNI_CLANGXX)
  message(FATAL_ERROR "The ASan build runs the fuzz target, which needs clang "
                      "(Debian: clang); scripts/install-deps.sh installs it.")
endif()

include(ExternalProject)
set(KNI_FUZZ_DIR "${PROJECT_BINARY_DIR}/fuzz")
ExternalProject_Add(
  kni_fuzz_build
  SOURCE_DIR "${PROJECT_SOURCE_DIR}/fuzz"
  BINARY_DIR "${KNI_FUZZ_DIR}"
  CMAKE_GENERATOR Ninja
  CMAKE_ARGS "-DCMAKE_CXX_COMPILER=${KNI_CLANGXX}"
             -DCMAKE_BUILD_TYPE=RelWithDebInfo
  BUILD_ALWAYS TRUE
  INSTALL_COMMAND ""
  USES_TERMINAL_BUILD TRUE)

if(KNI_FUZZ_SECONDS GREATER 0)
  file(MAKE_DIRECTORY "${KNI_FUZZ_DIR}/corpus")
  kni_add_test(
    fuzz HOST
    COMMAND
      "${KNI_FUZZ_DIR}/kni_fuzz" -max_total_time=${KNI_FUZZ_SECONDS}
      -timeout=30 -rss_limit_mb=4096 -print_final_stats=1
      "-artifact_prefix=${KNI_FUZZ_DIR}/" "${KNI_FUZZ_DIR}/corpus"
      "${PROJECT_SOURCE_DIR}/fuzz/corpus")
  set_tests_properties(fuzz PROPERTIES WORKING_DIRECTORY "${KNI_FUZZ_DIR}")
endif()
