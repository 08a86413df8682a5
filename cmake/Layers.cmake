# The tool's code in layers, each a static library of its own whose dependencies point down
# only:  app -> sheets -> net -> text -> platform -> base. Libraries of other projects are
# linked privately by the layer that uses them. The platform layer takes the implementation
# files of the system being built for: platform/linux/ or platform/windows/.

set(DBREFRESH_BASE_SOURCES base/CpuFeatures.cpp)
# The platform layer's own code, the same on every system.
set(DBREFRESH_PLATFORM_SHARED_SOURCES platform/AtomicFile.cpp)
if(WIN32)
  set(DBREFRESH_PLATFORM_SOURCES
      platform/windows/BufferMemory.cpp
      platform/windows/CheckDestinationPath.cpp
      platform/windows/CodePages.cpp
      platform/windows/Console.cpp
      platform/windows/Destination.cpp
      platform/windows/ExecutablePath.cpp
      platform/windows/FileIdentity.cpp
      platform/windows/FilePath.cpp
      platform/windows/HeldFileWait.cpp
      platform/windows/InPlaceRewrite.cpp
      platform/windows/InterruptCleanup.cpp
      platform/windows/LeftoverFiles.cpp
      platform/windows/SystemError.cpp
      platform/windows/TemporaryFile.cpp
      platform/windows/WideText.cpp
      platform/windows/WinHttpExchange.cpp
      platform/windows/WinHttpFailure.cpp
      platform/windows/WinHttpHead.cpp
      platform/windows/WinHttpSession.cpp
      platform/windows/WinHttpTransport.cpp
      platform/windows/WinHttpTrust.cpp)
  set(DBREFRESH_PLATFORM_LIBRARIES winhttp crypt32 bcrypt Threads::Threads)
else()
  set(DBREFRESH_PLATFORM_SOURCES
      platform/linux/BufferMemory.cpp
      platform/linux/CheckDestinationPath.cpp
      platform/linux/CodePages.cpp
      platform/linux/Console.cpp
      platform/linux/CurlFailure.cpp
      platform/linux/CurlHttpTransport.cpp
      platform/linux/CurlSession.cpp
      platform/linux/Destination.cpp
      platform/linux/ExecutablePath.cpp
      platform/linux/FileIdentity.cpp
      platform/linux/FileLink.cpp
      platform/linux/FilePath.cpp
      platform/linux/InPlaceRewrite.cpp
      platform/linux/InterruptCleanup.cpp
      platform/linux/LeftoverFiles.cpp
      platform/linux/LibraryMemory.cpp
      platform/linux/SignalsHeld.cpp
      platform/linux/SocketActivity.cpp
      platform/linux/SystemError.cpp
      platform/linux/TemporaryFile.cpp)
  set(DBREFRESH_PLATFORM_LIBRARIES PkgConfig::CURL OpenSSL::SSL OpenSSL::Crypto Threads::Threads)
endif()
list(APPEND DBREFRESH_PLATFORM_SOURCES ${DBREFRESH_PLATFORM_SHARED_SOURCES})
set(DBREFRESH_TEXT_SOURCES
    text/BlankCommaOnlyLines.cpp
    text/CodePage932Encoding.cpp
    text/CodePage932Forms.cpp
    text/InstructionSet.cpp
    text/PrintableText.cpp
    text/SharedEncodingSlot.cpp
    text/ShiftJISEncoding.cpp
    text/Utf8Encoding.cpp
    text/Utf8Validation.cpp)
set(DBREFRESH_NET_SOURCES
    net/CookieStore.cpp
    net/Gzip.cpp
    net/HttpAnswerHead.cpp
    net/HttpClient.cpp
    net/HttpErrors.cpp
    net/HttpUrl.cpp)
set(DBREFRESH_SHEETS_SOURCES
    sheets/BlockQueue.cpp
    sheets/DownloadSheet.cpp
    sheets/SheetAnswerCheck.cpp
    sheets/SheetBodyWriter.cpp
    sheets/SheetReceiver.cpp
    sheets/SheetTextStream.cpp
    sheets/WriteSheetFile.cpp)
# The entry point (app/main.cpp) and the compiled-in settings are each executable's own.
set(DBREFRESH_APP_SOURCES
    app/FailureReport.cpp
    app/SheetTable.cpp
    app/ToolSettings.cpp)

# The layers as libraries named dbrefresh_<layer><suffix>; with PLAIN, built without the
# sanitizers whatever the build's own options.
function(dbrefresh_add_layers suffix)
  cmake_parse_arguments(PARSE_ARGV 1 layers "PLAIN" "" "")
  foreach(layer base platform text net sheets app)
    string(TOUPPER ${layer} upper)
    set(target dbrefresh_${layer}${suffix})
    list(TRANSFORM DBREFRESH_${upper}_SOURCES PREPEND ${CMAKE_SOURCE_DIR}/ OUTPUT_VARIABLE sources)
    add_library(${target} STATIC ${sources})
    target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR})
    if(layers_PLAIN)
      dbrefresh_make_plain(${target})
    endif()
  endforeach()
  target_link_libraries(dbrefresh_platform${suffix}
      PUBLIC dbrefresh_base${suffix} PRIVATE ${DBREFRESH_PLATFORM_LIBRARIES})
  target_link_libraries(dbrefresh_text${suffix} PUBLIC dbrefresh_platform${suffix})
  target_link_libraries(dbrefresh_net${suffix}
      PUBLIC dbrefresh_text${suffix} PRIVATE ZLIB::ZLIB)
  target_link_libraries(dbrefresh_sheets${suffix}
      PUBLIC dbrefresh_net${suffix} PRIVATE Threads::Threads)
  target_link_libraries(dbrefresh_app${suffix} PUBLIC dbrefresh_sheets${suffix})
endfunction()
