# Builds and installs the project as a user without GoogleTest and Google Benchmark would, then
# builds and runs a downstream project against the installed package.
#
#   cmake -DSOURCE_DIR=... -DWORK_DIR=... -DCXX_COMPILER=... [-DMODELS=ON] -P InstallTest.cmake
#
# MODELS says that Eigen and Boost.Math are there, so the model layer is built and installed.

function(run what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${what} failed (${status}):\n${out}\n${err}")
  endif()
  set(OUT "${out}" PARENT_SCOPE)
  set(ERR "${err}" PARENT_SCOPE)
endfunction()

function(expect_in text what)
  string(FIND "${text}" "${what}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "expected \"${what}\" in:\n${text}")
  endif()
endfunction()

file(REMOVE_RECURSE ${WORK_DIR})
set(build ${WORK_DIR}/build)
set(prefix ${WORK_DIR}/prefix)

# Without any of the optional dependencies the program alone configures, and each part left out
# is named in one line.
run("configuring without any optional dependency" ${CMAKE_COMMAND} -S ${SOURCE_DIR}
    -B ${WORK_DIR}/bare -DCMAKE_CXX_COMPILER=${CXX_COMPILER}
    -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON
    -DCMAKE_DISABLE_FIND_PACKAGE_CLI11=ON -DQUORVANTA_EIGEN_INCLUDE_DIR=${WORK_DIR}/no-eigen)
expect_in("${ERR}" "Quorvanta: GoogleTest not found (Debian: libgtest-dev); configuring without the test suite\n")
expect_in("${ERR}" "Quorvanta: Google Benchmark not found (Debian: libbenchmark-dev); configuring without the benchmarks\n")
expect_in("${ERR}" "Quorvanta: CLI11 not found (Debian: libcli11-dev); configuring without the tools\n")
expect_in("${ERR}" "Quorvanta: Eigen or Boost.Math not found (Debian: libeigen3-dev, libboost-math-dev); configuring without the substitution models beyond Jukes-Cantor\n")

# Built so, it says at the end of the build what it left out; its test command fails, naming
# the missing package, instead of passing on no tests; and the example refuses to run half.
run("building without any optional dependency" ${CMAKE_COMMAND} --build ${WORK_DIR}/bare --parallel 3)
string(FIND "${OUT}" "Quorvanta: built without the tools" at)
string(LENGTH "${OUT}" length)
math(EXPR fromEnd "${length} - ${at}")
if(at EQUAL -1 OR fromEnd GREATER 400)
  message(FATAL_ERROR "expected the parts left out at the end of the build:\n${OUT}")
endif()
expect_in("${OUT}" "(Debian: libcli11-dev)")
expect_in("${OUT}" "Quorvanta: built without the test suite (Debian: libgtest-dev)")
execute_process(COMMAND ${CMAKE_CTEST_COMMAND} --test-dir ${WORK_DIR}/bare --output-on-failure
                RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(status EQUAL 0)
  message(FATAL_ERROR "ctest passed without a test suite:\n${out}")
endif()
expect_in("${out}" "Quorvanta: the test suite was not built: GoogleTest is missing (Debian: libgtest-dev)")
execute_process(COMMAND ${CMAKE_COMMAND} --build ${WORK_DIR}/bare --target run-example
                RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(status EQUAL 0)
  message(FATAL_ERROR "the example ran without the tools:\n${out}")
endif()
expect_in("${out}${err}" "which were not built (Debian: libcli11-dev)")

# The set-up script, with every package lookup made to fail, names what it would install and
# fails rather than go on.
file(MAKE_DIRECTORY ${WORK_DIR}/no-packages)
file(WRITE ${WORK_DIR}/no-packages/dpkg-query "#!/bin/sh\nexit 1\n")
file(CHMOD ${WORK_DIR}/no-packages/dpkg-query PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
execute_process(COMMAND ${CMAKE_COMMAND} -E env "PATH=${WORK_DIR}/no-packages:$ENV{PATH}"
                        ${SOURCE_DIR}/tools/install-dependencies.sh --check-only tests
                RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(status EQUAL 0)
  message(FATAL_ERROR "the set-up script passed with every package missing:\n${err}")
endif()
expect_in("${err}" "Quorvanta: missing Debian packages: cmake g++ libcli11-dev libtomlplusplus-dev libeigen3-dev libboost-math-dev libgtest-dev")

# The tools, without tests and benchmarks, built and installed into a scratch prefix.
run("configuring" ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${build}
    -DCMAKE_CXX_COMPILER=${CXX_COMPILER} -DCMAKE_INSTALL_PREFIX=${prefix}
    -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON)
run("building" ${CMAKE_COMMAND} --build ${build} --parallel 3)
set(build_out "${OUT}")
run("installing" ${CMAKE_COMMAND} --install ${build})
foreach(file
    bin/quorvanta bin/quorvanta-simulate bin/quorvanta-summarize bin/quorvanta-mcmc
    lib/libquorvanta_core.a lib/libquorvanta_output.a lib/libquorvanta_sampling.a
    lib/libquorvanta_summary.a
    include/quorvanta/tree/Tree.h include/quorvanta/data/Alignment.h
    include/quorvanta/substitution/PhyloCTMC.h include/quorvanta/util/MessageText.h
    include/quorvanta/output/NumberText.h include/quorvanta/sampling/Chain.h
    include/quorvanta/summary/TraceSummary.h
    lib/cmake/Quorvanta/QuorvantaConfig.cmake lib/cmake/Quorvanta/QuorvantaConfigVersion.cmake
    lib/cmake/Quorvanta/QuorvantaTargets.cmake
    share/quorvanta/examples/primates/primates.tre
    share/quorvanta/examples/primates/primates.phy)
  if(NOT EXISTS ${prefix}/${file})
    message(FATAL_ERROR "the installation lacks ${file}")
  endif()
endforeach()
if(MODELS)
  foreach(file lib/libquorvanta_models.a include/quorvanta/substitution/SubstitutionModel.h
      include/quorvanta/priors/PriorParser.h)
    if(NOT EXISTS ${prefix}/${file})
      message(FATAL_ERROR "the installation lacks ${file}")
    endif()
  endforeach()
endif()

# The manual pages: the fixed program's always; the tools' where help2man made them, and where it
# did not, the end of the build says so.
function(expect_left_out_at_end text part)
  string(FIND "${text}" "Quorvanta: built without ${part}" at)
  string(LENGTH "${text}" length)
  math(EXPR fromEnd "${length} - ${at}")
  if(at EQUAL -1 OR fromEnd GREATER 400)
    message(FATAL_ERROR "expected \"built without ${part}\" at the end of the build:\n${text}")
  endif()
endfunction()
if(NOT EXISTS ${prefix}/share/man/man1/quorvanta.1)
  message(FATAL_ERROR "the installation lacks share/man/man1/quorvanta.1")
endif()
find_program(HELP2MAN help2man)
if(HELP2MAN)
  # Each page holds its tool's options; the simulator's also those of its two commands.
  foreach(page_option IN ITEMS "quorvanta-mcmc:--iterations" "quorvanta-summarize:--burnin"
                               "quorvanta-simulate:--birth-rate" "quorvanta-simulate:--sites")
    string(REPLACE ":" ";" page_option "${page_option}")
    list(GET page_option 0 tool)
    list(GET page_option 1 option)
    set(page ${prefix}/share/man/man1/${tool}.1)
    if(NOT EXISTS ${page})
      message(FATAL_ERROR "the installation lacks share/man/man1/${tool}.1")
    endif()
    file(READ ${page} text)
    string(REPLACE "-" "\\-" option "${option}")
    expect_in("${text}" "${option}")
  endforeach()
  # Configured again without help2man, the build makes no pages and says so at its end.
  run("configuring without help2man" ${CMAKE_COMMAND} ${build}
      -DQUORVANTA_HELP2MAN=${WORK_DIR}/no-help2man)
  expect_in("${ERR}" "Quorvanta: help2man not found (Debian: help2man); configuring without the tools' manual pages\n")
  run("building without help2man" ${CMAKE_COMMAND} --build ${build} --parallel 3)
  expect_left_out_at_end("${OUT}" "the manual pages of the tools (Debian: help2man)")
else()
  expect_left_out_at_end("${build_out}" "the manual pages of the tools (Debian: help2man)")
endif()

file(GLOB_RECURSE sources RELATIVE ${prefix}/include/quorvanta ${prefix}/include/quorvanta/*.cpp)
if(sources)
  message(FATAL_ERROR "sources installed as headers: ${sources}")
endif()

# The installed program runs the installed example.
file(MAKE_DIRECTORY ${WORK_DIR}/run)
file(COPY ${prefix}/share/quorvanta/examples/primates/primates.tre
          ${prefix}/share/quorvanta/examples/primates/primates.phy DESTINATION ${WORK_DIR}/run)
run("the installed program" ${prefix}/bin/quorvanta WORKING_DIRECTORY ${WORK_DIR}/run)
expect_in("${OUT}" "Hooray, we finished our MCMC run!\n")

# A downstream project against the package, with the same compiler and, where there is one,
# with clang++ (which cannot read GCC's link-time IR, so it needs the library's machine code).
set(compilers ${CXX_COMPILER})
find_program(CLANGXX clang++)
if(CLANGXX)
  list(APPEND compilers ${CLANGXX})
endif()
set(index 0)
foreach(compiler ${compilers})
  math(EXPR index "${index} + 1")
  set(downstream ${WORK_DIR}/downstream-${index})
  run("configuring the downstream project with ${compiler}" ${CMAKE_COMMAND}
      -S ${SOURCE_DIR}/tests/install/downstream -B ${downstream}
      -DCMAKE_CXX_COMPILER=${compiler} -DCMAKE_PREFIX_PATH=${prefix})
  run("building the downstream project with ${compiler}" ${CMAKE_COMMAND} --build ${downstream})
  run("the downstream program built with ${compiler}" ${downstream}/app)
  expect_in("${OUT}" "(a:0.500000,b:0.500000):0.000000 ")
  run("the downstream program of the other libraries built with ${compiler}"
      ${downstream}/libraries)
  if(MODELS)
    run("the downstream program of the model layer built with ${compiler}" ${downstream}/models)
  endif()
endforeach()
message(STATUS "installed into ${prefix}; downstream built with ${compilers}")
