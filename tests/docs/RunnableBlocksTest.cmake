# Holds the runner of runnable blocks to the cases of runnable-blocks.md: which blocks it runs,
# which of them fail, and that it fails naming each failing block's file and line.
#
#   cmake -DRUNNER=tests/docs/RunnableBlocks.sh -DPROGRAMS=build -DSOURCE_DIR=. -DWORK_DIR=...
#         -P tests/docs/RunnableBlocksTest.cmake

cmake_minimum_required(VERSION 3.25)

set(doc ${SOURCE_DIR}/tests/docs/runnable-blocks.md)
execute_process(COMMAND bash ${RUNNER} ${doc} ${PROGRAMS} ${SOURCE_DIR} ${WORK_DIR}
                RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(status EQUAL 0)
  message(FATAL_ERROR "the runner passed a document with failing blocks:\n${out}${err}")
endif()
# Every block's verdict, in the order of the document; no other block run.
string(REGEX MATCHALL "[^\n]*runnable-blocks\\.md:[0-9]+: (ok|failed with status [0-9]+)" verdicts "${out}")
set(expected
  "${doc}:16: ok"
  "${doc}:24: failed with status 1"
  "${doc}:31: failed with status 1"
  "${doc}:44: ok"
  "${doc}:51: failed with status 4"
  "${doc}:57: ok"
  "${doc}:63: failed with status 3")
if(NOT verdicts STREQUAL expected)
  string(REPLACE ";" "\n" verdicts "${verdicts}")
  string(REPLACE ";" "\n" expected "${expected}")
  message(FATAL_ERROR "expected the verdicts\n${expected}\nbut the runner printed\n${out}${err}")
endif()
