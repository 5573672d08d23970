# The Debian package (scripts/package): both programs with their manual pages, the desktop
# entry, its icons, the README, the copyright file and the changelog.
if(KV_FUZZ)
  return() # the fuzz build makes neither the programs nor a package
endif()

set(KV_PACKAGE_MAINTAINER "KV3370 bench tools <kv3370-bench@example.org>"
    CACHE STRING "Maintainer of the Debian package, also the changelog's signature")
set(KV_PACKAGE_DIR ${CMAKE_BINARY_DIR}/generated/package)
find_program(KV_HELP2MAN help2man REQUIRED)
find_program(KV_GZIP gzip REQUIRED)

# Manual pages made from --help, so they say what the programs say. No display is needed:
# the help is printed before any window could open.
set(KV_MAN_PAGES)
function(kv_manual_page target name)
  set(page ${KV_PACKAGE_DIR}/man/${target}.1)
  # The sections name the installed documents.
  configure_file(${CMAKE_SOURCE_DIR}/packaging/${target}.h2m ${KV_PACKAGE_DIR}/${target}.h2m @ONLY)
  add_custom_command(OUTPUT ${page}.gz
    COMMAND ${CMAKE_COMMAND} -E make_directory ${KV_PACKAGE_DIR}/man
    COMMAND ${CMAKE_COMMAND} -E env --unset=DISPLAY --unset=WAYLAND_DISPLAY --unset=QT_QPA_PLATFORM
            ASAN_OPTIONS=detect_leaks=0
            ${KV_HELP2MAN} --locale=C.UTF-8 --no-info --no-discard-stderr --version-string=${PROJECT_VERSION}
            --section=1 --name=${name} --include=${KV_PACKAGE_DIR}/${target}.h2m
            --output=${page} $<TARGET_FILE:${target}>
    # A lower-case "usage:" line is not help2man's synopsis and would open the description;
    # the page's include file gives the synopsis instead.
    COMMAND sed -i -e "/^usage: /d" ${page}
    COMMAND ${KV_GZIP} -9 -n -f ${page}
    DEPENDS ${target} ${KV_PACKAGE_DIR}/${target}.h2m
    VERBATIM)
  list(APPEND KV_MAN_PAGES ${page}.gz)
  set(KV_MAN_PAGES ${KV_MAN_PAGES} PARENT_SCOPE)
endfunction()
kv_manual_page(kv3370 "calibration and configuration tool for the KV3370-5 power transducer")
kv_manual_page(kv3370-sim "simulated KV3370-5 power transducer on a pseudo-terminal")

configure_file(packaging/changelog ${KV_PACKAGE_DIR}/changelog @ONLY)
configure_file(packaging/copyright ${KV_PACKAGE_DIR}/copyright @ONLY)
add_custom_command(OUTPUT ${KV_PACKAGE_DIR}/changelog.gz
  COMMAND ${KV_GZIP} -9 -n -k -f ${KV_PACKAGE_DIR}/changelog
  DEPENDS ${KV_PACKAGE_DIR}/changelog VERBATIM)
add_custom_target(kv_package_files ALL DEPENDS ${KV_MAN_PAGES} ${KV_PACKAGE_DIR}/changelog.gz)

install(TARGETS kv3370 kv3370-sim RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# Stripped as dh_strip does: plain strip keeps the compiler's .comment and .note sections.
install(CODE "
  if(CMAKE_INSTALL_DO_STRIP)
    foreach(program kv3370 kv3370-sim)
      execute_process(COMMAND \"${CMAKE_STRIP}\" --remove-section=.comment --remove-section=.note
                              --strip-unneeded \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/\${program}\"
                      COMMAND_ERROR_IS_FATAL ANY)
    endforeach()
  endif()")
install(FILES ${KV_MAN_PAGES} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES packaging/kv3370.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
file(GLOB KV_ICON_RENDERS ${CMAKE_SOURCE_DIR}/packaging/icons/kv3370-*.png)
foreach(render ${KV_ICON_RENDERS})
  string(REGEX REPLACE ".*kv3370-([0-9]+)\\.png$" "\\1" size ${render})
  install(FILES ${render} RENAME kv3370.png DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps)
endforeach()
install(FILES packaging/icons/kv3370.svg DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
install(FILES README.md ${KV_PACKAGE_DIR}/copyright ${KV_PACKAGE_DIR}/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DOCDIR})
# What the README links, beside it: the texts and the pictures.
install(DIRECTORY docs/ DESTINATION ${CMAKE_INSTALL_DOCDIR}/docs)
install(FILES packaging/kv3370.metainfo.xml RENAME org.example.kv3370.metainfo.xml
        DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kv3370)
set(CPACK_PACKAGE_VENDOR "KV3370 bench tools")
set(CPACK_PACKAGE_CONTACT "${KV_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Calibration and configuration tool for the KV3370-5 power transducer")
file(READ packaging/description.txt CPACK_PACKAGE_DESCRIPTION)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Every text is Chinese: without a CJK font they are empty boxes, and Qt's own dialogs speak
# Chinese only with Qt's translations. The Latin texts fit their boxes in Liberation Sans.
# The production database's drivers are plugins Qt loads at run time, which the library
# search cannot see: SQLite always, PostgreSQL for a factory's server.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "fonts-wqy-zenhei | fonts-noto-cjk, qt6-translations-l10n, libqt6sql6-sqlite")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "fonts-liberation, libqt6sql6-psql")
include(CPack)
