# Man pages from pandoc Markdown (docs/man/<name>.<section>.md) into gzip'd roff in <build>/man/,
# installed with the package of each program. The version in each page's footer is the
# project's.
find_program(PANDOC_EXECUTABLE pandoc)
if(NOT PANDOC_EXECUTABLE)
  message(WARNING "pandoc not found: the man pages are not built (scripts/packages.txt brings it)")
  return()
endif()

set(_man_pages
  server:velmora3.8 server:velmora3-admin.8 server:velmora3-client.1 server:velmora3.ini.5
  manager:velmora3-manager.1)
set(_man_outputs)
foreach(_entry IN LISTS _man_pages)
  string(REPLACE ":" ";" _e ${_entry})
  list(GET _e 0 _comp)
  list(GET _e 1 _page)
  if(_comp STREQUAL "manager" AND NOT TARGET velmora3-manager)
    continue()
  endif()
  string(REGEX MATCH "[0-9]$" _section ${_page})
  set(_src ${PROJECT_SOURCE_DIR}/docs/man/${_page}.md)
  set(_roff ${PROJECT_BINARY_DIR}/man/${_page})
  add_custom_command(OUTPUT ${_roff}.gz
    COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/man
    COMMAND ${PANDOC_EXECUTABLE} --standalone --from markdown --to man
            --metadata "footer=Velmora ${PROJECT_VERSION}" --metadata "header=Velmora 3 Manual"
            --output ${_roff} ${_src}
    COMMAND gzip -9nf ${_roff}
    DEPENDS ${_src}
    COMMENT "Man page ${_page}")
  list(APPEND _man_outputs ${_roff}.gz)
  install(FILES ${_roff}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man${_section} COMPONENT ${_comp})
endforeach()
add_custom_target(velmora3-man ALL DEPENDS ${_man_outputs})
