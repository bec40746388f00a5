# Helpers shared by every subsystem's CMakeLists.txt.

set(KESTREL_ROOT ${CMAKE_CURRENT_LIST_DIR}/..)

# The layers, bottom first: the one place their order is written. A
# subsystem may depend on (and include) only the layers below it on its own
# branch, and base under everything. Folders joined by + share a rank and
# stand side by side: neither may use the other. kestrel_subsystem refuses
# a DEPENDS that breaks this; the test c_api.layered_includes, handed these
# lists, refuses such an #include.
set(KESTREL_SERVICE_LAYERS base annexk sys log util tlv tls keymgmt devtools seedclient)
set(KESTREL_PURE_LAYERS base random obfuscator+dict)

# KESTREL_<branch>_RANK_<folder>: the folder's place on its branch (base 0).
foreach(_branch IN ITEMS SERVICE PURE)
  set(_rank 0)
  foreach(_level IN LISTS KESTREL_${_branch}_LAYERS)
    string(REPLACE "+" ";" _folders "${_level}")
    foreach(_folder IN LISTS _folders)
      set(KESTREL_${_branch}_RANK_${_folder} ${_rank})
    endforeach()
    math(EXPR _rank "${_rank} + 1")
  endforeach()
endforeach()
unset(_branch)
unset(_rank)
unset(_level)
unset(_folders)
unset(_folder)

# kestrel_layer_folders(<out>): every layer's folder, each once, the pure
# branch first, bottom first on each branch.
function(kestrel_layer_folders out)
  string(REPLACE "+" ";" all "${KESTREL_PURE_LAYERS};${KESTREL_SERVICE_LAYERS}")
  list(REMOVE_DUPLICATES all)
  set(${out} ${all} PARENT_SCOPE)
endfunction()

# kestrel_layer_allows(<out> <name> <dep>) sets out to TRUE when name may
# depend on dep: both on one branch, dep on a lower rank.
function(kestrel_layer_allows out name dep)
  set(ok FALSE)
  foreach(branch IN ITEMS SERVICE PURE)
    if(DEFINED KESTREL_${branch}_RANK_${name} AND DEFINED KESTREL_${branch}_RANK_${dep})
      if(KESTREL_${branch}_RANK_${dep} LESS KESTREL_${branch}_RANK_${name})
        set(ok TRUE)
      endif()
    endif()
  endforeach()
  set(${out} ${ok} PARENT_SCOPE)
endfunction()

# kestrel_subsystem(<name> SOURCES ... [DEPENDS ...] [LIBS ...])
# Declares the static library kestrel_<name>, compiled as part of the shared
# library (KESTREL_BUILDING set, PIC, hidden symbols). DEPENDS names other
# subsystems, strictly lower layers only; LIBS outside libraries. Tests link
# the static library directly, so they can reach internal functions that the
# shared library hides. A new subsystem copies a sibling's CMakeLists.txt
# and takes its place in the layer lists above.
function(kestrel_subsystem name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPENDS;LIBS" ${ARGN})
  if(NOT DEFINED KESTREL_SERVICE_RANK_${name} AND NOT DEFINED KESTREL_PURE_RANK_${name})
    message(FATAL_ERROR "subsystem ${name} has no layer: add it to KESTREL_SERVICE_LAYERS or KESTREL_PURE_LAYERS")
  endif()
  foreach(dep IN LISTS ARG_DEPENDS)
    kestrel_layer_allows(ok ${name} ${dep})
    if(NOT ok)
      message(FATAL_ERROR "subsystem ${name} may not depend on ${dep}: dependencies point to lower layers only")
    endif()
  endforeach()
  add_library(kestrel_${name} STATIC ${ARG_SOURCES})
  target_include_directories(kestrel_${name}
    PUBLIC ${KESTREL_ROOT}/include
    PRIVATE ${KESTREL_ROOT}/src ${KESTREL_ROOT})
  target_compile_definitions(kestrel_${name} PRIVATE KESTREL_BUILDING=1)
  if(NOT name STREQUAL "base")
    target_link_libraries(kestrel_${name} PUBLIC kestrel_base)
  endif()
  foreach(dep IN LISTS ARG_DEPENDS)
    target_link_libraries(kestrel_${name} PUBLIC kestrel_${dep})
  endforeach()
  target_link_libraries(kestrel_${name} PUBLIC ${ARG_LIBS} Threads::Threads)
  set_property(GLOBAL APPEND PROPERTY KESTREL_LIBS kestrel_${name})
endfunction()

# kestrel_exported_names(<out_c> <out_cxx>) reads the public headers and
# returns what KESTREL_EXPORT marks: C names (functions and globals) and
# "Class::*" patterns for exported classes. The name must stand on the line
# of its KESTREL_EXPORT, as every header here writes it.
function(kestrel_exported_names out_c out_cxx)
  file(GLOB headers ${KESTREL_ROOT}/include/kestrel/*.h)
  set(c_names "")
  set(cxx_names "")
  foreach(h IN LISTS headers)
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${h})
    file(STRINGS ${h} lines REGEX "KESTREL_EXPORT")
    foreach(line IN LISTS lines)
      if(line MATCHES "^[ \t]*(#|/\\*|\\*|//)")
        continue()
      endif()
      if(line MATCHES "class[ \t]+KESTREL_EXPORT[ \t]+([A-Za-z_][A-Za-z0-9_]*)")
        list(APPEND cxx_names "${CMAKE_MATCH_1}::*")
      elseif(line MATCHES "KESTREL_EXPORT[^(]*[^A-Za-z0-9_]([A-Za-z_][A-Za-z0-9_]*)[ \t]*\\(")
        list(APPEND c_names ${CMAKE_MATCH_1})
      elseif(line MATCHES "KESTREL_EXPORT[ \t]+extern[^;]*[^A-Za-z0-9_]([A-Za-z_][A-Za-z0-9_]*)[ \t]*(\\[[^]]*\\])?[ \t]*;")
        list(APPEND c_names ${CMAKE_MATCH_1})
      else()
        message(FATAL_ERROR "${h}: cannot read the exported name of: ${line}")
      endif()
    endforeach()
  endforeach()
  list(REMOVE_DUPLICATES c_names)
  list(SORT c_names)
  set(${out_c} ${c_names} PARENT_SCOPE)
  set(${out_cxx} ${cxx_names} PARENT_SCOPE)
endfunction()

# Builds libobfuscate.so from every subsystem library and a version script
# generated from the KESTREL_EXPORT declarations of the public headers, so a
# declared function cannot be hidden by accident. The same names go to
# exports.txt in the build tree for the exports test.
function(kestrel_shared_library)
  get_property(libs GLOBAL PROPERTY KESTREL_LIBS)
  kestrel_exported_names(c_list cxx_list)
  set(c_names "")
  set(cxx_names "")
  set(listing "")
  foreach(n IN LISTS c_list)
    string(APPEND c_names "    ${n};\n")
    string(APPEND listing "${n}\n")
  endforeach()
  foreach(n IN LISTS cxx_list)
    # ld matches a quoted name literally; a glob must stay unquoted.
    string(APPEND cxx_names "    ${n};\n")
    string(APPEND listing "c++ ${n}\n")
  endforeach()
  set(map ${CMAKE_BINARY_DIR}/libobfuscate.map)
  set(body "")
  if(NOT c_names STREQUAL "" OR NOT cxx_names STREQUAL "")
    string(APPEND body "  global:\n${c_names}")
    if(NOT cxx_names STREQUAL "")
      string(APPEND body "  extern \"C++\" {\n${cxx_names}  };\n")
    endif()
  endif()
  file(WRITE ${map}.tmp "{\n${body}  local: *;\n};\n")
  file(COPY_FILE ${map}.tmp ${map} ONLY_IF_DIFFERENT)
  file(WRITE ${CMAKE_BINARY_DIR}/exports.txt.tmp "${listing}")
  file(COPY_FILE ${CMAKE_BINARY_DIR}/exports.txt.tmp ${CMAKE_BINARY_DIR}/exports.txt ONLY_IF_DIFFERENT)
  set_property(GLOBAL PROPERTY KESTREL_EXPORTS_LIST ${CMAKE_BINARY_DIR}/exports.txt)

  add_library(obfuscate SHARED ${KESTREL_ROOT}/src/library.cpp)
  # Installed copies take their include directory from the install rules.
  target_include_directories(obfuscate PUBLIC $<BUILD_INTERFACE:${KESTREL_ROOT}/include>)
  # Every object of every subsystem goes in once; the libraries are linked
  # too, but only for their outside dependencies (OpenSSL, threads): their
  # members are all defined already, so none is pulled a second time, also
  # when a subsystem arrives again through another one's DEPENDS.
  foreach(lib IN LISTS libs)
    target_sources(obfuscate PRIVATE $<TARGET_OBJECTS:${lib}>)
  endforeach()
  target_link_libraries(obfuscate PRIVATE ${libs})
  target_link_options(obfuscate PRIVATE
    -Wl,--version-script=${map} -Wl,--no-undefined -Wl,-z,relro,-z,now)
  set_property(TARGET obfuscate APPEND PROPERTY LINK_DEPENDS ${map})
  set_target_properties(obfuscate PROPERTIES
    VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR})
endfunction()

# kestrel_test(<name> SOURCES ... LIBS ... [LABELS ...])
# What every test source is compiled with. The code under test lives in the
# libraries, built with the preset's own flags; the tests' own code is
# compiled at -Og (outside Debug) and with one shared precompiled header of
# the test framework and the standard library, because parsing those and
# optimising test bodies were most of the suite's build time.
function(kestrel_test_flags target)
  target_include_directories(${target} PRIVATE ${KESTREL_ROOT}/src ${KESTREL_ROOT} ${KESTREL_ROOT}/tests
                                                ${KESTREL_ROOT}/include)
  target_compile_definitions(${target} PRIVATE
    KESTREL_VECTORS_DIR="${KESTREL_ROOT}/tests/data"
    KESTREL_TEST_DATA_DIR="${KESTREL_ROOT}/tests/data")
  target_compile_options(${target} PRIVATE $<$<NOT:$<CONFIG:Debug>>:-Og>)
endfunction()

function(kestrel_test_pch)
  if(TARGET kestrel_test_pch)
    return()
  endif()
  # An executable, so that its header is compiled exactly as the tests' are
  # (position-independent executable code); it runs no test.
  add_executable(kestrel_test_pch EXCLUDE_FROM_ALL ${KESTREL_ROOT}/tests/support/pch.cpp)
  kestrel_test_flags(kestrel_test_pch)
  target_link_libraries(kestrel_test_pch PRIVATE GTest::gtest GTest::gmock GTest::gtest_main)
  target_precompile_headers(kestrel_test_pch PRIVATE ${KESTREL_ROOT}/tests/support/pch.h)
endfunction()

function(kestrel_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  kestrel_test_pch()
  add_executable(${name} ${ARG_SOURCES})
  kestrel_test_flags(${name})
  target_precompile_headers(${name} REUSE_FROM kestrel_test_pch)
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS "${ARG_LABELS}")
  # The thread-sanitizer run builds only what it runs: target concurrent_tests.
  if("concurrent" IN_LIST ARG_LABELS)
    if(NOT TARGET concurrent_tests)
      add_custom_target(concurrent_tests)
    endif()
    add_dependencies(concurrent_tests ${name})
  endif()
endfunction()

# kestrel_bench(<name> SOURCES ... LIBS ...)
function(kestrel_bench name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${KESTREL_ROOT}/src ${KESTREL_ROOT})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} benchmark::benchmark benchmark::benchmark_main)
endfunction()
