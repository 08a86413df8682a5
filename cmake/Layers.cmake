# The tool's code in layers, each a static library of its own whose dependencies point down
# only:  app -> sheets -> net -> text -> platform -> base  (text needs nothing of platform;
# net needs both). Libraries of other projects are linked privately by the layer that uses
# them. The platform layer takes the implementation files of the system being built for.

set(DBREFRESH_BASE_SOURCES base/CpuFeatures.cpp)
set(DBREFRESH_PLATFORM_SOURCES
    platform/linux/AtomicFile.cpp
    platform/linux/BufferMemory.cpp
    platform/linux/CheckDestinationPath.cpp
    platform/linux/Console.cpp
    platform/linux/CurlFailure.cpp
    platform/linux/CurlHttpTransport.cpp
    platform/linux/ExecutablePath.cpp
    platform/linux/FileLink.cpp
    platform/linux/FilePath.cpp
    platform/linux/GrowableBuffer.cpp
    platform/linux/InterruptCleanup.cpp
    platform/linux/SocketActivity.cpp
    platform/linux/SystemError.cpp)
set(DBREFRESH_TEXT_SOURCES
    text/BlankCommaOnlyLines.cpp
    text/CodePage932Encoding.cpp
    text/CodePage932Table.cpp
    text/PrintableText.cpp
    text/SharedEncodingSlot.cpp
    text/ShiftJISEncoding.cpp
    text/Utf8Encoding.cpp
    text/Utf8Validation.cpp)
set(DBREFRESH_NET_SOURCES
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
  target_sources(dbrefresh_text${suffix} PRIVATE ${DBREFRESH_CP932_FORMS})
  target_include_directories(dbrefresh_text${suffix} PRIVATE ${CMAKE_BINARY_DIR}/generated)

  target_link_libraries(dbrefresh_platform${suffix}
      PUBLIC dbrefresh_base${suffix}
      PRIVATE PkgConfig::CURL OpenSSL::SSL OpenSSL::Crypto Threads::Threads)
  target_link_libraries(dbrefresh_text${suffix} PUBLIC dbrefresh_base${suffix})
  target_link_libraries(dbrefresh_net${suffix}
      PUBLIC dbrefresh_text${suffix} dbrefresh_platform${suffix}
      PRIVATE PkgConfig::CURL ZLIB::ZLIB)
  target_link_libraries(dbrefresh_sheets${suffix}
      PUBLIC dbrefresh_net${suffix} PRIVATE Threads::Threads)
  target_link_libraries(dbrefresh_app${suffix} PUBLIC dbrefresh_sheets${suffix})
endfunction()
