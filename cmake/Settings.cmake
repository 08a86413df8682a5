# Checks the compiled-in settings and builds flavours of the tool that carry them.

function(dbrefresh_check_settings host document_id ca_bundle)
  string(LENGTH "${document_id}" id_length)
  if(NOT id_length EQUAL 44 OR NOT document_id MATCHES "^[A-Za-z0-9_-]+$")
    message(FATAL_ERROR
      "DBREFRESH_DOCUMENT_ID must be exactly 44 characters of ASCII letters, digits, '-' and '_'; "
      "got '${document_id}' (${id_length} characters).")
  endif()
  if(NOT host MATCHES "^[A-Za-z0-9.-]+(:[0-9]+)?$" AND NOT host MATCHES "^\\[[0-9A-Fa-f:.]+\\](:[0-9]+)?$")
    message(FATAL_ERROR
      "DBREFRESH_SERVICE_HOST must be a host name or address, optionally followed by ':' and a port; "
      "got '${host}'.")
  endif()
  dbrefresh_read_trust(pem "${ca_bundle}")
endfunction()

# Reads the PEM file of trusted authorities into out_var, as pairs of hexadecimal digits; empty
# for no file (the system trust store). The build is made again when the file changes: the
# executable carries its content, and nothing reads the file at run time.
function(dbrefresh_read_trust out_var ca_bundle)
  if(ca_bundle STREQUAL "")
    set(${out_var} "" PARENT_SCOPE)
    return()
  endif()
  if(NOT IS_ABSOLUTE "${ca_bundle}")
    message(FATAL_ERROR "DBREFRESH_CA_BUNDLE must be an absolute path; got '${ca_bundle}'.")
  endif()
  if(NOT EXISTS "${ca_bundle}" OR IS_DIRECTORY "${ca_bundle}")
    message(FATAL_ERROR
      "DBREFRESH_CA_BUNDLE names '${ca_bundle}', which is not a file: the executable carries "
      "the authorities of that PEM file, so it must be there when the build is configured.")
  endif()
  file(READ "${ca_bundle}" pem HEX)
  # An empty content would mean the system trust store: a file that holds no certificate is
  # refused rather than quietly trusting something else.
  string(FIND "${pem}" "2d2d2d2d2d424547494e2043455254494649434154452d2d2d2d2d" certificate)
  if(certificate EQUAL -1)
    message(FATAL_ERROR
      "DBREFRESH_CA_BUNDLE names '${ca_bundle}', which cannot be read or holds no PEM "
      "certificate (-----BEGIN CERTIFICATE-----).")
  endif()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${ca_bundle}")
  set(${out_var} "${pem}" PARENT_SCOPE)
endfunction()

# Writes a source file that defines the compiled-in settings.
function(dbrefresh_settings_source out_var name host document_id ca_bundle)
  set(DBREFRESH_SETTINGS_HOST "${host}")
  set(DBREFRESH_SETTINGS_DOCUMENT_ID "${document_id}")
  # The PEM text as escaped bytes, whatever it holds: nothing in it can end the literal.
  dbrefresh_read_trust(pem "${ca_bundle}")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "\\\\x\\1" bytes "${pem}")
  string(REPEAT "\\\\x.." 24 line)
  string(REGEX REPLACE "(${line})" "\\1\"\n    \"" bytes "${bytes}")
  set(DBREFRESH_SETTINGS_TRUSTED_PEM "${bytes}")
  set(out ${CMAKE_BINARY_DIR}/generated/${name}_settings.cpp)
  configure_file(${CMAKE_SOURCE_DIR}/app/BuildSettings.cpp.in ${out} @ONLY)
  set(${out_var} ${out} PARENT_SCOPE)
endfunction()

# Writes the Windows resource script of a flavour of the tool: its version resource, which
# names the service and the document it was built for, and its application manifest.
function(dbrefresh_resource_source out_var name host document_id)
  set(DBREFRESH_RESOURCE_HOST "${host}")
  set(DBREFRESH_RESOURCE_DOCUMENT_ID "${document_id}")
  set(DBREFRESH_RESOURCE_MANIFEST ${CMAKE_BINARY_DIR}/generated/dbrefresh.exe.manifest)
  configure_file(${CMAKE_SOURCE_DIR}/packaging/dbrefresh.exe.manifest.in
                 ${DBREFRESH_RESOURCE_MANIFEST} @ONLY)
  set(out ${CMAKE_BINARY_DIR}/generated/${name}.rc)
  configure_file(${CMAKE_SOURCE_DIR}/packaging/dbrefresh.rc.in ${out} @ONLY)
  set(${out_var} ${out} PARENT_SCOPE)
endfunction()

# A flavour of the tool: the executable "dbrefresh" in output_dir, with its own settings.
# LAYERS names the suffix of the layer libraries to link (see cmake/Layers.cmake); PLAIN
# builds it without the sanitizers whatever the build's own options.
function(dbrefresh_add_tool target output_dir host document_id ca_bundle)
  cmake_parse_arguments(PARSE_ARGV 5 tool "PLAIN" "LAYERS" "")
  dbrefresh_check_settings("${host}" "${document_id}" "${ca_bundle}")
  dbrefresh_settings_source(settings_cpp ${target} "${host}" "${document_id}" "${ca_bundle}")
  add_executable(${target} ${CMAKE_SOURCE_DIR}/app/main.cpp ${settings_cpp})
  if(WIN32)
    dbrefresh_resource_source(resource_rc ${target} "${host}" "${document_id}")
    target_sources(${target} PRIVATE ${resource_rc})
    set_property(SOURCE ${resource_rc} APPEND PROPERTY OBJECT_DEPENDS
                 ${CMAKE_BINARY_DIR}/generated/dbrefresh.exe.manifest)
  endif()
  target_link_libraries(${target} PRIVATE dbrefresh_app${tool_LAYERS})
  if(tool_PLAIN)
    dbrefresh_make_plain(${target})
  endif()
  if(tool_PLAIN OR NOT DBREFRESH_SANITIZE)
    # The C++ run-time goes into the executable: two shared libraries fewer to map and relocate
    # at every start, about 2 ms of a run that lasts a few dozen.
    target_link_options(${target} PRIVATE -static-libstdc++ -static-libgcc)
  endif()
  set_target_properties(${target} PROPERTIES OUTPUT_NAME dbrefresh RUNTIME_OUTPUT_DIRECTORY ${output_dir})
endfunction()

# Compiles and links a target with the warnings only, without the build's sanitizers.
function(dbrefresh_make_plain target)
  set_property(TARGET ${target} PROPERTY COMPILE_OPTIONS ${DBREFRESH_WARNING_OPTIONS})
  set_property(TARGET ${target} PROPERTY LINK_OPTIONS "")
endfunction()
