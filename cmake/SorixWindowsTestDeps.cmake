# Test libraries for the Windows builds. The MSVC build takes GoogleTest and
# nlohmann-json from vcpkg (vcpkg.json, through the msvc preset's toolchain).
if(MSVC)
  find_package(GTest CONFIG REQUIRED)
  find_package(nlohmann_json 3 CONFIG REQUIRED)
  return()
endif()

# The cross build: the build machine's GoogleTest
# and nlohmann-json packages are for the build machine: GoogleTest is built
# here from Debian's sources, and the header-only nlohmann-json is offered to
# find_package() with only its own headers on the include path (all of
# /usr/include would shadow the mingw-w64 headers).

set(SORIX_GOOGLETEST_SOURCE /usr/src/googletest CACHE PATH
    "GoogleTest sources to build the Windows tests with")
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
add_subdirectory(${SORIX_GOOGLETEST_SOURCE}
                 ${CMAKE_BINARY_DIR}/third_party/googletest EXCLUDE_FROM_ALL)

set(SORIX_NLOHMANN_JSON_INCLUDE /usr/include/nlohmann CACHE PATH
    "nlohmann-json headers to build the Windows tests with")
set(_shim ${CMAKE_BINARY_DIR}/third_party/nlohmann_json)
file(MAKE_DIRECTORY ${_shim}/include)
file(CREATE_LINK ${SORIX_NLOHMANN_JSON_INCLUDE} ${_shim}/include/nlohmann
     SYMBOLIC)
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
set_target_properties(nlohmann_json::nlohmann_json PROPERTIES
                      INTERFACE_INCLUDE_DIRECTORIES ${_shim}/include)
# find_package(nlohmann_json) in a module's CMakeLists then finds the target
# above instead of the build machine's package.
file(WRITE ${CMAKE_FIND_PACKAGE_REDIRECTS_DIR}/nlohmann_json-config.cmake
     "# nlohmann_json::nlohmann_json is defined by SorixWindowsTestDeps.cmake\n")
file(WRITE
     ${CMAKE_FIND_PACKAGE_REDIRECTS_DIR}/nlohmann_json-config-version.cmake
     "set(PACKAGE_VERSION 3.11.2)
set(PACKAGE_VERSION_COMPATIBLE TRUE)
")
