# The x86-64 executable from another Debian architecture:
#   cmake -B build --toolchain cmake/x86_64-linux-gnu.cmake
# with Debian's cross compiler (g++-x86-64-linux-gnu) and, for the musl
# build, musl-dev:amd64. On x86-64 the same name is the native g++.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_CXX_COMPILER x86_64-linux-gnu-g++)
