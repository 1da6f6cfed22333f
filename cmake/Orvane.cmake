# Helpers that every component's CMakeLists.txt uses.
#
#   orv_library(<target> SOURCES <files...> [DEPS <targets...>] [PRIVATE_DEPS <targets...>])
#   orv_tests(<target> SOURCES <files...> [DEPS <targets...>] [TSAN])
#   orv_program(<target> SOURCES <files...> [DEPS <targets...>]
#               [IDENTIFIER <signing identifier>] [ENTITLEMENTS <plist file>]
#               [INFO_PLIST <plist file>] [LAUNCHD_PLIST <plist file>])
#   orv_test_runs(<test target> <programs or modules...>)
#   orv_test_program_of(<test target> <variable>)
#
# A component's tests (tests/*_test.cpp) make one test program, <component>_tests; each file is an
# object library named <component>_<file> that CMakeLists may give definitions and libraries.
#
# Tests marked TSAN are also built and run in the ThreadSanitizer pass of scripts/test.
#
# Build order: a test that starts a program (a stand-in, a peer, the broker) needs it when it
# runs, not when it is compiled. orv_test_runs records that; `all` and `all_tests` build the
# programs, and the test's own objects never wait for them. Do not use add_dependencies for
# that: it makes every object of the test wait until the program is linked and signed.

include(${CMAKE_CURRENT_LIST_DIR}/CodeSign.cmake)

function(orv_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  if(NOT A_SOURCES)
    # Headers only (or nothing written yet).
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${A_DEPS} ${A_PRIVATE_DEPS})
    return()
  endif()
  add_library(${name} STATIC ${A_SOURCES})
  # Headers are included by their path from the top of the tree; users get the path through it.
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${A_DEPS} PRIVATE ${A_PRIVATE_DEPS})
  _orv_unity_build(${name})
endfunction()

# Unity builds of the product libraries: the files of a library are compiled in batches of
# ORV_UNITY_BATCH_SIZE, one compiler run per batch, so the headers they share are parsed and their
# inline and template code generated once per batch instead of once per file: for cold builds,
# which are bound by compiling (a change to one file recompiles its whole batch). A file whose
# names clash with another file's of its library (a helper of the same name in an anonymous
# namespace, a macro) is left out of the batches: name it in ORV_UNITY_SKIP below. Off by default;
# scripts/test turns it on for both its trees (docs/ci-budget.md).
option(ORV_UNITY_BUILD "Compile the product libraries in batches (unity build)" OFF)
set(ORV_UNITY_BATCH_SIZE 8 CACHE STRING "Files per batch of a unity build")

# Files compiled on their own in a unity build (paths from the top of the tree): each defines a
# name at file scope that another file of its library defines too, or (the last three) gives a
# class of its own a member of a type from an anonymous namespace, which GCC reports
# (-Wsubobject-linkage) in any file that is not the one compiled, as a batch's files are not.
set(ORV_UNITY_SKIP
  Installer/HelperTool/OVNInstallerHelperToolClient.cpp
  Installer/HelperTool/OVNOrvaneCBRHelper.cpp
  Installer/Installer/OVNInstallerFileManager.cpp
  Installer/Installer/OVNInstallerUserManager.cpp
  Installer/Installer/OVNOrvaneBootstrapAppDelegate.cpp
  Shared/OVNBootstrapPreflight.cpp
  Shared/OVNDeploymentInfo.cpp
  YotClient/OVNYotCommunicationsTrigger.cpp
  YotClient/OVNYotComputerStatusHelper.cpp
  YotClient/OVNYotEventHandler.cpp
  YotClient/OVNYotStatusHandler.cpp
  distribution/OVNTARN3.cpp
  network/OVNNetworkExtensionEvent.cpp
  network/OVNRemoteServer.cpp
  network/OVNURLSessionHandler.cpp
  network/OVNURLSessionHandlerPush.cpp
  network/OVNURLSessionHandlerWebSocket.cpp
  platform/codesign/CodeDirectory.cpp
  platform/foundation/PropertyList.cpp
  platform/launchd/ServiceManagement.cpp
  platform/ui/OpenPanel.cpp
  distribution/tarn3/ZipWriter.cpp
  ipc/ZelGlobalSettingsClient.cpp
  trust/crypto/Hash.cpp
  # Test files of the components in ORV_UNITY_TEST_COMPONENTS.
  platform/codesign/tests/Requirement_test.cpp
  platform/codesign/tests/StaticCode_test.cpp
  platform/foundation/tests/KeyedArchiver_test.cpp
)

# Components whose test files are compiled in unity batches too (paths from the top of the tree),
# in one object library, <component>_test_objects, instead of one per file: a test file then has
# no target of its own that the component's CMakeLists could give definitions, libraries or the
# programs it runs, so only components that do none of that are named here. A test file that
# clashes with another of its component (the same helper or fixture name at file scope) goes into
# ORV_UNITY_SKIP and is compiled on its own, in the same object library.
set(ORV_UNITY_TEST_COMPONENTS
  foundation
  foundation/OrvaneKit
  foundation/orvlib
  platform/codesign
  platform/foundation
  platform/log
  platform/net
  platform/sys
  platform/testing
  platform/trust
  platform/ui
  trust
  trust/crypto
)

function(_orv_unity_build name)
  if(NOT ORV_UNITY_BUILD)
    return()
  endif()
  set_target_properties(${name} PROPERTIES UNITY_BUILD ON
                        UNITY_BUILD_BATCH_SIZE ${ORV_UNITY_BATCH_SIZE})
  get_target_property(srcs ${name} SOURCES)
  foreach(s IN LISTS srcs)
    get_filename_component(abs ${s} ABSOLUTE)
    file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${abs})
    if(rel IN_LIST ORV_UNITY_SKIP)
      set_source_files_properties(${s} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    endif()
  endforeach()
endfunction()

# Every program is signed with the development identity (cmake/CodeSign.cmake) right after it is
# linked, with the hardened runtime, as the identifier IDENTIFIER (default: the target name when
# it holds a dot, else "com.orvane.<name>") and the entitlements of ENTITLEMENTS.
function(orv_program name)
  cmake_parse_arguments(A "" "IDENTIFIER;ENTITLEMENTS;INFO_PLIST;LAUNCHD_PLIST" "SOURCES;DEPS" ${ARGN})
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
  # Property lists embedded as ELF sections before signing (a blessable helper tool's).
  set(embedded)
  foreach(kind INFO LAUNCHD)
    if(A_${kind}_PLIST)
      get_filename_component(plist ${A_${kind}_PLIST} ABSOLUTE)
      string(TOLOWER ${kind} option)
      list(APPEND embedded --${option}-plist ${plist})
      set_property(TARGET ${name} APPEND PROPERTY LINK_DEPENDS ${plist})
    endif()
  endforeach()
  orv_signed_after_link(${name})
  add_custom_command(TARGET ${name} POST_BUILD
    COMMAND ${ORV_CODESIGN_TOOL} sign --identity ${ORV_CODESIGN_IDENTITY}
            --identifier ${A_IDENTIFIER} --options runtime ${entitlements} ${embedded}
            $<TARGET_FILE:${name}>
    COMMENT "Signing ${name}"
    VERBATIM)
endfunction()

# The signing tool, named by its path so that signing is a dependency of the link step only (a
# target named in the command would make every object of the program wait for the tool).
set(ORV_CODESIGN_TOOL ${PROJECT_BINARY_DIR}/tools/ovn-codesign)

# A target signed by a POST_BUILD command with ORV_CODESIGN_TOOL: its link waits for the tool
# and is redone when the identity changes (a new identity re-signs every program).
function(orv_signed_after_link name)
  # The signing tool signs itself too: it writes a signed copy and renames it over the original.
  if(NOT name STREQUAL "ovn-codesign")
    set_property(TARGET ${name} APPEND PROPERTY LINK_DEPENDS ${ORV_CODESIGN_TOOL})
  endif()
  set_property(TARGET ${name} APPEND PROPERTY LINK_DEPENDS ${ORV_CODESIGN_IDENTITY})
endfunction()

# The programs (or loadable modules) that a test starts while it runs.
function(orv_test_runs test)
  set_property(GLOBAL APPEND PROPERTY ORV_TEST_RUNTIME_TARGETS ${ARGN})
endfunction()

# Test programs share one precompiled header of the heavy headers most of them parse: GoogleTest,
# nlohmann-json and the standard headers the tests use most. Only test programs: a product file
# must include what it uses, and the layer check reads the includes, so a header forced into
# product files would hide a missing include there. In a test file it can hide a missing include
# of these third-party and standard headers only. The header is made once, by one small program
# with the same flags as every test (GCC refuses a precompiled header made with other options,
# and CMake turns that into a warning, so an unusable one cannot pass unnoticed under -Werror).
option(ORV_TEST_PCH "One precompiled header for the test programs" ON)

function(_orv_test_precompiled_header name)
  if(NOT ORV_TEST_PCH)
    return()
  endif()
  if(NOT TARGET orv_test_pch)
    add_executable(orv_test_pch EXCLUDE_FROM_ALL ${PROJECT_SOURCE_DIR}/cmake/TestPrecompiled.cpp)
    target_link_libraries(orv_test_pch PRIVATE GTest::gtest GTest::gmock GTest::gtest_main
                          nlohmann_json::nlohmann_json)
    target_compile_options(orv_test_pch PRIVATE -pthread)
    # Clang also refuses a header made without the target features that GTK's flags name
    # (-msse -msse2 -mfpmath=sse on x86-64, the defaults there): with clang every test and the
    # header get GTK's other flags too. GCC takes the header as it is.
    set(gtk_flags)
    if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
      pkg_check_modules(ORV_PCH_GTK4 QUIET gtk4)
      set(gtk_flags ${ORV_PCH_GTK4_CFLAGS_OTHER})
      list(REMOVE_ITEM gtk_flags -pthread)
    endif()
    set_property(GLOBAL PROPERTY ORV_TEST_PCH_FLAGS ${gtk_flags})
    target_compile_options(orv_test_pch PRIVATE ${gtk_flags})
    _orv_ccache_takes_precompiled_headers(orv_test_pch)
    target_precompile_headers(orv_test_pch PRIVATE
      <gtest/gtest.h> <nlohmann/json.hpp>
      <chrono> <condition_variable> <filesystem> <functional> <future> <map> <memory> <mutex>
      <optional> <string> <thread> <vector>)
  endif()
  # The header's own include path (nlohmann-json's) comes with it. -pthread (it defines
  # _REENTRANT, which the header's system headers read) comes with GTK's flags to a few tests:
  # every test and the header get it, so that the flags agree.
  target_link_libraries(${name} PRIVATE nlohmann_json::nlohmann_json)
  get_property(gtk_flags GLOBAL PROPERTY ORV_TEST_PCH_FLAGS)
  target_compile_options(${name} PRIVATE -pthread ${gtk_flags})
  target_precompile_headers(${name} REUSE_FROM orv_test_pch)
  _orv_ccache_takes_precompiled_headers(${name})
endfunction()

# ccache caches nothing that uses a precompiled header unless told to be lenient about the time
# macros and the header's defines: the compiles of the tests and of their header get that setting.
function(_orv_ccache_takes_precompiled_headers name)
  if(CMAKE_CXX_COMPILER_LAUNCHER MATCHES "ccache")
    set_property(TARGET ${name} PROPERTY CXX_COMPILER_LAUNCHER
      ${CMAKE_COMMAND} -E env CCACHE_SLOPPINESS=pch_defines,time_macros
      ${CMAKE_CXX_COMPILER_LAUNCHER})
  endif()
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
  _orv_test_precompiled_header(${name})
  _orv_test_program(${name})
endfunction()

# What every test program gets: its tests listed for CTest, and a compact file. A test program
# holds most of the tree (statically linked, with the sanitizers' data): it is linked as a
# position-dependent program (no relocation of that data at every start, about 30 % smaller) with
# its debug sections compressed.
function(_orv_test_program name)
  target_link_options(${name} PRIVATE -no-pie LINKER:--compress-debug-sections=zlib)
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       PROPERTIES TIMEOUT 300)
  set_property(GLOBAL APPEND PROPERTY ORV_TEST_TARGETS ${name})
endfunction()

# One test file of a component's test program: an object library of its own, named as the test
# program of that file alone would be (<component>_<file>), so that a component's CMakeLists can
# give it definitions, libraries and the programs it runs. ORV_TEST_PROGRAM names the program it
# is linked into.
function(_orv_test_part name program)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} OBJECT ${A_SOURCES})
  # Compiled as the objects of a program are (-fPIE, not a library's -fPIC): the precompiled header
  # is made so, and GCC refuses it under the other.
  set_target_properties(${name} PROPERTIES POSITION_INDEPENDENT_CODE OFF)
  target_compile_options(${name} PRIVATE -fPIE)
  target_link_libraries(${name} PUBLIC ${A_DEPS} GTest::gtest GTest::gmock)
  _orv_test_precompiled_header(${name})
  set_target_properties(${name} PROPERTIES ORV_TEST_PROGRAM ${program})
endfunction()

# The test program that <target> (a test program, or one file of a component's) is linked into.
function(orv_test_program_of target out)
  get_target_property(program ${target} ORV_TEST_PROGRAM)
  if(NOT program)
    set(program ${target})
  endif()
  set(${out} ${program} PARENT_SCOPE)
endfunction()

function(orv_finish)
  get_property(tests GLOBAL PROPERTY ORV_TEST_TARGETS)
  get_property(runtime GLOBAL PROPERTY ORV_TEST_RUNTIME_TARGETS)
  add_custom_target(all_tests)
  if(tests)
    add_dependencies(all_tests ${tests})
  endif()
  if(runtime)
    list(REMOVE_DUPLICATES runtime)
    add_dependencies(all_tests ${runtime})
  endif()
  orv_write_target_table()
endfunction()

# A component folder: one static library of every *.cpp / *.c in the folder (main.cpp excepted)
# and one test program per tests/*_test.cpp, linked with the library.
#
#   orv_component(<target> [DEPS <targets...>] [PRIVATE_DEPS <targets...>]
#                 [TEST_DEPS <targets...>] [TSAN] [TSAN_TESTS <test names...>])
#
# TSAN runs every test of the component under ThreadSanitizer too; TSAN_TESTS only the named ones
# (tests/<name>.cpp), for a component with one concurrency-critical part.
function(orv_component name)
  cmake_parse_arguments(A "TSAN" "" "DEPS;PRIVATE_DEPS;TEST_DEPS;TSAN_TESTS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  list(FILTER srcs EXCLUDE REGEX "/main\\.cpp$")
  orv_library(${name} SOURCES ${srcs} DEPS ${A_DEPS} PRIVATE_DEPS ${A_PRIVATE_DEPS})
  if(NOT ORV_BUILD_TESTS)
    return()
  endif()
  # One test program for the component (<component>_tests), of one object library per test file:
  # a program per file put a copy of most of the tree into each of two hundred programs (about
  # 15 GB in a sanitizer build, and as many links).
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*_test.cpp)
  set(program ${name}_tests)
  set(parts)
  set(batched)
  file(RELATIVE_PATH component_dir ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  foreach(t IN LISTS tests)
    get_filename_component(base ${t} NAME_WE)
    if(ORV_TSAN_ONLY AND NOT (A_TSAN OR base IN_LIST A_TSAN_TESTS))
      continue()
    endif()
    if(ORV_UNITY_BUILD AND component_dir IN_LIST ORV_UNITY_TEST_COMPONENTS)
      list(APPEND batched ${t})
      continue()
    endif()
    _orv_test_part(${name}_${base} ${program} SOURCES ${t} DEPS ${name} ${A_TEST_DEPS})
    list(APPEND parts ${name}_${base})
  endforeach()
  if(batched)
    # The whole component's test files in one object library, compiled in unity batches.
    _orv_test_part(${name}_test_objects ${program} SOURCES ${batched} DEPS ${name} ${A_TEST_DEPS})
    _orv_unity_build(${name}_test_objects)
    list(APPEND parts ${name}_test_objects)
  endif()
  if(parts)
    add_executable(${program})
    set_target_properties(${program} PROPERTIES LINKER_LANGUAGE CXX)
    target_link_libraries(${program} PRIVATE ${parts} GTest::gtest_main)
    _orv_test_program(${program})
  endif()
endfunction()

# Writes <build>/orv-targets.txt for scripts/check-layers: one line per target of the tree,
#   <name>\t<type>\t<source dir>\t<sources;...>\t<linked targets;...>\t<public targets;...>
#   \t<carried libraries;...>
# with the libraries it declares and those its users get through it.
function(_orv_collect_targets dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  set(result ${${out}} ${targets})
  foreach(sub IN LISTS subdirs)
    _orv_collect_targets(${sub} result)
  endforeach()
  set(${out} ${result} PARENT_SCOPE)
endfunction()

function(orv_write_target_table)
  set(all)
  _orv_collect_targets(${PROJECT_SOURCE_DIR} all)
  set(text "")
  foreach(t IN LISTS all)
    get_target_property(type ${t} TYPE)
    if(type STREQUAL "UTILITY")
      continue()
    endif()
    get_target_property(dir ${t} SOURCE_DIR)
    get_target_property(srcs ${t} SOURCES)
    get_target_property(libs ${t} LINK_LIBRARIES)
    get_target_property(ilibs ${t} INTERFACE_LINK_LIBRARIES)
    if(NOT srcs)
      set(srcs "")
    endif()
    # What the target itself declares, and what its users get through it (public).
    set(linked)
    set(public)
    if(type STREQUAL "INTERFACE_LIBRARY")
      set(libs ${ilibs})
    endif()
    foreach(l IN LISTS libs)
      if(l AND TARGET ${l})
        list(APPEND linked ${l})
      endif()
    endforeach()
    foreach(l IN LISTS ilibs)
      if(l AND NOT l MATCHES "^\\$<" AND TARGET ${l})
        list(APPEND public ${l})
      endif()
    endforeach()
    set(abs)
    foreach(s IN LISTS srcs)
      if(NOT IS_ABSOLUTE ${s})
        set(s ${dir}/${s})
      endif()
      list(APPEND abs ${s})
    endforeach()
    # A shared library that holds whole static libraries in itself (ORV_CARRIES) gives its
    # users what those libraries declare, without their linking them a second time.
    get_target_property(carries ${t} ORV_CARRIES)
    if(NOT carries)
      set(carries "")
    endif()
    string(APPEND text "${t}\t${type}\t${dir}\t${abs}\t${linked}\t${public}\t${carries}\n")
  endforeach()
  file(WRITE ${PROJECT_BINARY_DIR}/orv-targets.txt "${text}")
endfunction()
