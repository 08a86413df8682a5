# cmake -DSOURCE_DIR=... -DSCRATCH_DIR=... -DGENERATOR=... -DCXX_COMPILER=... -P this file
# Configures the project in a scratch folder with bundles of authorities that cannot be carried
# into the executable: each configure must fail, saying why.
file(REMOVE_RECURSE "${SCRATCH_DIR}")
file(MAKE_DIRECTORY "${SCRATCH_DIR}/bundles/a-folder.pem")
file(WRITE "${SCRATCH_DIR}/bundles/empty.pem" "")
file(WRITE "${SCRATCH_DIR}/bundles/key-only.pem"
     "-----BEGIN PRIVATE KEY-----\nMIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQg\n-----END PRIVATE KEY-----\n")

# name | bundle | what the message must say
set(cases
    "missing file|${SCRATCH_DIR}/bundles/missing.pem|names '${SCRATCH_DIR}/bundles/missing.pem', which is not a file"
    "a folder|${SCRATCH_DIR}/bundles/a-folder.pem|names '${SCRATCH_DIR}/bundles/a-folder.pem', which is not a file"
    "empty file|${SCRATCH_DIR}/bundles/empty.pem|holds no PEM certificate"
    "no certificate in it|${SCRATCH_DIR}/bundles/key-only.pem|holds no PEM certificate"
    "relative path|bundles/key-only.pem|must be an absolute path")
set(failures 0)
foreach(test_case IN LISTS cases)
  string(REPLACE "|" ";" fields "${test_case}")
  list(GET fields 0 name)
  list(GET fields 1 bundle)
  list(GET fields 2 expected)
  # One build folder for every case: the compiler is looked at once.
  execute_process(
    COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${SCRATCH_DIR}/build -G ${GENERATOR}
            -DCMAKE_CXX_COMPILER=${CXX_COMPILER} -DDBREFRESH_BUILD_TESTS=OFF
            -DDBREFRESH_CA_BUNDLE=${bundle}
    RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
  # CMake wraps long messages; compare with the line breaks and indents taken out.
  string(REGEX REPLACE "\n *" " " err_joined "${err}")
  string(FIND "${err_joined}" "DBREFRESH_CA_BUNDLE" names_setting)
  string(FIND "${err_joined}" "${expected}" says_why)
  if(result EQUAL 0 OR names_setting EQUAL -1 OR says_why EQUAL -1)
    message(SEND_ERROR "${name}: the configure gave ${result}, expected a failure saying "
                       "\"${expected}\"; it said:\n${err}")
    math(EXPR failures "${failures} + 1")
  else()
    message(STATUS "${name}: refused")
  endif()
endforeach()
if(failures EQUAL 0)
  file(REMOVE_RECURSE "${SCRATCH_DIR}")
endif()
