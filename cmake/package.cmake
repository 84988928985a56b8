# What a Debian package needs beside the program, made in the build folder
# and installed under share/: the manual page and debian/changelog
# compressed as Debian does it (gzip -9n: no name, no time stamp, so a
# rebuild gives the same bytes), and the copyright file in Debian's
# machine-readable form, its licence text taken from LICENSE.
find_program(GZIP gzip REQUIRED)

# "<name> <address>" of the newest changelog entry: the package's maintainer.
file(STRINGS ${CMAKE_SOURCE_DIR}/debian/changelog signature REGEX "^ -- " LIMIT_COUNT 1)
if(NOT signature MATCHES "^ -- ([^<]+ <[^>]+>)  ")
  message(FATAL_ERROR "debian/changelog: the newest entry has no \" -- name <address>  date\" line")
endif()
set(filecourier_maintainer ${CMAKE_MATCH_1})

# LICENSE is "MIT License", an empty line, the copyright line, an empty line
# and the terms. A DEP-5 licence text indents each line by one space and
# writes an empty line as " .".
file(READ ${CMAKE_SOURCE_DIR}/LICENSE licence)
if(NOT licence MATCHES "^MIT License\n\nCopyright \\(c\\) ([^\n]+)\n\n(.+[^\n])\n*$")
  message(FATAL_ERROR "LICENSE: not the MIT licence with one copyright line")
endif()
set(copyright_holders ${CMAKE_MATCH_1})
string(REPLACE "\n\n" "\n.\n" licence_terms "${CMAKE_MATCH_2}")
string(REPLACE "\n" "\n " licence_terms " ${licence_terms}")
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/copyright @ONLY CONTENT
"Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: filecourier
Upstream-Contact: @filecourier_maintainer@

Files: *
Copyright: @copyright_holders@
License: Expat
Comment: The MIT licence; Expat is its name in Debian's list of licences.

License: Expat
@licence_terms@
")

set(compressed)
foreach(source doc/filecourier.1 debian/changelog)
  get_filename_component(name ${source} NAME)
  add_custom_command(OUTPUT ${name}.gz
    COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_SOURCE_DIR}/${source} ${name}
    COMMAND ${GZIP} -9nf ${name}
    DEPENDS ${CMAKE_SOURCE_DIR}/${source}
    VERBATIM)
  list(APPEND compressed ${CMAKE_BINARY_DIR}/${name}.gz)
endforeach()
add_custom_target(filecourier_package_docs ALL DEPENDS ${compressed})

install(FILES ${CMAKE_BINARY_DIR}/filecourier.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${CMAKE_BINARY_DIR}/changelog.gz ${CMAKE_BINARY_DIR}/copyright
  DESTINATION ${CMAKE_INSTALL_DOCDIR})

# cpack -G DEB: a Debian package of the installed files under /usr, its
# library dependencies found by dpkg-shlibdeps (package dpkg-dev). Its
# version is the project's, from debian/changelog.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_CONTACT "${filecourier_maintainer}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CPACK_PACKAGE_CONTACT}")
# The synopsis; CPack puts it first, before the long description below.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "mail the files of a folder as attachments, then move them away")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
"Each start does one pass: it reads a JSON configuration, picks the files of
one folder whose names match a regular expression, mails them as base64
attachments in one e-mail over SMTP (implicit TLS, STARTTLS or plain; AUTH
PLAIN or LOGIN), and only after the server accepted the mail deletes,
renames or moves the sent files. Repeat it with the systemd timer or the
crontab line in /usr/share/doc/filecourier.")
set(CPACK_DEBIAN_PACKAGE_SECTION mail)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
include(CPack)
