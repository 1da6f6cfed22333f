# Helpers that every component's CMakeLists.txt uses.
#
#   orv_library(<target> SOURCES <files...> [DEPS <targets...>] [PRIVATE_DEPS <targets...>])
#   orv_tests(<target> SOURCES <files...> [DEPS <targets...>] [TSAN])
#   orv_program(<target> SOURCES <files...> [DEPS <targets...>]
#               [IDENTIFIER <signing identifier>] [ENTITLEMENTS <plist file>])
#
# Tests marked TSAN are also built and run in the ThreadSanitizer pass of scripts/test.

include(${CMAKE_CURRENT_LIST_DIR}/CodeSign.cmake)

function(orv_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  if(NOT A_SOURCES)
    # Headers only (or nothing written yet).
    add_library(${name} INTERFACE)
    target_link_libraries(${name} INTERFACE ${A_DEPS} ${A_PRIVATE_DEPS})
    return()
  endif()
  add_library(${name} STATIC ${A_SOURCES})
  target_link_libraries(${name} PUBLIC ${A_DEPS} PRIVATE ${A_PRIVATE_DEPS})
endfunction()

# Every program is signed with the development identity (cmake/CodeSign.cmake) right after it is
# linked, with the hardened runtime, as the identifier IDENTIFIER (default: the target name when
# it holds a dot, else "com.orvane.<name>") and the entitlements of ENTITLEMENTS.
function(orv_program name)
  cmake_parse_arguments(A "" "IDENTIFIER;ENTITLEMENTS" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_DEPS})
  # Every program is signed with the hardened runtime: its start hook enforces it.
  target_link_libraries(${name} PRIVATE platform_codesign_start)
  set_property(GLOBAL APPEND PROPERTY ORV_PROGRAMS ${name})
  if(NOT A_IDENTIFIER)
    if(name MATCHES "\\.")
      set(A_IDENTIFIER ${name})
    else()
      set(A_IDENTIFIER com.orvane.${name})
    endif()
  endif()
  set(entitlements)
  if(A_ENTITLEMENTS)
    get_filename_component(ent ${A_ENTITLEMENTS} ABSOLUTE)
    set(entitlements --entitlements ${ent})
  endif()
  # The signing tool signs itself too: it writes a signed copy and renames it over the original.
  if(NOT name STREQUAL "ovn-codesign")
    add_dependencies(${name} ovn-codesign)
  endif()
  # A new identity relinks, and so re-signs, every program.
  set_property(TARGET ${name} APPEND PROPERTY LINK_DEPENDS ${ORV_CODESIGN_IDENTITY})
  add_custom_command(TARGET ${name} POST_BUILD
    COMMAND $<TARGET_FILE:ovn-codesign> sign --identity ${ORV_CODESIGN_IDENTITY}
            --identifier ${A_IDENTIFIER} --options runtime ${entitlements} $<TARGET_FILE:${name}>
    COMMENT "Signing ${name}"
    VERBATIM)
endfunction()

function(orv_tests name)
  cmake_parse_arguments(A "TSAN" "" "SOURCES;DEPS" ${ARGN})
  if(NOT ORV_BUILD_TESTS)
    return()
  endif()
  if(ORV_TSAN_ONLY AND NOT A_TSAN)
    return()
  endif()
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       PROPERTIES TIMEOUT 300)
  set_property(GLOBAL APPEND PROPERTY ORV_TEST_TARGETS ${name})
endfunction()

function(orv_finish)
  get_property(tests GLOBAL PROPERTY ORV_TEST_TARGETS)
  add_custom_target(all_tests)
  if(tests)
    add_dependencies(all_tests ${tests})
  endif()
endfunction()

# A component folder: one static library of every *.cpp / *.c in the folder (main.cpp excepted)
# and one test program per tests/*_test.cpp, linked with the library.
#
#   orv_component(<target> [DEPS <targets...>] [PRIVATE_DEPS <targets...>]
#                 [TEST_DEPS <targets...>] [TSAN])
function(orv_component name)
  cmake_parse_arguments(A "TSAN" "" "DEPS;PRIVATE_DEPS;TEST_DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  list(FILTER srcs EXCLUDE REGEX "/main\\.cpp$")
  orv_library(${name} SOURCES ${srcs} DEPS ${A_DEPS} PRIVATE_DEPS ${A_PRIVATE_DEPS})
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*_test.cpp)
  foreach(t IN LISTS tests)
    get_filename_component(base ${t} NAME_WE)
    set(tsan_flag)
    if(A_TSAN)
      set(tsan_flag TSAN)
    endif()
    orv_tests(${name}_${base} SOURCES ${t} DEPS ${name} ${A_TEST_DEPS} ${tsan_flag})
  endforeach()
endfunction()
