# Checks the shipped library's dynamic interface; run by CTest on the host.
#
#   cmake -DKNI_LIBRARY=<file> -DKNI_FORMAT=elf -DKNI_NM=<nm> -P check_exports.cmake
#   cmake -DKNI_LIBRARY=<file> -DKNI_FORMAT=pe -DKNI_OBJDUMP=<objdump> -P ...
#
# ELF: `nm -D --defined-only` must list exactly the nine public functions.
# PE: the export table must hold exactly the nine undecorated names, and the
# import list only KERNEL32.dll and the C runtime.
cmake_minimum_required(VERSION 3.25)

set(expected
    korvane_native_api_version
    korvane_native_cancel
    korvane_native_config_size
    korvane_native_create_context
    korvane_native_destroy_context
    korvane_native_result_size
    korvane_native_run_iocp
    korvane_native_throughput_window_size
    korvane_native_worker_result_size)

if(NOT EXISTS "${KNI_LIBRARY}")
  message(FATAL_ERROR "no library at '${KNI_LIBRARY}'")
endif()

function(run_tool out_var)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out
                  ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "'${ARGN}' failed (${rc}): ${err}")
  endif()
  set(${out_var} "${out}" PARENT_SCOPE)
endfunction()

# Every check runs and reports; the script fails at the end if any failed.
set(failed FALSE)

# Compares a name list with the nine, spelling out both differences.
function(expect_nine what actual)
  set(missing ${expected})
  set(extra ${actual})
  list(REMOVE_ITEM missing ${actual})
  list(REMOVE_ITEM extra ${expected})
  if(missing OR extra)
    message(SEND_ERROR "${what} differ from the nine public functions\n"
                       "  missing: ${missing}\n  unexpected: ${extra}")
    set(failed TRUE PARENT_SCOPE)
  else()
    message(STATUS "${what}: exactly the nine public functions")
  endif()
endfunction()


if(KNI_FORMAT STREQUAL "elf")
  run_tool(out "${KNI_NM}" -D --defined-only "${KNI_LIBRARY}")
  string(REPLACE "\n" ";" lines "${out}")
  set(names)
  foreach(line IN LISTS lines)
    # "<address> <type> <name>"; versioned names carry an @ suffix.
    if(line MATCHES "^[0-9a-fA-F]* *[A-Za-z] ([^@ ]+)")
      list(APPEND names "${CMAKE_MATCH_1}")
    endif()
  endforeach()
  expect_nine("dynamic symbols of ${KNI_LIBRARY}" "${names}")

elseif(KNI_FORMAT STREQUAL "pe")
  run_tool(out "${KNI_OBJDUMP}" -p "${KNI_LIBRARY}")
  string(REPLACE "\n" ";" lines "${out}")
  set(names)
  set(dlls)
  set(in_names FALSE)
  foreach(line IN LISTS lines)
    if(line MATCHES "^\\[Ordinal/Name Pointer\\] Table")
      set(in_names TRUE)
    elseif(in_names AND line MATCHES "^[ \t]*\\[ *[0-9]+\\] (.+)$")
      list(APPEND names "${CMAKE_MATCH_1}")
    elseif(in_names)
      set(in_names FALSE)
    endif()
    if(line MATCHES "^[ \t]*DLL Name: (.+)$")
      list(APPEND dlls "${CMAKE_MATCH_1}")
    endif()
  endforeach()
  expect_nine("exports of ${KNI_LIBRARY}" "${names}")

  # KERNEL32.dll and the C runtime (msvcrt.dll, or the UCRT's DLLs).
  set(foreign)
  foreach(dll IN LISTS dlls)
    string(TOLOWER "${dll}" lower)
    if(NOT lower MATCHES "^(kernel32|msvcrt|ucrtbase|api-ms-win-crt-[a-z0-9-]+)\\.dll$")
      list(APPEND foreign "${dll}")
    endif()
  endforeach()
  if(foreign OR NOT dlls)
    message(SEND_ERROR "imports of ${KNI_LIBRARY}: ${dlls}\n"
                       "  not KERNEL32 or the C runtime: ${foreign}")
    set(failed TRUE)
  else()
    message(STATUS "imports of ${KNI_LIBRARY}: ${dlls}")
  endif()

else()
  message(FATAL_ERROR "KNI_FORMAT must be elf or pe, not '${KNI_FORMAT}'")
endif()

if(failed)
  message(FATAL_ERROR "${KNI_LIBRARY}: the shipped interface is wrong")
endif()
