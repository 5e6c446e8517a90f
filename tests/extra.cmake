# Included by tests/CMakeLists.txt: the probe's fixtures and end-to-end test, and the checks of
# the built plug-in file's binary tables.

add_subdirectory(${CMAKE_CURRENT_LIST_DIR}/fixtures ${CMAKE_CURRENT_BINARY_DIR}/fixtures)

# The e2e test runs the probe program itself on the real plug-in and on each fixture. Under Wine
# the paths it hands to the probe are Windows paths onto the build tree (drive Z: is /).
if(TARGET e2e_probe_test)
  if(WIN32)
    set(nsn_wine_drive "Z:")
  else()
    set(nsn_wine_drive "")
  endif()
  target_compile_definitions(e2e_probe_test PRIVATE
    NSN_PROBE_PATH="${nsn_wine_drive}$<TARGET_FILE:plugin-probe>"
    NSN_CRASH_FIXTURE="${nsn_wine_drive}$<TARGET_FILE:fixture_crash_plugin>"
    NSN_HANG_FIXTURE="${nsn_wine_drive}$<TARGET_FILE:fixture_hang_plugin>"
    NSN_NO_ENTRY_FIXTURE="${nsn_wine_drive}$<TARGET_FILE:fixture_no_entry_plugin>")
  add_dependencies(e2e_probe_test plugin-probe fixture_crash_plugin fixture_hang_plugin fixture_no_entry_plugin)
endif()

# Binary tables, checked with the host's binutils in whichever build produces the file.
find_program(NSN_BASH bash REQUIRED NO_CMAKE_FIND_ROOT_PATH)
if(WIN32)
  find_program(NSN_OBJDUMP NAMES ${CMAKE_OBJDUMP} x86_64-w64-mingw32-objdump REQUIRED NO_CMAKE_FIND_ROOT_PATH)
  set(nsn_binary_test binary_tables.dll)
  add_test(NAME ${nsn_binary_test}
           COMMAND ${NSN_BASH} ${CMAKE_CURRENT_LIST_DIR}/check_binary_tables.sh dll $<TARGET_FILE:NSNotification>
                   ${NSN_OBJDUMP} ${PROJECT_VERSION_MAJOR} ${PROJECT_VERSION_MINOR})
else()
  find_program(NSN_NM NAMES ${CMAKE_NM} nm REQUIRED)
  set(nsn_needed_check "")
  if(NOT NSN_SANITIZE AND NOT NSN_TSAN)
    # Sanitizer builds link their runtimes, and the C++ runtime, dynamically.
    find_program(NSN_OBJDUMP NAMES ${CMAKE_OBJDUMP} objdump REQUIRED)
    set(nsn_needed_check ${NSN_OBJDUMP})
  endif()
  set(nsn_binary_test binary_tables.so)
  add_test(NAME ${nsn_binary_test}
           COMMAND ${NSN_BASH} ${CMAKE_CURRENT_LIST_DIR}/check_binary_tables.sh so $<TARGET_FILE:NSNotification>
                   ${NSN_NM} ${nsn_needed_check})
endif()
set_tests_properties(${nsn_binary_test} PROPERTIES LABELS binary)
