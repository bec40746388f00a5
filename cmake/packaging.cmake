# Debian packages through CPack (cpack -G DEB in a build directory, see
# scripts/package-check.sh; configured with -DCMAKE_INSTALL_PREFIX=/usr the
# library goes to the multiarch directory, else to /usr/lib):
#   libobfuscate0     the library, its SONAME link, shlibs and an ldconfig trigger
#   libobfuscate-dev  headers, the .so link, the CMake package and kestrel.pc
#   kestrel-tools     kestrel-obf (and its rules), kestrel-agent-sim, kestrel-secret-file
#   python3-kestrel   the Python package, on Debian's python3 and python3-numpy
# The components are named here, so the order of the install rules does not matter.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kestrel)
set(CPACK_PACKAGE_VENDOR kestrel)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
# Debian packages live under /usr, whatever prefix a plain install uses.
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL runtime dev tools python)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "kestrel maintainers <maintainers@kestrel.invalid>")
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Dependencies of the machine code come from dpkg-shlibdeps; the library
# built here counts as the package's own while the tools are looked at.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_BINARY_DIR})
set(kestrel_exact "(= ${PROJECT_VERSION})")

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME libobfuscate${PROJECT_VERSION_MAJOR})
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION "kestrel: libobfuscate.so, protection of AI model assets
Weight-tensor obfuscation from a secret seed, seed registration with the
key-management agent over mutual TLS 1.3, keys on accelerator dies and
secrets at rest.")
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${KESTREL_ROOT}/packaging/debian/libobfuscate0/triggers)

set(CPACK_DEBIAN_DEV_PACKAGE_NAME libobfuscate-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_DESCRIPTION "kestrel: development files of libobfuscate.so
The C headers under include/kestrel, the CMake package (find_package(kestrel))
and the pkg-config file kestrel.pc.")
# The headers name OpenSSL's types; kestrel.pc names libssl and libcrypto.
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "libobfuscate${PROJECT_VERSION_MAJOR} ${kestrel_exact}, libssl-dev (>= 3)")

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME kestrel-tools)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_TOOLS_DESCRIPTION "kestrel: model-file tool, development agent and secret-file tool
kestrel-obf obfuscates and restores safetensors models, kestrel-agent-sim
simulates the key-management agent and its dies for development, and
kestrel-secret-file makes the PSK secret file.")
set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS "libobfuscate${PROJECT_VERSION_MAJOR} ${kestrel_exact}")

set(CPACK_DEBIAN_PYTHON_PACKAGE_NAME python3-kestrel)
set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
set(CPACK_DEBIAN_PYTHON_PACKAGE_ARCHITECTURE all)
set(CPACK_DEBIAN_PYTHON_PACKAGE_SHLIBDEPS OFF)
set(CPACK_DEBIAN_PYTHON_DESCRIPTION "kestrel: Python binding of libobfuscate.so
numpy arrays through ctypes: seeded streams, weight obfuscation,
dictionaries, seeds from the agent and protected models restored in memory.")
set(CPACK_DEBIAN_PYTHON_PACKAGE_CONTROL_EXTRA
  ${KESTREL_ROOT}/packaging/debian/python3-kestrel/postinst ${KESTREL_ROOT}/packaging/debian/python3-kestrel/prerm)
set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS
  "python3 (>= 3.9), python3-numpy, libobfuscate${PROJECT_VERSION_MAJOR} ${kestrel_exact}")

include(CPack)
