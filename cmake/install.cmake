# Install rules: `cmake --install <build> --prefix P` puts the modules zerbin and xpu_platform in the
# interpreter's package directory under P, and the platform's shared libraries next to them in
# zerbin.libs/ (a name no import can reach). Runtime paths are relative to each installed file, so
# the installed tree is self-contained and can be moved; nothing points back into the build tree.

# The interpreter's package directory relative to an install prefix. Debian's default scheme
# (posix_local) installs under <prefix>/local, so the layout below that is the one to keep: P/lib/
# python3.11/dist-packages, which Debian's interpreter searches for P = /usr/local.
execute_process(
  COMMAND "${Python3_EXECUTABLE}" -c [=[
import os, sys, sysconfig
scheme = sysconfig.get_default_scheme()
prefix = os.path.join(sys.prefix, "local") if scheme == "posix_local" else sys.prefix
print(os.path.relpath(sysconfig.get_path("platlib", scheme), prefix), end="")
]=]
  OUTPUT_VARIABLE zerbin_default_python_dir
  COMMAND_ERROR_IS_FATAL ANY)
set(ZERBIN_PYTHON_INSTALL_DIR "${zerbin_default_python_dir}" CACHE PATH
    "Where the Python modules are installed, relative to the install prefix")

set(zerbin_modules zerbin xpu_platform)
set(zerbin_shared_libraries plexa_device plexa_sycl xpu_torch)
set(zerbin_library_dir "${ZERBIN_PYTHON_INSTALL_DIR}/zerbin.libs")

# Libraries outside the build tree (PyTorch, when it is not in a system directory) keep their
# absolute paths; the project's own are found through $ORIGIN.
set_target_properties(${zerbin_modules} PROPERTIES
  INSTALL_RPATH "$ORIGIN/zerbin.libs" INSTALL_RPATH_USE_LINK_PATH ON)
set_target_properties(${zerbin_shared_libraries} PROPERTIES
  INSTALL_RPATH "$ORIGIN" INSTALL_RPATH_USE_LINK_PATH ON)

install(TARGETS ${zerbin_modules} LIBRARY DESTINATION "${ZERBIN_PYTHON_INSTALL_DIR}")
install(TARGETS ${zerbin_shared_libraries} LIBRARY DESTINATION "${zerbin_library_dir}")
