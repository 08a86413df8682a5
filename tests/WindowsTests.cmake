# The tests of the Windows flavour, run under Wine (CMAKE_CROSSCOMPILING_EMULATOR): the tests of
# the shared code that need nothing of Linux, and those of the Windows platform files. Wine's
# prefix (WINEPREFIX) comes from CTest's own environment: see scripts/test.

# A flavour of the tool for the Linux build's WindowsTool_test: it talks to the stand-in on
# localhost (Wine refuses a certificate for an address) and carries the test authority that the
# Linux build made, read from that build's folder when this one is configured.
set(DBREFRESH_WINDOWS_TEST_CA "" CACHE FILEPATH
    "The test authority of a Linux test build (.../build-test/test-ca/ca.pem)")
if(DBREFRESH_WINDOWS_TEST_CA MATCHES "^[A-Za-z]:")
  message(FATAL_ERROR
    "DBREFRESH_WINDOWS_TEST_CA is read when the build is configured: give its Linux path, not "
    "the name Wine gives it; got '${DBREFRESH_WINDOWS_TEST_CA}'.")
endif()
if(DBREFRESH_WINDOWS_TEST_CA)
  dbrefresh_add_tool(dbrefresh_e2e ${CMAKE_BINARY_DIR}/e2e
      "localhost:${DBREFRESH_TEST_PORT}" "${DBREFRESH_DOCUMENT_ID}" "${DBREFRESH_WINDOWS_TEST_CA}")
  # Beside it, for the same test: a program that holds a file as a scanner or an indexer does.
  add_executable(hold_file support/windows/HoldFile.cpp)
  target_include_directories(hold_file PRIVATE ${CMAKE_SOURCE_DIR})
  target_link_options(hold_file PRIVATE -municode)
  set_target_properties(hold_file PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/e2e)
endif()

# GoogleTest as Debian ships its sources, built with this toolchain; elsewhere (MSYS2) the one
# installed for it.
if(EXISTS /usr/src/googletest/CMakeLists.txt)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
else()
  find_package(GTest REQUIRED)
endif()

# The platform layer's tests need nothing above it.
add_library(dbrefresh_platform_test_support STATIC support/ScratchFolder.cpp)
target_link_libraries(dbrefresh_platform_test_support PUBLIC dbrefresh_platform GTest::gtest GTest::gmock)
target_include_directories(dbrefresh_platform_test_support PUBLIC ${CMAKE_SOURCE_DIR})

dbrefresh_settings_source(test_settings_cpp unit_tests
    "localhost:${DBREFRESH_TEST_PORT}" "${DBREFRESH_DOCUMENT_ID}" "${DBREFRESH_TEST_CA_DIR}/ca.pem")
add_library(dbrefresh_test_support STATIC support/GzipMember.cpp support/WholeAnswer.cpp
    support/WholeText.cpp ${test_settings_cpp})
target_link_libraries(dbrefresh_test_support PUBLIC
    dbrefresh_app dbrefresh_sheets dbrefresh_net dbrefresh_text dbrefresh_platform_test_support
    ZLIB::ZLIB)
target_compile_definitions(dbrefresh_test_support PUBLIC DBREFRESH_PROJECT_VERSION="${PROJECT_VERSION}")

set(DBREFRESH_SHARED_TESTS
    app/FailureReport_test.cpp
    app/ToolSettings_test.cpp
    net/Gzip_test.cpp
    net/HttpAnswerHead_test.cpp
    sheets/SheetBodyWriter_test.cpp
    sheets/SheetReceiver_test.cpp
    sheets/SheetTextStream_test.cpp
    text/InstructionSet_test.cpp
    text/PrintableText_test.cpp
    text/SharedEncodingSlot_test.cpp
    text/Utf8_test.cpp)
file(GLOB DBREFRESH_WINDOWS_TESTS CONFIGURE_DEPENDS
     RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/platform/windows/*_test.cpp)
# The transport's test needs the stand-in beside it (below).
list(REMOVE_ITEM DBREFRESH_WINDOWS_TESTS platform/windows/WinHttpTransport_test.cpp)
set(DBREFRESH_PLATFORM_TESTS ${DBREFRESH_WINDOWS_TESTS})
foreach(test_source ${DBREFRESH_SHARED_TESTS} ${DBREFRESH_PLATFORM_TESTS})
  get_filename_component(test_name ${test_source} NAME_WE)
  add_executable(${test_name} ${test_source})
  if(test_source IN_LIST DBREFRESH_PLATFORM_TESTS)
    target_link_libraries(${test_name} PRIVATE dbrefresh_platform_test_support GTest::gtest_main)
  else()
    target_link_libraries(${test_name} PRIVATE dbrefresh_test_support GTest::gtest_main)
  endif()
  add_test(NAME ${test_name} COMMAND ${test_name})
  set_tests_properties(${test_name} PROPERTIES LABELS unit TIMEOUT 600)
endforeach()

# WinHTTP against the stand-in, which with_standin.py runs natively beside the program under
# Wine. Run it in a network namespace of its own (unshare -n, lo up): Wine's default Internet
# settings ask for automatic proxy discovery.
add_executable(WinHttpTransport_test platform/windows/WinHttpTransport_test.cpp)
target_link_libraries(WinHttpTransport_test PRIVATE dbrefresh_test_support GTest::gtest_main ws2_32)
if(CMAKE_CROSSCOMPILING)
  set(program_under_wine --wine-paths -- ${DBREFRESH_WINE64})
else()
  set(program_under_wine --)  # a native build runs it as it is
endif()
add_test(NAME WinHttpTransport_test
         COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/standin/with_standin.py
                 ${program_under_wine} $<TARGET_FILE:WinHttpTransport_test>)
set_tests_properties(WinHttpTransport_test PROPERTIES LABELS network TIMEOUT 600)
# The differential test of framing once more with 932 as the ANSI code page (from LC_ALL).
add_test(NAME WinHttpFraming_test_cp932
         COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/standin/with_standin.py
                 ${program_under_wine} $<TARGET_FILE:WinHttpTransport_test>
                 --gtest_filter=WinHttpFramingTest.*)
set_tests_properties(WinHttpFraming_test_cp932 PROPERTIES
    LABELS network TIMEOUT 600 ENVIRONMENT "LC_ALL=ja_JP.UTF-8")

# The console's bytes once more with Japanese as the system's language, whose ANSI code page is
# 932 (Wine takes it from LC_ALL).
if(TARGET Console_test)
  add_test(NAME Console_test_cp932 COMMAND Console_test)
  set_tests_properties(Console_test_cp932 PROPERTIES
      LABELS unit TIMEOUT 600 ENVIRONMENT "LC_ALL=ja_JP.UTF-8")
endif()

# The resources of each executable, read back from the file: the project's version, the
# document and service it was built for, and the manifest.
add_test(NAME VersionResource_test
         COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/app/check_version_resource.py
                 ${CMAKE_RC_COMPILER} $<TARGET_FILE:dbrefresh> ${PROJECT_VERSION}
                 ${DBREFRESH_SERVICE_HOST} ${DBREFRESH_DOCUMENT_ID})
set_tests_properties(VersionResource_test PROPERTIES LABELS unit)
if(TARGET dbrefresh_e2e)
  add_test(NAME VersionResource_test_e2e
           COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/app/check_version_resource.py
                   ${CMAKE_RC_COMPILER} $<TARGET_FILE:dbrefresh_e2e> ${PROJECT_VERSION}
                   localhost:${DBREFRESH_TEST_PORT} ${DBREFRESH_DOCUMENT_ID})
  set_tests_properties(VersionResource_test_e2e PROPERTIES LABELS unit)
endif()
