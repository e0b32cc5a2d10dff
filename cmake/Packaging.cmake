# Debian packages with CPack (cpack --config <build>/CPackConfig.cmake, or scripts/package.sh):
# velmora3, velmora3-manager and libvelmora3client-dev from the install components of
# cmake/Install.cmake. Library dependencies are computed by dpkg-shlibdeps; binaries are
# stripped. The version is the project's.
foreach(_script postinst prerm postrm)
  configure_file(${PROJECT_SOURCE_DIR}/packaging/deb/velmora3/${_script}.in
    ${PROJECT_BINARY_DIR}/packaging/deb/velmora3/${_script} @ONLY
    FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                     WORLD_READ WORLD_EXECUTE)
endforeach()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME velmora3)
set(CPACK_PACKAGE_VENDOR "Velmora 3 developers")
set(CPACK_PACKAGE_CONTACT "Velmora 3 developers <velmora3@example.com>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING IGNORE)
set(CPACK_COMPONENTS_ALL server)
if(TARGET velmora3-manager)
  list(APPEND CPACK_COMPONENTS_ALL manager)
endif()
if(TARGET velmora3client)
  list(APPEND CPACK_COMPONENTS_ALL sdk)
endif()

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "Velmora 3 developers <velmora3@example.com>")
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# A shlibs control file for the package holding libvelmora3client.so.3 (the others have no
# shared library).
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)

# velmora3
set(CPACK_DEBIAN_SERVER_PACKAGE_NAME velmora3)
set(CPACK_DEBIAN_SERVER_PACKAGE_SECTION database)
set(CPACK_DEBIAN_SERVER_PACKAGE_DEPENDS "adduser")
set(CPACK_DEBIAN_SERVER_PACKAGE_CONTROL_EXTRA
  "${PROJECT_BINARY_DIR}/packaging/deb/velmora3/postinst;${PROJECT_BINARY_DIR}/packaging/deb/velmora3/prerm;${PROJECT_BINARY_DIR}/packaging/deb/velmora3/postrm")
set(CPACK_DEBIAN_SERVER_DESCRIPTION
  "database middleware service for remote clients over TCP
Velmora 3 lets remote client programs work with relational databases without
database client software of their own. Clients select one of the database
connections configured on the server, log in against a user table of that
database, send SQL with typed positional parameters and receive result sets
as XML data packets. Backends: SQLite, PostgreSQL, MariaDB/MySQL, Firebird
and ODBC.
.
This package holds the service velmora3 (systemd unit
VelmoraDBMiddleware3.service, run as the system user velmora with its home
${VELMORA_PACKAGED_HOME}), the administration tool velmora3-admin and the
command-line client velmora3-client.")

# velmora3-manager
set(CPACK_DEBIAN_MANAGER_PACKAGE_NAME velmora3-manager)
set(CPACK_DEBIAN_MANAGER_PACKAGE_SECTION database)
set(CPACK_DEBIAN_MANAGER_PACKAGE_DEPENDS "velmora3 (= ${PROJECT_VERSION})")
set(CPACK_DEBIAN_MANAGER_DESCRIPTION
  "desktop manager of the Velmora 3 database middleware
The Qt desktop program of the Velmora 3 administrator: a password gate, the
editor of the service's settings and database connections, and service start
and stop with a progress log.")

# libvelmora3client-dev
set(CPACK_DEBIAN_SDK_PACKAGE_NAME libvelmora3client-dev)
set(CPACK_DEBIAN_SDK_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_SDK_PACKAGE_DEPENDS "libfmt-dev, libexpat1-dev, libssl-dev")
# dpkg's ldconfig trigger refreshes the loader cache (CPack's generated maintainer scripts call
# ldconfig as well; lintian warns about that, and empty scripts of our own would only trade it
# for another warning).
set(CPACK_DEBIAN_SDK_PACKAGE_CONTROL_EXTRA
  "${PROJECT_SOURCE_DIR}/packaging/deb/libvelmora3client-dev/triggers")
set(CPACK_DEBIAN_SDK_DESCRIPTION
  "client library of the Velmora 3 database middleware (development files)
libvelmora3client speaks the wire protocol of the Velmora 3 service from C++20
programs: connect, select a connection, log in, run queries and statement
batches with typed parameters, read the XML data packets, and move files.
.
This package holds the shared and static library, the headers, a pkg-config
file (velmora3client), a CMake package (find_package(Velmora3Client), target
Velmora3::velmora3client) and an example program.")

include(CPack)
