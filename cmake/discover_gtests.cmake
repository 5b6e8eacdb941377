# CTest names of the GoogleTest executables.
include(GoogleTest)

# Registers each test of the GoogleTest executable `target` with CTest as prefix.Suite.Test, and
# a parameterised case as prefix.Instance/Suite.Test/case, named by its INSTANTIATE_TEST_SUITE_P
# name generator, which every INSTANTIATE_TEST_SUITE_P gives. NO_PRETTY_VALUES keeps the printed
# parameter out of the name: GoogleTest prints a struct as its raw bytes, pointers included,
# which differ from build to build, and `ctest -R` could not find the case by its name.
function(discover_gtests target prefix)
  gtest_discover_tests(${target} TEST_PREFIX "${prefix}." NO_PRETTY_VALUES DISCOVERY_TIMEOUT 60)
endfunction()
