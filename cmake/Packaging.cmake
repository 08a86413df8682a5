# What a deployer unpacks beside the BrannocData folder: the executable, the guides in Japanese
# and English, the licence and the third-party notices, all at the top of the archive (no folder
# of its own), so that unpacking it in the folder that holds BrannocData puts the tool where it
# works. `cmake --install BUILD --strip` installs the same; `cpack` packs it, the binary
# stripped: ZIP for Windows, TGZ for Linux, named
# dbrefresh-<version>-<first 8 characters of the document id>-<system>-<processor>.

# The tool works where it lies, beside BrannocData, not in a system folder: without a prefix
# of the deployer's own, an install goes into the build folder.
if(CMAKE_INSTALL_PREFIX_INITIALIZED_TO_DEFAULT)
  set(CMAKE_INSTALL_PREFIX ${CMAKE_BINARY_DIR}/install CACHE PATH
      "Folder to install into: the one that holds BrannocData" FORCE)
endif()

if(WIN32)
  set(DBREFRESH_PACKAGE_SYSTEM windows)
else()
  set(DBREFRESH_PACKAGE_SYSTEM linux)
endif()
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
  set(DBREFRESH_PACKAGE_PROCESSOR x86_64)
else()
  string(TOLOWER "${CMAKE_SYSTEM_PROCESSOR}" DBREFRESH_PACKAGE_PROCESSOR)
endif()

string(SUBSTRING "${DBREFRESH_DOCUMENT_ID}" 0 8 DBREFRESH_DOCUMENT_ID8)
if(DBREFRESH_CA_BUNDLE)
  set(trust "the authorities of ${DBREFRESH_CA_BUNDLE}, compiled in")
else()
  set(trust "the system's trust store")
endif()
message(STATUS "dbrefresh ${PROJECT_VERSION} for ${DBREFRESH_PACKAGE_SYSTEM}: service host "
               "${DBREFRESH_SERVICE_HOST}, document ${DBREFRESH_DOCUMENT_ID}, trusting ${trust}")

# Writes `template` to `out`; with CONFIGURE, the @VARIABLE@s replaced; with CRLF, Windows line
# ends (Notepad before Windows 10 shows a bare LF as nothing); with BOM, a UTF-8 byte order mark
# unless the template has one (Notepad before Windows 10 takes a text without it for the ANSI
# code page).
function(dbrefresh_package_text template out)
  cmake_parse_arguments(PARSE_ARGV 2 text "CONFIGURE;CRLF;BOM" "" "")
  file(READ ${template} content)
  if(text_CONFIGURE)
    string(CONFIGURE "${content}" content @ONLY)
  endif()
  if(text_CRLF)
    string(REPLACE "\r\n" "\n" content "${content}")
    string(REPLACE "\n" "\r\n" content "${content}")
  endif()
  string(ASCII 239 187 191 bom)
  if(text_BOM AND NOT content MATCHES "^${bom}")
    string(PREPEND content "${bom}")
  endif()
  file(WRITE ${out} "${content}")
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${template})
endfunction()

set(package_texts ${CMAKE_BINARY_DIR}/package-texts)
if(WIN32)
  set(line_ends CRLF)
  set(japanese_bom BOM)
else()
  set(line_ends "")
  set(japanese_bom "")
endif()
set(guides ${CMAKE_SOURCE_DIR}/packaging/guides/${DBREFRESH_PACKAGE_SYSTEM})
dbrefresh_package_text(${guides}-ja.txt.in ${package_texts}/HOW-TO-USE-ja.txt
                       CONFIGURE ${line_ends} ${japanese_bom})
dbrefresh_package_text(${guides}-en.txt.in ${package_texts}/HOW-TO-USE-en.txt
                       CONFIGURE ${line_ends})
dbrefresh_package_text(${CMAKE_SOURCE_DIR}/LICENSE ${package_texts}/LICENSE.txt ${line_ends})
dbrefresh_package_text(
    ${CMAKE_SOURCE_DIR}/packaging/THIRD-PARTY-NOTICES-${DBREFRESH_PACKAGE_SYSTEM}.txt
    ${package_texts}/THIRD-PARTY-NOTICES.txt ${line_ends})

install(TARGETS dbrefresh RUNTIME DESTINATION .)
install(FILES ${package_texts}/HOW-TO-USE-ja.txt ${package_texts}/HOW-TO-USE-en.txt
              ${package_texts}/LICENSE.txt ${package_texts}/THIRD-PARTY-NOTICES.txt
        DESTINATION .)

set(CPACK_PACKAGE_NAME dbrefresh)
set(CPACK_PACKAGE_VENDOR "the dbrefresh authors")
set(CPACK_PACKAGE_FILE_NAME
    "dbrefresh-${PROJECT_VERSION}-${DBREFRESH_DOCUMENT_ID8}-${DBREFRESH_PACKAGE_SYSTEM}-${DBREFRESH_PACKAGE_PROCESSOR}")
if(WIN32)
  set(CPACK_GENERATOR ZIP)
else()
  set(CPACK_GENERATOR TGZ)
endif()
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
set(CPACK_STRIP_FILES ON)
set(CPACK_SOURCE_GENERATOR "")
include(CPack)
