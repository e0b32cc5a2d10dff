# Install rules, one component per Debian package (cmake/Packaging.cmake):
#   server   -> velmora3:               the service, velmora3-admin, velmora3-client, the unit
#   manager  -> velmora3-manager:       the desktop manager, its .desktop file and icon
#   sdk      -> libvelmora3client-dev:  libvelmora3client (shared, static), headers, pkg-config
#                                       file, CMake package, the example program
# The service's home (/var/lib/velmora3) is made by the package's postinst, not installed.
include(CMakePackageConfigHelpers)

set(VELMORA_UNIT_NAME VelmoraDBMiddleware3.service)
set(VELMORA_SYSTEMD_UNITDIR /lib/systemd/system CACHE PATH "Folder of the packaged systemd unit")
set(_pkgdoc ${CMAKE_INSTALL_DATAROOTDIR}/doc)

# --- server ---
install(TARGETS velmora3 velmora3-admin velmora3-client
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT server)

# The packaged unit is the text velmora3 --install writes (service/unitfile.cpp), generated for
# the installed program and the packaged home.
add_executable(velmora3-unitgen ${PROJECT_SOURCE_DIR}/packaging/unitgen.cpp)
target_link_libraries(velmora3-unitgen PRIVATE velmora_service)
set_target_properties(velmora3-unitgen PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/packaging)
set(VELMORA_UNIT_FILE ${PROJECT_BINARY_DIR}/packaging/${VELMORA_UNIT_NAME})
add_custom_command(OUTPUT ${VELMORA_UNIT_FILE}
  COMMAND velmora3-unitgen ${CMAKE_INSTALL_FULL_BINDIR}/velmora3 ${VELMORA_PACKAGED_HOME}
          velmora > ${VELMORA_UNIT_FILE}
  DEPENDS velmora3-unitgen
  COMMENT "Generating ${VELMORA_UNIT_NAME}")
add_custom_target(velmora3-unit ALL DEPENDS ${VELMORA_UNIT_FILE})
install(FILES ${VELMORA_UNIT_FILE} DESTINATION ${VELMORA_SYSTEMD_UNITDIR} COMPONENT server)

# --- manager ---
if(TARGET velmora3-manager)
  install(TARGETS velmora3-manager RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT manager)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/velmora3-manager.desktop
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/applications COMPONENT manager)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/velmora3-manager.svg
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/icons/hicolor/scalable/apps COMPONENT manager)
endif()

# --- sdk ---
if(TARGET velmora3client)
  set(_cmakedir ${CMAKE_INSTALL_LIBDIR}/cmake/Velmora3Client)
  install(TARGETS velmora3client velmora3client_static EXPORT Velmora3ClientTargets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT sdk NAMELINK_COMPONENT sdk
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT sdk)
  # install/strip (CPack's CPACK_STRIP_FILES) strips programs and shared libraries only; the
  # static library loses its debug sections here.
  install(CODE "
    if(CMAKE_INSTALL_DO_STRIP)
      execute_process(COMMAND \"${CMAKE_STRIP}\" --strip-debug
        \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/$<TARGET_FILE_NAME:velmora3client_static>\")
    endif()
  " COMPONENT sdk)
  foreach(_h IN LISTS VELMORA_SDK_HEADERS)
    get_filename_component(_dir ${_h} DIRECTORY)
    install(FILES ${PROJECT_SOURCE_DIR}/${_h}
      DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/velmora3/${_dir} COMPONENT sdk)
  endforeach()
  install(FILES ${PROJECT_BINARY_DIR}/generated/common/version.h
    DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/velmora3/common COMPONENT sdk)

  # The static library needs what the shared one links privately.
  install(EXPORT Velmora3ClientTargets NAMESPACE Velmora3:: DESTINATION ${_cmakedir}
    COMPONENT sdk)
  configure_package_config_file(${PROJECT_SOURCE_DIR}/packaging/Velmora3ClientConfig.cmake.in
    ${PROJECT_BINARY_DIR}/packaging/Velmora3ClientConfig.cmake INSTALL_DESTINATION ${_cmakedir})
  write_basic_package_version_file(${PROJECT_BINARY_DIR}/packaging/Velmora3ClientConfigVersion.cmake
    COMPATIBILITY SameMajorVersion)
  install(FILES ${PROJECT_BINARY_DIR}/packaging/Velmora3ClientConfig.cmake
    ${PROJECT_BINARY_DIR}/packaging/Velmora3ClientConfigVersion.cmake
    DESTINATION ${_cmakedir} COMPONENT sdk)

  # pkg-config file, written at install time so it names the prefix really installed into.
  install(CODE "
    set(VELMORA_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
    set(PROJECT_VERSION \"${PROJECT_VERSION}\")
    set(VELMORA_PC_LIBDIR \"${CMAKE_INSTALL_LIBDIR}\")
    set(VELMORA_PC_INCLUDEDIR \"${CMAKE_INSTALL_INCLUDEDIR}\")
    configure_file(\"${PROJECT_SOURCE_DIR}/packaging/velmora3client.pc.in\"
                   \"${PROJECT_BINARY_DIR}/packaging/velmora3client.pc\" @ONLY)
  " COMPONENT sdk)
  install(FILES ${PROJECT_BINARY_DIR}/packaging/velmora3client.pc
    DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT sdk)

  install(FILES ${PROJECT_SOURCE_DIR}/docs/sdk-example/example.cpp
    ${PROJECT_SOURCE_DIR}/docs/sdk-example/CMakeLists.txt
    ${PROJECT_SOURCE_DIR}/docs/sdk-example/Makefile
    DESTINATION ${_pkgdoc}/libvelmora3client-dev/examples COMPONENT sdk)
endif()

# --- documents of every package: copyright and changelog ---
string(TIMESTAMP VELMORA_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
foreach(_comp_pkg server:velmora3 manager:velmora3-manager sdk:libvelmora3client-dev)
  string(REPLACE ":" ";" _cp ${_comp_pkg})
  list(GET _cp 0 _comp)
  list(GET _cp 1 VELMORA_DEB_PACKAGE)
  if(_comp STREQUAL "manager" AND NOT TARGET velmora3-manager)
    continue()
  endif()
  if(_comp STREQUAL "sdk" AND NOT TARGET velmora3client)
    continue()
  endif()
  set(_cl ${PROJECT_BINARY_DIR}/packaging/${VELMORA_DEB_PACKAGE}/changelog)
  configure_file(${PROJECT_SOURCE_DIR}/packaging/changelog.in ${_cl} @ONLY)
  add_custom_command(OUTPUT ${_cl}.gz COMMAND gzip -9nf -k ${_cl} DEPENDS ${_cl})
  add_custom_target(velmora3-changelog-${_comp} ALL DEPENDS ${_cl}.gz)
  install(FILES ${_cl}.gz ${PROJECT_SOURCE_DIR}/packaging/copyright
    DESTINATION ${_pkgdoc}/${VELMORA_DEB_PACKAGE} COMPONENT ${_comp})
endforeach()
