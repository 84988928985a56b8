# Tests that run the program get the binary of this very build, and the same
# program with time limits that tests set.
target_compile_definitions(filecourier_tests PRIVATE
  FILECOURIER_BINARY="$<TARGET_FILE:filecourier>"
  FILECOURIER_CRASH_AT_BINARY="$<TARGET_FILE:filecourier_crash_at>"
  FILECOURIER_SHORT_LIMITS_BINARY="$<TARGET_FILE:filecourier_short_limits>"
  FILECOURIER_PYTHON="${FILECOURIER_PYTHON}"
  FILECOURIER_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
add_dependencies(filecourier_tests filecourier filecourier_short_limits filecourier_crash_at)
# Labels for choosing a loop: `unit` runs in-process and starts nothing,
# `program` runs the filecourier binary, `interop` starts a real mail server
# (aiosmtpd, Postfix or Exim); `program-interop` does both (ctest -L takes a
# regular expression, so -L program and -L interop each pick it up; a list
# of two labels does not survive into the discovered tests). `ctest -L unit`
# is the fast inner loop; a new suite is a unit suite unless it is named
# here.
set(interop_suites SmtpDeliveryTest TLSDialTest TLSHandshakeTest)
set(program_interop_suites EndToEndTest PostfixTest EximTest FaultMatrixTest JournalCrashTest
  DocExamplesTest)
set(program_suites ProgramTest)
# Discovers the cases of the named suites ("-" first: of every other suite).
function(filecourier_discover labels prefix)
  list(TRANSFORM ARGN APPEND ".*")
  list(JOIN ARGN ":" filter)
  gtest_discover_tests(filecourier_tests DISCOVERY_TIMEOUT 60
    TEST_FILTER "${prefix}${filter}" PROPERTIES LABELS "${labels}")
endfunction()
filecourier_discover("unit" "-" ${interop_suites} ${program_interop_suites} ${program_suites})
filecourier_discover("interop" "" ${interop_suites})
filecourier_discover("program-interop" "" ${program_interop_suites})
filecourier_discover("program" "" ${program_suites})
