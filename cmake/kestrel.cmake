# Helpers shared by every subsystem's CMakeLists.txt.

set(KESTREL_ROOT ${CMAKE_CURRENT_LIST_DIR}/..)

# kestrel_subsystem(<name> SOURCES ... [DEPENDS ...] [LIBS ...])
# Declares the static library kestrel_<name>, compiled as part of the shared
# library (KESTREL_BUILDING set, PIC, hidden symbols). DEPENDS names other
# subsystems, LIBS outside libraries. Tests link the static library directly,
# so they can reach internal functions that the shared library hides.
function(kestrel_subsystem name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPENDS;LIBS" ${ARGN})
  add_library(kestrel_${name} STATIC ${ARG_SOURCES})
  target_include_directories(kestrel_${name}
    PUBLIC ${KESTREL_ROOT}/include
    PRIVATE ${KESTREL_ROOT}/src ${KESTREL_ROOT})
  target_compile_definitions(kestrel_${name} PRIVATE KESTREL_BUILDING=1)
  foreach(dep IN LISTS ARG_DEPENDS)
    target_link_libraries(kestrel_${name} PUBLIC kestrel_${dep})
  endforeach()
  target_link_libraries(kestrel_${name} PUBLIC ${ARG_LIBS} Threads::Threads)
  set_property(GLOBAL APPEND PROPERTY KESTREL_LIBS kestrel_${name})
  if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/exports.txt)
    set_property(GLOBAL APPEND PROPERTY KESTREL_EXPORT_FILES
      ${CMAKE_CURRENT_SOURCE_DIR}/exports.txt)
  endif()
endfunction()

# Builds libobfuscate.so from every subsystem library and a version script
# generated from the exports.txt files: one name per line, C names as they
# are, C++ names (demangled globs) after a "c++ " prefix, '#' comments.
function(kestrel_shared_library)
  get_property(libs GLOBAL PROPERTY KESTREL_LIBS)
  get_property(files GLOBAL PROPERTY KESTREL_EXPORT_FILES)
  set(c_names "")
  set(cxx_names "")
  foreach(f IN LISTS files)
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${f})
    file(STRINGS ${f} lines)
    foreach(line IN LISTS lines)
      string(STRIP "${line}" line)
      if(line STREQUAL "" OR line MATCHES "^#")
        continue()
      endif()
      if(line MATCHES "^c\\+\\+ (.+)$")
        set(cxx_name "${CMAKE_MATCH_1}")
        # ld matches a quoted name literally; a glob must stay unquoted.
        if(cxx_name MATCHES "[*?[]")
          string(APPEND cxx_names "    ${cxx_name};\n")
        else()
          string(APPEND cxx_names "    \"${cxx_name}\";\n")
        endif()
      else()
        string(APPEND c_names "    ${line};\n")
      endif()
    endforeach()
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

  add_library(obfuscate SHARED ${KESTREL_ROOT}/src/library.cpp)
  target_include_directories(obfuscate PUBLIC ${KESTREL_ROOT}/include)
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
function(kestrel_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${KESTREL_ROOT}/src ${KESTREL_ROOT} ${KESTREL_ROOT}/tests)
  target_compile_definitions(${name} PRIVATE
    KESTREL_VECTORS_DIR="${KESTREL_ROOT}/../shared/vectors"
    KESTREL_TEST_DATA_DIR="${KESTREL_ROOT}/tests/data")
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS "${ARG_LABELS}")
endfunction()

# kestrel_bench(<name> SOURCES ... LIBS ...)
function(kestrel_bench name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${KESTREL_ROOT}/src ${KESTREL_ROOT})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} benchmark::benchmark benchmark::benchmark_main)
endfunction()
