# CTest names of the GoogleTest executables.
include(GoogleTest)

# Registers each test of the GoogleTest executable `target` with CTest as prefix.Suite.Test, and
# a parameterised case as prefix.Instance/Suite.Test/case, named by its INSTANTIATE_TEST_SUITE_P
# name generator. NO_PRETTY_VALUES keeps the printed parameter out of the name: for a struct
# GoogleTest prints raw bytes, pointers included, which differ from build to build, so that
# `ctest -R` could not name such a case.
function(discover_gtests target prefix)
  gtest_discover_tests(${target} TEST_PREFIX "${prefix}." NO_PRETTY_VALUES DISCOVERY_TIMEOUT 60)
endfunction()
