# Install rules: libobfuscate.so with its SONAME and version links, the
# public headers under include/kestrel/, a CMake package (find_package(kestrel)
# gives kestrel::obfuscate) and the pkg-config file kestrel.pc. Both package
# files are relocatable, so `cmake --install . --prefix <any>` works.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# Components (the packages of cmake/packaging.cmake): runtime is the
# library and its SONAME link, dev the rest of this file.
install(TARGETS obfuscate EXPORT kestrelTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT dev
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(DIRECTORY ${KESTREL_ROOT}/include/kestrel
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT dev
  FILES_MATCHING PATTERN "*.h")

set(kestrel_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/kestrel)
install(EXPORT kestrelTargets NAMESPACE kestrel:: DESTINATION ${kestrel_cmake_dir} COMPONENT dev)
configure_package_config_file(${KESTREL_ROOT}/cmake/kestrelConfig.cmake.in
  ${CMAKE_BINARY_DIR}/kestrelConfig.cmake
  INSTALL_DESTINATION ${kestrel_cmake_dir})
# 0.x releases promise nothing across minor versions: ask for the same one.
write_basic_package_version_file(${CMAKE_BINARY_DIR}/kestrelConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMinorVersion)
install(FILES ${CMAKE_BINARY_DIR}/kestrelConfig.cmake ${CMAKE_BINARY_DIR}/kestrelConfigVersion.cmake
  DESTINATION ${kestrel_cmake_dir} COMPONENT dev)

# kestrel.pc finds the prefix from its own place (pkg-config's pcfiledir)
# while the libraries lie under the prefix; an absolute LIBDIR pins it.
set(kestrel_pc_dir ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
if(IS_ABSOLUTE ${CMAKE_INSTALL_LIBDIR})
  set(KESTREL_PC_PREFIX ${CMAKE_INSTALL_PREFIX})
else()
  file(RELATIVE_PATH up /_prefix/${kestrel_pc_dir} /_prefix)
  string(REGEX REPLACE "/+$" "" up "${up}")
  set(KESTREL_PC_PREFIX "\${pcfiledir}/${up}")
endif()
foreach(kind LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE ${CMAKE_INSTALL_${kind}})
    set(KESTREL_PC_${kind} ${CMAKE_INSTALL_${kind}})
  else()
    set(KESTREL_PC_${kind} "\${prefix}/${CMAKE_INSTALL_${kind}}")
  endif()
endforeach()
configure_file(${KESTREL_ROOT}/cmake/kestrel.pc.in ${CMAKE_BINARY_DIR}/kestrel.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/kestrel.pc DESTINATION ${kestrel_pc_dir} COMPONENT dev)

# The Python package, for the Debian package only (a plain cmake --install
# leaves it out: under /usr/local Debian's python would not look there).
# The library comes from libobfuscate0, found through the loader's cache.
set(KESTREL_PYTHON_INSTALL_DIR lib/python3/dist-packages CACHE STRING
  "Where the python3-kestrel package puts the kestrel package, below the prefix")
install(DIRECTORY ${KESTREL_ROOT}/python/kestrel DESTINATION ${KESTREL_PYTHON_INSTALL_DIR}
  COMPONENT python EXCLUDE_FROM_ALL
  PATTERN __pycache__ EXCLUDE PATTERN "libobfuscate.so*" EXCLUDE)

# The programs under tools/ install without naming a component: they make
# the tools package.
set(CMAKE_INSTALL_DEFAULT_COMPONENT_NAME tools)
include(${KESTREL_ROOT}/cmake/packaging.cmake)
