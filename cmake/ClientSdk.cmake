# The client SDK: libvelmora3client, the wire-protocol client library (client/ without the
# command-line front end) with the parts of common/ it uses, as a shared library (soname
# libvelmora3client.so.<major>) and a static one. Both land in <build>/sdk/ so they do not meet
# the programs' own internal client library. The shared library exports the velmora namespace
# only (cmake/velmora3client.map). Sanitizer builds skip it: nothing is packaged from them.
option(VELMORA_SDK "Build the client SDK libraries" ON)
if(NOT VELMORA_SDK OR NOT VELMORA_SANITIZE STREQUAL "")
  return()
endif()

find_package(EXPAT REQUIRED)
find_package(OpenSSL 3 REQUIRED)

set(_sdk_sources client/client.cpp client/params.cpp client/packet.cpp client/format.cpp
  client/tlsclient.cpp common/codec.cpp common/codepage.cpp common/tls.cpp)
list(TRANSFORM _sdk_sources PREPEND ${PROJECT_SOURCE_DIR}/)
add_library(velmora3client_objects OBJECT ${_sdk_sources})
set_target_properties(velmora3client_objects PROPERTIES POSITION_INDEPENDENT_CODE ON)
target_link_libraries(velmora3client_objects PRIVATE fmt::fmt EXPAT::EXPAT OpenSSL::SSL)

# Public headers, installed below include/velmora3 with the folder names the sources use.
set(VELMORA_SDK_HEADERS
  client/client.h client/params.h client/packet.h client/format.h client/tlsclient.h
  client/velmora3client.h common/codec.h common/codepage.h common/error.h common/fieldtype.h
  common/tls.h common/wire.h)

foreach(_kind shared static)
  if(_kind STREQUAL "shared")
    set(_target velmora3client)
    add_library(${_target} SHARED $<TARGET_OBJECTS:velmora3client_objects>)
    set_target_properties(${_target} PROPERTIES
      VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR}
      LIBRARY_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/sdk
      LINK_DEPENDS ${PROJECT_SOURCE_DIR}/cmake/velmora3client.map)
    target_link_options(${_target} PRIVATE
      -Wl,--version-script=${PROJECT_SOURCE_DIR}/cmake/velmora3client.map
      -Wl,--no-undefined -Wl,-z,relro -Wl,-z,now)
  else()
    set(_target velmora3client_static)
    add_library(${_target} STATIC $<TARGET_OBJECTS:velmora3client_objects>)
    set_target_properties(${_target} PROPERTIES
      OUTPUT_NAME velmora3client ARCHIVE_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/sdk)
  endif()
  target_link_libraries(${_target} PRIVATE fmt::fmt EXPAT::EXPAT OpenSSL::SSL OpenSSL::Crypto
    Threads::Threads)
  target_compile_features(${_target} PUBLIC cxx_std_20)
  target_include_directories(${_target} PUBLIC
    $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}>
    $<BUILD_INTERFACE:${PROJECT_BINARY_DIR}/generated>
    $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}/velmora3>)
endforeach()
