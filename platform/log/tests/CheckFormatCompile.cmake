# Builds one case of FormatCompileCases.cpp and checks the outcome.
# Arguments: CXX, SOURCE_DIR, CASES (the file), CASE (its number), EXPECT ("success" or a text
# that the compiler's errors must contain).
execute_process(
  COMMAND "${CXX}" -std=c++20 -fsyntax-only -Wall -Wextra -Werror -I "${SOURCE_DIR}"
          -DCASE=${CASE} -x c++ "${CASES}"
  RESULT_VARIABLE result ERROR_VARIABLE errors OUTPUT_QUIET)
if(EXPECT STREQUAL "success")
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "case ${CASE} should build:\n${errors}")
  endif()
elseif(result EQUAL 0)
  message(FATAL_ERROR "case ${CASE} built, expected: ${EXPECT}")
else()
  string(FIND "${errors}" "${EXPECT}" found)
  if(found EQUAL -1)
    message(FATAL_ERROR "case ${CASE} failed without \"${EXPECT}\":\n${errors}")
  endif()
endif()
