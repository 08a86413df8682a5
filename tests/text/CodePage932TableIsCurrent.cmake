# Makes the code page 932 table afresh with glibc's converter (MAKER writes it to FRESH) and
# holds the checked-in table (CHECKED_IN) to it byte for byte.
execute_process(COMMAND ${MAKER} ${FRESH} RESULT_VARIABLE made)
if(NOT made EQUAL 0)
  message(FATAL_ERROR "The table maker failed (${made}).")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${FRESH} ${CHECKED_IN}
                RESULT_VARIABLE differs)
if(NOT differs EQUAL 0)
  message(FATAL_ERROR
    "${CHECKED_IN} is not what glibc's converter gives here (${FRESH}); "
    "if the converter is right, copy the fresh table over it.")
endif()
message(STATUS "${CHECKED_IN} is what glibc's converter gives.")
